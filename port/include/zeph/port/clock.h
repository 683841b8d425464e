// Clocks. The performance counter is CLOCK_MONOTONIC in nanoseconds.
#pragma once

#include <cstdint>

#include "zeph/port/types.h"

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);  // 1'000'000'000
void GetSystemTime(SYSTEMTIME* lpSystemTime);                // UTC
int64_t _time64(int64_t* timer);                             // seconds since 1970

// Milliseconds on the monotonic clock, for intervals.
uint64_t GetMonotonicMs();
// The same clock at the kernel tick's resolution (a few ms, never ahead of
// GetMonotonicMs), for time stamps on paths that run per datagram or per
// message: it costs a fraction of the precise reading.
uint64_t GetMonotonicCoarseMs();
