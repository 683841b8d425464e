// Boolean conditions driven by real trace replay through real named events.
// Every trace starts after the boolean's 500 ms early-trigger window unless
// the test is about that window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Aware.h"
#include "BooleanConditioner.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "aware_test_util.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

using e1test::ListenerRecorder;
using e1test::TempDir;
using e1test::TraceSource;
using Trace = std::vector<std::pair<std::string, std::string>>;

namespace {

class BooleanTree : public ::testing::Test {
 protected:
  TraceSource* Source(const char* name, const Trace& trace) {
    m_sources.push_back(
        std::make_unique<TraceSource>(name, m_dir.WriteTrace(std::string(name) + ".ini", trace)));
    return m_sources.back().get();
  }

  // A comparison as the rule builder makes it, taking the next id.
  CAwareEvent* Compare(CEventSource* source, int op, double lower, double upper) {
    auto* pEvent = new CSimpleEvent;
    auto* pCond = new CCompareConditioner(m_nextId++);
    pCond->SetOperator(op);
    pCond->SetLowerBound(lower);
    pCond->SetUpperBound(upper);
    pEvent->SetSource(2, source);
    pEvent->SetConditioner(pCond);
    return pEvent;
  }
  CAwareEvent* Bigger100(CEventSource* source) { return Compare(source, 0, 100, 0); }

  // A boolean as the rule builder makes it: operands first, then its id.
  CAwareEvent* Boolean(int op, CAwareEvent* left, CAwareEvent* right) {
    auto* pEvent = new CCompositionalEvent;
    pEvent->SetSource(0, left);
    pEvent->SetSource(1, right);
    auto* pCond = new CBooleanConditioner(m_nextId++);
    pCond->SetOperator(op);
    pEvent->SetConditioner(pCond);
    if (left != nullptr) left->RegisterListener(pCond->GetInputEvent(0));
    if (right != nullptr) right->RegisterListener(pCond->GetInputEvent(1));
    return pEvent;
  }

  // Arms the root as the engine does and runs it for runMs.
  void Run(CAwareEvent* root, ListenerRecorder& rec, DWORD runMs) {
    m_root.reset(root);
    root->RegisterListener(rec.Handle());
    m_startMs = GetMonotonicMs();
    root->Start();
    Sleep(runMs);
    root->Stop();
  }

  // Firing times relative to the start.
  static std::vector<uint64_t> Times(ListenerRecorder& rec, uint64_t startMs) {
    std::vector<uint64_t> out;
    for (const auto& hit : rec.Hits()) out.push_back(hit.ms - startMs);
    return out;
  }

  TempDir m_dir;
  char m_nextId = '0';
  std::vector<std::unique_ptr<TraceSource>> m_sources;
  std::unique_ptr<CAwareEvent> m_root;  // declared last: deleted before the sources
  uint64_t m_startMs = 0;
};

TEST_F(BooleanTree, AndFiresOnlyWhenTheOtherSideHoldsNow) {
  // The policy's own example: bw BIGGER 100 AND bw SMALLER 500.
  TraceSource* bw = Source("bw", {{"0.6", "50"}, {"0.7", "600"}, {"0.8", "300"}});
  ListenerRecorder rec(bw);
  Run(Boolean(4, Compare(bw, 0, 100, 0), Compare(bw, 3, 0, 500)), rec, 1100);
  // 50 and 600 wake the AND (one side holds) but the other side does not;
  // 300 wakes it from both sides, which may reach the listener as one.
  std::vector<ListenerRecorder::Hit> hits = rec.Hits();
  ASSERT_GE(hits.size(), 1u);
  ASSERT_LE(hits.size(), 2u);
  for (const auto& hit : hits) EXPECT_EQ(hit.value, "300");
}

TEST_F(BooleanTree, SideThatFiredEarlierButNoLongerHoldsReadsFalse) {
  TraceSource* a = Source("a", {{"0.6", "150"}, {"0.7", "50"}, {"0.9", "200"}, {"1.1", "210"}});
  TraceSource* b = Source("b", {{"0.8", "150"}, {"1.0", "50"}});
  ListenerRecorder rec(a);
  Run(Boolean(4, Bigger100(a), Bigger100(b)), rec, 1400);
  // At 0.6 b has no value; at 0.8 a's comparison fired earlier but a is 50
  // now; at 0.9 both hold; at 1.1 b's comparison fired earlier but b is 50.
  std::vector<ListenerRecorder::Hit> hits = rec.Hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].value, "200");
}

TEST_F(BooleanTree, OrFiresOnEverySideFiring) {
  TraceSource* a = Source("a", {{"0.6", "150"}, {"0.8", "50"}});
  TraceSource* b = Source("b", {{"0.7", "150"}, {"0.9", "150"}});
  ListenerRecorder rec;
  Run(Boolean(5, Bigger100(a), Bigger100(b)), rec, 1200);
  std::vector<uint64_t> times = Times(rec, m_startMs);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_LT(times[0], times[1]);
  EXPECT_GE(times[2], 800u);  // the third comes from b at 0.9, not a's 50
}

TEST_F(BooleanTree, OrNestedUnderAnd) {
  TraceSource* a = Source("a", {{"0.7", "150"}, {"0.8", "50"}});
  TraceSource* b = Source("b", {{"1.0", "150"}});
  TraceSource* c = Source("c", {{"0.6", "150"}, {"0.9", "160"}, {"1.1", "170"}});
  ListenerRecorder rec(c);
  // (a OR b) AND c; ids: a 0, b 1, OR 2, c 3, AND 4.
  CAwareEvent* left = Boolean(5, Bigger100(a), Bigger100(b));
  Run(Boolean(4, left, Bigger100(c)), rec, 1400);
  // 0.6 c: OR false (no values). 0.7 a: OR fires, c holds -> fire.
  // 0.9 c: a is 50, b none -> no. 1.0 b: OR fires, c holds -> fire.
  // 1.1 c: the nested OR is read as true through b -> fire.
  std::vector<ListenerRecorder::Hit> hits = rec.Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].value, "150");
  EXPECT_EQ(hits[1].value, "160");
  EXPECT_EQ(hits[2].value, "170");
}

TEST_F(BooleanTree, EarlyWakeUpIsSetAsideAndTheWorkerGoesOn) {
  TraceSource* a = Source("a", {{"0", "150"}, {"0.2", "160"}, {"0.7", "170"}});
  TraceSource* b = Source("b", {});
  ListenerRecorder rec(a);
  Run(Boolean(5, Bigger100(a), Bigger100(b)), rec, 1000);
  std::vector<ListenerRecorder::Hit> hits = rec.Hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].value, "170");
  EXPECT_GE(hits[0].ms - m_startMs, 500u);
}

TEST_F(BooleanTree, MissingSideNeverFires) {
  TraceSource* a = Source("a", {{"0.6", "150"}, {"0.7", "160"}});
  ListenerRecorder rec;
  Run(Boolean(5, Bigger100(a), nullptr), rec, 900);
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(e1test::ValueOf(a), "160");  // the side itself did run
}

TEST_F(BooleanTree, StoppingWaitingWorkersCostsOneWaitEach) {
  TraceSource* a = Source("a", {{"60", "150"}});
  TraceSource* b = Source("b", {{"60", "150"}});
  ListenerRecorder rec;
  m_root.reset(Boolean(4, Boolean(5, Bigger100(a), Bigger100(b)), Bigger100(a)));
  m_root->RegisterListener(rec.Handle());
  m_root->Start();
  Sleep(50);
  uint64_t before = GetMonotonicMs();
  m_root->Stop();  // five workers and two replays
  EXPECT_LT(GetMonotonicMs() - before, 500u);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(BooleanTree, DestroyingARunningTreeIsClean) {
  Trace busy;
  for (int i = 0; i < 400; ++i) busy.push_back({std::to_string(i * 0.003), i % 2 ? "150" : "50"});
  for (DWORD runMs : {100u, 650u}) {
    SCOPED_TRACE(runMs);
    m_nextId = '0';
    TraceSource* a = Source("a", busy);
    TraceSource* b = Source("b", busy);
    ListenerRecorder rec;
    m_root.reset(Boolean(4, Boolean(5, Bigger100(a), Bigger100(b)), Bigger100(a)));
    m_root->RegisterListener(rec.Handle());
    m_root->Start();
    Sleep(runMs);
    uint64_t before = GetMonotonicMs();
    m_root.reset();  // still running: the workers are stopped and awaited
    m_sources.clear();
    EXPECT_LT(GetMonotonicMs() - before, 1000u);
    if (runMs > 500) {
      EXPECT_GT(rec.Count(), 0u);
    }
  }
}

}  // namespace
