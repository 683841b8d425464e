// The one plain lock of the platform layer, and the condition variable that
// waits with it.
//
// CMutex is a non-recursive mutex that clang's thread-safety analysis sees
// (-Wthread-safety): a field it guards is marked ZEPH_GUARDED_BY(lock), a
// function entered with the lock held is marked ZEPH_REQUIRES(lock) and named
// ...Locked(), and a function that takes the lock itself may say
// ZEPH_EXCLUDES(lock). Every lock of port/'s own state is a CMutex;
// CCriticalSection (sync.h), recursive as MFC's is, stays the lock of the
// engine, its plug-ins and hosts.
//
// Thread contract: any thread may lock and unlock; the thread that locked
// unlocks. A thread that locks a CMutex it already holds deadlocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "zeph/port/types.h"

class ZEPH_CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ZEPH_ACQUIRE() { m_mutex.lock(); }
  void Unlock() ZEPH_RELEASE() { m_mutex.unlock(); }

 private:
  friend class CCondVar;
  std::mutex m_mutex;
};

// Holds a CMutex for its scope.
class ZEPH_SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex* pMutex) ZEPH_ACQUIRE(pMutex) : m_pMutex(pMutex) { m_pMutex->Lock(); }
  ~CMutexLock() ZEPH_RELEASE() { m_pMutex->Unlock(); }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex* m_pMutex;
};

// A condition variable bound to a CMutex at each wait. The waits release the
// mutex while they block and hold it again when they return; they may return
// without a signal, so callers wait in a loop on their own condition. Signal
// and SignalAll may be called with or without the mutex held.
//
// It is one futex word counting signals, and a count of the threads asleep
// on it: a wait reads the word while it still holds the mutex and sleeps
// only while the word is unchanged, so a signal given after the caller's
// condition was checked is never lost; a signal with nobody asleep makes no
// system call. Lighter than std::condition_variable on every hop between
// threads, which is what the engine's events are made of.
class CCondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void Wait(CMutex* pMutex) ZEPH_REQUIRES(pMutex) { Block(pMutex, nullptr); }
  // False when the deadline (monotonic clock) passed without a signal.
  bool WaitUntil(CMutex* pMutex, Clock::time_point deadline) ZEPH_REQUIRES(pMutex) {
    return Block(pMutex, &deadline);
  }
  void Signal() { Wake(1); }
  void SignalAll() { Wake(kAll); }

 private:
  static constexpr int kAll = 0x7fffffff;
  bool Block(CMutex* pMutex, const Clock::time_point* pDeadline) ZEPH_REQUIRES(pMutex);
  void Wake(int count);

  std::atomic<uint32_t> m_signals{0};
  std::atomic<uint32_t> m_sleepers{0};
};
