// A comparison over a window of values: the values a source published over
// the last `window` ms, each counting for the time it stood (a step
// function), summed up as one statistic that the comparison then tests in
// place of the latest value.
//
// Statistics: the time-weighted mean, the least and the greatest value
// that stood in the window, and percentiles p1 to p99 of the time-weighted
// distribution (the least value v such that the values up to v stood for
// at least that share of the window). Before the window is full it covers
// what there is; a value that arrived just now counts for the least and the
// greatest at once, and for the mean and percentiles only once it has stood
// (or when it is all there is).
//
// Thread contract: not locked; its owner (the compare conditioner) guards
// it with a lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class CValueWindow {
 public:
  static constexpr uint32_t kMaxWindowMs = 3600000;
  // Codes of SetStatistic beside the percentiles 1..99.
  static constexpr int kMean = 0;
  static constexpr int kMin = -1;
  static constexpr int kMax = -2;

  // "mean", "min", "max", "p1" .. "p99" (exact); false for anything else.
  static bool ParseStatistic(std::string_view text, int* statistic);
  static std::string StatisticName(int statistic);
  // A window text: whole milliseconds 1 .. kMaxWindowMs, digits only.
  static bool ParseWindow(std::string_view text, uint32_t* ms);

  void Configure(uint32_t windowMs, int statistic) {
    m_windowUs = int64_t{windowMs} * 1000;
    m_statistic = statistic;
  }
  bool IsOn() const { return m_windowUs > 0; }
  uint32_t GetWindowMs() const { return static_cast<uint32_t>(m_windowUs / 1000); }
  int GetStatistic() const { return m_statistic; }

  // A value published at nowUs (not before the previous one).
  void Add(int64_t nowUs, double value);

  struct SUMMARY {
    double value = 0.0;  // the statistic
    int count = 0;       // values that stood in the window
    double least = 0.0;
    double most = 0.0;
  };
  // The statistic at nowUs; false when no value was added yet.
  bool Summarize(int64_t nowUs, SUMMARY* out) const;

 private:
  int64_t m_windowUs = 0;
  int m_statistic = kMean;
  struct SAMPLE {
    int64_t us;
    double value;
  };
  std::deque<SAMPLE> m_samples;  // time order; the first may start before the window
};
