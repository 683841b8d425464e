// The virtual clock: a run of the engine against recorded time, as fast as
// the machine allows and the same on every run.
//
// While it is on, the threads that take part (the thread that began it and
// every thread that a taking part thread creates, with CreateThread) run one
// at a time: a thread runs until it waits (WaitFor..., Sleep), and then the
// thread woken first runs next. Time stands still while any of them can
// run. When every one waits, the clock jumps to the earliest deadline any
// waits for and wakes that one thread alone; several due at the same
// instant wake one after another in the order their threads were created,
// each after everything the one before set off has settled. So nothing due
// is skipped, nothing fires twice, and a run is deterministic as long as its
// threads meet only through port/'s events and waits.
//
// The thread that begins the clock is its host: at one instant its
// deadlines come after every other thread's, and it may wait "until idle",
// woken when no other thread has anything left to wait for.
//
// Thread contract: BeginVirtualClock and EndVirtualClock on the host, with
// no other thread taking part (before an engine starts, after it is gone).
// A thread taking part must not block on anything but port/'s waits (a lock
// held across a wait would stop every other thread).
#pragma once

#include "zeph/port/types.h"

// False, and nothing changes, when the virtual clock is already on.
bool BeginVirtualClock();
void EndVirtualClock();

// For the host: waits as WaitForSingleObjectUntil does (hHandle may be null
// to wait for the deadline alone; deadlineNs below 0 waits without one), and
// also returns WAIT_TIMEOUT with *pIdle TRUE as soon as no other thread has
// a deadline left and none can run. Without the virtual clock (or off the
// host) it is the plain wait and *pIdle stays FALSE.
DWORD WaitForSingleObjectOrIdle(HANDLE hHandle, LONGLONG deadlineNs, BOOL* pIdle);
