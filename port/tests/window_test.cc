/*
 * Exercises message queues, message-only windows and timers with real threads and real time.
 * Messages go from a post through the owning thread's queue to a window procedure or timer
 * callback when that thread dispatches them, and the queue's descriptor shows from outside whether
 * anything is waiting. Tests on the main thread share one queue, so several drain it first to keep
 * leftovers out of their counts. Procedures report through file-level globals or the window's user
 * data, and tests with worker threads read most results only after joining them.
 */
#include "zeph/port/window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zeph/port/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Gives true only when poll reports the descriptor as ready for input. A timeout of 0 asks for the
// state right now, and nothing is consumed, so asking twice gives the same answer.
bool Readable(int fd, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN) != 0;
}

// Dispatches as it drains, so window procedures and timer callbacks run here, on the calling
// thread. The result counts messages taken from the queue, not callbacks that ran.
int DrainQueue() {
  MSG msg;
  int n = 0;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageA(&msg);
    ++n;
  }
  return n;
}

TEST(RegisterWindowMessage, SameNameSameNumberAcrossThreads) {
  const std::vector<std::string> names = {"ActionHasBeenDone", "FormatValueHasBeenUpdated",
                                          "WindowTestOne", "WindowTestTwo"};
  std::vector<std::vector<UINT>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < names.size(); ++i) {
        // Threads start at different names so first registrations race.
        seen[t].push_back(RegisterWindowMessageA(names[(i + t) % names.size()].c_str()));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<UINT> distinct;
  for (size_t i = 0; i < names.size(); ++i) {
    UINT number = RegisterWindowMessageA(names[i].c_str());
    // Win32 reserves 0xC000 to 0xFFFF for registered messages, which keeps them clear of the
    // WM_USER range used by the other tests.
    EXPECT_GE(number, 0xC000u);
    EXPECT_LE(number, 0xFFFFu);
    distinct.insert(number);
    for (size_t t = 0; t < seen.size(); ++t) {
      // Undoes the rotation above: thread t registered name i at position i - t, modulo 4. Adding
      // the size first keeps the unsigned subtraction from wrapping. For t = 6 and i = 1 this is
      // (1 + 4 - 2) % 4 = 3, and position 3 of thread 6 did register name (3 + 6) % 4 = 1.
      EXPECT_EQ(seen[t][(i + names.size() - t % names.size()) % names.size()], number)
          << names[i] << " thread " << t;
    }
  }
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_EQ(RegisterWindowMessageA(nullptr), 0u);
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
}

// A window owned by a worker thread that pumps with GetMessageA until WM_QUIT.
struct OwnerThread {
  std::thread::id procThread;
  std::vector<WPARAM> received;  // written by the owner thread only
  std::promise<HWND> created;
  std::thread thread;

  // Runs on the owner thread, inside DispatchMessageA. The user data is the OwnerThread passed at
  // creation, so the object must outlive the pump loop. WM_USER + 2 queues the quit that makes
  // GetMessageA return 0 and ends the loop.
  static LRESULT Proc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM) {
    auto* self = static_cast<OwnerThread*>(GetWindowUserData(hWnd));
    if (msg == WM_USER + 1) {
      self->procThread = std::this_thread::get_id();
      self->received.push_back(wParam);
    } else if (msg == WM_USER + 2) {
      PostQuitMessage(0);
    }
    return 0;
  }

  // The window is created inside the new thread because a window belongs to the thread that makes
  // it. The promise hands over the handle, so a caller that waits on the future cannot post too
  // early. The caller must also join the thread before the object goes away.
  void Start() {
    thread = std::thread([this] {
      created.set_value(CreateMessageWindow(&OwnerThread::Proc, this));
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    });
  }
};

TEST(PostMessage, PostFromAnotherThreadRunsProcOnOwnerThread) {
  OwnerThread owner;
  owner.Start();
  HWND hwnd = owner.created.get_future().get();
  ASSERT_NE(hwnd, nullptr);
  // Taken before the join, because a joined std::thread reports an empty id.
  std::thread::id ownerId = owner.thread.get_id();
  std::thread poster([hwnd] {
    for (WPARAM i = 0; i < 100; ++i) EXPECT_TRUE(PostMessageA(hwnd, WM_USER + 1, i, 0));
  });
  // Joining the poster first puts all 100 messages in the queue ahead of the quit request, so none
  // can be cut off by it.
  poster.join();
  EXPECT_TRUE(PostMessageA(hwnd, WM_USER + 2, 0, 0));
  owner.thread.join();
  EXPECT_EQ(owner.procThread, ownerId);
  ASSERT_EQ(owner.received.size(), 100u);
  for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(owner.received[i], i);  // in order
}

TEST(PostMessage, WindowOfEndedThreadFailsQuietly) {
  OwnerThread owner;
  owner.Start();
  HWND hwnd = owner.created.get_future().get();
  ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 2, 0, 0));
  // After the join the owner's queue is gone, so the handle is stale and both checks below have a
  // settled answer.
  owner.thread.join();
  EXPECT_FALSE(PostMessageA(hwnd, WM_USER + 1, 0, 0));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(PostMessage, NullWindowQueuesToCallingThread) {
  DrainQueue();
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 5, 7, 8));
  MSG msg;
  // PM_NOREMOVE leaves the message queued, so the next peek finds the same one and only the last
  // peek finds the queue empty.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, WM_USER + 5);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, 8);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(PostMessage, ThreadMessageAndQuitReachTargetThread) {
  std::promise<DWORD> idPromise;
  std::atomic<int> got{0};
  std::thread worker([&] {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // make the queue
    // The id is published only once the queue exists, so the posts from the main thread have
    // somewhere to land.
    idPromise.set_value(GetCurrentThreadId());
    int rc;
    while ((rc = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
      if (msg.message == WM_USER + 9) got = static_cast<int>(msg.wParam);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(msg.message, WM_QUIT);
  });
  DWORD id = idPromise.get_future().get();
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 9, 33, 0));
  // WM_QUIT is posted here like an ordinary message. It queues behind WM_USER + 9, so the loop
  // handles the value 33 before it ends.
  EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
  worker.join();
  EXPECT_EQ(got, 33);
  EXPECT_FALSE(PostThreadMessageA(id, WM_USER + 9, 0, 0));  // thread gone
}

// Counts every call of CountingProc, whatever the message.
int g_destroyCalls = 0;
LRESULT CountingProc(HWND, UINT, WPARAM, LPARAM) {
  ++g_destroyCalls;
  return 0;
}

TEST(DestroyWindow, DropsQueuedMessagesAndFailsLaterPosts) {
  DrainQueue();
  HWND hwnd = CreateMessageWindow(&CountingProc);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  ASSERT_TRUE(PostMessageA(hwnd, WM_USER, 0, 0));
  ASSERT_TRUE(PostMessageA(hwnd, WM_USER, 0, 0));
  g_destroyCalls = 0;
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessageA(hwnd, WM_USER, 0, 0));
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(DrainQueue(), 0);
  // The descriptor must fall back as well: the two messages were dropped, not retrieved, and a
  // stale signal would wake a poll loop for nothing.
  EXPECT_FALSE(Readable(GetMessageQueueFd(), 0));
  EXPECT_EQ(g_destroyCalls, 0);
  // Never-made handles are rejected, not followed.
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0xdead0), WM_USER, 0, 0));
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(0xdead0)));
  EXPECT_EQ(CreateMessageWindow(nullptr), nullptr);
}

TEST(MessageQueueFd, ReadableOnPostUnreadableAfterDrain) {
  DrainQueue();
  int fd = GetMessageQueueFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd, 0));
  HWND hwnd = CreateMessageWindow(&CountingProc);
  std::thread poster([hwnd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostMessageA(hwnd, WM_USER, 0, 0);
    PostMessageA(hwnd, WM_USER, 0, 0);
  });
  EXPECT_TRUE(Readable(fd, 2000));
  // The first post is enough to make the descriptor readable. The join makes sure the second is
  // queued too, so one remains after the single peek below.
  poster.join();
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(Readable(fd, 0));  // one still queued
  EXPECT_EQ(DrainQueue(), 1);
  EXPECT_FALSE(Readable(fd, 0));
  DestroyWindow(hwnd);
}

// Timer callbacks record where and when they ran.
struct TimerLog {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<Clock::time_point> times;
  // The default of 0 never matches, since the callback compares after adding its own tick and the
  // count is then at least 1.
  UINT_PTR killAt = 0;  // tick count at which the callback kills its timer
};
// A timer callback gets no user pointer, so the log is reached through this global. Each test
// points it at a local log and clears it before that log goes out of scope.
TimerLog* g_timerLog = nullptr;

void LoggingTimerProc(HWND hwnd, UINT msg, UINT_PTR id, DWORD) {
  EXPECT_EQ(hwnd, nullptr);
  EXPECT_EQ(msg, WM_TIMER);
  std::lock_guard<std::mutex> lock(g_timerLog->mutex);
  g_timerLog->threads.push_back(std::this_thread::get_id());
  g_timerLog->times.push_back(Clock::now());
  if (g_timerLog->times.size() == g_timerLog->killAt) {
    EXPECT_TRUE(KillTimer(nullptr, id));
  }
}

TEST(SetTimer, TicksOnSettingThreadOnlyWhenPumpedAndKillStopsIt) {
  TimerLog log;
  log.killAt = 5;
  g_timerLog = &log;
  std::thread::id setter;
  std::thread worker([&] {
    setter = std::this_thread::get_id();
    UINT_PTR id = SetTimer(nullptr, 0, 50, &LoggingTimerProc);
    ASSERT_NE(id, 0u);
    int fd = GetMessageQueueFd();
    auto start = Clock::now();
    // Not pumped: nothing runs, the descriptor turns readable once it is due.
    EXPECT_TRUE(Readable(fd, 2000));
    // The clock starts after SetTimer and the result is cut to whole milliseconds, so slightly
    // less than the 50 ms period may be measured.
    EXPECT_GE(MsSince(start), 40);
    EXPECT_TRUE(log.times.empty());
    MSG msg;
    while (true) {
      {
        // The lock must end before DispatchMessageA, because the callback takes the same
        // non-recursive mutex on this very thread.
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.times.size() >= 5) break;
      }
      ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
      EXPECT_EQ(msg.message, WM_TIMER);
      EXPECT_EQ(msg.wParam, id);
      DispatchMessageA(&msg);
    }
    // Killed from within its own callback: never due again.
    EXPECT_FALSE(Readable(fd, 150));
    EXPECT_EQ(DrainQueue(), 0);
    EXPECT_FALSE(KillTimer(nullptr, id));
  });
  worker.join();
  g_timerLog = nullptr;
  ASSERT_EQ(log.times.size(), 5u);
  for (const std::thread::id& t : log.threads) EXPECT_EQ(t, setter);
  for (size_t i = 1; i < log.times.size(); ++i) {
    auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(log.times[i] - log.times[i - 1])
            .count();
    // The bounds are wide around the 50 ms period, so a busy machine can delay one tick and
    // shorten the next gap without failing the test.
    EXPECT_GE(gap, 25) << "tick " << i;
    EXPECT_LE(gap, 500) << "tick " << i;
  }
}

TEST(SetTimer, MissedTicksCoalesce) {
  TimerLog log;
  g_timerLog = &log;
  DrainQueue();
  UINT_PTR id = SetTimer(nullptr, 0, 10, &LoggingTimerProc);
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(DrainQueue(), 1);  // about eleven periods passed: one tick
  EXPECT_EQ(log.times.size(), 1u);
  EXPECT_FALSE(Readable(GetMessageQueueFd(), 0));
  EXPECT_TRUE(KillTimer(nullptr, id));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(DrainQueue(), 0);
  g_timerLog = nullptr;
}

TEST(SetTimer, TimerKilledBetweenPeekAndDispatchDoesNotFire) {
  TimerLog log;
  g_timerLog = &log;
  DrainQueue();
  UINT_PTR id = SetTimer(nullptr, 0, 1, &LoggingTimerProc);
  ASSERT_TRUE(Readable(GetMessageQueueFd(), 2000));
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  // The WM_TIMER message is already out of the queue here, so dispatching has to notice that its
  // timer no longer exists.
  EXPECT_TRUE(KillTimer(nullptr, id));
  DispatchMessageA(&msg);
  EXPECT_TRUE(log.times.empty());
  g_timerLog = nullptr;
}

std::vector<WPARAM> g_windowTimerIds;
LRESULT TimerWindowProc(HWND, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_TIMER) g_windowTimerIds.push_back(wParam);
  return 0;
}

TEST(SetTimer, WindowTimerGoesToWindowProcAndDiesWithWindow) {
  DrainQueue();
  g_windowTimerIds.clear();
  HWND hwnd = CreateMessageWindow(&TimerWindowProc);
  // A timer with a window keeps the id the caller chose, unlike the windowless timers above, which
  // pass 0 and use the id returned.
  EXPECT_EQ(SetTimer(hwnd, 7, 10, nullptr), 7u);
  ASSERT_TRUE(Readable(GetMessageQueueFd(), 2000));
  DrainQueue();
  ASSERT_EQ(g_windowTimerIds.size(), 1u);
  EXPECT_EQ(g_windowTimerIds[0], 7u);
  DestroyWindow(hwnd);
  // Waiting 50 ms covers five periods, so a timer that outlived its window would show up.
  EXPECT_FALSE(Readable(GetMessageQueueFd(), 50));
  EXPECT_EQ(SetTimer(hwnd, 7, 10, nullptr), 0u);
  EXPECT_EQ(SetTimer(nullptr, 0, 10, nullptr), 0u);  // no window, no callback
}

}  // namespace
