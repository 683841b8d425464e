// Placing threads on cores, for benchmarks that must compare two paths with
// their threads placed alike. Not a Windows call and not used by the engine
// itself: a benchmark (or a test) sets it up, the engine's threads follow.
//
// Thread contract: every call may come from any thread. The core list set
// by PinNewThreads is read by CreateThread on the creating thread.
#pragma once

#include <vector>

#include "zeph/port/types.h"

// The cores the calling thread may run on (its affinity mask), in ascending
// order: before any thread is pinned, those of the process.
std::vector<int> GetAllowedCores();

// Pins the calling thread to one core. FALSE when the core is not one the
// process may use (the thread then stays where it was).
BOOL PinCurrentThread(int core);

// Moves the calling thread into the kernel's idle scheduling class: it runs
// only while no other thread wants its core, and gives the core up the moment
// one becomes runnable there. FALSE when the kernel refuses (the thread then
// keeps its class).
BOOL SetCurrentThreadIdleClass();

// From now on every thread CreateThread starts is pinned, before its routine
// runs, to the next core of `cores`, round-robin in the order the threads are
// created. An empty list ends the pinning; threads already started keep
// their core.
void PinNewThreads(const std::vector<int>& cores);
