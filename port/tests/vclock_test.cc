// The virtual clock: jumps only when every thread taking part waits, to the
// earliest deadline, in creation order at one instant, never past a set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"
#include "zeph/port/vclock.h"

namespace {

// Ends the clock even when an assertion leaves the test early.
struct VirtualClockOn {
  VirtualClockOn() { on = BeginVirtualClock(); }
  ~VirtualClockOn() { EndVirtualClock(); }
  bool on;
};

struct Sleeper {
  DWORD ms;
  char name;
  std::string* log;  // only one thread runs at a time on the virtual clock
  int64_t wokeNs = -1;
};

DWORD SleepThenLog(void* p) {
  auto* s = static_cast<Sleeper*>(p);
  Sleep(s->ms);
  s->wokeNs = GetClockNs();
  s->log->push_back(s->name);
  return 0;
}

TEST(VirtualClock, SleepersWakeAtTheirOwnTimeInDeadlineThenCreationOrder) {
  std::string log;
  // An hour, two at one instant (b before c: created first), then 1 ms.
  Sleeper sleepers[] = {{3600000, 'a', &log}, {500, 'b', &log}, {500, 'c', &log},
                        {1, 'd', &log}};
  {
    VirtualClockOn clock;
    ASSERT_TRUE(clock.on);
    EXPECT_TRUE(IsClockVirtual());
    EXPECT_FALSE(BeginVirtualClock());  // one at a time
    EXPECT_EQ(GetClockNs(), 0);
    std::vector<HANDLE> threads;
    for (Sleeper& s : sleepers) threads.push_back(CreateThread(nullptr, 0, SleepThenLog, &s, 0, nullptr));
    for (HANDLE h : threads) {
      EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
      CloseHandle(h);
    }
    EXPECT_EQ(GetClockNs(), int64_t{3600} * 1'000'000'000);
    EXPECT_EQ(GetClockSeconds(), 3600);
  }
  EXPECT_FALSE(IsClockVirtual());
  EXPECT_EQ(log, "dbca");
  const int64_t expected[] = {3600000, 500, 500, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sleepers[i].wokeNs, expected[i] * 1'000'000) << i;
}

struct Pair {
  HANDLE in;
  HANDLE out;
  int64_t wokeNs = -1;
  DWORD result = WAIT_FAILED;
};

DWORD Answer(void* p) {
  auto* pair = static_cast<Pair*>(p);
  const HANDLE both[2] = {pair->out, pair->in};
  pair->result = WaitForMultipleObjects(2, both, FALSE, 10000);
  pair->wokeNs = GetClockNs();
  SetEvent(pair->out);
  return 0;
}

TEST(VirtualClock, ASetWakesAWaiterWithoutMovingTheClockAndTimeoutsAreVirtual) {
  VirtualClockOn clock;
  ASSERT_TRUE(clock.on);
  Pair pair{CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, Answer, &pair, 0, nullptr);
  Sleep(250);  // the answerer waits meanwhile: time moves to 250 ms
  EXPECT_EQ(GetClockNs(), 250'000'000);
  SetEvent(pair.in);
  EXPECT_EQ(WaitForSingleObject(pair.out, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(pair.result, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(pair.wokeNs, 250'000'000);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // Nobody sets it: the timeout is exact virtual time.
  EXPECT_EQ(WaitForSingleObject(pair.in, 1500), WAIT_TIMEOUT);
  EXPECT_EQ(GetClockNs(), 1'750'000'000);
  EXPECT_EQ(WaitForSingleObjectUntil(pair.in, 2'000'000'000), WAIT_TIMEOUT);
  EXPECT_EQ(GetClockNs(), 2'000'000'000);
  for (HANDLE h : {thread, pair.in, pair.out}) CloseHandle(h);
}

DWORD SleepTwice(void* p) {
  Sleep(100);
  Sleep(100);
  *static_cast<int64_t*>(p) = GetClockNs();
  return 0;
}

TEST(VirtualClock, TheHostWaitingUntilIdleWakesWhenOthersHaveNothingLeft) {
  VirtualClockOn clock;
  ASSERT_TRUE(clock.on);
  int64_t done = -1;
  HANDLE thread = CreateThread(nullptr, 0, SleepTwice, &done, 0, nullptr);
  BOOL idle = FALSE;
  // The host's own deadline (an hour) does not keep the run going.
  EXPECT_EQ(WaitForSingleObjectOrIdle(nullptr, int64_t{3600} * 1'000'000'000, &idle),
            WAIT_TIMEOUT);
  EXPECT_TRUE(idle);
  EXPECT_EQ(done, 200'000'000);
  EXPECT_EQ(GetClockNs(), 200'000'000);
  // Its thread has ended, and a plain wait of the host keeps its deadline.
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(never, 300), WAIT_TIMEOUT);
  EXPECT_EQ(GetClockNs(), 500'000'000);
  CloseHandle(never);
  CloseHandle(thread);
}

TEST(VirtualClock, OffTheVirtualClockTheIdleWaitIsAPlainWait) {
  HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  BOOL idle = TRUE;
  EXPECT_EQ(WaitForSingleObjectOrIdle(e, GetClockNs() + 1'000'000'000, &idle), WAIT_OBJECT_0);
  EXPECT_FALSE(idle);
  EXPECT_EQ(WaitForSingleObjectOrIdle(e, GetClockNs() + 20'000'000, &idle), WAIT_TIMEOUT);
  EXPECT_FALSE(idle);
  CloseHandle(e);
}

}  // namespace
