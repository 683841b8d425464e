// CEventConditioner: the base of the compare and boolean conditioners, the
// nodes of a rule's condition tree that decide and fire.
//
// A conditioner owns one or two named auto-reset input events and one worker
// thread. Its inputs set those events; the worker wakes, reads the inputs'
// current values back, decides, and fires by setting m_hListener. Nothing
// but the handle is passed on.
//
// Thread contract: SetOperator, SetSource, SetListener and the bounds are
// wiring, done on the thread that builds the tree before Start (thread
// creation publishes them to the worker). Start and Stop are called from one
// controlling thread (the engine's start/stop thread). Evaluate runs on the
// conditioner's own worker and on the worker of an enclosing boolean
// conditioner at once; it takes no lock of its own.
//
// Worker state word (m_state in the concrete classes): 0 idle, 1 stop
// requested, 2 running; read and written atomically, no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "zeph/port/thread.h"
#include "zeph/port/types.h"

class CEventSource;
class CRuleTiming;

class CEventConditioner {
 public:
  CEventConditioner() = default;
  CEventConditioner(const CEventConditioner&) = delete;
  CEventConditioner& operator=(const CEventConditioner&) = delete;
  // Clears m_hListener without closing it: the listener belongs to whoever
  // waits on it.
  virtual ~CEventConditioner();

  virtual void SetOperator(int code);
  // The conditioner's own input handle for input `which` (0 left, 1 right,
  // 2 the single input of a comparison), null for an input it lacks. Owned
  // by the conditioner: callers only set it.
  virtual void* GetInputEvent(int which);
  virtual void SetSource(int which, CEventSource* source);
  virtual void Start();
  virtual void Stop();
  // Does the condition hold now? `record` asks a comparison to post the
  // value it read to the status board.
  virtual bool Evaluate(bool record);
  // After Stop: waits without limit for a worker the stop protocol gave up
  // on, so that nothing it reads (sources, the board) is freed under it.
  // Appended after the slots above, which keep their order.
  virtual void AwaitWorker();

  // Replaces the single listener. Not owned.
  void SetListener(void* hEvent);
  // Set on a rule's top conditioner only (wiring, before Start): told of
  // every evaluation its worker makes. Not owned.
  void SetTiming(CRuleTiming* timing) { m_pTiming = timing; }

 protected:
  // The handle set when the condition holds. Atomic so that a late
  // RegisterListener never races a worker that is firing.
  std::atomic<void*> m_hListener{nullptr};
  CRuleTiming* m_pTiming = nullptr;

  // The stop protocol every worker of the engine follows: state 1, wake it
  // through hWake, raise it to THREAD_PRIORITY_HIGHEST, wait at most 1000 ms;
  // up to four waits, then the handle is closed and the state set idle. A
  // worker that ends at once costs one wait. A worker given up on is not
  // forgotten: its handle moves to *phGivenUp so the owner can wait for it
  // before freeing what it uses (AwaitGivenUp).
  static void StopWorker(HANDLE* phThread, std::atomic<int32_t>* pState, HANDLE hWake,
                         HANDLE* phGivenUp);
  // True while a worker given up by StopWorker still runs; a new worker must
  // not start beside it (both would consume the same input events). Closes
  // the handle once that worker has ended.
  static bool GivenUpStillRuns(HANDLE* phGivenUp);
  // Waits without limit for a given-up worker to end, then closes its
  // handle. Destructors call this so no worker outlives its object.
  static void AwaitGivenUp(HANDLE* phGivenUp);
};
