// Kernel objects: events, waits and handles; critical sections.
//
// Handles are opaque, process-local and thread-safe: any thread may set,
// reset, wait on or close any handle. A null handle, a closed handle or a
// pointer that was never a handle is rejected: waits return WAIT_FAILED at
// once and the other calls return FALSE. Nothing here ever crashes on a bad
// handle.
//
// Event names live in one namespace per process (not per logon): two engines
// in two processes never share an event. Creating a name that already exists
// opens the same event under a new handle; the last handle closed frees the
// event and its name.
#pragma once

#include <mutex>

#include "zeph/port/types.h"

// bManualReset false: auto-reset; a successful wait consumes the signal, and
// several SetEvent calls before a wait count as one. lpName may be null
// (unnamed). lpEventAttributes is ignored and may be null. When the name
// exists, bManualReset and bInitialState are ignored (as on Windows).
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    const char* lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Waits on an event or a thread (signalled when the thread has ended).
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. dwMilliseconds may be
// INFINITE. Timeouts run on the monotonic clock.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// The same with an absolute deadline: waits until the monotonic clock (that
// of QueryPerformanceCounter, in nanoseconds) reaches deadlineNs, so a caller
// that waits for a series of instants never adds up lateness. A deadline
// already past only checks the object. Not a Windows call: the port's own.
DWORD WaitForSingleObjectUntil(HANDLE hHandle, LONGLONG deadlineNs);

// Waits for one (bWaitAll FALSE) of nCount handles (1..64). When several are
// signalled the lowest index is reported as WAIT_OBJECT_0 + index and only
// that one is consumed. bWaitAll TRUE is not supported and returns
// WAIT_FAILED. Any invalid handle in the list fails the whole wait at once.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Closes an event or thread handle. Closing the handle of a running thread
// detaches the thread; it goes on running.
BOOL CloseHandle(HANDLE hObject);

// A recursive mutex with MFC's names: a thread may take it again while it
// holds it. The lock of the engine, its plug-ins and hosts; port/'s own state
// uses CMutex (mutex.h). Static instances are safe to use from static
// initialisers of other translation units once constructed.
//
// The thread-safety analysis does not model recursion: it reports a second
// Lock by a thread that already holds the section, so code that relies on
// recursion says so at the inner lock (ZEPH_NO_TSA).
class ZEPH_CAPABILITY("mutex") CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  BOOL Lock() ZEPH_ACQUIRE() {
    m_mutex.lock();
    return TRUE;
  }
  BOOL Unlock() ZEPH_RELEASE() {
    m_mutex.unlock();
    return TRUE;
  }

 private:
  std::recursive_mutex m_mutex;
};

// Scoped holder of a CCriticalSection; the destructor unlocks if still held.
// CSingleLock(&cs) does not lock yet (call Lock); CSingleLock(&cs, TRUE)
// locks at once. The analysis takes the two-argument form as locking, so a
// deferred lock is written with one argument, never with FALSE.
class ZEPH_SCOPED_CAPABILITY CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection* pObject) ZEPH_EXCLUDES(pObject) : m_pObject(pObject) {}
  CSingleLock(CCriticalSection* pObject, BOOL bInitialLock) ZEPH_ACQUIRE(pObject)
      : m_pObject(pObject) {
    if (bInitialLock) Lock();
  }
  ~CSingleLock() ZEPH_RELEASE() {
    if (m_locked) m_pObject->Unlock();
  }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

  // The timeout is accepted for MFC compatibility; the lock always waits.
  // Locking a holder that holds already does nothing.
  BOOL Lock(DWORD dwTimeOut = INFINITE) ZEPH_ACQUIRE() {
    (void)dwTimeOut;
    if (!m_locked) {
      m_pObject->Lock();
      m_locked = true;
    }
    return TRUE;
  }
  BOOL Unlock() ZEPH_RELEASE() {
    if (m_locked) {
      m_locked = false;
      m_pObject->Unlock();
    }
    return TRUE;
  }
  BOOL IsLocked() const { return m_locked ? TRUE : FALSE; }

 private:
  CCriticalSection* m_pObject;
  bool m_locked = false;
};
