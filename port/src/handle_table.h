// Private to port/: the waitable kernel object behind every HANDLE and the
// process-wide handle table (sync.cc), shared by events and threads
// (thread.cc).
//
// A HANDLE is a table key, never a pointer: (counter << 2) | 2, so no aligned
// address can ever be mistaken for one, and a null, closed or made-up value
// simply misses the table. The table holds one shared_ptr per handle; every
// call copies it out for its duration, so an object outlives a CloseHandle
// that races a wait or a set on it.
//
// Locks, always taken in this order and never the other way round:
//   name table  ->  table shard  (CreateEventA of a name only)
//   KObject::m  ->  MultiWaiter::m  (Signal waking a WaitForMultipleObjects)
// No lock of the table is held while a thread waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zeph/port/mutex.h"
#include "zeph/port/types.h"

namespace zeph::port_detail {

using Clock = std::chrono::steady_clock;

// One per WaitForMultipleObjects call in progress, on the waiting thread's
// stack. Registered in each object it waits on; an object's Signal sets
// `woken` so the waiter rescans. It unregisters from every object (under each
// object's lock) before it goes out of scope.
struct VThread;
struct MultiWaiter {
  // A waiter on the virtual clock: a set hands it to the scheduler instead.
  VThread* pVirtual = nullptr;
  CMutex m;
  CCondVar cv;
  bool woken ZEPH_GUARDED_BY(m) = false;
};

// A waitable object: an event, or a thread (a manual-reset object signalled
// once, when the thread ends). Any thread may signal, reset or wait.
class KObject {
 public:
  enum class Kind { kEvent, kThread };

  KObject(Kind kind, bool manualReset, bool signalled)
      : m_kind(kind), m_manualReset(manualReset), m_signalled(signalled) {}
  virtual ~KObject() = default;
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;

  Kind kind() const { return m_kind; }

  // Sets the object and wakes its waiters: all of them for a manual-reset
  // object, for an auto-reset one as many as may race for the one signal.
  void Signal();
  void Reset();
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; consumes the signal of an auto-reset object.
  DWORD Wait(DWORD dwMilliseconds);
  // The same until *pDeadline (null: no deadline); a deadline already past
  // only checks the object.
  DWORD WaitUntil(const Clock::time_point* pDeadline);

  // For WaitForMultipleObjects: under m, takes the signal if set (consuming
  // it for auto-reset) and otherwise registers pWaiter when bRegister.
  bool TryTakeOrRegister(MultiWaiter* pWaiter, bool bRegister);
  void Unregister(MultiWaiter* pWaiter);

 protected:
  CMutex m;
  // Set only while holding m; the thread object reads it to know its thread
  // has not yet ended.
  bool IsSignalledLocked() const ZEPH_REQUIRES(m) { return m_signalled; }

 private:
  void ConsumeLocked() ZEPH_REQUIRES(m) {
    if (!m_manualReset) m_signalled = false;
  }

  const Kind m_kind;
  const bool m_manualReset;
  CCondVar m_cv;
  bool m_signalled ZEPH_GUARDED_BY(m);
  int m_singleWaiters ZEPH_GUARDED_BY(m) = 0;
  std::vector<MultiWaiter*> m_multiWaiters ZEPH_GUARDED_BY(m);

 public:
  // Named events only, all guarded by the name table's lock (sync.cc),
  // except m_named and m_nameHash, which are set once before the first
  // handle is published: the hash of the name, by which the entry is found
  // again, and the number of open handles; at 0 the name is freed at once,
  // even while a call in flight still holds the object.
  bool m_named = false;
  size_t m_nameHash = 0;
  int m_nameHandles = 0;
};

// Adds obj under a new handle. Returns null only if the table cannot grow.
HANDLE InsertHandle(std::shared_ptr<KObject> obj);
// The object of a live handle, or null for a null, closed or unknown one.
std::shared_ptr<KObject> LookupHandle(HANDLE h);

}  // namespace zeph::port_detail
