// CWorkerThread: one worker thread, from its start to the end of its thread,
// and the stop protocol every worker of the system follows.
//
// The owner starts a routine on the worker. The routine loops while
// IsRunning() and leaves its loop as soon as it is false. Stop asks it to
// stop and waits: up to nMaxWaits times, it sets the state to
// WS_STOP_REQUESTED, sets the wake event given to Start (if any), raises the
// thread to THREAD_PRIORITY_HIGHEST and waits at most dwWaitMs (1000 ms in
// production) for the thread to end. A thread that ends costs one wait; one
// that has not ended after the last wait is given up: the worker is idle, but
// the thread is kept (not detached) until it is awaited, and no new thread
// starts beside it. Await, and the destructor, wait for such a thread without
// limit, so it never runs on memory its owner has freed.
//
// Thread contract: Start, Stop, RequestStop, Await, LetGo, GetHandle and the
// destructor run on the owner's controlling thread, one at a time. IsRunning,
// GetState, Leaving and Ended may be called from any thread (the routine
// calls them); the state is an atomic word.
//
// An owner whose routine uses its other members stops and awaits in its own
// destructor, before those members go; the destructor here is the last
// safety net.
#pragma once

#include <atomic>
#include <cstdint>

#include "zeph/port/thread.h"
#include "zeph/port/types.h"

class CWorkerThread {
 public:
  // The state word of every worker: 0 idle, 1 stop requested, 2 running.
  enum WORKERSTATE : int32_t { WS_IDLE = 0, WS_STOP_REQUESTED = 1, WS_RUNNING = 2 };

  static constexpr DWORD kStopWaitMs = 1000;

  // nMaxWaits: waits of the stop protocol before the thread is given up (at
  // least one). dwWaitMs: the length of each wait.
  explicit CWorkerThread(int nMaxWaits, DWORD dwWaitMs = kStopWaitMs);
  // Stop if a thread is held, then Await.
  ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // Sets the state to WS_RUNNING and starts pRoutine(pParam) on a new thread;
  // hWake (may be null, not owned) is what Stop sets to wake the routine.
  // Refused (false) while a thread is held, even one that has ended, until
  // Stop; and while a thread given up on still runs. False, and idle, when
  // no thread can be made.
  bool Start(LPTHREAD_START_ROUTINE pRoutine, void* pParam, HANDLE hWake);
  // The stop protocol above. True when the thread ended (or none was held),
  // false when it was given up. The worker is idle and holds no thread after
  // either.
  bool Stop();
  // Sets the state to WS_STOP_REQUESTED now, while a thread is held, for an
  // owner that wakes the routine some other way (shutting its socket down)
  // before it calls Stop: the routine then sees the request when it wakes.
  void RequestStop();
  // Waits without limit for a thread given up on, then forgets it.
  void Await();
  // Forgets a thread given up on without waiting. Only for an owner whose
  // routine holds its own reference to everything it touches, this worker
  // included, so that it may outlive the owner.
  void LetGo();

  // The running thread, also once it has ended on its own (signalled then);
  // null when none is held. Owned here.
  HANDLE GetHandle() const { return m_hThread; }
  WORKERSTATE GetState() const { return m_state.load(); }
  // The routine goes on only while this holds.
  bool IsRunning() const { return m_state.load() == WS_RUNNING; }

  // For the routine. Leaving: it has left its loop and is releasing what it
  // holds (the state reads WS_STOP_REQUESTED). Ended: its last touch of its
  // owner (the state reads WS_IDLE).
  void Leaving() { m_state.store(WS_STOP_REQUESTED); }
  void Ended() { m_state.store(WS_IDLE); }

 private:
  // True while a thread given up on still runs; forgets it once it ended.
  bool GivenUpStillRuns();

  const int m_nMaxWaits;
  const DWORD m_dwWaitMs;
  std::atomic<WORKERSTATE> m_state{WS_IDLE};
  HANDLE m_hThread = nullptr;
  HANDLE m_hWake = nullptr;
  HANDLE m_hGivenUp = nullptr;  // a thread Stop gave up on, until it is awaited
};
