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

// The engine's clock: every time the engine reads or waits on (trace
// deadlines, rule timing, the status line's age, event time stamps) comes
// from here, and the waits of sync.h and Sleep measure their timeouts on it.
//
// Real (the default): the monotonic clock, exactly what GetMonotonicMs and
// QueryPerformanceCounter read. Virtual (vclock.h): nanoseconds since the
// virtual clock began, moved only by the virtual clock's scheduler.
int64_t GetClockNs();
uint64_t GetClockMs();
// Whole seconds for the status line's age: real, the wall clock's _time64;
// virtual, the virtual clock's whole seconds.
int64_t GetClockSeconds();
bool IsClockVirtual();
