// Threads. A thread's handle is a kernel object (see sync.h): it is signalled
// when the thread has ended, and closing it detaches the thread.
#pragma once

#include "zeph/port/types.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(void* lpParameter);

constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr DWORD STILL_ACTIVE = 259;

// Starts lpStartAddress(lpParameter) on a new thread at once. The thread's
// stack holds at least dwStackSize bytes (at least the system's least,
// PTHREAD_STACK_MIN) for the routine: the size is rounded up to whole pages
// with room added for the thread's own TLS, above a guard page. 0 gives the
// default, what the thread library gives a thread (from the stack limit:
// 8 MiB as a rule), TLS included as there.
// The security and creation flags are ignored (runs at once).
// lpThreadId, when not null, receives a process-unique thread number.
// Returns null when no thread can be made.
HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId);

// Best effort: raises the scheduling priority where the system allows it
// (it usually does not for unprivileged users). Returns TRUE for any live
// thread handle, whether or not the priority changed; FALSE only for an
// invalid handle.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);

// STILL_ACTIVE while running, then the routine's return value.
BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);

DWORD GetCurrentThreadId();

void Sleep(DWORD dwMilliseconds);
