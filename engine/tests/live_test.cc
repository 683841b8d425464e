// The pieces of the live sources that need no thread: reading /proc/stat,
// the available share between two readings, the text of a tool's value,
// the "Interval" parameter and which data location makes which class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "Aware.h"
#include "LiveAware.h"
#include "zeph/port/msgbox_recorder.h"

using ::testing::HasSubstr;

namespace {

TEST(CpuTimes, ParsesTheFirstLineOfProcStat) {
  CpuTimes t{};
  ASSERT_TRUE(ParseCpuTimes("cpu  10 20 30 400 50 6 7 8 900 1000\ncpu0 1 2 3 4\n", &t));
  EXPECT_EQ(t.total, 10u + 20 + 30 + 400 + 50 + 6 + 7 + 8);  // guest is inside user
  EXPECT_EQ(t.idle, 450u);
  ASSERT_TRUE(ParseCpuTimes("cpu 1 2 3 4\n", &t));  // an old kernel's four fields
  EXPECT_EQ(t.total, 10u);
  EXPECT_EQ(t.idle, 4u);
  for (const char* bad : {"", "cpu0 1 2 3 4", "cpu 1 2 3", "intr 1 2 3 4", "cpu x 1 2 3"}) {
    EXPECT_FALSE(ParseCpuTimes(bad, &t)) << bad;
  }
  EXPECT_TRUE(ReadCpuTimes(&t));
  EXPECT_GT(t.total, 0u);
}

TEST(CpuTimes, AvailableShareIsRoundedAndBounded) {
  struct Case {
    CpuTimes before, after;
    int percent;
  } cases[] = {
      {{100, 50}, {200, 137}, 87},   // 87 of 100 ticks idle
      {{100, 50}, {300, 50}, 0},     // all busy
      {{100, 50}, {103, 52}, 67},    // 2 of 3: rounded
      {{100, 50}, {100, 50}, 100},   // no time passed
      {{100, 50}, {90, 40}, 100},    // counters went back (never negative)
      {{100, 50}, {110, 70}, 100},   // idle beyond total is cut to total
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AvailableCpuPercent(c.before, c.after), c.percent) << c.after.total;
  }
}

TEST(ToolValueText, IsTheShortestDecimalForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{12.0, "12"}, {8.0, "8"}, {0.5, "0.5"}, {-3.25, "-3.25"}, {0.1, "0.1"}};
  for (const Case& c : cases) {
    char text[32];
    CToolAware::FormatValue(c.value, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(LiveCpuInterval, AcceptsFiftyToSixtyThousandAndNamesAnyOtherValue) {
  struct Case {
    const char* value;
    int interval;
    bool box;
  } cases[] = {{"50", 50, false},       {"60000", 60000, false}, {"49", 500, true},
               {"60001", 500, true},    {"abc", 500, true},      {"", 500, true},
               {"100ms", 500, true},    {"-100", 500, true}};
  for (const Case& c : cases) {
    CMessageBoxRecorder boxes;
    CLiveCPU cpu;
    cpu.SetDataLoc("Live");
    cpu.SetParam("Interval", c.value);
    EXPECT_EQ(cpu.GetInterval(), c.interval) << c.value;
    ASSERT_EQ(boxes.Count(), c.box ? 1u : 0u) << c.value;
    if (c.box) {
      EXPECT_THAT(boxes.Boxes()[0].text, HasSubstr(std::string("not \"") + c.value + "\""));
      EXPECT_THAT(boxes.Boxes()[0].text, HasSubstr("500 is kept"));
    }
  }
  CLiveCPU cpu;  // before the location is "Live" the parameter is not taken
  cpu.SetParam("Interval", "100");
  EXPECT_EQ(cpu.GetInterval(), 500);
}

TEST(LiveLocation, OnlyTheMatchingCategoryAndLocationMakeALiveClass) {
  CAvailableCPU cpu;
  CVelbin bandwidth;
  CAppAware app;
  std::unique_ptr<CAware> made(CreateLiveAwareness(&cpu, "Live"));
  EXPECT_NE(dynamic_cast<CLiveCPU*>(made.get()), nullptr);
  made.reset(CreateLiveAwareness(&bandwidth, "Component"));
  EXPECT_NE(dynamic_cast<CToolAware*>(made.get()), nullptr);
  EXPECT_EQ(CreateLiveAwareness(&cpu, "Component"), nullptr);
  EXPECT_EQ(CreateLiveAwareness(&bandwidth, "Live"), nullptr);
  EXPECT_EQ(CreateLiveAwareness(&app, "Live"), nullptr);
  EXPECT_EQ(CreateLiveAwareness(&cpu, "live"), nullptr);
  EXPECT_EQ(CreateLiveAwareness(&cpu, "File"), nullptr);
}

}  // namespace
