/*
 * Answers Windows-style time calls from the POSIX clocks and offers a program clock that can
 * switch to virtual time. The Windows-named calls and the GetMonotonic pair read system clocks
 * directly, so the switch does not affect them. GetClockNs, GetClockMs and GetClockSeconds follow
 * it: while g_virtualOn is set, their result comes from g_virtualNowNs, which is only read here.
 */
#include "zeph/port/clock.h"

#include <ctime>

#include "vclock_detail.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // Widening before the multiply keeps the product in 64 bits; 2 s and 5 ns give 2'000'000'005.
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (lpPerformanceCount == nullptr) return FALSE;
  lpPerformanceCount->QuadPart = NowNs(CLOCK_MONOTONIC);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (lpFrequency == nullptr) return FALSE;
  // Must match the counter's unit, nanoseconds, so that ticks divided by frequency give seconds.
  lpFrequency->QuadPart = kNsPerSecond;
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  tm utc{};
  gmtime_r(&secs, &utc);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  lpSystemTime->wYear = static_cast<uint16_t>(utc.tm_year + 1900);
  lpSystemTime->wMonth = static_cast<uint16_t>(utc.tm_mon + 1);
  lpSystemTime->wDayOfWeek = static_cast<uint16_t>(utc.tm_wday);
  lpSystemTime->wDay = static_cast<uint16_t>(utc.tm_mday);
  lpSystemTime->wHour = static_cast<uint16_t>(utc.tm_hour);
  lpSystemTime->wMinute = static_cast<uint16_t>(utc.tm_min);
  // A leap second (tm_sec 60) is shown as 59, as Windows never reports 60.
  lpSystemTime->wSecond = static_cast<uint16_t>(utc.tm_sec > 59 ? 59 : utc.tm_sec);
  lpSystemTime->wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1'000'000);
}

int64_t _time64(int64_t* timer) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (timer != nullptr) *timer = now;
  return now;
}

uint64_t GetMonotonicMs() { return static_cast<uint64_t>(NowNs(CLOCK_MONOTONIC) / 1'000'000); }

uint64_t GetMonotonicCoarseMs() {
  return static_cast<uint64_t>(NowNs(CLOCK_MONOTONIC_COARSE) / 1'000'000);
}

int64_t GetClockNs() {
  if (zeph::port_detail::g_virtualOn.load(std::memory_order_relaxed)) {
    return zeph::port_detail::g_virtualNowNs.load(std::memory_order_relaxed);
  }
  return NowNs(CLOCK_MONOTONIC);
}

uint64_t GetClockMs() { return static_cast<uint64_t>(GetClockNs() / 1'000'000); }

// Virtual time is cut to whole seconds, 2'500'000'000 ns giving 2. Real time is seconds since the
// epoch, unlike GetClockNs, which is then monotonic.
int64_t GetClockSeconds() {
  if (zeph::port_detail::g_virtualOn.load(std::memory_order_relaxed)) {
    return zeph::port_detail::g_virtualNowNs.load(std::memory_order_relaxed) / kNsPerSecond;
  }
  return _time64(nullptr);
}

bool IsClockVirtual() { return zeph::port_detail::g_virtualOn.load(std::memory_order_relaxed); }
