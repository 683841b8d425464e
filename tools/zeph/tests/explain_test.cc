// Explanations from a stream written by hand: the condition's tree with
// each comparison's latest value (or, over a window, the statistic it was
// tested on), the `for` wait, the deferral by another rule's hold, and a
// verdict for every rule.
#include <gtest/gtest.h>

#include <sstream>

#include "Explain.h"

namespace {

// Rule 0 "both" waits 1000 ms on AND(bw BIGGER 100, cpu BIGGER 50); rule 1
// "busy" holds the pipeline for 2000 ms once cpu is at most 90.
const char* const kStream =
    R"x({"t":0,"event":"rule","rule":0,"name":"both","line":12,"condition":"AND(#0,#1)","for":1000,"hold":0}
{"t":0,"event":"bound","rule":0,"name":"both","line":12,"source":"bw","op":"BIGGER","lower":100,"place":0}
{"t":0,"event":"bound","rule":0,"name":"both","line":12,"source":"cpu","op":"BIGGER","lower":50,"place":1}
{"t":0,"event":"rule","rule":1,"name":"rule 1 (line 30)","line":30,"condition":"#0","for":0,"hold":2000}
{"t":0,"event":"bound","rule":1,"name":"rule 1 (line 30)","line":30,"source":"cpu","op":"SMALLER","upper":90,"place":0}
{"t":0.9,"event":"value","source":"cpu","text":"70"}
{"t":0.9,"event":"evaluation","rule":0,"held":false}
{"t":0.9,"event":"evaluation","rule":1,"held":true}
{"t":0.9,"event":"firing","rule":1}
{"t":0.9,"event":"chain","rule":1,"chain":"slow"}
{"t":0.9,"event":"hold","rule":1,"hold":"start"}
{"t":1,"event":"value","source":"bw","text":"500"}
{"t":1,"event":"evaluation","rule":0,"held":true}
{"t":1,"event":"wait","rule":0,"wait":"start"}
{"t":1.4,"event":"value","source":"bw","text":"50"}
{"t":1.4,"event":"evaluation","rule":0,"held":false}
{"t":1.4,"event":"wait","rule":0,"wait":"cancel","by":"bw = 50"}
{"t":1.8,"event":"value","source":"bw","text":"500"}
{"t":1.8,"event":"evaluation","rule":0,"held":true}
{"t":1.8,"event":"wait","rule":0,"wait":"start"}
{"t":2.8,"event":"wait","rule":0,"wait":"complete"}
{"t":2.8,"event":"firing","rule":0}
{"t":2.8,"event":"deferred","rule":0,"holder":1}
{"t":2.9,"event":"hold","rule":1,"hold":"end"}
{"t":2.9,"event":"outcome","rule":0,"installed":true,"outcome":"installed"}
{"t":2.9,"event":"chain","rule":0,"chain":"fast"}
)x";

CExplainStream Read() {
  std::istringstream in(kStream);
  CExplainStream stream;
  std::string error;
  // EXPECT is used because ASSERT can't be used in a function that returns a value. After a failed
  // read the test therefore continues with whatever the stream holds.
  EXPECT_TRUE(stream.Read(in, &error)) << error;
  return stream;
}

TEST(Explain, EachMomentGetsItsTreeWaitDeferralAndVerdict) {
  const CExplainStream stream = Read();
  const CExplainStream::RULE* both = stream.Find("both");
  // The loop below dereferences this pointer, so a failed lookup must end the test here.
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(stream.Find("1"), stream.Rule(1));
  EXPECT_EQ(stream.Find("nobody"), nullptr);
  // Each moment falls in a different phase of rule 0. At 0.5 nothing is published, and a
  // comparison without a value is false. At 1.5 the wait begun at 1 has been cancelled by bw = 50.
  // At 2 the new wait runs from 1.8, so it ends at 1.8 + 1.0 = 2.8. At 2.85 the rule has fired,
  // but rule 1's hold, begun at 0.9, lasts until 0.9 + 2.0 = 2.9. At 3 the deferred firing is
  // installed.
  const struct {
    double at;
    bool holds;
    std::string condition, wait, deferral, verdict;
  } cases[] = {
      {0.5, false, "AND false: bw = (no value yet) BIGGER 100 false; cpu = (no value yet) BIGGER 50 false",
       "for 1000 ms: no wait has started", "",
       "not evaluated yet: no value from \"bw\", \"cpu\" so far"},
      {1.5, false, "AND false: bw = 50 BIGGER 100 false; cpu = 70 BIGGER 50 true",
       "for 1000 ms: cancelled at 1.4 s by bw = 50", "",
       "does not hold: bw = 50 BIGGER 100 false"},
      {2, true, "AND true: bw = 500 BIGGER 100 true; cpu = 70 BIGGER 50 true",
       "for 1000 ms: waiting since 1.8 s; fires at 2.8 s if it holds until then", "",
       "holds, and waits for its for of 1000 ms: waiting since 1.8 s; fires at 2.8 s if it "
       "holds until then"},
      {2.85, true, "AND true: bw = 500 BIGGER 100 true; cpu = 70 BIGGER 50 true",
       "for 1000 ms: completed at 2.8 s",
       "held off by rule 1 \"rule 1 (line 30)\" since 2.8 s until 2.9 s",
       "holds, but its firing is held off by rule 1 \"rule 1 (line 30)\" since 2.8 s until "
       "2.9 s"},
      {3, true, "AND true: bw = 500 BIGGER 100 true; cpu = 70 BIGGER 50 true",
       "for 1000 ms: completed at 2.8 s", "its deferred firing was installed at 2.9 s",
       "fired at 2.8 s; its chain is in place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const EXPLANATION e = Explain(stream, *both, c.at);
    // This is the state of the condition alone, not of the rule: it is already true at 2, while
    // the wait still runs, and at 2.85, while the firing is held off.
    EXPECT_EQ(e.holds, c.holds);
    EXPECT_EQ(e.condition, c.condition);
    EXPECT_EQ(e.wait, c.wait);
    // Empty unless the latest firing was deferred, so the moments before 2.8 expect nothing here.
    EXPECT_EQ(e.deferral, c.deferral);
    // The verdict names the comparisons that decide the result, not the whole tree. At 1.5 it
    // quotes bw alone, because cpu = 70 passes its bound of 50.
    EXPECT_EQ(e.verdict, c.verdict);
  }
  // The end of the stream by default; the other rule's hold window.
  const EXPLANATION busy = Explain(stream, *stream.Rule(1), -1);
  // The -1 resolves to the time of the last event in the stream, here the chain event at 2.9.
  EXPECT_EQ(busy.at, 2.9);
  EXPECT_EQ(busy.hold, "hold 2000 ms: ended at 2.9 s");
  // The chain is the one in place in the pipeline, not the one the explained rule installed. Rule
  // 1 put in "slow" at 0.9, but rule 0 replaced it with "fast" at 2.9, so chainRule is 0 although
  // rule 1 is explained.
  EXPECT_EQ(busy.chain, "fast");
  EXPECT_EQ(busy.chainRule, 0);
  // Values keep the text form they have in the stream, so this is the string "70" and not a
  // number.
  EXPECT_EQ(ExplainJson(busy)["comparisons"][0]["value"], "70");
  // The expected prefix is exactly 42 characters long. If it is edited the length must change with
  // it, while the text that follows is left open.
  EXPECT_EQ(ExplainText(busy).substr(0, 42), "rule 1 \"rule 1 (line 30)\" (line 30) at 2.9");
}

// Rule 0 "steady" is AND(bw's mean over 2000 ms BIGGER 2000, bw SMALLER
// 5000): a dip to 500 leaves the mean at 3000 (the 500 has not stood yet),
// so the rule holds and fires although its latest value is under the bound.
const char* const kWindowStream =
    R"x({"t":0,"event":"rule","rule":0,"name":"steady","line":9,"condition":"AND(#0,#1)","for":0,"hold":0}
{"t":0,"event":"bound","rule":0,"name":"steady","line":9,"source":"bw","op":"BIGGER","lower":2000,"place":0}
{"t":0,"event":"bound","rule":0,"name":"steady","line":9,"source":"bw","op":"SMALLER","upper":5000,"place":1}
{"t":0.5,"event":"value","source":"bw","text":"3000"}
{"t":0.5,"event":"statistic","rule":0,"source":"bw","statistic":"mean","window":2000,"value":3000,"latest":3000,"values":{"count":1,"min":3000,"max":3000},"place":0}
{"t":0.5,"event":"evaluation","rule":0,"held":true}
{"t":0.5,"event":"firing","rule":0}
{"t":0.5,"event":"chain","rule":0,"chain":"high"}
{"t":1,"event":"value","source":"bw","text":"500"}
{"t":1,"event":"statistic","rule":0,"source":"bw","statistic":"mean","window":2000,"value":3000,"latest":500,"values":{"count":2,"min":500,"max":3000},"place":0}
{"t":1,"event":"evaluation","rule":0,"held":true}
{"t":1,"event":"firing","rule":0}
{"t":1.5,"event":"value","source":"bw","text":"600"}
{"t":1.5,"event":"statistic","rule":0,"source":"bw","statistic":"mean","window":2000,"value":1750,"latest":600,"values":{"count":3,"min":500,"max":3000},"place":0}
{"t":1.5,"event":"evaluation","rule":0,"held":false}
)x";

// Both comparisons read bw, so the source alone cannot tell which one a statistic belongs to. The
// event's place does: 0 is the windowed comparison, 1 the plain one.
TEST(Explain, AWindowedComparisonIsJudgedOnTheStatisticTheEngineTested) {
  std::istringstream in(kWindowStream);
  CExplainStream stream;
  std::string error;
  ASSERT_TRUE(stream.Read(in, &error)) << error;
  const CExplainStream::RULE& steady = *stream.Find("steady");
  // At 1.2 the mean is still 3000, the only value that has stood for any time, although the latest
  // value of 500 would fail the bound. By 1.5, 3000 and 500 have each stood for 0.5 s, so the mean
  // is (3000 + 500) / 2 = 1750 and the rule stops holding. The 600 is counted among the 3 values
  // but has no weight yet.
  const struct {
    double at;
    bool holds;
    std::string condition, verdict;
  } cases[] = {
      {1.2, true,
       "AND true: bw mean over 2000 ms = 3000 (latest 500; 2 values from 500 to 3000) BIGGER "
       "2000 true; bw = 500 SMALLER 5000 true",
       "fired at 1 s; its chain is in place"},
      {1.6, false,
       "AND false: bw mean over 2000 ms = 1750 (latest 600; 3 values from 500 to 3000) BIGGER "
       "2000 false; bw = 600 SMALLER 5000 true",
       "does not hold: bw mean over 2000 ms = 1750 (latest 600; 3 values from 500 to 3000) "
       "BIGGER 2000 false; it last fired at 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const EXPLANATION e = Explain(stream, steady, c.at);
    EXPECT_EQ(e.holds, c.holds);
    EXPECT_EQ(e.condition, c.condition);
    // The firing named is the latest one, at 1 rather than 0.5. It brought no chain event of its
    // own, yet the chain set at 0.5 still counts as in place.
    EXPECT_EQ(e.verdict, c.verdict);
  }
  // The answer as JSON carries the statistic of the windowed comparison
  // alone, with its window and the values it was taken over.
  const auto j = ExplainJson(Explain(stream, steady, 1.6));
  // Even for a windowed comparison, value remains the latest published text. The number that was
  // really tested, 1750, is found only in the nested statistic object.
  EXPECT_EQ(j["comparisons"][0]["value"], "600");
  EXPECT_EQ(j["comparisons"][0]["statistic"]["statistic"], "mean");
  EXPECT_EQ(j["comparisons"][0]["statistic"]["window"], 2000);
  EXPECT_EQ(j["comparisons"][0]["statistic"]["value"], 1750);
  EXPECT_EQ(j["comparisons"][0]["statistic"]["values"]["count"], 3);
  // For a plain comparison the key is left out altogether, not written as null.
  EXPECT_FALSE(j["comparisons"][1].contains("statistic"));
}

TEST(Explain, AStreamWithABadLineIsRefusedWithItsNumber) {
  // The empty second line is accepted but still counted, so the bad line is reported as 3. The
  // valid first line does not make the read succeed.
  std::istringstream in("{\"t\":0,\"event\":\"value\",\"source\":\"a\",\"text\":\"1\"}\n\nnot json\n");
  CExplainStream stream;
  std::string error;
  EXPECT_FALSE(stream.Read(in, &error));
  EXPECT_EQ(error, "line 3 is not an event of the stream");
}

}  // namespace
