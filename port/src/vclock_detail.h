// Private to port/: the scheduler of the virtual clock (vclock.h), used by
// the waits (sync.cc), by CreateThread (thread.cc) and by the clock itself.
//
// One record per thread taking part. The scheduler's lock m guards every
// record's fields and its own; a record's thread blocks on its own condition
// variable until it holds the baton (m_holder). Locks: KObject::m may be
// held while m is taken (a set waking a virtual waiter), never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <tuple>

#include "zeph/port/mutex.h"

namespace zeph::port_detail {

extern std::atomic<bool> g_virtualOn;
extern std::atomic<int64_t> g_virtualNowNs;

struct VThread {
  CCondVar cv;
  uint64_t order = 0;      // creation order: ties at one instant
  bool host = false;       // its deadlines come last at an instant
  bool blocked = false;    // waiting, not runnable
  bool timed = false;      // blocked with a deadline (in the timer set)
  int64_t deadlineNs = 0;  // when timed
  bool timedOut = false;   // woken by its deadline
  bool idleWatch = false;  // host only: wake when nothing else is due
  bool idleWoken = false;
  bool wakePending = false;  // set while not yet blocked: the next Block returns at once
};

extern thread_local VThread* t_vthread;

class VirtualScheduler {
 public:
  // The calling thread becomes the host and holds the baton.
  VThread* AttachHost();
  // A record for a thread about to be created by the baton's holder; it is
  // runnable at once, behind those already runnable.
  VThread* Add();
  // Its thread could not be made.
  void Cancel(VThread* t);
  // On the new thread: waits for its first turn.
  void Enter(VThread* t);
  // The thread is done: the baton goes on and the record is freed.
  void Leave(VThread* t);
  // Before a wait registers with its objects.
  void PrepareWait(VThread* t);
  // Gives the baton away until t is woken (by Wake, its deadline, or idle
  // for a watching host). True when woken by the deadline or idle.
  bool Block(VThread* t, const int64_t* pDeadlineNs, bool idleWatch, bool* pIdle);
  // A set of an object t waits on.
  void Wake(VThread* t);

 private:
  using TimerKey = std::tuple<int64_t, bool, uint64_t, VThread*>;
  static TimerKey KeyOf(const VThread* t) {
    return TimerKey(t->deadlineNs, t->host, t->order, const_cast<VThread*>(t));
  }
  void UnblockLocked(VThread* t) ZEPH_REQUIRES(m);
  void PassLocked() ZEPH_REQUIRES(m);
  void AwaitTurnLocked(VThread* t) ZEPH_REQUIRES(m);

  CMutex m;
  VThread* m_holder ZEPH_GUARDED_BY(m) = nullptr;
  VThread* m_host ZEPH_GUARDED_BY(m) = nullptr;
  std::deque<VThread*> m_runnable ZEPH_GUARDED_BY(m);
  std::set<TimerKey> m_timers ZEPH_GUARDED_BY(m);
  int m_otherTimers ZEPH_GUARDED_BY(m) = 0;  // timers of threads other than the host
  uint64_t m_nextOrder ZEPH_GUARDED_BY(m) = 0;
};

VirtualScheduler& Scheduler();

// The calling thread's record while the virtual clock is on, else null.
inline VThread* CurrentVThread() {
  if (!g_virtualOn.load(std::memory_order_relaxed)) return nullptr;
  return t_vthread;
}

// Pins the calling thread to the core the virtual clock's threads share
// (none while it is off).
void KeepToVirtualCore();

// Sleep of a thread on the virtual clock; false (nothing done) for any
// other thread.
bool VirtualSleep(unsigned int dwMilliseconds);

}  // namespace zeph::port_detail
