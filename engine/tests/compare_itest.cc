// Comparisons driven by real trace replay through their real named events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aware.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "aware_test_util.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

using e1test::ListenerRecorder;
using e1test::TempDir;
using e1test::TraceSource;

namespace {

// One comparison "bw BIGGER 100" over a trace, with its own board.
class CompareTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pFormat = &m_board;
  }
  void TearDown() override { g_pFormat = nullptr; }

  // Builds the event as the rule builder does and returns it (owned here).
  CSimpleEvent* Build(const std::vector<std::pair<std::string, std::string>>& trace) {
    m_source = std::make_unique<TraceSource>("bw", m_dir.WriteTrace("bw.ini", trace));
    m_board.Add(CZephFormat::FT_AWARENESS, "bw", "0.0");
    m_event = std::make_unique<CSimpleEvent>();
    m_cond = new CCompareConditioner('0');
    m_cond->SetOperator(0);
    m_cond->SetLowerBound(100);
    m_event->SetSource(2, m_source.get());
    m_event->SetConditioner(m_cond);
    return m_event.get();
  }

  TempDir m_dir;
  CZephFormat m_board;
  std::unique_ptr<TraceSource> m_source;
  std::unique_ptr<CSimpleEvent> m_event;  // declared after the source: goes first
  CCompareConditioner* m_cond = nullptr;  // owned by m_event
};

TEST_F(CompareTrace, OneFiringPerValueThatHoldsAndEveryEvaluationPosted) {
  CSimpleEvent* event =
      Build({{"0.05", "150"}, {"0.15", "50"}, {"0.25", "160"}, {"0.35", "170"}, {"0.45", "20"}});
  ListenerRecorder rec(m_source.get());
  event->RegisterListener(rec.Handle());
  event->Start();
  ASSERT_TRUE(m_source->WaitReplayEnd(5000));
  // The last value does not hold, yet the worker posts it.
  EXPECT_TRUE(e1test::WaitForBoard(m_board, "bw: 20; ", 2000)) << e1test::BoardText(m_board);
  Sleep(50);
  event->Stop();
  std::vector<ListenerRecorder::Hit> hits = rec.Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].value, "150");
  EXPECT_EQ(hits[1].value, "160");
  EXPECT_EQ(hits[2].value, "170");
}

TEST_F(CompareTrace, TwoValuesBeforeTheWorkerWakesGiveOneEvaluation) {
  struct Case {
    const char* first;
    const char* second;
    size_t firings;
  } cases[] = {{"50", "150", 1}, {"150", "50", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + ", " + c.second);
    CSimpleEvent* event = Build({{"0", c.first}, {"0", c.second}});
    ListenerRecorder rec;
    event->RegisterListener(rec.Handle());
    // Both values are stored and announced before the worker exists; the
    // auto-reset input keeps one signal for it.
    m_source->Start();
    ASSERT_TRUE(m_source->WaitReplayEnd(2000));
    event->Start();  // the source is running already: only the worker starts
    EXPECT_TRUE(e1test::WaitForBoard(m_board, std::string("bw: ") + c.second + "; ", 2000))
        << e1test::BoardText(m_board);
    Sleep(100);
    event->Stop();
    EXPECT_EQ(rec.Count(), c.firings);
    m_event.reset();
    m_source.reset();
  }
}

TEST_F(CompareTrace, SecondRegisterListenerReplacesTheFirst) {
  CSimpleEvent* event = Build({{"0.05", "150"}});
  ListenerRecorder first;
  ListenerRecorder second;
  event->RegisterListener(first.Handle());
  event->RegisterListener(second.Handle());
  event->Start();
  EXPECT_TRUE(second.WaitForCount(1, 2000));
  Sleep(50);
  event->Stop();
  EXPECT_EQ(first.Count(), 0u);
}

TEST_F(CompareTrace, StoppingAWaitingWorkerCostsOneWait) {
  CSimpleEvent* event = Build({{"60", "150"}});
  ListenerRecorder rec;
  event->RegisterListener(rec.Handle());
  event->Start();
  Sleep(30);
  uint64_t before = GetMonotonicMs();
  event->Stop();
  EXPECT_LT(GetMonotonicMs() - before, 500u);
  EXPECT_FALSE(m_source->Aware()->IsRunning());
  EXPECT_EQ(rec.Count(), 0u);
}

// A worker stuck past the four waits is given up, yet the conditioner's
// destructor still waits for it: it must never run on freed memory, and it
// fires nothing once a stop was asked for.
TEST(CompareGivenUp, DestructorWaitsForAWorkerTheProtocolGaveUpOn) {
  CAwareSource source;
  CAware* pAware = source.CreateAwareness("Awareness.ApplicationAware");
  ASSERT_TRUE(pAware->SetValue("150", 3));
  ListenerRecorder rec;
  auto* pCond = new CCompareConditioner('0');
  pCond->SetOperator(0);
  pCond->SetLowerBound(100);
  pCond->SetSource(2, &source);
  pCond->SetListener(rec.Handle());
  pCond->Start();

  // Another thread holds the value lock, parking the worker inside its
  // evaluation, and lets go only 200 ms after being told to.
  HANDLE hLocked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    CSingleLock lock(&CAware::m_valueLock, TRUE);
    SetEvent(hLocked);
    WaitForSingleObject(hRelease, INFINITE);
    Sleep(200);
  });
  ASSERT_EQ(WaitForSingleObject(hLocked, 5000), WAIT_OBJECT_0);
  SetEvent(pCond->GetInputEvent(2));
  Sleep(50);
  uint64_t before = GetMonotonicMs();
  pCond->Stop();
  uint64_t stopTook = GetMonotonicMs() - before;
  EXPECT_GE(stopTook, 3500u);
  EXPECT_LE(stopTook, 8000u);
  pCond->Start();  // refused: the given-up worker still runs

  SetEvent(hRelease);
  before = GetMonotonicMs();
  delete pCond;  // must wait for the parked worker to leave
  EXPECT_GE(GetMonotonicMs() - before, 100u);
  holder.join();
  EXPECT_FALSE(rec.WaitForCount(1, 200));
  CloseHandle(hLocked);
  CloseHandle(hRelease);
}

}  // namespace
