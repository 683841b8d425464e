// Clocks: the performance counter, system time, _time64, monotonic ms (precise and coarse).
#include "zeph/port/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "zeph/port/thread.h"

namespace {

TEST(ClockTest, PerformanceCounterIsMonotonicNanoseconds) {
  LARGE_INTEGER freq{};
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  EXPECT_EQ(freq.QuadPart, 1'000'000'000);
  LARGE_INTEGER a{}, b{};
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  const uint64_t msBefore = GetMonotonicMs();
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  const uint64_t msAfter = GetMonotonicMs();
  const LONGLONG elapsedNs = b.QuadPart - a.QuadPart;
  EXPECT_GE(elapsedNs, 20'000'000);
  EXPECT_LT(elapsedNs, 1'500'000'000);
  // GetMonotonicMs runs on the same clock as the counter.
  EXPECT_GE(msAfter - msBefore, 19u);
  EXPECT_LE(msAfter - msBefore, static_cast<uint64_t>(elapsedNs / 1'000'000) + 2);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

// The coarse reading is the same clock at tick resolution: never ahead of a
// precise reading taken after it, near it, and it moves with the time.
TEST(ClockTest, CoarseMonotonicMsIsTheSameClockAtTickResolution) {
  const uint64_t coarseBefore = GetMonotonicCoarseMs();
  const uint64_t precise = GetMonotonicMs();
  EXPECT_LE(coarseBefore, precise);
  EXPECT_LE(precise - coarseBefore, 200u);  // ticks are 1 to 10 ms; room for a preemption
  Sleep(30);
  const uint64_t coarseAfter = GetMonotonicCoarseMs();
  EXPECT_GE(coarseAfter - coarseBefore, 19u);  // 30 ms less a 10 ms tick, rounded down
  EXPECT_LE(coarseAfter, GetMonotonicMs());
}

TEST(ClockTest, SystemTimeIsUtcWithMilliseconds) {
  setenv("TZ", "ZPH-5", 1);  // five hours east of UTC
  tzset();
  const int64_t before = _time64(nullptr);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  int64_t stored = 0;
  const int64_t after = _time64(&stored);
  EXPECT_EQ(stored, after);

  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
  EXPECT_LE(st.wDayOfWeek, 6);
  EXPECT_LT(st.wMilliseconds, 1000);
  tm utc{};
  utc.tm_year = st.wYear - 1900;
  utc.tm_mon = st.wMonth - 1;
  utc.tm_mday = st.wDay;
  utc.tm_hour = st.wHour;
  utc.tm_min = st.wMinute;
  utc.tm_sec = st.wSecond;
  // timegm reads the fields as UTC: a local-time GetSystemTime would be off
  // by the zone's offset set above.
  const int64_t asEpoch = static_cast<int64_t>(timegm(&utc));
  EXPECT_GE(asEpoch, before);
  EXPECT_LE(asEpoch, after);
  GetSystemTime(nullptr);  // ignored, no crash
}

}  // namespace
