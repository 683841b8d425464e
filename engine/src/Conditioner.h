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
// The worker (m_worker) follows the stop protocol of CWorkerThread with four
// waits of 1000 ms; its state word is atomic and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "zeph/port/types.h"
#include "zeph/port/worker.h"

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
  // The stop protocol: four waits, then the worker is given up (AwaitWorker).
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
  // Set on every conditioner of a rule's tree (wiring, before Start): a node
  // below the top whose evaluation fails fires nothing upwards, so it has
  // the rule look at its top condition again (CRuleTiming::Recheck).
  void SetRuleTiming(CRuleTiming* timing) { m_pRuleTiming = timing; }

 protected:
  // The handle set when the condition holds. Atomic so that a late
  // RegisterListener never races a worker that is firing.
  std::atomic<void*> m_hListener{nullptr};
  CRuleTiming* m_pTiming = nullptr;
  CRuleTiming* m_pRuleTiming = nullptr;

  // After an evaluation by this conditioner's worker: the top reports it;
  // a failing node below makes the rule evaluate its top condition.
  void Evaluated(bool holds);

  // Waits of the stop protocol before a worker is given up.
  static constexpr int kStopWaits = 4;
  // The worker of the concrete conditioner: its Start starts it, with its
  // input event as the wake event. Its destructor stops and awaits it before
  // it frees what the worker reads.
  CWorkerThread m_worker{kStopWaits};
};
