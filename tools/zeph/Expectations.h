// zeph test's expectations: the file format, and the judgement of each
// expectation against what a run on the virtual clock recorded.
//
// One expectation a line; blank lines and lines starting with '#' are
// skipped. Times are seconds of the run, written "7.5 s", "7.5s" or "7.5".
// A rule is named by its number in the event stream (`rule 2`) or by its
// `name` attribute in double quotes (`rule "cpu busy"`). Lines:
//   at T s the chain is CHAIN        the chain installed at T ("a-->b" as the
//                                    status line shows it; `none`: none yet);
//                                    backquotes around CHAIN are allowed
//   rule R fires between T1 s and T2 s   at least one firing in [T1, T2]
//   rule R never fires
//   at most N switches               chains installed in the whole run
//                                    (the first one included)
//   the pipeline's answer to N is M at T s
//                                    N passed through the chain at T gives M
//                                    (or "(no action)", "(no output)")
//   trace SOURCE=FILE[#SECTION]      not an expectation: the run replays FILE
//                                    for SOURCE (relative to this file's folder)
// Everything at an instant happens before what is checked at it: the chain
// at T counts a chain installed at T, and the pipeline is run at T after
// every value due at T has been dealt with.
//
// Thread: the main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zeph/EngineObserver.h"

namespace zephtest {

struct EXPECTATION {
  enum KIND { CHAIN_AT, FIRES_BETWEEN, NEVER_FIRES, AT_MOST_SWITCHES, PIPELINE_AT };
  KIND kind = CHAIN_AT;
  int line = 0;
  std::string text;      // the line as written (trimmed)
  int rule = -1;         // FIRES_BETWEEN, NEVER_FIRES: by number, or
  std::string ruleName;  // by name (rule stays -1 until resolved)
  int64_t fromMs = 0;    // CHAIN_AT, PIPELINE_AT: the instant; FIRES_BETWEEN: from
  int64_t toMs = 0;      // FIRES_BETWEEN: to
  std::string chain;     // CHAIN_AT ("" for none)
  long count = 0;        // AT_MOST_SWITCHES
  int input = 0;         // PIPELINE_AT
  std::string output;    // PIPELINE_AT
};

struct EXPECTATIONS {
  std::vector<EXPECTATION> items;
  std::vector<std::string> traces;  // SOURCE=FILE[#SECTION], as written
};

// Reads the whole file's text; false with "LINE: REASON" in *error at the
// first line that is none of the above.
bool ParseExpectations(const std::string& content, EXPECTATIONS* out, std::string* error);

// One event as recorded, times in ms since the start of the run.
struct RECORD {
  CEngineObserver::EVENTKIND kind;
  int64_t ms;
  int rule;
  bool held;
  std::string source;
  std::string text;
  double lower;
  double upper;
};

struct VERDICT {
  bool pass = false;
  std::string detail;   // what was found, one line
  int explainRule = -1;  // the rule to explain on a failure, -1 none
  int64_t explainMs = 0;
};

// answers: the pipeline's answer at each PIPELINE_AT instant, by (ms, input).
VERDICT Judge(const EXPECTATION& e, const std::vector<RECORD>& records,
              const std::map<std::pair<int64_t, int>, std::string>& answers);

}  // namespace zephtest
