// Why a rule did or did not act, answered from a run's event stream (the
// JSON lines of `zeph run --events`, EventLog.h): for one rule at one
// moment, whether its condition held, the condition's tree with each
// comparison's latest value, bound and result, its `for` wait and `hold`
// window, a deferral by another rule's hold, its last firing, the chain in
// place, and in one sentence why it did not act (never left blank for a
// rule whose condition was evaluated).
//
// The stream is read once (CExplainStream::Read); Explain then answers any
// rule at any moment without reading again, so another command (a test
// runner) can ask at each moment it checks. Times are seconds of the
// stream's "t". A comparison's value is the latest its source published at
// or before the moment, and its result is what the engine computes from
// that text (a number read as atof reads it; no value yet: false). A
// comparison over a window is judged instead on the statistic of its last
// evaluation by the moment (the stream's "statistic" event of its rule and
// place), which is what the engine tested: the statistic, its window and the
// values it was taken over are part of the answer.
//
// Everything runs on the caller's thread.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class CExplainStream {
 public:
  // Reads every line; false with *error naming the first line that is not
  // one of the stream's JSON objects (blank lines are skipped).
  bool Read(std::istream& in, std::string* error);

  struct COMPARISON {
    std::string source;
    std::string op;  // "BIGGER", "BETWEEN", "BESIDE", "SMALLER"
    std::optional<double> lower, upper;
  };
  struct RULE {
    int number = -1;
    std::string name;  // the stream's label: the `name`, or "rule N (line L)"
    int line = 0;
    std::string shape;  // "AND(#0,#1)"; empty when the stream has no rule event
    double forMs = 0;
    double holdMs = 0;
    std::vector<std::optional<COMPARISON>> comparisons;  // by place
  };
  // Every event of one kind for a rule, in stream order.
  struct EVENT {
    double t;
    std::string kind;  // the stream's "event"
    int rule;
    bool held;         // evaluation; outcome: installed
    std::string text;  // chain, outcome, wait, hold
    std::string by;    // wait cancel
    int holder;        // deferred
  };
  struct VALUE {
    double t;
    std::string source;
    std::string text;
  };
  // One evaluation of a comparison over a window.
  struct STATISTIC {
    double t;
    int rule;
    int place;  // the comparison's, as in its "bound" event; -1 when the stream does not say
    std::string source;
    std::string statistic;  // "mean", "min", "max", "p1".."p99"
    double windowMs;
    double value;   // the statistic
    double latest;  // the value that was evaluated
    int count;      // values that stood in the window
    double least, most;
  };

  const std::vector<RULE>& Rules() const { return m_rules; }
  const std::vector<EVENT>& Events() const { return m_events; }
  const std::vector<VALUE>& Values() const { return m_values; }
  const std::vector<STATISTIC>& Statistics() const { return m_statistics; }
  double End() const { return m_end; }
  // The rule a --rule text names: its name exactly, else its number; null
  // when none.
  const RULE* Find(const std::string& nameOrNumber) const;
  const RULE* Rule(int number) const;

 private:
  std::vector<RULE> m_rules;
  std::vector<EVENT> m_events;
  std::vector<VALUE> m_values;
  std::vector<STATISTIC> m_statistics;
  double m_end = 0;
};

struct EXPLANATION {
  int rule = -1;
  std::string name;
  int line = 0;
  double at = 0;
  // The condition on the latest values: held, and the tree as text
  // ("AND false: cpu = 70 BIGGER 50 true; bw = 50 BIGGER 100 false"; a
  // windowed comparison as "bw mean over 2000 ms = 1380 (latest 2640; 3
  // values from 120 to 2640) BIGGER 7200 false").
  bool holds = false;
  std::string condition;
  struct COMPARISON {
    std::string source;
    std::optional<std::string> value;  // none: the source published nothing yet
    std::string op;
    std::optional<double> lower, upper;
    // A comparison over a window: the statistic its bounds tested.
    std::optional<CExplainStream::STATISTIC> statistic;
    bool result = false;
  };
  std::vector<COMPARISON> comparisons;
  std::optional<double> lastEvaluation;
  bool lastEvaluationHeld = false;
  std::optional<double> lastFiring;
  std::optional<double> lastInstalled;  // this rule's chain put in place
  std::string chain;                    // the chain in place at the moment, "" for none
  int chainRule = -1;                   // whose it is
  std::string wait;                     // the `for` wait: "" when the rule has none
  std::string hold;                     // the `hold` window: "" when the rule has none
  std::string deferral;                 // "" when none is pending
  // Whether it acted, and why not when it did not; never empty.
  std::string verdict;
};

// The rule `rule` at `at` seconds (the stream's end when at is below 0).
EXPLANATION Explain(const CExplainStream& stream, const CExplainStream::RULE& rule, double at);
// Several lines of text, the first naming the rule.
std::string ExplainText(const EXPLANATION& e);
nlohmann::ordered_json ExplainJson(const EXPLANATION& e);
