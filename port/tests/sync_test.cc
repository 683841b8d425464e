// Events, waits, handles, critical sections and CArray.
#include "zeph/port/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "zeph/port/carray.h"
#include "zeph/port/clock.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits up to 2 s for pred; returns its last value.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(EventTest, AutoResetSignalsCoalesce) {
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "three sets must count as one";
  EXPECT_TRUE(CloseHandle(h));
}

TEST(EventTest, InitialStateAndManualResetStaysSet) {
  HANDLE autoSet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_TIMEOUT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(autoSet);
  CloseHandle(manual);
}

// One auto-reset signal releases exactly one of two blocked waiters, whether
// they wait on the one handle alone or among others.
TEST(EventTest, AutoResetSignalReleasesOneWaiter) {
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::thread single([&] {
    if (WaitForSingleObject(h, 5000) == WAIT_OBJECT_0) ++woken;
  });
  std::thread multi([&] {
    HANDLE list[2] = {other, h};
    if (WaitForMultipleObjects(2, list, FALSE, 5000) == WAIT_OBJECT_0 + 1) ++woken;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let both block
  SetEvent(h);
  EXPECT_TRUE(Eventually([&] { return woken.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(woken.load(), 1);
  SetEvent(h);
  EXPECT_TRUE(Eventually([&] { return woken.load() == 2; }));
  single.join();
  multi.join();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
  CloseHandle(other);
}

struct MultiCase {
  const char* name;
  BOOL manualReset;
  std::vector<int> set;  // indices set before the wait
  DWORD expected;
};

void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.name; }

class WaitMultipleTest : public ::testing::TestWithParam<MultiCase> {};

// Several set: the lowest index is reported and only it is consumed.
TEST_P(WaitMultipleTest, LowestIndexReportedOthersKept) {
  const MultiCase& c = GetParam();
  HANDLE h[4];
  for (HANDLE& e : h) e = CreateEventA(nullptr, c.manualReset, FALSE, nullptr);
  for (int i : c.set) SetEvent(h[i]);
  EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, 0), c.expected);
  for (int i = 0; i < 4; ++i) {
    bool wasSet = false;
    for (int s : c.set) wasSet = wasSet || s == i;
    const bool consumed = !c.manualReset && WAIT_OBJECT_0 + static_cast<DWORD>(i) == c.expected;
    const DWORD want = wasSet && !consumed ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    EXPECT_EQ(WaitForSingleObject(h[i], 0), want) << "index " << i;
  }
  for (HANDLE e : h) CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitMultipleTest,
    ::testing::Values(MultiCase{"AutoTwoSet", FALSE, {1, 3}, WAIT_OBJECT_0 + 1},
                      MultiCase{"AutoAllSet", FALSE, {3, 2, 1, 0}, WAIT_OBJECT_0},
                      MultiCase{"AutoLastOnly", FALSE, {3}, WAIT_OBJECT_0 + 3},
                      MultiCase{"AutoNoneSet", FALSE, {}, WAIT_TIMEOUT},
                      MultiCase{"ManualTwoSet", TRUE, {0, 2}, WAIT_OBJECT_0}),
    zephtest::CaseName());

TEST(WaitMultipleBlockingTest, WakesOnLaterSetOfAnyIndex) {
  HANDLE h[3];
  for (HANDLE& e : h) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (DWORD index : {2u, 0u, 1u}) {
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      SetEvent(h[index]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 5000), WAIT_OBJECT_0 + index);
    setter.join();
    for (HANDLE e : h) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  }
  for (HANDLE e : h) CloseHandle(e);
}

// Two threads hand a token back and forth: a lost wake-up or a lost signal
// stalls the relay and shows as a timeout.
TEST(WaitRelayTest, PingPongLosesNoSignal) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE idle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::thread partner([&] {
    HANDLE list[2] = {idle, ping};
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForMultipleObjects(2, list, FALSE, 5000) != WAIT_OBJECT_0 + 1) {
        ++failures;
        return;
      }
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds && failures == 0; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 5000) != WAIT_OBJECT_0) ++failures;
  }
  partner.join();
  EXPECT_EQ(failures.load(), 0);
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(idle);
}

TEST(TimedWaitTest, TimeoutElapsesBeforeReturning) {
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE h2 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  long ms = ElapsedMs(start);
  EXPECT_GE(ms, 50);
  EXPECT_LT(ms, 1500);

  HANDLE list[2] = {h, h2};
  start = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 50), WAIT_TIMEOUT);
  ms = ElapsedMs(start);
  EXPECT_GE(ms, 50);
  EXPECT_LT(ms, 1500);

  // A set during a long timed wait ends it promptly.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(h2);
  });
  start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(h2, 10000), WAIT_OBJECT_0);
  EXPECT_LT(ElapsedMs(start), 1500);
  setter.join();
  CloseHandle(h);
  CloseHandle(h2);
}

// The absolute wait ends at its deadline (never before it), a past deadline
// only checks, a set ends the wait at once, and a bad handle fails.
TEST(TimedWaitTest, DeadlineWaitEndsAtItsInstant) {
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const LONGLONG deadline = now.QuadPart + 50'000'000;  // 50 ms on
  EXPECT_EQ(WaitForSingleObjectUntil(h, deadline), WAIT_TIMEOUT);
  LARGE_INTEGER after;
  QueryPerformanceCounter(&after);
  EXPECT_GE(after.QuadPart, deadline);
  EXPECT_LT(after.QuadPart - deadline, 1'500'000'000);

  // Past deadlines: a set event is taken, an unset one times out at once.
  EXPECT_EQ(WaitForSingleObjectUntil(h, 0), WAIT_TIMEOUT);
  SetEvent(h);
  EXPECT_EQ(WaitForSingleObjectUntil(h, after.QuadPart - 1'000'000'000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObjectUntil(h, 0), WAIT_TIMEOUT) << "the signal was consumed";

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(h);
  });
  auto start = Clock::now();
  QueryPerformanceCounter(&now);
  EXPECT_EQ(WaitForSingleObjectUntil(h, now.QuadPart + 60'000'000'000LL), WAIT_OBJECT_0);
  EXPECT_LT(ElapsedMs(start), 1500);
  setter.join();
  CloseHandle(h);
  EXPECT_EQ(WaitForSingleObjectUntil(h, 0), WAIT_FAILED);
}

TEST(BadHandleTest, FailsAtOnceWithoutCrashing) {
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  int local = 0;
  HANDLE bad[] = {nullptr,
                  closed,
                  &local,
                  reinterpret_cast<HANDLE>(-1),
                  reinterpret_cast<HANDLE>(0x6),
                  reinterpret_cast<HANDLE>(0x12345672)};
  for (HANDLE b : bad) {
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(b, INFINITE), WAIT_FAILED) << b;
    EXPECT_LT(ElapsedMs(start), 300);
    EXPECT_FALSE(SetEvent(b)) << b;
    EXPECT_FALSE(ResetEvent(b)) << b;
    EXPECT_FALSE(CloseHandle(b)) << b;
  }
  HANDLE good = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE mixed[2] = {good, closed};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, INFINITE), WAIT_FAILED);
  HANDLE many[65];
  for (HANDLE& m : many) m = good;
  EXPECT_EQ(WaitForMultipleObjects(64, many, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);
  CloseHandle(good);
}

// The table grows and drops closed handles as events come and go: every
// open handle keeps its own event through rounds of growth and churn, and
// no closed one answers again.
TEST(HandleTableTest, HandlesStayTheirsThroughGrowthAndChurn) {
  std::vector<HANDLE> open;
  std::vector<HANDLE> closed;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3000; ++i) {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      ASSERT_NE(h, nullptr);
      open.push_back(h);
    }
    // Close every other one; the rest are set, so each is told apart from
    // a fresh event.
    std::vector<HANDLE> kept;
    for (size_t i = 0; i < open.size(); ++i) {
      if (i % 2 == 0) {
        ASSERT_TRUE(CloseHandle(open[i]));
        closed.push_back(open[i]);
      } else {
        ASSERT_TRUE(SetEvent(open[i]));
        kept.push_back(open[i]);
      }
    }
    open.swap(kept);
    for (HANDLE h : open) ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    for (HANDLE h : open) ASSERT_TRUE(ResetEvent(h));
  }
  for (HANDLE h : closed) ASSERT_FALSE(SetEvent(h));
  for (HANDLE h : open) {
    ASSERT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_FALSE(CloseHandle(h));
  }
}

// Names, likewise: through growth and churn of the name table a name gives
// its live event until its last handle closes, and a new one after.
TEST(NamedEventTest, NamesStayTheirsThroughGrowthAndChurn) {
  constexpr int kNames = 2000;
  auto name = [](int i) { return "NamedEventChurn" + std::to_string(i); };
  std::vector<HANDLE> first(kNames), second(kNames);
  for (int i = 0; i < kNames; ++i) first[i] = CreateEventA(nullptr, TRUE, FALSE, name(i).c_str());
  for (int i = 0; i < kNames; ++i) {
    second[i] = CreateEventA(nullptr, TRUE, FALSE, name(i).c_str());
    ASSERT_TRUE(SetEvent(second[i]));
    ASSERT_EQ(WaitForSingleObject(first[i], 0), WAIT_OBJECT_0) << name(i);
  }
  for (int round = 0; round < 3; ++round) {
    // The odd names lose both handles and come back as new, unset events.
    for (int i = 1; i < kNames; i += 2) {
      ASSERT_TRUE(CloseHandle(first[i]));
      ASSERT_TRUE(CloseHandle(second[i]));
    }
    // The even names kept a handle all along: still the event that was set.
    for (int i = 0; i < kNames; i += 2) {
      ASSERT_TRUE(CloseHandle(second[i]));
      second[i] = CreateEventA(nullptr, TRUE, FALSE, name(i).c_str());
      ASSERT_EQ(WaitForSingleObject(second[i], 0), WAIT_OBJECT_0) << name(i);
    }
    for (int i = 1; i < kNames; i += 2) {
      first[i] = CreateEventA(nullptr, TRUE, FALSE, name(i).c_str());
      second[i] = CreateEventA(nullptr, TRUE, FALSE, name(i).c_str());
      ASSERT_EQ(WaitForSingleObject(first[i], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << name(i);
      ASSERT_TRUE(SetEvent(second[i]));
      ASSERT_EQ(WaitForSingleObject(first[i], 0), WAIT_OBJECT_0) << name(i);
    }
  }
  for (int i = 0; i < kNames; ++i) {
    ASSERT_TRUE(CloseHandle(first[i]));
    ASSERT_TRUE(CloseHandle(second[i]));
  }
}

TEST(NamedEventTest, SameNameIsSameEventUntilLastHandleCloses) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "NamedEventTestX0");
  HANDLE b = CreateEventA(nullptr, TRUE, TRUE, "NamedEventTestX0");  // flags ignored
  HANDLE other = CreateEventA(nullptr, FALSE, FALSE, "NamedEventTestX1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the open must not set the event";
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "auto-reset: consumed through b";

  // One handle closed: the name still opens the same event.
  SetEvent(b);
  CloseHandle(a);
  HANDLE c = CreateEventA(nullptr, FALSE, FALSE, "NamedEventTestX0");
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);

  // All closed, left set: the name is free and a new create is a fresh event.
  SetEvent(c);
  CloseHandle(b);
  CloseHandle(c);
  HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, "NamedEventTestX0");
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  CloseHandle(other);
}

// A wait in progress survives CloseHandle of the very handle it waits on.
TEST(NamedEventTest, WaitOutlivesCloseOfItsHandle) {
  HANDLE waited = CreateEventA(nullptr, FALSE, FALSE, "NamedEventTestClose");
  HANDLE setter = CreateEventA(nullptr, FALSE, FALSE, "NamedEventTestClose");
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(waited, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(CloseHandle(waited));
  SetEvent(setter);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  CloseHandle(setter);
}

// Takes cs again while the caller holds it: the recursion the analysis does
// not model.
void LockAgain(CCriticalSection* cs) ZEPH_NO_TSA {
  CSingleLock inner(cs, TRUE);  // same thread: must not deadlock
  EXPECT_TRUE(inner.IsLocked());
  inner.Unlock();
  EXPECT_FALSE(inner.IsLocked());
}

TEST(CriticalSectionTest, RecursiveAndExclusive) {
  CCriticalSection cs;
  {
    CSingleLock outer(&cs, TRUE);
    LockAgain(&cs);
    EXPECT_TRUE(outer.IsLocked());
  }
  long counter = 0;  // guarded by cs; TSan reports a race if it is not
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CSingleLock lock(&cs);
        lock.Lock();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(CArrayTest, EditsKeepOrderAndStayInBounds) {
  CArray<std::string, std::string&> a;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetUpperBound(), -1);
  for (const char* s : {"a", "b", "c"}) {
    std::string v(s);
    a.Add(v);
  }
  a.InsertAt(1, a[2]);  // an element of the array itself
  ASSERT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a[0] + a[1] + a[2] + a[3], "acbc");
  a.InsertAt(6, a[0]);  // past the end grows the array first
  ASSERT_EQ(a.GetSize(), 7);
  EXPECT_EQ(a[4], "");
  EXPECT_EQ(a[6], "a");
  a.RemoveAt(1, 2);
  EXPECT_EQ(a.GetSize(), 5);
  EXPECT_EQ(a[0] + a[1], "ac");
  a.RemoveAll();
  EXPECT_EQ(a.GetSize(), 0);
}

}  // namespace
