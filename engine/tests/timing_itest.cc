// Rules that wait (`for`) and hold (`hold`), and the event stream that shows
// them: whole engines on short traces, watched through an observer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "case_name.h"
#include "engine_test_util.h"
#include "zeph/EngineObserver.h"
#include "zeph/port/msgbox_recorder.h"

using namespace enginetest;
using ::testing::ElementsAre;

namespace {

using Kind = CEngineObserver::EVENTKIND;

struct Seen {
  Kind kind;
  uint64_t timeUs;
  int rule;
  int holder;
  bool held;
  std::string source;
  std::string text;
  std::string value;  // EV_WAIT "cancel": the failing comparison
  std::string name;   // the rule's label
};

// Records every event; optionally slow.
class Recorder : public CEngineObserver {
 public:
  explicit Recorder(int delayMs = 0) : m_delayMs(delayMs) {}
  void OnEvent(const EVENT& e) override {
    if (m_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(Seen{e.kind, e.timeUs, e.rule, e.holder, e.held,
                          e.source != nullptr ? e.source : "", e.text != nullptr ? e.text : "",
                          e.value != nullptr ? e.value : "", e.name != nullptr ? e.name : ""});
  }
  std::vector<Seen> Of(Kind kind, int rule = -2) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Seen> out;
    for (const Seen& s : m_seen) {
      if (s.kind == kind && (rule == -2 || s.rule == rule)) out.push_back(s);
    }
    return out;
  }
  std::vector<Seen> All() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  int m_delayMs;
  mutable std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

std::string Comparison(const char* op, const char* bound, const char* value) {
  return std::string("<comparison op=\"") + op + "\"><awareness>bw</awareness><" + bound + ">" +
         value + "</" + bound + "></comparison>";
}

// Rule 0: bw <= 100 doubles; rule 1: bw >= 500 adds one, then doubles.
// attributes0/1 go on the two rule elements.
std::string TwoRules(const std::string& trace, const std::string& attributes0,
                     const std::string& attributes1) {
  return Policy("<Awareness>" + TraceSource("bw", trace) + "</Awareness><Components>" +
                ScaleComponent("double", "<param name=\"factor\">2</param>") +
                ScaleComponent("inc", "<param name=\"offset\">1</param>") +
                "</Components><Rules>"
                "<r" + attributes0 + "><condition>" + Comparison("SMALLER", "upperbound", "100") +
                "</condition><Action><s c=\"double\"/></Action></r>"
                "<r" + attributes1 + "><condition>" + Comparison("BIGGER", "lowerbound", "500") +
                "</condition><Action><s c=\"inc\"/><s c=\"double\"/></Action></r></Rules>");
}

struct EngineRun {
  TempDir dir;
  HostWindow host;
  Recorder recorder;
  CZephEngine engine;
  EngineRun(const std::vector<std::pair<double, std::string>>& trace, const std::string& a0,
      const std::string& a1, int delayMs = 0)
      : recorder(delayMs),
        engine(dir.Write("p.xml", TwoRules(dir.Write("t.ini", Trace(trace)), a0, a1)).c_str()) {
    engine.SetObserver(&recorder);
  }
};

TEST(EventStream, AShortTraceReportsEachStepInOrderWithItsFields) {
  EngineRun run({{0.1, "50"}, {0.3, "700"}}, "", "");
  const uint64_t start = CEngineObserver::NowUs();
  ASSERT_TRUE(run.engine.Start());
  // Both chains, and the other rule's evaluation of each value, which may
  // come after the chain.
  ASSERT_TRUE(run.host.PumpUntil(
      [&] {
        return run.recorder.Of(Kind::EV_CHAIN).size() >= 2 &&
               run.recorder.Of(Kind::EV_EVALUATION).size() >= 4;
      },
      5000));
  run.engine.Stop();

  const auto values = run.recorder.Of(Kind::EV_VALUE);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].source, "bw");
  EXPECT_EQ(values[0].text, "50");
  EXPECT_EQ(values[1].text, "700");
  // Each entry is due at its own time from Start; a late first entry does
  // not push the second one back.
  EXPECT_GE(values[0].timeUs, start + 90000);
  EXPECT_GE(values[1].timeUs, start + 290000);

  // Each rule's top condition is evaluated once per value.
  for (int rule : {0, 1}) {
    const auto evaluations = run.recorder.Of(Kind::EV_EVALUATION, rule);
    ASSERT_EQ(evaluations.size(), 2u) << rule;
    EXPECT_EQ(evaluations[0].held, rule == 0);
    EXPECT_EQ(evaluations[1].held, rule == 1);
  }
  // Per rule: its holding evaluation, its firing, its chain, in that order.
  const auto all = run.recorder.All();
  for (int rule : {0, 1}) {
    std::vector<Kind> kinds;
    for (const Seen& s : all) {
      if (s.rule == rule && s.kind != Kind::EV_BOUND && s.kind != Kind::EV_RULE &&
          (s.kind != Kind::EV_EVALUATION || s.held)) {
        kinds.push_back(s.kind);
      }
    }
    EXPECT_THAT(kinds, ElementsAre(Kind::EV_EVALUATION, Kind::EV_FIRING, Kind::EV_CHAIN));
  }
  const auto chains = run.recorder.Of(Kind::EV_CHAIN);
  EXPECT_EQ(chains[0].rule, 0);
  EXPECT_EQ(chains[0].text, "double");
  EXPECT_EQ(chains[1].rule, 1);
  EXPECT_EQ(chains[1].text, "inc-->double");
  EXPECT_GE(chains[1].timeUs, values[1].timeUs);
  EXPECT_TRUE(run.recorder.Of(Kind::EV_DEFERRED).empty());
  // Before anything else: each rule's shape, then its comparisons' bounds,
  // once.
  const auto bounds = run.recorder.Of(Kind::EV_BOUND);
  ASSERT_EQ(bounds.size(), 2u);
  EXPECT_EQ(all[0].kind, Kind::EV_RULE);
  EXPECT_EQ(all[0].text, "#0");
  EXPECT_EQ(all[1].kind, Kind::EV_BOUND);
  EXPECT_EQ(bounds[0].source, "bw");
  EXPECT_EQ(bounds[0].text, "SMALLER");
  EXPECT_EQ(bounds[1].rule, 1);
  EXPECT_EQ(bounds[1].text, "BIGGER");
}

TEST(EventStream, ASlowObserverLosesNothing) {
  std::vector<std::pair<double, std::string>> trace;
  for (int i = 0; i < 10; ++i) trace.push_back({0.05 + 0.01 * i, i % 2 == 0 ? "50" : "60"});
  EngineRun run(trace, "", "", 15);
  ASSERT_TRUE(run.engine.Start());
  run.host.PumpUntil([&] { return run.recorder.Of(Kind::EV_VALUE).size() >= 10; }, 10000);
  run.engine.Stop();
  const auto values = run.recorder.Of(Kind::EV_VALUE);
  ASSERT_EQ(values.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i].text, i % 2 == 0 ? "50" : "60");
}

TEST(RuleFor, FiresOnlyAfterTheConditionHeldForTheWholeWait) {
  // Holds 0.1-0.3 (shorter than the wait; 700 cancels it), then from 0.6 on:
  // fires at the end of the wait (0.9), then at 1.2 and 1.3.
  EngineRun run({{0.1, "50"}, {0.2, "40"}, {0.3, "700"}, {0.6, "50"}, {0.7, "40"}, {1.2, "60"},
           {1.3, "70"}},
          " for=\"300\"", "");
  ASSERT_TRUE(run.engine.Start());
  ASSERT_TRUE(run.host.PumpUntil(
      [&] { return run.recorder.Of(Kind::EV_VALUE).size() >= 7; }, 5000));
  // The last value's firing follows it on the actuator's thread.
  ASSERT_TRUE(run.host.PumpUntil([&] { return run.recorder.Of(Kind::EV_FIRING, 0).size() >= 3; },
                                 3000));
  run.host.PumpFor(100);
  run.engine.Stop();

  const auto values = run.recorder.Of(Kind::EV_VALUE);
  const auto firings = run.recorder.Of(Kind::EV_FIRING, 0);
  ASSERT_EQ(firings.size(), 3u);
  // The wait that began at 0.6: not before it ran 300 ms, nor long after.
  EXPECT_GE(firings[0].timeUs, values[3].timeUs + 300000);
  EXPECT_LT(firings[0].timeUs, values[5].timeUs);
  EXPECT_GE(firings[1].timeUs, values[5].timeUs);
  EXPECT_GE(firings[2].timeUs, values[6].timeUs);
  // One chain: installed at the first firing.
  EXPECT_EQ(run.recorder.Of(Kind::EV_CHAIN, 0).size(), 1u);
  // The rule without `for` fired at once on its value.
  EXPECT_EQ(run.recorder.Of(Kind::EV_FIRING, 1).size(), 1u);
}

struct HoldCase {
  const char* name;
  std::vector<std::pair<double, std::string>> trace;
  const char* outcome;
  std::vector<std::string> actions;  // the board's ACTION texts, in order
  int output;                         // the pipeline's answer to 7 at the end
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class RuleHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(RuleHold, DefersAnOverlappingFiringToTheHoldsEnd) {
  const HoldCase& c = GetParam();
  // Rule 0 holds its chain for 400 ms once installed; rule 1 fires at 0.2.
  EngineRun run(c.trace, " hold=\"400\"", "");
  ASSERT_TRUE(run.engine.Start());
  ASSERT_TRUE(run.host.PumpUntil([&] { return !run.recorder.Of(Kind::EV_OUTCOME).empty(); },
                                 5000));
  run.host.PumpFor(100);
  EXPECT_EQ(Feed(7), c.output);
  EXPECT_TRUE(run.host.PumpUntil(
      [&] { return run.recorder.Of(Kind::EV_HOLD, 0).size() >= 2; }, 3000));
  run.engine.Stop();

  const auto deferred = run.recorder.Of(Kind::EV_DEFERRED);
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].rule, 1);
  EXPECT_EQ(deferred[0].holder, 0);
  const auto outcomes = run.recorder.Of(Kind::EV_OUTCOME);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].rule, 1);
  EXPECT_EQ(outcomes[0].text, c.outcome);
  // Not before the hold ended: it counts from the installation, which the
  // chain's report follows by the time the board takes (allowed 20 ms).
  const auto chains = run.recorder.Of(Kind::EV_CHAIN);
  EXPECT_GE(outcomes[0].timeUs + 20000, chains[0].timeUs + 400000);
  EXPECT_EQ(run.host.Actions(), c.actions);
  // The hold's window as events of its rule: from the installation to 400
  // ms later.
  const auto hold = run.recorder.Of(Kind::EV_HOLD, 0);
  ASSERT_EQ(hold.size(), 2u);
  EXPECT_EQ(hold[0].text, "start");
  EXPECT_EQ(hold[1].text, "end");
  EXPECT_GE(hold[0].timeUs, chains[0].timeUs);
  // The start is reported after the board's update, the end counts from the
  // installation (allowed 20 ms, as above).
  EXPECT_GE(hold[1].timeUs + 20000, hold[0].timeUs + 400000);
  EXPECT_TRUE(run.recorder.Of(Kind::EV_HOLD, 1).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleHold,
    ::testing::Values(
        HoldCase{"StillHolding", {{0.1, "50"}, {0.2, "700"}}, "installed",
                 {"double", "inc-->double"}, 16},
        // 60 at 0.3: rule 0 fires again within its hold (publishes, restarts
        // nothing); rule 1's condition no longer holds at the end.
        HoldCase{"NoLongerHolding", {{0.1, "50"}, {0.2, "700"}, {0.3, "60"}}, "dropped",
                 {"double", "double"}, 14}),
    zephtest::CaseName());

TEST(RuleHold, ARuleDeferredTwiceIsInstalledOnceAtTheEnd) {
  // Rule 1 (hold 400) installs at 0.1; rule 0 fires at 0.2 and 0.3, both
  // deferred; it is installed once, when the hold ends.
  EngineRun run({{0.1, "700"}, {0.2, "50"}, {0.3, "40"}}, "", " hold=\"400\"");
  ASSERT_TRUE(run.engine.Start());
  ASSERT_TRUE(run.host.PumpUntil([&] { return !run.recorder.Of(Kind::EV_OUTCOME).empty(); },
                                 5000));
  run.engine.Stop();
  // Every firing of rule 0 fell in the hold (two, or one when the actuator
  // woke late enough for the signals to coalesce): each was deferred.
  const size_t firings = run.recorder.Of(Kind::EV_FIRING, 0).size();
  EXPECT_GE(firings, 1u);
  EXPECT_EQ(run.recorder.Of(Kind::EV_DEFERRED, 0).size(), firings);
  const auto outcomes = run.recorder.Of(Kind::EV_OUTCOME, 0);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "installed");
  EXPECT_EQ(run.host.Actions(), (std::vector<std::string>{"inc-->double", "double"}));
}

TEST(RuleHold, AFiringWhoseWaitBrokeDuringTheHoldWaitsAgainForItsWholeFor) {
  // Rule 1 (hold 1000) installs at 0.1. Rule 0 (for 300) starts its wait at
  // 0.2 and fires at 0.5, deferred; 700 at 0.6 breaks its run, 50 at 0.9
  // starts it again. At the hold's end (1.1) it has held for 200 ms only:
  // the deferred firing is dropped, and the new wait installs it at 1.2.
  EngineRun run({{0.1, "700"}, {0.2, "50"}, {0.6, "700"}, {0.9, "50"}}, " for=\"300\"",
                " hold=\"1000\"");
  ASSERT_TRUE(run.engine.Start());
  ASSERT_TRUE(
      run.host.PumpUntil([&] { return !run.recorder.Of(Kind::EV_CHAIN, 0).empty(); }, 5000));
  run.host.PumpFor(100);
  EXPECT_EQ(Feed(7), 14);
  run.engine.Stop();

  ASSERT_FALSE(run.recorder.Of(Kind::EV_DEFERRED, 0).empty());
  const auto outcomes = run.recorder.Of(Kind::EV_OUTCOME, 0);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "dropped");
  const auto waits = run.recorder.Of(Kind::EV_WAIT, 0);
  std::vector<std::string> story;
  for (const Seen& e : waits) story.push_back(e.text);
  EXPECT_THAT(story, ElementsAre("start", "complete", "cancel", "start", "complete"));
  ASSERT_EQ(waits.size(), 5u);
  // Installed once the second run has held for its whole 300 ms.
  const auto chains = run.recorder.Of(Kind::EV_CHAIN, 0);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_GE(chains[0].timeUs, waits[3].timeUs + 300000);
  EXPECT_GE(chains[0].timeUs, waits[4].timeUs);
  ASSERT_FALSE(run.host.Actions().empty());
  EXPECT_EQ(run.host.Actions().back(), "double");
}

TEST(RuleTimingAttributes, ABadValueIsOneRuleErrorAndTheRuleIsBuiltWithoutIt) {
  for (const char* bad : {"5s", "-1", "3600001", "", "1.5", " 10"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    std::string trace = dir.Write("t.ini", Trace({{0.05, "50"}}));
    std::string policy =
        dir.Write("p.xml", TwoRules(trace, std::string(" hold=\"") + bad + "\"", ""));
    CMessageBoxRecorder boxes;
    HostWindow host;
    CZephEngine engine(policy.c_str());
    ASSERT_TRUE(engine.Start());
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "XML Rule Error");
    EXPECT_EQ(engine.GetRuleCount(), 2);
    // Built without a hold: it fires at once, as any rule.
    EXPECT_TRUE(host.WaitForLines(1, 3000));
    engine.Stop();
  }
}

}  // namespace

namespace {

// bw 500 at 1.0 s, 50 at 1.4 s, 500 at 1.8 s; cpu 80 throughout. Each rule
// waits 1000 ms on `bw BIGGER 100`, alone (rule 0), joined by AND with a cpu
// comparison that holds (rule 1), and by OR with one that never does
// (rule 2). The dip cancels every wait, so each fires first at 2.8 s.
std::string WaitPolicy(TempDir& dir) {
  const std::string bw = dir.Write("bw.ini", Trace({{1.0, "500"}, {1.4, "50"}, {1.8, "500"}}));
  const std::string cpu = dir.Write("cpu.ini", Trace({{0.9, "80"}}));
  const std::string bigger = Comparison("BIGGER", "lowerbound", "100");
  auto Cpu = [](const char* op, const char* bound) {
    return std::string("<comparison op=\"") + op + "\"><awareness>cpu</awareness><" + bound +
           ">50</" + bound + "></comparison>";
  };
  auto Rule = [](const std::string& name, const std::string& condition) {
    return "<r name=\"" + name + "\" for=\"1000\"><condition>" + condition +
           "</condition><Action><s c=\"double\"/></Action></r>";
  };
  auto Boolean = [&](const char* op, const std::string& right) {
    return std::string("<boolean op=\"") + op + "\"><x>" + bigger + "</x><y>" + right +
           "</y></boolean>";
  };
  return dir.Write(
      "p.xml",
      Policy("<Awareness>" + TraceSource("bw", bw) + TraceSource("cpu", cpu) +
             "</Awareness><Components>" + ScaleComponent("double", "<param name=\"factor\">2</param>") +
             "</Components><Rules>" + Rule("alone", bigger) +
             Rule("and", Boolean("AND", Cpu("BIGGER", "lowerbound"))) +
             Rule("or", Boolean("OR", Cpu("SMALLER", "upperbound"))) + "</Rules>"));
}

TEST(RuleFor, ADipCancelsTheWaitOfABooleanAsOfAComparison) {
  TempDir dir;
  HostWindow host;
  Recorder recorder;
  CZephEngine engine(WaitPolicy(dir).c_str());
  engine.SetObserver(&recorder);
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(host.PumpUntil(
      [&] {
        for (int rule : {0, 1, 2}) {
          if (recorder.Of(Kind::EV_FIRING, rule).empty()) return false;
        }
        return true;
      },
      8000));
  engine.Stop();

  uint64_t rising = 0;  // the second 500
  for (const Seen& v : recorder.Of(Kind::EV_VALUE)) {
    if (v.source == "bw" && v.text == "500") rising = v.timeUs;
  }
  ASSERT_NE(rising, 0u);
  for (int rule : {0, 1, 2}) {
    SCOPED_TRACE(rule);
    const auto firings = recorder.Of(Kind::EV_FIRING, rule);
    // A full second after the second 500, which a wait begun at the first
    // would have ended 400 ms earlier.
    EXPECT_GE(firings.front().timeUs, rising + 1000000);
    EXPECT_LT(firings.front().timeUs, rising + 1350000);
    // The false evaluation is reported, and the wait shows its whole story:
    // started, cancelled by the dip, started again, completed.
    bool failed = false;
    for (const Seen& e : recorder.Of(Kind::EV_EVALUATION, rule)) failed = failed || !e.held;
    EXPECT_TRUE(failed);
    std::vector<std::string> wait;
    for (const Seen& e : recorder.Of(Kind::EV_WAIT, rule)) wait.push_back(e.text);
    EXPECT_THAT(wait, ElementsAre("start", "cancel", "start", "complete"));
    EXPECT_EQ(recorder.Of(Kind::EV_WAIT, rule)[1].value, "bw = 50");
    EXPECT_EQ(firings.front().name, (std::vector<std::string>{"alone", "and", "or"}[rule]));
  }
  EXPECT_EQ(recorder.Of(Kind::EV_RULE, 1).front().text, "AND(#0,#1)");
}

}  // namespace
