// CWorkerThread: the stop protocol, the give-up path with a worker that blocks
// past the waits, and the waiting for a thread given up on.
#include "zeph/port/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "zeph/port/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A routine and what it touches. A willing job leaves its loop at the first
// wake-up after a stop request; a stuck one ignores requests and leaves only
// once `release` is set. Both touch the job and the worker after leaving, as
// real workers touch their owners; setting `left` is the last touch.
struct Job {
  CWorkerThread* worker = nullptr;
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE left = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool stuck = false;
  std::atomic<int> wakeUps{0};
  std::atomic<bool> done{false};

  ~Job() {
    CloseHandle(wake);
    CloseHandle(release);
    CloseHandle(left);
  }

  static DWORD Run(void* p) {
    Job* job = static_cast<Job*>(p);
    if (job->stuck) {
      const HANDLE both[2] = {job->release, job->wake};
      while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        ++job->wakeUps;
      }
    } else {
      while (job->worker->IsRunning()) {
        WaitForSingleObject(job->wake, INFINITE);
        ++job->wakeUps;
      }
    }
    job->done = true;
    job->worker->Ended();
    SetEvent(job->left);  // the last touch of the job
    return 7;
  }
};

TEST(WorkerThreadTest, AWillingWorkerEndsWithinTheFirstWait) {
  CWorkerThread worker(4, 2000);
  Job job;
  job.worker = &worker;
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_IDLE);
  ASSERT_TRUE(worker.Start(&Job::Run, &job, job.wake));
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_RUNNING);
  EXPECT_NE(worker.GetHandle(), nullptr);
  EXPECT_FALSE(worker.Start(&Job::Run, &job, job.wake)) << "one thread at a time";

  const auto start = Clock::now();
  EXPECT_TRUE(worker.Stop());
  EXPECT_LT(ElapsedMs(start), 1500) << "the wake event ends the first wait";
  EXPECT_TRUE(job.done);
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_IDLE);
  EXPECT_EQ(worker.GetHandle(), nullptr);
  EXPECT_TRUE(worker.Stop()) << "nothing held: at once";

  // Started again after a stop; RequestStop is seen at the next wake-up.
  job.done = false;
  ASSERT_TRUE(worker.Start(&Job::Run, &job, job.wake));
  worker.RequestStop();
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_STOP_REQUESTED);
  SetEvent(job.wake);
  ASSERT_EQ(WaitForSingleObject(job.left, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(worker.Stop());
}

// A routine that ends on its own leaves its (signalled) handle held: the
// worker is idle, yet starts nothing new until Stop, which costs no wait.
TEST(WorkerThreadTest, ARoutineThatEndsAloneKeepsItsHandleUntilStop) {
  CWorkerThread worker(4, 2000);
  Job job;
  job.worker = &worker;
  SetEvent(job.release);
  job.stuck = true;  // leaves at once: release is already set
  ASSERT_TRUE(worker.Start(&Job::Run, &job, job.wake));
  ASSERT_EQ(WaitForSingleObject(worker.GetHandle(), 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(worker.GetHandle(), &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_IDLE);
  EXPECT_FALSE(worker.Start(&Job::Run, &job, job.wake));
  const auto start = Clock::now();
  EXPECT_TRUE(worker.Stop());
  EXPECT_LT(ElapsedMs(start), 1500);
  EXPECT_EQ(worker.GetHandle(), nullptr);
  worker.RequestStop();  // nothing held: the state stays idle
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_IDLE);
}

// The give-up path: every wait is spent, the worker is idle and holds no
// thread, but the stuck thread is kept: no new thread starts beside it, and
// Await returns only once it has ended.
TEST(WorkerThreadTest, GivesUpOnAStuckWorkerAndAwaitsIt) {
  constexpr int kWaits = 3;
  constexpr DWORD kWaitMs = 50;
  CWorkerThread worker(kWaits, kWaitMs);
  Job job;
  job.worker = &worker;
  job.stuck = true;
  ASSERT_TRUE(worker.Start(&Job::Run, &job, job.wake));

  const auto start = Clock::now();
  EXPECT_FALSE(worker.Stop());
  EXPECT_GE(ElapsedMs(start), static_cast<long>(kWaits * kWaitMs));
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_GE(job.wakeUps.load(), 1) << "each wait is preceded by a wake";
  EXPECT_LE(job.wakeUps.load(), kWaits);
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_IDLE);
  EXPECT_EQ(worker.GetHandle(), nullptr);
  EXPECT_FALSE(job.done) << "given up, not ended";
  EXPECT_FALSE(worker.Start(&Job::Run, &job, job.wake)) << "the stuck thread still runs";

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SetEvent(job.release);
  });
  worker.Await();
  EXPECT_TRUE(job.done) << "Await returned before the thread ended";
  releaser.join();

  // Once it has ended a new thread may start.
  job.stuck = false;
  ASSERT_TRUE(worker.Start(&Job::Run, &job, job.wake));
  EXPECT_TRUE(worker.Stop());
}

// The destructor waits for a thread given up on: the routine's last touches
// of its worker (Ended) happen before the worker is freed (ASan watches).
TEST(WorkerThreadTest, DestructorWaitsForAThreadGivenUpOn) {
  Job job;
  job.stuck = true;
  auto worker = std::make_unique<CWorkerThread>(2, 20);
  job.worker = worker.get();
  ASSERT_TRUE(worker->Start(&Job::Run, &job, job.wake));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetEvent(job.release);
  });
  const auto start = Clock::now();
  worker.reset();  // two short waits, given up, then awaited
  EXPECT_GE(ElapsedMs(start), 150);
  EXPECT_TRUE(job.done);
  releaser.join();
}

// LetGo forgets a given-up thread without waiting; the thread goes on and
// ends by itself (its owner guarantees what it touches outlives it).
TEST(WorkerThreadTest, LetGoForgetsAGivenUpThreadWithoutWaiting) {
  Job job;
  CWorkerThread worker(1, 20);
  job.worker = &worker;
  job.stuck = true;
  ASSERT_TRUE(worker.Start(&Job::Run, &job, job.wake));
  EXPECT_FALSE(worker.Stop());
  const auto start = Clock::now();
  worker.LetGo();
  worker.Await();  // nothing left to wait for
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(job.done);
  SetEvent(job.release);
  ASSERT_EQ(WaitForSingleObject(job.left, 5000), WAIT_OBJECT_0);
}

TEST(WorkerThreadTest, NoThreadNoStart) {
  CWorkerThread worker(4);
  EXPECT_FALSE(worker.Start(nullptr, nullptr, nullptr));
  EXPECT_EQ(worker.GetState(), CWorkerThread::WS_IDLE);
  EXPECT_EQ(worker.GetHandle(), nullptr);
  EXPECT_TRUE(worker.Stop());
}

}  // namespace
