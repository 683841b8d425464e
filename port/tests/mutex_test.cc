// CMutex and CCondVar: no signal lost between a check and the sleep, the
// deadline kept, every waiter woken by SignalAll.
#include "zeph/port/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = CCondVar::Clock;
using std::chrono::milliseconds;

// Two threads hand a turn back and forth through one mutex and one
// condition variable each. A lost wake-up leaves a thread asleep with its
// turn come; every wait is bounded, so the loss shows as a timed-out wait
// instead of a hang. Half the signals are given under the mutex, half after
// it is let go, as the port's callers do both.
TEST(CondVarTest, PingPongLosesNoSignal) {
  constexpr int kRounds = 20000;
  CMutex m;
  CCondVar turnOf[2];
  int turn = 0;  // guarded by m: whose turn it is
  int timeouts[2] = {0, 0};
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; ++i) {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      {
        CMutexLock lock(&m);
        while (turn != me) {
          if (!turnOf[me].WaitUntil(&m, deadline) && turn != me) {
            ++timeouts[me];
            return;
          }
        }
        turn = 1 - me;
        if (i % 2 == 0) turnOf[1 - me].Signal();
      }
      if (i % 2 != 0) turnOf[1 - me].Signal();
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_EQ(timeouts[0], 0);
  EXPECT_EQ(timeouts[1], 0);
}

TEST(CondVarTest, WaitUntilKeepsTheDeadline) {
  CMutex m;
  CCondVar cv;
  CMutexLock lock(&m);
  const auto start = Clock::now();
  bool signalled = true;
  // Nobody signals: a return before the deadline is spurious, and the
  // next wait goes on to it.
  for (int i = 0; i < 100 && signalled; ++i) signalled = cv.WaitUntil(&m, start + milliseconds(50));
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(signalled);
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, milliseconds(2000));

  // A deadline already past returns at once, with the mutex held again.
  const auto past = Clock::now();
  EXPECT_FALSE(cv.WaitUntil(&m, Clock::time_point()));
  EXPECT_LT(Clock::now() - past, milliseconds(1000));
}

TEST(CondVarTest, SignalAllWakesEveryWaiter) {
  constexpr int kWaiters = 4;
  CMutex m;
  CCondVar cv;
  bool go = false;  // guarded by m
  int asleep = 0;   // guarded by m: waiters that reached their wait
  int woken = 0;    // guarded by m
  CCondVar arrived;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      CMutexLock lock(&m);
      ++asleep;
      arrived.Signal();
      bool timedOut = false;
      while (!go && !timedOut) timedOut = !cv.WaitUntil(&m, deadline);
      if (go && !timedOut) ++woken;
    });
  }
  {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    CMutexLock lock(&m);
    while (asleep < kWaiters && arrived.WaitUntil(&m, deadline)) {
    }
    ASSERT_EQ(asleep, kWaiters);
    go = true;
  }
  cv.SignalAll();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken, kWaiters);
}

}  // namespace
