// zeph test's expectation lines: what reads, what does not, and what each
// line expects of a recorded run.
#include <gtest/gtest.h>

#include <cmath>

#include "Expectations.h"

using zephtest::EXPECTATION;
using zephtest::EXPECTATIONS;
using zephtest::RECORD;

namespace {

TEST(Expectations, LinesReadOrAreNamedWithTheirNumber) {
  // In rows where ok is false the kind is only a filler, because it is compared just for lines
  // that parse.
  struct Case {
    const char* line;
    bool ok;
    EXPECTATION::KIND kind;
  } cases[] = {
      {"at 7.5 s the chain is scale", true, EXPECTATION::CHAIN_AT},
      {"at 7.5s the chain is `scale-->offset`", true, EXPECTATION::CHAIN_AT},
      {"at 3 the chain is none", true, EXPECTATION::CHAIN_AT},
      {"rule \"cpu busy\" fires between 4 s and 5 s", true, EXPECTATION::FIRES_BETWEEN},
      {"rule 2 fires between 4s and 5s", true, EXPECTATION::FIRES_BETWEEN},
      {"rule 2 never fires", true, EXPECTATION::NEVER_FIRES},
      {"at most 3 switches", true, EXPECTATION::AT_MOST_SWITCHES},
      {"the pipeline's answer to 7 is 71 at 10 s", true, EXPECTATION::PIPELINE_AT},
      {"the pipeline's answer to -3 is (no action) at 0.2 s", true, EXPECTATION::PIPELINE_AT},
      {"at -1 s the chain is scale", false, EXPECTATION::CHAIN_AT},
      {"at 7.5 s the chain is", false, EXPECTATION::CHAIN_AT},
      {"rule \"unclosed fires between 1 s and 2 s", false, EXPECTATION::CHAIN_AT},
      {"rule 2 fires between 5 s and 4 s", false, EXPECTATION::CHAIN_AT},
      {"rule x never fires", false, EXPECTATION::CHAIN_AT},
      {"at most many switches", false, EXPECTATION::CHAIN_AT},
      {"the pipeline's answer to 7 is 71", false, EXPECTATION::CHAIN_AT},
      {"rule 1 fires sometimes", false, EXPECTATION::CHAIN_AT},
  };
  for (const Case& c : cases) {
    EXPECTATIONS e;
    std::string error;
    // A comment and an empty line come first, so the tested line is number 3: skipped lines still
    // count. The spaces around it must be trimmed, as the stored text is compared with the bare
    // line.
    const std::string content = "# a comment\n\n  " + std::string(c.line) + "  \n";
    EXPECT_EQ(zephtest::ParseExpectations(content, &e, &error), c.ok) << c.line;
    if (c.ok) {
      // This has to stop the test on a mismatch, since items[0] is read next.
      ASSERT_EQ(e.items.size(), 1u) << c.line;
      EXPECT_EQ(e.items[0].kind, c.kind) << c.line;
      EXPECT_EQ(e.items[0].line, 3) << c.line;
      EXPECT_EQ(e.items[0].text, c.line);
    } else {
      EXPECT_EQ(error, std::string("3: not an expectation: ") + c.line);
    }
  }
  EXPECTATIONS e;
  std::string error;
  ASSERT_TRUE(zephtest::ParseExpectations("trace cpu=t.ini#cpu\nat 1 s the chain is `a-->b`\n",
                                          &e, &error));
  EXPECT_EQ(e.traces, std::vector<std::string>({"cpu=t.ini#cpu"}));
  // Seconds become whole milliseconds, 1 s giving 1000, and the backticks around the chain are
  // dropped.
  EXPECT_EQ(e.items[0].fromMs, 1000);
  EXPECT_EQ(e.items[0].chain, "a-->b");
  // A trace needs the name=file part. The objects are reused from the parse above, so only the
  // return value is checked.
  EXPECT_FALSE(zephtest::ParseExpectations("trace cpu\n", &e, &error));
}

// Builds a record from the fields these cases vary. The text carries the chain's name for EV_CHAIN
// and stays empty for a firing.
RECORD At(int64_t ms, CEngineObserver::EVENTKIND kind, int rule, const char* text = "") {
  return RECORD{kind, ms, rule, false, "", text, 0.0, 0.0};
}

TEST(Expectations, EachKindIsJudgedOnTheRecord) {
  // Rule 1 fires again at 2500 without a chain event. The run thus has three firings but two
  // switches, which is why "at most 2 switches" passes and "at most 1 switch" fails.
  const std::vector<RECORD> run = {
      At(100, CEngineObserver::EV_FIRING, 0),   At(100, CEngineObserver::EV_CHAIN, 0, "a"),
      At(2000, CEngineObserver::EV_FIRING, 1),  At(2000, CEngineObserver::EV_CHAIN, 1, "b"),
      At(2500, CEngineObserver::EV_FIRING, 1),
  };
  // The key is the moment in milliseconds and then the number asked, so "answer to 7 at 1.5 s"
  // looks up {1500, 7}.
  const std::map<std::pair<int64_t, int>, std::string> answers = {{{1500, 7}, "14"}};
  // The rows sit on the edges. A chain counts from its own millisecond: 1.999 s still sees a, 2 s
  // sees b, and 0.05 s, before the first event, sees none. A firing range includes its end, so 2.1
  // s to 2.5 s catches the firing at 2500, while 2.1 s to 2.4 s falls between the two firings of
  // rule 1.
  struct Case {
    const char* line;
    bool pass;
  } cases[] = {
      {"at 0.05 s the chain is none", true}, {"at 0.1 s the chain is a", true},
      {"at 1.999 s the chain is a", true},   {"at 2 s the chain is b", true},
      {"at 2 s the chain is a", false},      {"rule 1 fires between 2.1 s and 2.5 s", true},
      {"rule 1 fires between 2.1 s and 2.4 s", false}, {"rule 2 never fires", true},
      {"rule 0 never fires", false},         {"at most 2 switches", true},
      {"at most 1 switch", false},           {"the pipeline's answer to 7 is 14 at 1.5 s", true},
      {"the pipeline's answer to 7 is 71 at 1.5 s", false},
  };
  for (const Case& c : cases) {
    EXPECTATIONS e;
    std::string error;
    ASSERT_TRUE(zephtest::ParseExpectations(c.line, &e, &error)) << c.line;
    EXPECT_EQ(zephtest::Judge(e.items[0], run, answers).pass, c.pass) << c.line;
  }
}

}  // namespace
