// Threads: handles signalled at the end, exit codes, detaching, ids, priority.
#include "zeph/port/thread.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "zeph/port/affinity.h"
#include "zeph/port/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  HANDLE hGo = nullptr;    // the routine waits for it
  HANDLE hDone = nullptr;  // set by the routine just before it returns, if not null
  DWORD seenId = 0;
  DWORD exitCode = 0;
};

DWORD RunJob(void* p) {
  Job* job = static_cast<Job*>(p);
  job->seenId = GetCurrentThreadId();
  if (WaitForSingleObject(job->hGo, 5000) != WAIT_OBJECT_0) return 1;
  // After hDone is set the job may be gone: read it all before.
  const DWORD exitCode = job->exitCode;
  if (job->hDone != nullptr) SetEvent(job->hDone);
  return exitCode;
}

TEST(ThreadTest, HandleSignalledAtEndWithExitCode) {
  Job job;
  job.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  job.exitCode = 42;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, RunJob, &job, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_HIGHEST));  // best effort, never fails

  SetEvent(job.hGo);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(job.seenId, id) << "the thread sees the id CreateThread handed out";
  EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_HIGHEST));  // ended, handle still open
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(GetExitCodeThread(h, &code));
  EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_HIGHEST));
  CloseHandle(job.hGo);
}

TEST(ThreadTest, ClosedHandleDetachesRunningThread) {
  Job job;
  job.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  job.hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = CreateThread(nullptr, 0, RunJob, &job, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  SetEvent(job.hGo);
  EXPECT_EQ(WaitForSingleObject(job.hDone, 5000), WAIT_OBJECT_0) << "the thread kept running";
  CloseHandle(job.hGo);
  CloseHandle(job.hDone);
}

TEST(ThreadTest, ThreadHandleWaitsBesideEvents) {
  Job job;
  job.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE quiet = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE h = CreateThread(nullptr, 0, RunJob, &job, 0, nullptr);
  HANDLE list[2] = {quiet, h};
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 20), WAIT_TIMEOUT);
  SetEvent(job.hGo);
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 5000), WAIT_OBJECT_0 + 1);
  // A thread handle is not an event.
  EXPECT_FALSE(SetEvent(h));
  EXPECT_FALSE(ResetEvent(h));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(quiet, &code));
  EXPECT_FALSE(SetThreadPriority(quiet, THREAD_PRIORITY_HIGHEST));
  CloseHandle(h);
  CloseHandle(quiet);
  CloseHandle(job.hGo);
}

TEST(ThreadTest, IdsAreSmallUniqueAndStable) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::set<DWORD> ids{mine};
  Job jobs[8];
  HANDLE go = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE handles[8];
  for (int i = 0; i < 8; ++i) {
    jobs[i].hGo = go;
    DWORD id = 0;
    handles[i] = CreateThread(nullptr, 0, RunJob, &jobs[i], 0, &id);
    ASSERT_NE(handles[i], nullptr);
    ids.insert(id);
  }
  for (HANDLE h : handles) {
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_EQ(ids.size(), 9u);
  for (DWORD id : ids) EXPECT_LT(id, 1'000'000u);
  CloseHandle(go);
}

TEST(ThreadTest, BadArguments) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_HIGHEST));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  Job job;
  job.hGo = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE h = CreateThread(nullptr, 0, RunJob, &job, 0, nullptr);
  EXPECT_FALSE(GetExitCodeThread(h, nullptr));
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(job.hGo);
}

struct StackSeen {
  size_t use = 0;  // bytes of its stack the routine writes
  HANDLE hGo = nullptr;    // when not null, waited for after the stack is seen
  HANDLE hSeen = nullptr;  // when not null, set once the stack is seen
  size_t size = 0;
  char* low = nullptr;
};

DWORD RecordStack(void* p) {
  auto* seen = static_cast<StackSeen*>(p);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  void* low = nullptr;
  pthread_attr_getstack(&attr, &low, &seen->size);
  pthread_attr_destroy(&attr);
  seen->low = static_cast<char*>(low);
  if (seen->use != 0) {
    volatile char* bytes = static_cast<volatile char*>(alloca(seen->use));
    for (size_t i = 0; i < seen->use; i += 4096) bytes[i] = 1;
  }
  if (seen->hSeen != nullptr) SetEvent(seen->hSeen);
  if (seen->hGo != nullptr && WaitForSingleObject(seen->hGo, 5000) != WAIT_OBJECT_0) return 1;
  return 0;
}

// A thread's stack is the size asked for (whole pages, at least the least
// the system allows, with room for the thread's own TLS, which a sanitizer's
// runtime makes large), the default when none is asked; a thread asked for a
// stack larger than the default can use it.
TEST(ThreadTest, StackIsTheSizeAskedFor) {
  pthread_attr_t attr;
  size_t defaultSize = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &defaultSize);
  pthread_attr_destroy(&attr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    size_t asked, expected, use;
  };
  const Case cases[] = {{0, defaultSize, 0},
                        {1, static_cast<size_t>(PTHREAD_STACK_MIN), 0},
                        {(1u << 20) + 1, (1u << 20) + page, 0},
                        {256u << 10, 256u << 10, 0},
                        {defaultSize * 3, defaultSize * 3, defaultSize * 2}};
  for (const Case& c : cases) {
    StackSeen seen;
    seen.use = c.use;
    HANDLE h = CreateThread(nullptr, c.asked, RecordStack, &seen, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    EXPECT_EQ(code, 0u) << "asked " << c.asked;
    EXPECT_EQ(seen.size % page, 0u) << "asked " << c.asked;
    if (c.asked == 0) {
      EXPECT_EQ(seen.size, c.expected);
    } else {
      EXPECT_GE(seen.size, c.expected) << "asked " << c.asked;
      EXPECT_LT(seen.size, c.expected + (2u << 20)) << "asked " << c.asked;
    }
  }
}

// Stacks are used again once their threads have ended, never while one runs:
// threads running at once have stacks apart, in every generation.
TEST(ThreadTest, RunningThreadsNeverShareAStack) {
  constexpr int kThreads = 8;
  constexpr size_t kSize = 128u << 10;
  for (int generation = 0; generation < 3; ++generation) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    StackSeen seen[kThreads];
    HANDLE handles[kThreads];
    for (int i = 0; i < kThreads; ++i) {
      seen[i].hGo = go;
      seen[i].hSeen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      handles[i] = CreateThread(nullptr, kSize, RecordStack, &seen[i], 0, nullptr);
      ASSERT_NE(handles[i], nullptr);
    }
    for (StackSeen& s : seen) {
      ASSERT_EQ(WaitForSingleObject(s.hSeen, 10000), WAIT_OBJECT_0);
      CloseHandle(s.hSeen);
    }
    std::vector<std::pair<char*, char*>> ranges;
    for (const StackSeen& s : seen) ranges.emplace_back(s.low, s.low + s.size);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "generation " << generation;
    }
    SetEvent(go);
    for (HANDLE h : handles) {
      EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
      CloseHandle(h);
    }
    CloseHandle(go);
  }
}

TEST(SleepTest, SleepsAtLeastTheTime) {
  const auto start = Clock::now();
  Sleep(50);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(ms.count(), 50);
  EXPECT_LT(ms.count(), 1500);
}

}  // namespace

// The benchmarks' placement hook: new threads go round-robin to the listed
// cores, and once the list is cleared they may run anywhere again.
namespace {

std::vector<int> CoresOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

DWORD RecordCores(void* p) {
  *static_cast<std::vector<int>*>(p) = CoresOfThisThread();
  return 0;
}

std::vector<int> CoresOfNewThread() {
  std::vector<int> cores;
  HANDLE h = CreateThread(nullptr, 0, &RecordCores, &cores, 0, nullptr);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);
  return cores;
}

TEST(ThreadAffinityTest, NewThreadsGoRoundRobinToTheListedCores) {
  const std::vector<int> allowed = GetAllowedCores();
  ASSERT_EQ(allowed, CoresOfThisThread());
  if (allowed.size() < 2) GTEST_SKIP() << "needs two cores";
  const std::vector<int> list = {allowed.back(), allowed.front()};
  PinNewThreads(list);
  EXPECT_EQ(CoresOfNewThread(), std::vector<int>{list[0]});
  EXPECT_EQ(CoresOfNewThread(), std::vector<int>{list[1]});
  EXPECT_EQ(CoresOfNewThread(), std::vector<int>{list[0]});
  PinNewThreads({});
  EXPECT_EQ(CoresOfNewThread(), allowed);

  EXPECT_FALSE(PinCurrentThread(-1));
  std::vector<int> pinned;
  std::thread t([&] {
    EXPECT_TRUE(PinCurrentThread(allowed.back()));
    pinned = CoresOfThisThread();
  });
  t.join();
  EXPECT_EQ(pinned, std::vector<int>{allowed.back()});
}

// Only the calling thread moves into the idle class.
TEST(ThreadAffinityTest, IdleClassIsTheCallingThreadsOnly) {
  int policy = -1;
  bool ran = false;
  std::thread t([&] {
    if (!SetCurrentThreadIdleClass()) return;
    policy = sched_getscheduler(0);
    ran = true;
  });
  t.join();
  ASSERT_TRUE(ran) << "the kernel refused the idle class";
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
