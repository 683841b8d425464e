#include "zeph/port/sync.h"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handle_table.h"
#include "zeph/port/no_destructor.h"
#include "vclock_detail.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"
#include "zeph/port/vclock.h"

namespace zeph::port_detail {
namespace {

constexpr DWORD kMaxWaitObjects = 64;

Clock::time_point DeadlineAfter(DWORD dwMilliseconds) {
  return Clock::now() + std::chrono::milliseconds(dwMilliseconds);
}

// The slots of an open-addressed table: linear probing over a power-of-two
// number of slots, a removed slot kept as a tombstone until the next
// rebuild, the load factor (held and removed) under 3/4, so an empty slot
// ends every probe. Adding allocates nothing but when the table grows.
// Slot has Home() (where its probe starts), Empty(), Held(), and Forget()
// (held to removed, letting go of what it holds). Not locked: the owner's
// lock guards it.
template <class Slot>
class ProbedSlots {
 public:
  explicit ProbedSlots(size_t firstSize) : m_firstSize(firstSize) {}

  // The held slot that match accepts along the probe from home, or null.
  template <class Match>
  Slot* Find(size_t home, Match match) {
    if (m_slots.empty()) return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = home & mask;; i = (i + 1) & mask) {
      Slot& slot = m_slots[i];
      if (slot.Empty()) return nullptr;
      if (slot.Held() && match(slot)) return &slot;
    }
  }

  // A slot that is not held, on the probe from home, for the caller to fill
  // and hold; it counts as held from now on.
  Slot& Claim(size_t home) {
    if ((m_used + 1) * 4 > m_slots.size() * 3) Rebuild();
    Slot& slot = m_slots[FreeFrom(home)];
    if (slot.Empty()) ++m_used;
    ++m_live;
    return slot;
  }

  void Release(Slot& slot) {
    slot.Forget();
    --m_live;
  }

 private:
  size_t FreeFrom(size_t home) const {
    const size_t mask = m_slots.size() - 1;
    size_t i = home & mask;
    while (m_slots[i].Held()) i = (i + 1) & mask;
    return i;
  }

  // Twice as many slots when half or more are held, else as many; either
  // way the removed ones are dropped.
  void Rebuild() {
    size_t size = m_slots.empty() ? m_firstSize : m_slots.size();
    if ((m_live + 1) * 2 > size) size *= 2;
    std::vector<Slot> old(size);
    old.swap(m_slots);
    for (Slot& slot : old) {
      if (slot.Held()) m_slots[FreeFrom(slot.Home())] = std::move(slot);
    }
    m_used = m_live;
  }

  const size_t m_firstSize;  // a power of two
  std::vector<Slot> m_slots;
  size_t m_live = 0;  // slots held
  size_t m_used = 0;  // slots not empty: held or removed
};

// The handle table, split in shards so that threads working on different
// handles do not meet on one lock; a lookup holds its shard's lock only to
// copy a shared_ptr. Leaked on purpose: threads still running at process exit
// may set or close handles after static destructors have run.
//
// A shard's slots are probed (ProbedSlots): a lookup reads one or two
// neighbouring slots. Keys come from one counter, and a shard holds every
// 64th, so (key >> 8) numbers a shard's handles one after another and
// spreads them over its slots without collisions.
class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KObject> obj) {
    uintptr_t key = (m_next.fetch_add(1, std::memory_order_relaxed) << 2) | 2u;
    Shard& s = ShardOf(key);
    CMutexLock lock(&s.m);
    Slot& slot = s.slots.Claim(Slot::HomeOf(key));
    slot.key = key;
    slot.obj = std::move(obj);
    return reinterpret_cast<HANDLE>(key);
  }

  std::shared_ptr<KObject> Lookup(HANDLE h) {
    uintptr_t key = reinterpret_cast<uintptr_t>(h);
    if ((key & 3u) != 2u) return nullptr;
    Shard& s = ShardOf(key);
    CMutexLock lock(&s.m);
    Slot* slot = s.FindLocked(key);
    return slot == nullptr ? nullptr : slot->obj;
  }

  std::shared_ptr<KObject> Remove(HANDLE h) {
    uintptr_t key = reinterpret_cast<uintptr_t>(h);
    if ((key & 3u) != 2u) return nullptr;
    Shard& s = ShardOf(key);
    CMutexLock lock(&s.m);
    Slot* slot = s.FindLocked(key);
    if (slot == nullptr) return nullptr;
    std::shared_ptr<KObject> obj = std::move(slot->obj);
    s.slots.Release(*slot);
    return obj;
  }

 private:
  static constexpr size_t kShards = 64;

  struct Slot {
    // Keys that no handle has: (key & 3) is 2 for every handle.
    static constexpr uintptr_t kEmpty = 0;
    static constexpr uintptr_t kRemoved = 1;
    uintptr_t key = kEmpty;
    std::shared_ptr<KObject> obj;

    static size_t HomeOf(uintptr_t k) { return k >> 8; }
    size_t Home() const { return HomeOf(key); }
    bool Empty() const { return key == kEmpty; }
    bool Held() const { return key != kEmpty && key != kRemoved; }
    void Forget() {
      key = kRemoved;
      obj.reset();
    }
  };

  struct alignas(64) Shard {
    CMutex m;
    ProbedSlots<Slot> slots ZEPH_GUARDED_BY(m){16};

    Slot* FindLocked(uintptr_t key) ZEPH_REQUIRES(m) {
      return slots.Find(Slot::HomeOf(key), [key](const Slot& s) { return s.key == key; });
    }
  };
  Shard& ShardOf(uintptr_t key) { return m_shards[(key >> 2) % kShards]; }

  std::atomic<uintptr_t> m_next{1};
  Shard m_shards[kShards];
};

HandleTable& Table() {
  static NoDestructor<HandleTable> table;
  return *table;
}

// Names of events, one namespace per process. An entry lives while its event
// has at least one open handle (KObject::m_nameHandles, guarded by m).
//
// Probed like a handle shard: an entry is a slot with the name's hash, the
// name and the event, so making a named event costs its name's copy and no
// node of its own. The event keeps the hash of its name
// (KObject::m_nameHash) to find its slot again when its last handle closes.
struct NameTable {
  struct Slot {
    enum class State : unsigned char { kEmpty, kHeld, kRemoved };
    State state = State::kEmpty;
    size_t hash = 0;
    std::string name;
    std::weak_ptr<KObject> obj;

    size_t Home() const { return hash; }
    bool Empty() const { return state == State::kEmpty; }
    bool Held() const { return state == State::kHeld; }
    void Forget() {
      state = State::kRemoved;
      name.clear();
      obj.reset();
    }
  };

  CMutex m;
  ProbedSlots<Slot> slots ZEPH_GUARDED_BY(m){64};

  static size_t HashOf(std::string_view name) { return std::hash<std::string_view>()(name); }

  // The held slot of the name, or null.
  Slot* FindLocked(size_t hash, std::string_view name) ZEPH_REQUIRES(m) {
    return slots.Find(hash, [&](const Slot& s) { return s.hash == hash && s.name == name; });
  }

  // The held slot of the event, or null.
  Slot* FindLocked(size_t hash, const std::shared_ptr<KObject>& obj) ZEPH_REQUIRES(m) {
    return slots.Find(hash, [&](const Slot& s) {
      return s.hash == hash && !s.obj.owner_before(obj) && !obj.owner_before(s.obj);
    });
  }

  // A new entry for a name that has none.
  Slot& AddLocked(size_t hash, std::string_view name) ZEPH_REQUIRES(m) {
    Slot& s = slots.Claim(hash);
    s.state = Slot::State::kHeld;
    s.hash = hash;
    s.name.assign(name);
    return s;
  }

  void RemoveLocked(Slot& s) ZEPH_REQUIRES(m) { slots.Release(s); }
};

NameTable& Names() {
  static NoDestructor<NameTable> names;
  return *names;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KObject> obj) { return Table().Insert(std::move(obj)); }

std::shared_ptr<KObject> LookupHandle(HANDLE h) { return Table().Lookup(h); }

void KObject::Signal() {
  bool wakeSingle;
  {
    CMutexLock lock(&m);
    m_signalled = true;
    wakeSingle = m_singleWaiters > 0;
    // Notified under m: a waiter unregisters under m before its MultiWaiter
    // leaves the stack.
    for (MultiWaiter* w : m_multiWaiters) {
      if (w->pVirtual != nullptr) {
        Scheduler().Wake(w->pVirtual);
        continue;
      }
      {
        CMutexLock wl(&w->m);
        w->woken = true;
      }
      w->cv.Signal();
    }
  }
  // Outside m so the woken thread does not block on it at once; the caller
  // holds a shared_ptr, so m_cv is alive. An auto-reset signal can satisfy
  // one waiter only; the others would just find it taken.
  if (wakeSingle) {
    if (m_manualReset) {
      m_cv.SignalAll();
    } else {
      m_cv.Signal();
    }
  }
}

void KObject::Reset() {
  CMutexLock lock(&m);
  m_signalled = false;
}

DWORD KObject::Wait(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) return WaitUntil(nullptr);
  const Clock::time_point deadline = DeadlineAfter(dwMilliseconds);
  return WaitUntil(&deadline);
}

DWORD KObject::WaitUntil(const Clock::time_point* pDeadline) {
  CMutexLock lock(&m);
  if (!m_signalled) {
    if (pDeadline != nullptr && Clock::now() >= *pDeadline) return WAIT_TIMEOUT;
    ++m_singleWaiters;
    if (pDeadline == nullptr) {
      while (!m_signalled) m_cv.Wait(&m);
    } else {
      while (!m_signalled) {
        if (!m_cv.WaitUntil(&m, *pDeadline)) break;
      }
    }
    --m_singleWaiters;
    // Checked under m after the wake-up, so a signal that raced the timeout
    // (even one whose Signal landed here) is taken, never left behind.
    if (!m_signalled) return WAIT_TIMEOUT;
  }
  ConsumeLocked();
  return WAIT_OBJECT_0;
}

bool KObject::TryTakeOrRegister(MultiWaiter* pWaiter, bool bRegister) {
  CMutexLock lock(&m);
  if (m_signalled) {
    ConsumeLocked();
    return true;
  }
  if (bRegister) m_multiWaiters.push_back(pWaiter);
  return false;
}

void KObject::Unregister(MultiWaiter* pWaiter) {
  CMutexLock lock(&m);
  for (size_t i = 0; i < m_multiWaiters.size(); ++i) {
    if (m_multiWaiters[i] == pWaiter) {
      m_multiWaiters[i] = m_multiWaiters.back();
      m_multiWaiters.pop_back();
      return;
    }
  }
}

// A wait of a thread on the virtual clock, on nCount objects (none: a sleep)
// until *pDeadlineNs (null: none) on the virtual clock.
DWORD VirtualWait(VThread* self, DWORD nCount, const std::shared_ptr<KObject>* objs,
                  const int64_t* pDeadlineNs, bool idleWatch, bool* pIdle) {
  MultiWaiter waiter;
  waiter.pVirtual = self;
  auto unregisterFirst = [&](DWORD count) {
    for (DWORD j = 0; j < count; ++j) objs[j]->Unregister(&waiter);
  };
  if (pIdle != nullptr) *pIdle = false;
  for (;;) {
    Scheduler().PrepareWait(self);
    for (DWORD i = 0; i < nCount; ++i) {
      if (objs[i]->TryTakeOrRegister(&waiter, true)) {
        unregisterFirst(i);
        return WAIT_OBJECT_0 + i;
      }
    }
    if (pDeadlineNs != nullptr && *pDeadlineNs <= g_virtualNowNs.load()) {
      unregisterFirst(nCount);
      return WAIT_TIMEOUT;
    }
    const bool ended = Scheduler().Block(self, pDeadlineNs, idleWatch, pIdle);
    unregisterFirst(nCount);
    if (pIdle != nullptr && *pIdle) return WAIT_TIMEOUT;
    // A set that came with the deadline is still taken.
    for (DWORD i = 0; i < nCount; ++i) {
      if (objs[i]->TryTakeOrRegister(&waiter, false)) return WAIT_OBJECT_0 + i;
    }
    if (ended) return WAIT_TIMEOUT;
  }
}

int64_t VirtualDeadline(DWORD dwMilliseconds) {
  return g_virtualNowNs.load() + static_cast<int64_t>(dwMilliseconds) * 1'000'000;
}

}  // namespace zeph::port_detail

using zeph::port_detail::CurrentVThread;
using zeph::port_detail::KObject;
using zeph::port_detail::LookupHandle;
using zeph::port_detail::MultiWaiter;

HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    const char* lpName) {
  (void)lpEventAttributes;
  if (lpName == nullptr || lpName[0] == '\0') {
    return zeph::port_detail::InsertHandle(std::make_shared<KObject>(
        KObject::Kind::kEvent, bManualReset != FALSE, bInitialState != FALSE));
  }
  auto& names = zeph::port_detail::Names();
  const std::string_view name(lpName);
  const size_t hash = zeph::port_detail::NameTable::HashOf(name);
  CMutexLock lock(&names.m);
  if (auto* held = names.FindLocked(hash, name)) {
    std::shared_ptr<KObject> existing = held->obj.lock();
    if (existing && existing->m_nameHandles > 0) {
      ++existing->m_nameHandles;
      return zeph::port_detail::InsertHandle(std::move(existing));
    }
    names.RemoveLocked(*held);  // an event whose last handle is gone
  }
  auto obj = std::make_shared<KObject>(KObject::Kind::kEvent, bManualReset != FALSE,
                                       bInitialState != FALSE);
  obj->m_named = true;
  obj->m_nameHash = hash;
  obj->m_nameHandles = 1;
  names.AddLocked(hash, name).obj = obj;
  return zeph::port_detail::InsertHandle(std::move(obj));
}

BOOL SetEvent(HANDLE hEvent) {
  std::shared_ptr<KObject> obj = LookupHandle(hEvent);
  if (!obj || obj->kind() != KObject::Kind::kEvent) return FALSE;
  obj->Signal();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::shared_ptr<KObject> obj = LookupHandle(hEvent);
  if (!obj || obj->kind() != KObject::Kind::kEvent) return FALSE;
  obj->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<KObject> obj = LookupHandle(hHandle);
  if (!obj) return WAIT_FAILED;
  if (auto* self = CurrentVThread()) {
    const int64_t deadline = zeph::port_detail::VirtualDeadline(dwMilliseconds);
    return zeph::port_detail::VirtualWait(self, 1, &obj,
                                          dwMilliseconds == INFINITE ? nullptr : &deadline, false,
                                          nullptr);
  }
  return obj->Wait(dwMilliseconds);
}

DWORD WaitForSingleObjectUntil(HANDLE hHandle, LONGLONG deadlineNs) {
  std::shared_ptr<KObject> obj = LookupHandle(hHandle);
  if (!obj) return WAIT_FAILED;
  if (auto* self = CurrentVThread()) {
    const int64_t deadline = deadlineNs;
    return zeph::port_detail::VirtualWait(self, 1, &obj, &deadline, false, nullptr);
  }
  // steady_clock is CLOCK_MONOTONIC, the clock of QueryPerformanceCounter.
  const zeph::port_detail::Clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
  return obj->WaitUntil(&deadline);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  using zeph::port_detail::kMaxWaitObjects;
  if (lpHandles == nullptr || nCount == 0 || nCount > kMaxWaitObjects || bWaitAll) {
    return WAIT_FAILED;
  }
  std::shared_ptr<KObject> objs[kMaxWaitObjects];
  for (DWORD i = 0; i < nCount; ++i) {
    objs[i] = LookupHandle(lpHandles[i]);
    if (!objs[i]) return WAIT_FAILED;
  }
  if (auto* self = CurrentVThread()) {
    const int64_t deadline = zeph::port_detail::VirtualDeadline(dwMilliseconds);
    return zeph::port_detail::VirtualWait(self, nCount, objs,
                                          dwMilliseconds == INFINITE ? nullptr : &deadline, false,
                                          nullptr);
  }
  if (nCount == 1) return objs[0]->Wait(dwMilliseconds);

  MultiWaiter waiter;
  bool registered = false;
  bool timedOut = false;
  const bool timed = dwMilliseconds != INFINITE;
  const auto deadline = timed ? zeph::port_detail::DeadlineAfter(dwMilliseconds)
                              : zeph::port_detail::Clock::time_point();
  auto unregisterAll = [&] {
    if (!registered) return;
    for (DWORD i = 0; i < nCount; ++i) objs[i]->Unregister(&waiter);
  };
  for (;;) {
    {
      CMutexLock wl(&waiter.m);
      waiter.woken = false;
    }
    // Registration happens under each object's lock in the same step as the
    // check, so a set after the check always wakes this waiter. Rescanning
    // from index 0 on every wake-up reports the lowest signalled index.
    const bool doRegister = !registered && dwMilliseconds != 0;
    for (DWORD i = 0; i < nCount; ++i) {
      if (objs[i]->TryTakeOrRegister(&waiter, doRegister)) {
        if (doRegister) {
          // Registered on 0..i-1 only; i itself took the signal.
          for (DWORD j = 0; j < i; ++j) objs[j]->Unregister(&waiter);
        } else {
          unregisterAll();
        }
        return WAIT_OBJECT_0 + i;
      }
    }
    if (doRegister) registered = true;
    if (timedOut || dwMilliseconds == 0) {
      unregisterAll();
      return WAIT_TIMEOUT;
    }
    CMutexLock wl(&waiter.m);
    while (!waiter.woken) {
      if (!timed) {
        waiter.cv.Wait(&waiter.m);
      } else if (!waiter.cv.WaitUntil(&waiter.m, deadline)) {
        // One last scan: a set that raced the deadline is taken.
        timedOut = !waiter.woken;
        break;
      }
    }
  }
}

BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<KObject> obj = zeph::port_detail::Table().Remove(hObject);
  if (!obj) return FALSE;
  // Set once at creation, before the handle was published.
  if (obj->m_named) {
    auto& names = zeph::port_detail::Names();
    CMutexLock lock(&names.m);
    if (--obj->m_nameHandles == 0) {
      if (auto* held = names.FindLocked(obj->m_nameHash, obj)) names.RemoveLocked(*held);
    }
  }
  // A thread object: its thread holds its own reference and goes on running.
  return TRUE;
}

DWORD WaitForSingleObjectOrIdle(HANDLE hHandle, LONGLONG deadlineNs, BOOL* pIdle) {
  if (pIdle != nullptr) *pIdle = FALSE;
  std::shared_ptr<KObject> obj;
  if (hHandle != nullptr) {
    obj = LookupHandle(hHandle);
    if (!obj) return WAIT_FAILED;
  }
  const int64_t deadline = deadlineNs;
  if (auto* self = CurrentVThread()) {
    bool idle = false;
    const DWORD r = zeph::port_detail::VirtualWait(self, obj ? 1 : 0, &obj,
                                                   deadlineNs < 0 ? nullptr : &deadline, true,
                                                   &idle);
    if (pIdle != nullptr) *pIdle = idle ? TRUE : FALSE;
    return r;
  }
  if (!obj) {
    if (deadlineNs < 0) return WAIT_FAILED;  // would wait for ever
    const int64_t now = GetClockNs();
    if (deadline > now) Sleep(static_cast<DWORD>((deadline - now + 999'999) / 1'000'000));
    return WAIT_TIMEOUT;
  }
  if (deadlineNs < 0) return obj->Wait(INFINITE);
  const zeph::port_detail::Clock::time_point when{std::chrono::nanoseconds(deadlineNs)};
  return obj->WaitUntil(&when);
}

bool zeph::port_detail::VirtualSleep(unsigned int dwMilliseconds) {
  auto* self = CurrentVThread();
  if (self == nullptr) return false;
  const int64_t deadline = zeph::port_detail::VirtualDeadline(dwMilliseconds);
  zeph::port_detail::VirtualWait(self, 0, nullptr, dwMilliseconds == INFINITE ? nullptr : &deadline,
                                 false, nullptr);
  return true;
}
