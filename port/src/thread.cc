#include "zeph/port/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "affinity_hook.h"
#include "handle_table.h"
#include "vclock_detail.h"
#include "zeph/port/affinity.h"
#include "zeph/port/sync.h"

namespace zeph::port_detail {
namespace {

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

// Linux gives every thread its own nice value (setpriority on a thread id).
// Raising it needs CAP_SYS_NICE or a RLIMIT_NICE allowance; without either
// the call fails and the thread keeps its priority, which is all "best
// effort" promises.
void ApplyPriority(pid_t tid, int nPriority) {
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  const int nice = std::clamp(base - nPriority, -20, 19);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

// A thread's kernel object: manual-reset, signalled once when the routine has
// returned. The thread holds its own reference, so closing the last handle
// of a running thread only detaches it. m (from KObject) guards the fields
// below; while the object is not signalled (checked under m) the thread has
// not ended, so its kernel id is still its own.
class ThreadObject : public KObject {
 public:
  explicit ThreadObject(DWORD id) : KObject(Kind::kThread, true, false), m_id(id) {}

  DWORD Id() const { return m_id; }

  // On the new thread, before the routine.
  void Started() {
    CMutexLock lock(&m);
    m_tid = gettid();
    if (m_pendingPriority) ApplyPriority(m_tid, m_priority);
  }

  // On the thread, after the routine. Nothing of the thread is touched by
  // other threads once this has signalled.
  void Finished(DWORD exitCode) {
    {
      CMutexLock lock(&m);
      m_exitCode = exitCode;
    }
    Signal();
  }

  void SetPriority(int nPriority) {
    CMutexLock lock(&m);
    if (IsSignalledLocked()) return;
    m_priority = nPriority;
    if (m_tid == 0) {
      m_pendingPriority = true;  // not yet running: applied by Started
    } else {
      ApplyPriority(m_tid, nPriority);
    }
  }

  DWORD ExitCode() {
    CMutexLock lock(&m);
    return m_exitCode;
  }

 private:
  const DWORD m_id;
  pid_t m_tid ZEPH_GUARDED_BY(m) = 0;
  bool m_pendingPriority ZEPH_GUARDED_BY(m) = false;
  int m_priority ZEPH_GUARDED_BY(m) = 0;
  DWORD m_exitCode ZEPH_GUARDED_BY(m) = STILL_ACTIVE;
};

std::shared_ptr<ThreadObject> LookupThread(HANDLE h) {
  std::shared_ptr<KObject> obj = LookupHandle(h);
  if (!obj || obj->kind() != KObject::Kind::kThread) return nullptr;
  return std::static_pointer_cast<ThreadObject>(obj);
}

}  // namespace
}  // namespace zeph::port_detail

using zeph::port_detail::ThreadObject;

HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter, DWORD dwCreationFlags,
                    DWORD* lpThreadId) {
  (void)lpThreadAttributes;
  (void)dwStackSize;
  (void)dwCreationFlags;
  if (lpStartAddress == nullptr) return nullptr;
  const DWORD id = zeph::port_detail::g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  auto obj = std::make_shared<ThreadObject>(id);
  // Made before the thread starts, so the routine may wait on or close its
  // own handle from its first line.
  HANDLE h = zeph::port_detail::InsertHandle(obj);
  if (h == nullptr) return nullptr;
  if (lpThreadId != nullptr) *lpThreadId = id;
  // Taken here, in creation order (benchmarks place threads by it).
  const int core = zeph::port_detail::TakeNewThreadCore();
  // A thread made by one on the virtual clock takes part in it too, from
  // its first line to its end (its handle's signal included).
  using zeph::port_detail::VThread;
  VThread* vt = zeph::port_detail::CurrentVThread() != nullptr
                    ? zeph::port_detail::Scheduler().Add()
                    : nullptr;
  try {
    std::thread t([obj, lpStartAddress, lpParameter, core, vt] {
      if (core >= 0) PinCurrentThread(core);
      zeph::port_detail::t_threadId = obj->Id();
      if (vt != nullptr) {
        if (core < 0) zeph::port_detail::KeepToVirtualCore();
        zeph::port_detail::t_vthread = vt;
        zeph::port_detail::Scheduler().Enter(vt);
      }
      obj->Started();
      obj->Finished(lpStartAddress(lpParameter));
      if (vt != nullptr) {
        zeph::port_detail::t_vthread = nullptr;
        zeph::port_detail::Scheduler().Leave(vt);
      }
    });
    // Never joined: the handle's signal is the join, and a detached thread
    // frees its own stack when it ends, whether or not its handle is open.
    t.detach();
  } catch (const std::system_error&) {
    if (vt != nullptr) zeph::port_detail::Scheduler().Cancel(vt);
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto obj = zeph::port_detail::LookupThread(hThread);
  if (!obj) return FALSE;
  obj->SetPriority(nPriority);
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  if (lpExitCode == nullptr) return FALSE;
  auto obj = zeph::port_detail::LookupThread(hThread);
  if (!obj) return FALSE;
  *lpExitCode = obj->ExitCode();
  return TRUE;
}

DWORD GetCurrentThreadId() {
  DWORD& id = zeph::port_detail::t_threadId;
  if (id == 0) id = zeph::port_detail::g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds != 0 && zeph::port_detail::VirtualSleep(dwMilliseconds)) return;
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
