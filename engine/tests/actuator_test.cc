// Actuators on real threads and named events: the published action text, the
// install-once rule, alternating rules, and the stop protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Actuator.h"
#include "LibraryState.h"
#include "case_name.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/window.h"

namespace {

// A named step that counts how often it is configured (on actuator threads).
class CNamedComponent : public CComponent {
 public:
  explicit CNamedComponent(const std::string& name) { SetName(name.c_str()); }
  bool SetConfParam(CWord, CWord) override {
    ++m_configured;
    return true;
  }
  bool Start() override {
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }
  int Configured() const { return m_configured.load(); }

 private:
  std::atomic<int> m_configured{0};
};

ACTCOMPNT Step(CComponent* component, int params = 1) {
  ACTCOMPNT record;
  record.pCompn = component;
  for (int i = 0; i < params; ++i) {
    auto* param = new ACTPARAM;
    std::snprintf(param->szName, sizeof param->szName, "p%d", i);
    std::snprintf(param->szValue, sizeof param->szValue, "%d", i);
    record.pParam[record.nParamCount++] = param;
  }
  return record;
}

class ActuatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pFormat = new CZephFormat;
    g_pMetaObject = new CAwareMetaObject;
    m_window.m_hWnd = CreateMessageWindow(&ActuatorTest::Proc, this);
    ASSERT_NE(m_window.m_hWnd, nullptr);
    CZephFormat::SetHWnd(&m_window);
  }
  void TearDown() override {
    // Stops their threads before board, pipeline and components go: a
    // thread installs its chain after the board update a test waits for,
    // so it may still be configuring a component when the test body ends.
    m_actuators.clear();
    CZephFormat::SetHWnd(nullptr);
    DestroyWindow(m_window.m_hWnd);
    delete g_pMetaObject;
    g_pMetaObject = nullptr;
    delete g_pFormat;
    g_pFormat = nullptr;
  }

  // A component that lives until the fixture is gone, after TearDown has
  // stopped every actuator.
  CNamedComponent& Named(const std::string& name) {
    m_components.push_back(std::make_unique<CNamedComponent>(name));
    return *m_components.back();
  }

  CAwareActuator* Make(char id, std::vector<ACTCOMPNT> steps) {
    m_actuators.push_back(std::make_unique<CAwareActuator>(id));
    CAwareActuator* actuator = m_actuators.back().get();
    for (ACTCOMPNT& step : steps) actuator->PushCompn(step);
    actuator->StartThread();
    return actuator;
  }

  // Pumps this thread's queue until n board notifications have arrived in
  // all, or two seconds have passed.
  bool WaitForUpdates(int n) {
    uint64_t deadline = GetMonotonicMs() + 2000;
    while (m_updates < n && GetMonotonicMs() < deadline) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      if (m_updates < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m_updates >= n;
  }

  static bool WaitFor(const std::function<bool()>& done) {
    uint64_t deadline = GetMonotonicMs() + 2000;
    while (!done()) {
      if (GetMonotonicMs() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static std::string Action() {
    std::string text = CZephFormat::GetValue();
    size_t at = text.find("\tACTION: ");
    return at == std::string::npos ? "(no action in '" + text + "')" : text.substr(at + 9);
  }

  static LRESULT Proc(HWND hWnd, UINT message, WPARAM, LPARAM) {
    auto* self = static_cast<ActuatorTest*>(GetWindowUserData(hWnd));
    if (message == g_nFormatValueHasBeenUpdated) ++self->m_updates;
    return 0;
  }

  CWnd m_window;
  int m_updates = 0;
  std::vector<std::unique_ptr<CNamedComponent>> m_components;
  std::vector<std::unique_ptr<CAwareActuator>> m_actuators;
};

TEST_F(ActuatorTest, SignalIsTheNamedEventOfItsId) {
  CNamedComponent& a = Named("a");
  CAwareActuator* actuator = Make('7', {Step(&a)});
  EXPECT_STREQ(actuator->GetEventName(), "AwareActuator7");
  EXPECT_EQ(actuator->GetState(), 2);
  // Whoever opens the name sets the same event.
  HANDLE same = CreateEventA(nullptr, FALSE, FALSE, "AwareActuator7");
  ASSERT_NE(same, nullptr);
  SetEvent(same);
  CloseHandle(same);
  ASSERT_TRUE(WaitForUpdates(1));
  EXPECT_EQ(Action(), "a");
}

struct TextCase {
  const char* name;
  std::vector<std::string> names;  // "" stands for a step without a component
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ActuatorTextTest : public ActuatorTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ActuatorTextTest, PublishesTheNamesOfItsStepsJoined) {
  const TextCase& c = GetParam();
  std::vector<CNamedComponent*> components;
  std::vector<ACTCOMPNT> steps;
  for (const std::string& name : c.names) {
    if (name.empty()) {
      steps.push_back(Step(nullptr, 0));
    } else {
      components.push_back(&Named(name));
      steps.push_back(Step(components.back()));
    }
  }
  CAwareActuator* actuator = Make('0', steps);
  SetEvent(actuator->GetSignal());
  ASSERT_TRUE(WaitForUpdates(1));
  EXPECT_EQ(Action(), c.expected);
  ASSERT_TRUE(WaitFor([&] { return g_pMetaObject->GetCurrentAction() == actuator; }));
  actuator->Stop();  // the installation is over once the thread has ended
  for (CNamedComponent* component : components) EXPECT_EQ(component->Configured(), 1);
  if (components.empty()) {
    EXPECT_THROW(g_pMetaObject->Start(), std::invalid_argument);
  } else {
    int input = 0;
    CAwareMetaObject::SetInput(&input, sizeof input);
    EXPECT_NO_THROW(g_pMetaObject->Start());
  }
}

const std::string k100(100, 'n');

INSTANTIATE_TEST_SUITE_P(
    Texts, ActuatorTextTest,
    ::testing::Values(TextCase{"One", {"a"}, "a"},
                      TextCase{"Three", {"a", "b", "c"}, "a-->b-->c"},
                      TextCase{"StepsWithoutComponentAreLeftOut", {"", "a", "", "b", ""}, "a-->b"},
                      TextCase{"NoStepWithAComponent", {"", ""}, ""},
                      TextCase{"NoSteps", {}, ""},
                      // 100 + 3 + 100 + 3 = 206 bytes, then 48 of the third.
                      TextCase{"CutAt254",
                               {k100, k100, k100},
                               k100 + "-->" + k100 + "-->" + std::string(48, 'n')},
                      TextCase{"CutBeforeACharacter",
                               {std::string(250, 'x'), "\xE2\x82\xAC\xE2\x82\xAC"},
                               std::string(250, 'x') + "-->"}),
    zephtest::CaseName());

// Armed again after Stop (the engine's SetAdaptation): a signal set while
// no thread ran is not a firing.
TEST_F(ActuatorTest, SignalLeftFromBeforeDoesNotFireARestartedActuator) {
  CNamedComponent& a = Named("a");
  CAwareActuator* actuator = Make('0', {Step(&a)});
  actuator->Stop();
  SetEvent(actuator->GetSignal());  // a conditioner fired just before the stop
  actuator->StartThread();
  EXPECT_FALSE(WaitForUpdates(1));
  SetEvent(actuator->GetSignal());
  EXPECT_TRUE(WaitForUpdates(1));
  EXPECT_EQ(Action(), "a");
}

TEST_F(ActuatorTest, EmptyActionReplacesTheInstalledChain) {
  CNamedComponent& a = Named("a");
  CAwareActuator* full = Make('0', {Step(&a)});
  CAwareActuator* empty = Make('1', {Step(nullptr, 2)});
  SetEvent(full->GetSignal());
  ASSERT_TRUE(WaitFor([&] { return a.Configured() == 1; }));
  SetEvent(empty->GetSignal());
  ASSERT_TRUE(WaitForUpdates(2));
  EXPECT_EQ(Action(), "");
  empty->Stop();
  // The host's next run reports no chain rather than running a stale one.
  EXPECT_THROW(g_pMetaObject->Start(), std::invalid_argument);
}

TEST_F(ActuatorTest, SameRuleFiringTwiceInstallsOncePublishesTwice) {
  CNamedComponent& a = Named("a");
  CNamedComponent& b = Named("b");
  CAwareActuator* actuator = Make('0', {Step(&a, 2), Step(&b, 1)});
  SetEvent(actuator->GetSignal());
  ASSERT_TRUE(WaitForUpdates(1));
  ASSERT_TRUE(WaitFor([&] { return b.Configured() == 1; }));
  SetEvent(actuator->GetSignal());
  ASSERT_TRUE(WaitForUpdates(2));
  actuator->Stop();
  EXPECT_EQ(m_updates, 2);
  EXPECT_EQ(a.Configured(), 2);  // its two parameters, once
  EXPECT_EQ(b.Configured(), 1);
  EXPECT_EQ(Action(), "a-->b");
}

TEST_F(ActuatorTest, TwoRulesFiringAlternatelyReinstallEachTime) {
  CNamedComponent& a = Named("a");
  CNamedComponent& b = Named("b");
  CAwareActuator* first = Make('0', {Step(&a)});
  CAwareActuator* second = Make('1', {Step(&b)});
  for (int round = 1; round <= 3; ++round) {
    SetEvent(first->GetSignal());
    ASSERT_TRUE(WaitFor([&] { return a.Configured() == round; })) << round;
    EXPECT_EQ(g_pMetaObject->GetCurrentAction(), first);
    SetEvent(second->GetSignal());
    ASSERT_TRUE(WaitFor([&] { return b.Configured() == round; })) << round;
    EXPECT_EQ(g_pMetaObject->GetCurrentAction(), second);
  }
  ASSERT_TRUE(WaitForUpdates(6));
  EXPECT_EQ(Action(), "b");
}

TEST_F(ActuatorTest, StopOnAWaitingActuatorReturnsAfterOneWait) {
  CNamedComponent& a = Named("a");
  CAwareActuator* actuator = Make('0', {Step(&a)});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach its wait
  uint64_t start = GetMonotonicMs();
  actuator->Stop();
  uint64_t took = GetMonotonicMs() - start;
  EXPECT_LT(took, 300u);
  EXPECT_EQ(actuator->GetState(), 0);
  // Stopping again, or an actuator never started, returns at once.
  start = GetMonotonicMs();
  actuator->Stop();
  CAwareActuator idle('9');
  idle.Stop();
  EXPECT_LT(GetMonotonicMs() - start, 100u);
  EXPECT_EQ(m_updates, 0);
  EXPECT_EQ(a.Configured(), 0);  // stopping is no firing
}

// Stop gives up on a thread that stays blocked (here in the board's lock)
// for four waits; the actuator is then destroyed while its thread still
// runs. When the thread goes on, it must find its action and parameters
// alive (AddressSanitizer watches this).
TEST_F(ActuatorTest, AbandonedThreadNeverRunsOnFreedMemory) {
  CNamedComponent& a = Named("a");
  auto actuator = std::make_unique<CAwareActuator>('0');
  actuator->PushCompn(Step(&a, 3));
  actuator->StartThread();
  void* identity = actuator.get();

  CSingleLock board(&CZephFormat::m_dataLock, TRUE);
  SetEvent(actuator->GetSignal());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t start = GetMonotonicMs();
  actuator.reset();  // four waits of 1000 ms, then the thread is let go
  uint64_t took = GetMonotonicMs() - start;
  EXPECT_GE(took, 3500u);
  EXPECT_LE(took, 6000u);
  board.Unlock();

  ASSERT_TRUE(WaitForUpdates(1));
  ASSERT_TRUE(WaitFor([&] { return a.Configured() == 3; }));
  EXPECT_EQ(g_pMetaObject->GetCurrentAction(), identity);
  EXPECT_EQ(Action(), "a");
  // Give the thread time to leave its loop and free what it held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
