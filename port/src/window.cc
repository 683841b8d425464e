#include "zeph/port/window.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zeph/port/clock.h"
#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"
#include "picture_store.h"

// Locks: g_registry.mutex (windows and thread table) may be held while a
// queue's mutex is taken, never the other way round. No lock is held while a
// window procedure or timer callback runs.

namespace {

struct Window;

struct Entry {
  MSG msg;
  std::shared_ptr<Window> window;  // null for thread messages
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  uint64_t periodNs;
  uint64_t dueNs;  // CLOCK_MONOTONIC
  TIMERPROC proc;
};

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A thread's queue. Its descriptor is an epoll set of an eventfd (readable
// while entries is not empty) and a timerfd (armed for the earliest timer),
// so it is readable exactly while a message waits or a timer is due.
struct Queue {
  CMutex mutex;
  bool alive ZEPH_GUARDED_BY(mutex) = true;  // false once the owning thread has ended
  std::deque<Entry> entries ZEPH_GUARDED_BY(mutex);
  std::vector<Timer> timers ZEPH_GUARDED_BY(mutex);
  bool eventSet ZEPH_GUARDED_BY(mutex) = false;  // eventfd holds a count
  uint64_t armedNs ZEPH_GUARDED_BY(mutex) = 0;   // timerfd's due time, 0 disarmed
  HANDLE postEvent ZEPH_GUARDED_BY(mutex) = nullptr;  // SetMessageQueueEvent's, not owned
  DWORD threadId = 0;
  int epollFd = -1;
  int eventFd = -1;
  int timerFd = -1;

  ~Queue() {
    if (epollFd >= 0) close(epollFd);
    if (eventFd >= 0) close(eventFd);
    if (timerFd >= 0) close(timerFd);
  }

  void SignalLocked() ZEPH_REQUIRES(mutex) {
    if (eventSet) return;
    uint64_t one = 1;
    if (write(eventFd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) eventSet = true;
  }
  void UnsignalLocked() ZEPH_REQUIRES(mutex) {
    if (!eventSet) return;
    uint64_t value;
    if (read(eventFd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      eventSet = false;
    }
  }
  // Arms the timerfd for the earliest due time; a time already past makes it
  // readable at once. While the earliest due time is unchanged the timerfd
  // already tells the truth (expired exactly when that timer is due), so
  // the common pump without timers costs no system call.
  void RearmLocked() ZEPH_REQUIRES(mutex) {
    uint64_t due = 0;
    for (const Timer& t : timers) due = (due == 0) ? t.dueNs : std::min(due, t.dueNs);
    if (due == armedNs) return;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(due / 1000000000ull);
    when.it_value.tv_nsec = static_cast<long>(due % 1000000000ull);
    // Re-arming (or disarming, with zero) clears any expiration not yet read.
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
    armedNs = due;
  }
};

struct Window {
  WNDPROC proc;
  void* user;
  std::shared_ptr<Queue> queue;
  bool destroyed = false;  // guarded by queue->mutex
};

struct Registry {
  CMutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows ZEPH_GUARDED_BY(mutex);
  std::unordered_map<DWORD, std::shared_ptr<Queue>> threads ZEPH_GUARDED_BY(mutex);
  uintptr_t nextWindow ZEPH_GUARDED_BY(mutex) = 1;  // handles are never reused
  UINT_PTR nextTimerId ZEPH_GUARDED_BY(mutex) = 1;  // ids of window-less timers, process-wide
};

// Never destroyed: threads may post while the process exits.
Registry& GetRegistry() {
  static NoDestructor<Registry> registry;
  return *registry;
}

// The thread's queue outlives its thread as long as a window refers to it;
// the holder's destructor marks it dead so later posts fail quietly.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder();
};

thread_local Queue* t_queue = nullptr;
thread_local bool t_queueEnded = false;
thread_local QueueHolder t_holder;

void DropWindowsOf(Queue* queue) {
  std::vector<std::shared_ptr<Window>> dropped;
  std::vector<HWND> handles;
  {
    Registry& reg = GetRegistry();
    CMutexLock lock(&reg.mutex);
    for (auto it = reg.windows.begin(); it != reg.windows.end();) {
      if (it->second->queue.get() == queue) {
        handles.push_back(reinterpret_cast<HWND>(it->first));
        dropped.push_back(std::move(it->second));
        it = reg.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HWND hWnd : handles) ReleaseWindowPictures(hWnd);
}

QueueHolder::~QueueHolder() {
  if (!queue) return;
  t_queue = nullptr;
  t_queueEnded = true;
  {
    Registry& reg = GetRegistry();
    CMutexLock lock(&reg.mutex);
    auto it = reg.threads.find(queue->threadId);
    if (it != reg.threads.end() && it->second == queue) reg.threads.erase(it);
  }
  DropWindowsOf(queue.get());
  std::deque<Entry> dropped;  // released outside the lock: entries own windows
  {
    CMutexLock lock(&queue->mutex);
    queue->alive = false;
    dropped.swap(queue->entries);
    queue->timers.clear();
  }
  queue.reset();
}

// The calling thread's queue, made on first use; null after the thread's
// thread-local storage has been torn down.
Queue* CurrentQueue() {
  if (t_queue != nullptr) return t_queue;
  if (t_queueEnded) return nullptr;
  auto queue = std::make_shared<Queue>();
  queue->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  queue->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  queue->epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (queue->eventFd < 0 || queue->timerFd < 0 || queue->epollFd < 0) {
    std::fprintf(stderr, "zeph: cannot make a message queue: errno %d\n", errno);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = queue->eventFd;
  epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, queue->eventFd, &ev);
  ev.data.fd = queue->timerFd;
  epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, queue->timerFd, &ev);
  queue->threadId = GetCurrentThreadId();
  {
    Registry& reg = GetRegistry();
    CMutexLock lock(&reg.mutex);
    reg.threads[queue->threadId] = queue;
  }
  t_holder.queue = queue;
  t_queue = queue.get();
  return t_queue;
}

std::shared_ptr<Window> FindWindow(HWND hWnd) {
  if (hWnd == nullptr) return nullptr;
  Registry& reg = GetRegistry();
  CMutexLock lock(&reg.mutex);
  auto it = reg.windows.find(reinterpret_cast<uintptr_t>(hWnd));
  return it == reg.windows.end() ? nullptr : it->second;
}

BOOL PostTo(Queue* queue, std::shared_ptr<Window> window, const MSG& msg) {
  HANDLE postEvent = nullptr;
  {
    CMutexLock lock(&queue->mutex);
    if (!queue->alive || (window && window->destroyed)) return FALSE;
    queue->entries.push_back(Entry{msg, std::move(window)});
    queue->SignalLocked();
    postEvent = queue->postEvent;
  }
  if (postEvent != nullptr) SetEvent(postEvent);
  return TRUE;
}

// MSG.time is a tick count in ms, as on Windows, where it is coarse too; the
// coarse clock costs a fraction of the precise one on every post.
DWORD TickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                            static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

MSG MakeMsg(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return MSG{hWnd, Msg, wParam, lParam, TickMs()};
}

// Registered message names (lower case) and their numbers, for the life of
// the process, as Win32 keeps them.
struct MessageNames {
  CMutex mutex;
  std::unordered_map<std::string, UINT> numbers ZEPH_GUARDED_BY(mutex);
  UINT next ZEPH_GUARDED_BY(mutex) = 0xC000;
};

MessageNames& GetMessageNames() {
  static NoDestructor<MessageNames> names;
  return *names;
}

}  // namespace

UINT RegisterWindowMessageA(const char* lpString) {
  if (lpString == nullptr || *lpString == '\0') return 0;
  // Names compare without regard to ASCII case, as Win32 atoms do.
  std::string key(lpString);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  MessageNames& names = GetMessageNames();
  CMutexLock lock(&names.mutex);
  auto it = names.numbers.find(key);
  if (it != names.numbers.end()) return it->second;
  if (names.next > 0xFFFF) return 0;
  UINT number = names.next++;
  names.numbers.emplace(std::move(key), number);
  return number;
}

HWND CreateMessageWindow(WNDPROC lpfnWndProc, void* pUser) {
  if (lpfnWndProc == nullptr) return nullptr;
  Queue* queue = CurrentQueue();
  if (queue == nullptr) return nullptr;
  auto window = std::make_shared<Window>();
  window->proc = lpfnWndProc;
  window->user = pUser;
  window->queue = t_holder.queue;
  Registry& reg = GetRegistry();
  CMutexLock lock(&reg.mutex);
  uintptr_t handle = reg.nextWindow++;
  reg.windows.emplace(handle, std::move(window));
  return reinterpret_cast<HWND>(handle);
}

BOOL DestroyWindow(HWND hWnd) {
  if (hWnd == nullptr) return FALSE;
  std::shared_ptr<Window> window;
  {
    Registry& reg = GetRegistry();
    CMutexLock lock(&reg.mutex);
    auto it = reg.windows.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == reg.windows.end()) return FALSE;
    window = std::move(it->second);
    reg.windows.erase(it);
  }
  Queue* queue = window->queue.get();
  std::deque<Entry> kept;
  std::deque<Entry> dropped;  // released outside the lock
  {
    CMutexLock lock(&queue->mutex);
    window->destroyed = true;
    for (Entry& e : queue->entries) {
      (e.window == window ? dropped : kept).push_back(std::move(e));
    }
    queue->entries.swap(kept);
    std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hWnd; });
    if (queue->alive) {
      if (queue->entries.empty()) queue->UnsignalLocked();
      queue->RearmLocked();
    }
  }
  ReleaseWindowPictures(hWnd);
  return TRUE;
}

BOOL IsWindow(HWND hWnd) { return FindWindow(hWnd) ? TRUE : FALSE; }

void* GetWindowUserData(HWND hWnd) {
  std::shared_ptr<Window> window = FindWindow(hWnd);
  return window ? window->user : nullptr;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == nullptr) {
    Queue* queue = CurrentQueue();
    if (queue == nullptr) return FALSE;
    return PostTo(queue, nullptr, MakeMsg(nullptr, Msg, wParam, lParam));
  }
  std::shared_ptr<Window> window = FindWindow(hWnd);
  if (!window) return FALSE;
  Queue* queue = window->queue.get();
  return PostTo(queue, std::move(window), MakeMsg(hWnd, Msg, wParam, lParam));
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> queue;
  {
    Registry& reg = GetRegistry();
    CMutexLock lock(&reg.mutex);
    auto it = reg.threads.find(idThread);
    if (it == reg.threads.end()) return FALSE;
    queue = it->second;
  }
  return PostTo(queue.get(), nullptr, MakeMsg(nullptr, Msg, wParam, lParam));
}

void PostQuitMessage(int nExitCode) {
  PostMessageA(nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0);
}

BOOL PeekMessageA(MSG* lpMsg, HWND, UINT, UINT, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return FALSE;
  Queue* queue = CurrentQueue();
  if (queue == nullptr) return FALSE;
  const bool remove = (wRemoveMsg & PM_REMOVE) != 0;
  std::deque<Entry> dropped;  // entries of destroyed windows, released unlocked
  CMutexLock lock(&queue->mutex);
  // A window destroyed on another thread after its message was queued.
  while (!queue->entries.empty() && queue->entries.front().window &&
         queue->entries.front().window->destroyed) {
    dropped.push_back(std::move(queue->entries.front()));
    queue->entries.pop_front();
  }
  if (!queue->entries.empty()) {
    *lpMsg = queue->entries.front().msg;
    if (remove) {
      dropped.push_back(std::move(queue->entries.front()));
      queue->entries.pop_front();
      if (queue->entries.empty()) queue->UnsignalLocked();
    }
    return TRUE;
  }
  queue->UnsignalLocked();
  // Timers come after posted messages, as on Windows. Missed ticks coalesce
  // into one while the period keeps its phase.
  const uint64_t now = NowNs();
  Timer* due = nullptr;
  for (Timer& t : queue->timers) {
    if (t.dueNs <= now && (due == nullptr || t.dueNs < due->dueNs)) due = &t;
  }
  BOOL found = FALSE;
  if (due != nullptr) {
    *lpMsg = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc),
                 static_cast<DWORD>(now / 1000000ull)};
    if (remove) {
      uint64_t behind = (now - due->dueNs) / due->periodNs + 1;
      due->dueNs += behind * due->periodNs;
    }
    found = TRUE;
  }
  queue->RearmLocked();
  return found;
}

BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) return -1;
  Queue* queue = CurrentQueue();
  if (queue == nullptr) return -1;
  for (;;) {
    if (PeekMessageA(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE)) {
      return lpMsg->message == WM_QUIT ? 0 : 1;
    }
    pollfd pfd{queue->epollFd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
  if (lpMsg == nullptr) return 0;
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    // A thread timer killed between Peek and Dispatch does not fire.
    if (lpMsg->hwnd == nullptr) {
      Queue* queue = CurrentQueue();
      if (queue == nullptr) return 0;
      CMutexLock lock(&queue->mutex);
      bool live = false;
      for (const Timer& t : queue->timers) {
        if (t.hwnd == nullptr && t.id == lpMsg->wParam) live = true;
      }
      if (!live) return 0;
    }
    auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, static_cast<DWORD>(GetMonotonicMs()));
    return 0;
  }
  std::shared_ptr<Window> window = FindWindow(lpMsg->hwnd);
  if (!window) return 0;
  return window->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

void SetMessageQueueEvent(HANDLE hEvent) {
  Queue* queue = CurrentQueue();
  if (queue == nullptr) return;
  CMutexLock lock(&queue->mutex);
  queue->postEvent = hEvent;
}

int GetMessageQueueFd() {
  Queue* queue = CurrentQueue();
  return queue ? queue->epollFd : -1;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  std::shared_ptr<Queue> keep;  // a window's queue may belong to another thread
  std::shared_ptr<Window> window;
  Queue* queue = nullptr;
  if (hWnd == nullptr) {
    if (lpTimerFunc == nullptr) return 0;  // nothing could ever receive it
    queue = CurrentQueue();
  } else {
    window = FindWindow(hWnd);
    if (!window) return 0;
    keep = window->queue;
    queue = keep.get();
  }
  if (queue == nullptr) return 0;
  const uint64_t period = static_cast<uint64_t>(std::max<UINT>(uElapse, 1)) * 1000000ull;
  UINT_PTR id = nIDEvent;
  if (hWnd == nullptr) {
    Registry& reg = GetRegistry();
    CMutexLock lock(&reg.mutex);
    id = reg.nextTimerId++;
  }
  CMutexLock lock(&queue->mutex);
  // A window destroyed since it was found has had its timers taken away
  // under this lock: a timer added now could never be killed.
  if (!queue->alive || (window && window->destroyed)) return 0;
  std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == id; });
  queue->timers.push_back(Timer{hWnd, id, period, NowNs() + period, lpTimerFunc});
  queue->RearmLocked();
  // A window timer is named by the id given (0 included, as Win32 allows);
  // the result is non-zero for success.
  return hWnd == nullptr ? id : (id != 0 ? id : 1);
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  std::shared_ptr<Queue> keep;
  Queue* queue = nullptr;
  if (hWnd == nullptr) {
    queue = CurrentQueue();
  } else {
    std::shared_ptr<Window> window = FindWindow(hWnd);
    if (!window) return FALSE;
    keep = window->queue;
    queue = keep.get();
  }
  if (queue == nullptr) return FALSE;
  CMutexLock lock(&queue->mutex);
  size_t removed = std::erase_if(
      queue->timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  if (removed == 0) return FALSE;
  if (queue->alive) queue->RearmLocked();
  return TRUE;
}
