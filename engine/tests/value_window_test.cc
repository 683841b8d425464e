// Statistics over a window of values, each counting for the time it stood.
#include <gtest/gtest.h>

#include <vector>

#include "ValueWindow.h"

namespace {

struct Sample {
  int64_t ms;
  double value;
};

CValueWindow::SUMMARY Summary(uint32_t windowMs, int statistic, const std::vector<Sample>& samples,
                              int64_t nowMs) {
  CValueWindow window;
  window.Configure(windowMs, statistic);
  for (const Sample& s : samples) window.Add(s.ms * 1000, s.value);
  CValueWindow::SUMMARY summary;
  EXPECT_TRUE(window.Summarize(nowMs * 1000, &summary));
  return summary;
}

TEST(ValueWindow, StatisticsAreTimeWeighted) {
  // 100 stands 900 ms, a dip to 0 stands 100 ms: the mean of the last
  // second is 90, not the 50 of the two values.
  const std::vector<Sample> dip = {{0, 100}, {900, 0}};
  struct Case {
    const char* name;
    uint32_t window;
    int statistic;
    std::vector<Sample> samples;
    int64_t now;
    double value;
    int count;
  } cases[] = {
      {"mean over a dip", 1000, CValueWindow::kMean, dip, 1000, 90.0, 2},
      {"min sees the dip", 1000, CValueWindow::kMin, dip, 1000, 0.0, 2},
      {"max", 1000, CValueWindow::kMax, dip, 1000, 100.0, 2},
      {"p10 of 10% at 0", 1000, 10, dip, 1000, 0.0, 2},
      {"p11 is past the dip", 1000, 11, dip, 1000, 100.0, 2},
      {"p50", 1000, 50, dip, 1000, 100.0, 2},
      // The window slides: from 2000 on only the 0 has stood in it.
      {"old values leave", 1000, CValueWindow::kMean, dip, 2000, 0.0, 1},
      // Half a window after the first value: what there is.
      {"not yet full", 1000, CValueWindow::kMean, {{0, 10}, {200, 30}}, 400, 20.0, 2},
      // A value that came just now: all there is, or min/max only.
      {"only a new value", 1000, CValueWindow::kMean, {{500, 42}}, 500, 42.0, 1},
      {"a new value has no weight yet", 1000, CValueWindow::kMean, {{0, 10}, {1000, 90}}, 1000,
       10.0, 2},
      {"but counts for max", 1000, CValueWindow::kMax, {{0, 10}, {1000, 90}}, 1000, 90.0, 2},
      // The value before the window stands into it.
      {"carried into the window", 1000, CValueWindow::kMean, {{0, 10}, {1500, 30}}, 2000, 20.0, 2},
      // Two values at one instant: the first stood for no time.
      {"same instant", 1000, CValueWindow::kMean, {{0, 10}, {0, 50}}, 1000, 50.0, 1},
  };
  for (const Case& c : cases) {
    const CValueWindow::SUMMARY s = Summary(c.window, c.statistic, c.samples, c.now);
    EXPECT_DOUBLE_EQ(s.value, c.value) << c.name;
    EXPECT_EQ(s.count, c.count) << c.name;
  }
  const CValueWindow::SUMMARY s = Summary(1000, CValueWindow::kMean, dip, 1000);
  EXPECT_EQ(s.least, 0.0);
  EXPECT_EQ(s.most, 100.0);
}

TEST(ValueWindow, AnHourOfValuesKeepsOnlyTheWindow) {
  CValueWindow window;
  window.Configure(1000, CValueWindow::kMean);
  for (int64_t ms = 0; ms < 3600000; ms += 100) window.Add(ms * 1000, static_cast<double>(ms % 7));
  CValueWindow::SUMMARY s;
  ASSERT_TRUE(window.Summarize(int64_t{3600000} * 1000, &s));
  EXPECT_EQ(s.count, 10);
  CValueWindow empty;
  empty.Configure(1000, CValueWindow::kMean);
  EXPECT_FALSE(empty.Summarize(0, &s));
}

TEST(ValueWindow, AttributeTexts) {
  struct Case {
    const char* text;
    bool ok;
    int statistic;
  } statistics[] = {{"mean", true, CValueWindow::kMean}, {"min", true, CValueWindow::kMin},
                    {"max", true, CValueWindow::kMax},   {"p1", true, 1},
                    {"p50", true, 50},                   {"p99", true, 99},
                    {"p0", false, 0},                    {"p100", false, 0},
                    {"p05", false, 0},                   {"Mean", false, 0},
                    {"", false, 0},                      {"p", false, 0}};
  for (const Case& c : statistics) {
    int statistic = 12345;
    EXPECT_EQ(CValueWindow::ParseStatistic(c.text, &statistic), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(statistic, c.statistic) << c.text;
      EXPECT_EQ(CValueWindow::StatisticName(statistic), c.text);
    }
  }
  struct Window {
    const char* text;
    bool ok;
    uint32_t ms;
  } windows[] = {{"1", true, 1},        {"3600000", true, 3600000}, {"0", false, 0},
                 {"3600001", false, 0}, {"-5", false, 0},           {"1.5", false, 0},
                 {" 10", false, 0},     {"", false, 0},             {"99999999999", false, 0}};
  for (const Window& w : windows) {
    uint32_t ms = 7;
    EXPECT_EQ(CValueWindow::ParseWindow(w.text, &ms), w.ok) << w.text;
    if (w.ok) {
      EXPECT_EQ(ms, w.ms) << w.text;
    }
  }
}

}  // namespace
