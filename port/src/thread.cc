#include "zeph/port/thread.h"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "affinity_hook.h"
#include "handle_table.h"
#include "vclock_detail.h"
#include "zeph/port/affinity.h"
#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"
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

// Thread stacks, made here rather than by the thread library: one mapping of
// a guard page and the stack above it. A stack is kept when its thread has
// ended and given to the next thread that asks for its size, so an engine
// started after another makes no new mapping, and a thread's end returns
// nothing to the system: glibc's own stacks give their pages back with
// madvise at every thread's end, and on a machine of many cores that waits
// for every core that ran the process to drop its cached translations.
//
// A stack's thread is detached. The stack is free for another thread only
// once the system has no such thread any more (tgkill finds none): the
// thread's own last step (Ended) comes before the thread library's end of
// the thread, which still runs on the stack. A number the system gave to a
// newer thread only keeps the stack from being used yet.
struct Stack {
  void* mapping = nullptr;  // the guard page's first byte
  size_t size = 0;          // above the guard
  pid_t tid = 0;            // of the thread on it; set by that thread before Ended
};

class StackStore {
 public:
  // A stack of size bytes (whole pages), an ended one if any; null when no
  // mapping can be made.
  Stack* Take(size_t size) {
    {
      CMutexLock lock(&m);
      for (size_t i = 0; i < m_ended.size(); ++i) {
        Stack* s = m_ended[i];
        if (s->size != size || !Gone(s)) continue;
        m_ended[i] = m_ended.back();
        m_ended.pop_back();
        return s;
      }
    }
    const size_t page = PageSize();
    void* mapping = mmap(nullptr, size + page, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // The stack part has never been touched: opening it changes no page a
    // core may have cached.
    if (mprotect(static_cast<char*>(mapping) + page, size, PROT_READ | PROT_WRITE) != 0) {
      munmap(mapping, size + page);
      return nullptr;
    }
    auto* s = new Stack;
    s->mapping = mapping;
    s->size = size;
    return s;
  }

  // On the stack's own thread, as its last step, or on the creating thread
  // when no thread could be started on it (then the stack is unmapped at
  // once).
  void Ended(Stack* s, bool started) {
    if (!started) {
      Unmap(s);
      return;
    }
    CMutexLock lock(&m);
    if (m_ended.size() < kKeep) {
      m_ended.push_back(s);
      return;
    }
    // As many kept as may be: one whose thread is gone makes room (unmapped);
    // if none is yet, this one is kept beyond the count.
    for (size_t i = 0; i < m_ended.size(); ++i) {
      Stack* old = m_ended[i];
      if (!Gone(old)) continue;
      m_ended[i] = s;
      Unmap(old);
      return;
    }
    m_ended.push_back(s);
  }

  static size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
  }

  // What a thread's own static TLS and thread record take from the top of a
  // stack the thread library is given: the TLS blocks of the modules loaded
  // at start (the sanitizers' runtimes have large ones) and a margin for the
  // record and the library's surplus. Added to a size asked for, so that the
  // routine has at least that much.
  static size_t TlsAllowance() {
    static const size_t bytes = [] {
      size_t tls = 0;
      dl_iterate_phdr(
          [](dl_phdr_info* info, size_t, void* total) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
              const ElfW(Phdr)& ph = info->dlpi_phdr[i];
              if (ph.p_type != PT_TLS) continue;
              const size_t align = ph.p_align > 0 ? ph.p_align : 1;
              *static_cast<size_t*>(total) += (ph.p_memsz + align - 1) / align * align;
            }
            return 0;
          },
          &tls);
      return tls + (size_t{16} << 10);
    }();
    return bytes;
  }

  // The stack a thread gets when none is asked for: what the thread library
  // gives a thread by default (from the stack limit; 8 MiB as a rule).
  static size_t DefaultSize() {
    static const size_t size = [] {
      size_t bytes = 0;
      pthread_attr_t attr;
      if (pthread_getattr_default_np(&attr) == 0) {
        (void)pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
      }
      return bytes != 0 ? bytes : size_t{8} << 20;
    }();
    return size;
  }

 private:
  // Ended stacks kept for reuse: enough for the threads of several engines.
  static constexpr size_t kKeep = 1024;

  // The thread that ran on the stack has left the system.
  static bool Gone(const Stack* s) {
    return syscall(SYS_tgkill, getpid(), s->tid, 0) != 0 && errno == ESRCH;
  }

  static void Unmap(Stack* s) {
    munmap(s->mapping, s->size + PageSize());
    delete s;
  }

  CMutex m;
  std::vector<Stack*> m_ended ZEPH_GUARDED_BY(m);
};

StackStore& Stacks() {
  static NoDestructor<StackStore> store;  // threads may end during static destruction
  return *store;
}

// What a new thread is given; freed by the thread.
struct Launch {
  std::shared_ptr<ThreadObject> obj;
  LPTHREAD_START_ROUTINE routine;
  void* parameter;
  int core;
  VThread* vt;
  Stack* stack;
};

void* RunThread(void* p) {
  Launch* launch = static_cast<Launch*>(p);
  const int core = launch->core;
  VThread* const vt = launch->vt;
  Stack* const stack = launch->stack;
  stack->tid = gettid();
  if (core >= 0) PinCurrentThread(core);
  t_threadId = launch->obj->Id();
  if (vt != nullptr) {
    if (core < 0) KeepToVirtualCore();
    t_vthread = vt;
    Scheduler().Enter(vt);
  }
  {
    std::shared_ptr<ThreadObject> obj = std::move(launch->obj);
    LPTHREAD_START_ROUTINE routine = launch->routine;
    void* parameter = launch->parameter;
    delete launch;
    obj->Started();
    obj->Finished(routine(parameter));
  }
  if (vt != nullptr) {
    t_vthread = nullptr;
    Scheduler().Leave(vt);
  }
  Stacks().Ended(stack, true);
  return nullptr;
}

}  // namespace
}  // namespace zeph::port_detail

using zeph::port_detail::ThreadObject;

HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter, DWORD dwCreationFlags,
                    DWORD* lpThreadId) {
  using zeph::port_detail::StackStore;
  (void)lpThreadAttributes;
  (void)dwCreationFlags;
  if (lpStartAddress == nullptr) return nullptr;
  const size_t page = StackStore::PageSize();
  size_t size = StackStore::DefaultSize();
  if (dwStackSize != 0) {
    if (dwStackSize > (SIZE_MAX >> 2)) return nullptr;
    size = std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN) + StackStore::TlsAllowance();
  }
  size = (size + page - 1) / page * page;
  zeph::port_detail::Stack* stack = zeph::port_detail::Stacks().Take(size);
  if (stack == nullptr) return nullptr;

  const DWORD id = zeph::port_detail::g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  auto obj = std::make_shared<ThreadObject>(id);
  // Made before the thread starts, so the routine may wait on or close its
  // own handle from its first line.
  HANDLE h = zeph::port_detail::InsertHandle(obj);
  if (h == nullptr) {
    zeph::port_detail::Stacks().Ended(stack, false);
    return nullptr;
  }
  if (lpThreadId != nullptr) *lpThreadId = id;
  // Taken here, in creation order (benchmarks place threads by it).
  const int core = zeph::port_detail::TakeNewThreadCore();
  // A thread made by one on the virtual clock takes part in it too, from
  // its first line to its end (its handle's signal included).
  using zeph::port_detail::VThread;
  VThread* vt = zeph::port_detail::CurrentVThread() != nullptr
                    ? zeph::port_detail::Scheduler().Add()
                    : nullptr;
  auto* launch = new zeph::port_detail::Launch{obj, lpStartAddress, lpParameter, core, vt, stack};
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_attr_setstack(&attr, static_cast<char*>(stack->mapping) + page, size) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, &zeph::port_detail::RunThread, launch) == 0;
    pthread_attr_destroy(&attr);
  }
  // Detached: the handle's signal is the join, and the stack store waits
  // for the system to be done with an ended thread before its stack serves
  // another.
  if (!started) {
    delete launch;
    zeph::port_detail::Stacks().Ended(stack, false);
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
