// Numbers read the same under a locale with a decimal comma as in the "C"
// locale: a host that honours the user's locale (every Qt host does) must
// not see "0.5" in a trace or an awareness value as 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "engine_test_util.h"
#include "zeph/Numbers.h"

using namespace enginetest;

namespace {

TEST(CommaLocale, TheReaderReadsAsStrtodDoesInTheCLocale) {
  const char* texts[] = {"0.5",   " -1.25e2x", "12abc", "abc",  "",      "+-1",  "1e400",
                         "-1e400", "1e-400",   ".5",    "5.",   "  7 ",  "0,5",  "inf"};
  std::vector<double> expected;
  for (const char* text : texts) expected.push_back(std::strtod(text, nullptr));

  zephtest::CCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);  // what the locale does to strtod
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(zeph::ReadDecimal(texts[i]), expected[i]);
  }
  double whole = 0.0;
  EXPECT_TRUE(zeph::ReadWholeDecimal(" 0.25 ", &whole));
  EXPECT_EQ(whole, 0.25);
  EXPECT_FALSE(zeph::ReadWholeDecimal("0,25", &whole));
}

// A trace time of 0.4 s and a value of 0.5: the value arrives after 0.4 s and
// holds BIGGER 0.25, not SMALLER 0.1 (as 0 would).
TEST(CommaLocale, TraceTimesAndValuesReadAsInTheCLocale) {
  zephtest::CCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  TempDir dir;
  const std::string trace = dir.Write("t.ini", Trace({{std::string("0.4"), std::string("0.5")}}));
  const std::string policy = dir.Write(
      "p.xml",
      Policy("<Awareness>" + TraceSource("bw", trace) + "</Awareness><Components>" +
             ScaleComponent("double", "<param name=\"factor\">2</param>") +
             ScaleComponent("inc", "<param name=\"offset\">1</param>") +
             "</Components><Rules>"
             "<r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness>"
             "<lowerbound>0.25</lowerbound></comparison></condition>"
             "<Action><s c=\"double\"/></Action></r>"
             "<r><condition><comparison op=\"SMALLER\"><awareness>bw</awareness>"
             "<upperbound>0.1</upperbound></comparison></condition>"
             "<Action><s c=\"inc\"/></Action></r></Rules>"));
  HostWindow host;
  CZephEngine engine(policy.c_str());
  const uint64_t start = GetMonotonicMs();
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(host.WaitForLines(1, 5000));
  const uint64_t elapsed = GetMonotonicMs() - start;
  host.PumpFor(200);
  engine.Stop();
  EXPECT_GE(elapsed, 350u);  // never early, however loaded the machine
  EXPECT_EQ(host.Actions(), std::vector<std::string>{"double"});
}

}  // namespace
