// The component pipeline: chains of real plug-ins, parameters before runs, the
// no-chain error, notifications, and runs serialised against installations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LibraryState.h"
#include "zeph/ComponentLoader.h"
#include "zeph/MetaObject.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/window.h"

namespace {

// Runs CAwareMetaObject against real plug-in libraries and small in-process components. A test
// builds an Action, hands its list to SetCompnArray, which also delivers the parameters, sets the
// input, calls Start and then compares the output, the plug-in's call log and the number of posted
// messages. The current meta object is the global g_pMetaObject, while input, output and host
// window are set through static calls, so the fixture resets the input and window around a test.
// Pointer formats addresses with %p just as the recording plug-in does, which lets expected log
// lines be compared as plain text.
std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// An action list whose parameter records this test owns.
struct Action {
  CArray<ACTCOMPNT, ACTCOMPNT&> list;
  Action() = default;
  // A copy would hold the same pParam pointers, and both destructors would delete them.
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action() {
    for (ACTCOMPNT& record : list) {
      for (int i = 0; i < record.nParamCount; ++i) delete record.pParam[i];
    }
  }
  // Appends one record and returns the action, so calls chain in the order the steps shall run. A
  // null component is allowed, and its parameters are still owned and freed here.
  Action& Step(CComponent* component,
               std::vector<std::pair<const char*, const char*>> params = {}) {
    ACTCOMPNT record;
    record.pCompn = component;
    for (auto& [name, value] : params) {
      auto* param = new ACTPARAM;
      // snprintf cuts a text that does not fit the field and still terminates it.
      std::snprintf(param->szName, sizeof param->szName, "%s", name);
      std::snprintf(param->szValue, sizeof param->szValue, "%s", value);
      record.pParam[record.nParamCount++] = param;
    }
    // The local record's destructor frees nothing here: the parameters are deleted through the
    // list's record when the Action goes.
    list.Add(record);
    return *this;
  }
};

// Empties the calling thread's message queue and counts the notifications in it. Other messages
// are dropped too, and a second call without a run in between gives 0.
int CountActionsDone() {
  int count = 0;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == g_nActionHasBeenDone) ++count;
  }
  return count;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window of this thread, so the posts queue here for CountActionsDone.
    m_window.m_hWnd = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    // The address of the fixture's own member is registered, so TearDown has to withdraw it before
    // the fixture dies.
    CAwareMetaObject::SetHWnd(&m_window);
    // The input outlives every meta object; an earlier test's one is gone.
    CAwareMetaObject::SetInput(nullptr, 0);
    // Throws away what an earlier test left queued, so counts start at zero.
    CountActionsDone();
    g_pMetaObject = new CAwareMetaObject;
  }
  // Undoes the set-up from the user down to the used: the meta object goes before the components
  // its chain was built from, and the window is withdrawn before it is destroyed.
  void TearDown() override {
    delete g_pMetaObject;
    g_pMetaObject = nullptr;
    CAwareMetaObject::SetHWnd(nullptr);
    DestroyWindow(m_window.m_hWnd);
    for (CComponent* component : m_loaded) {
      // The handle is read first because it is gone with the component, and the library is
      // released last because the component's destructor is code inside it. Two components of one
      // library release it once each, matching their two loads.
      HMODULE module = component->GetHModule();
      delete component;
      FreeLibrary(module);
    }
  }
  CWnd m_window;
  // Loads one component, renames it and leaves its deletion to TearDown. The recorder catches
  // message boxes during the load, so a failure reports the first box's text. Failure returns null
  // without ending the test, hence the ASSERT_TRUE in the callers.
  CComponent* Load(const std::string& path, const char* name) {
    CMessageBoxRecorder boxes;
    CComponent* component = CreateComponent(path.c_str());
    EXPECT_NE(component, nullptr) << (boxes.Count() ? boxes.Boxes()[0].text : "");
    if (component == nullptr) return nullptr;
    component->SetName(name);
    m_loaded.push_back(component);
    return component;
  }
  CComponent* Recording(const char* name) {
    return Load(std::string(ZEPH_TEST_PLUGIN_DIR) + "/librecording.so", name);
  }
  // Returns the log and empties it. The log belongs to the library and not to one component, so
  // the first component's handle serves for all recording ones; that first component must come
  // from the recording library, and at least one must be loaded.
  std::string TakeLog() {
    HMODULE module = m_loaded.front()->GetHModule();
    auto log = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "RecordingLog"));
    auto clear = reinterpret_cast<void (*)()>(GetProcAddress(module, "RecordingClear"));
    if (log == nullptr || clear == nullptr) return "(no log)";
    // Copied before the clear, since RecordingClear ends the validity of the returned text.
    std::string text = log();
    clear();
    return text;
  }

  std::vector<CComponent*> m_loaded;
};

TEST_F(PipelineTest, RunBeforeAnyChainThrowsAndTouchesNothing) {
  int input = 7;
  CAwareMetaObject::SetInput(&input, sizeof input);
  // The first pair starts at 0x1 and 99, the second at null and 0. If GetOutput wrote nothing, the
  // two would differ and the comparison below would fail.
  void* before = reinterpret_cast<void*>(0x1);
  unsigned int beforeSize = 99;
  CAwareMetaObject::GetOutput(&before, &beforeSize);
  EXPECT_THROW(g_pMetaObject->Start(), std::invalid_argument);
  void* after = nullptr;
  unsigned int afterSize = 0;
  CAwareMetaObject::GetOutput(&after, &afterSize);
  EXPECT_EQ(after, before);
  EXPECT_EQ(afterSize, beforeSize);
  EXPECT_EQ(CountActionsDone(), 0);

  // A chain of records that have no component is no chain either.
  Action empty;
  empty.Step(nullptr).Step(nullptr);
  g_pMetaObject->SetCompnArray(&empty.list);
  EXPECT_THROW(g_pMetaObject->Start(), std::invalid_argument);
  EXPECT_EQ(CountActionsDone(), 0);
}

TEST_F(PipelineTest, ChainOfTwoPassesExactlyTheFirstOutputToTheSecond) {
  CComponent* a = Recording("a");
  CComponent* b = Recording("b");
  ASSERT_TRUE(a && b);
  Action action;
  action.Step(a).Step(b);
  g_pMetaObject->SetCompnArray(&action.list);
  // Drops the "create" lines the constructors logged, so the run's lines stand alone.
  TakeLog();

  int input = 7;
  CAwareMetaObject::SetInput(&input, sizeof input);
  g_pMetaObject->Start();
  void* aOut = nullptr;
  unsigned int aSize = 0;
  a->GetOutput(&aOut, &aSize);
  void* bOut = nullptr;
  unsigned int bSize = 0;
  b->GetOutput(&bOut, &bSize);
  EXPECT_EQ(TakeLog(), "a Start in=" + Pointer(&input) + "/4 out=" + Pointer(aOut) + "/4\n" +
                           "b Start in=" + Pointer(aOut) + "/4 out=" + Pointer(bOut) + "/4\n");
  void* out = nullptr;
  unsigned int size = 0;
  CAwareMetaObject::GetOutput(&out, &size);
  EXPECT_EQ(out, bOut);
  EXPECT_EQ(size, bSize);
  EXPECT_EQ(*static_cast<int*>(out), 9);  // each step adds one
  // One message for the whole chain, not one per step.
  EXPECT_EQ(CountActionsDone(), 1);

  // Either output pointer may be null.
  out = nullptr;
  size = 0;
  CAwareMetaObject::GetOutput(nullptr, &size);
  EXPECT_EQ(size, 4u);
  CAwareMetaObject::GetOutput(&out, nullptr);
  EXPECT_EQ(out, bOut);
  CAwareMetaObject::GetOutput(nullptr, nullptr);
}

TEST_F(PipelineTest, ParametersComeInRecordAndParameterOrderBeforeAnyRun) {
  CComponent* a = Recording("a");
  CComponent* b = Recording("b");
  ASSERT_TRUE(a && b);
  TakeLog();
  Action action;
  // The "lost" parameter belongs to a record without a component and reaches nobody. The component
  // answers false to "unknown", yet the call is logged and the chain is installed all the same.
  action.Step(a, {{"p1", "1"}, {"p2", "2"}})
      .Step(nullptr, {{"lost", "x"}})
      .Step(b, {{"q", "3"}})
      .Step(a, {{"unknown", "4"}});
  g_pMetaObject->SetCompnArray(&action.list);
  EXPECT_EQ(TakeLog(),
            "a SetConfParam p1=1\n"
            "a SetConfParam p2=2\n"
            "b SetConfParam q=3\n"
            "a SetConfParam unknown=4\n");
  int input = 0;
  CAwareMetaObject::SetInput(&input, sizeof input);
  g_pMetaObject->Start();
  std::string log = TakeLog();
  // A component named twice stands in the chain twice.
  EXPECT_EQ(log.find("a Start"), 0u) << log;
  EXPECT_NE(log.find("\nb Start"), std::string::npos) << log;
  EXPECT_NE(log.rfind("\na Start"), log.find("\nb Start") - 1) << log;
  void* out = nullptr;
  CAwareMetaObject::GetOutput(&out, nullptr);
  // Input 0 passes through a, b and a again, each adding one: 0, 1, 2, 3. Had the repeated
  // component been merged into one step, this would be 2.
  EXPECT_EQ(*static_cast<int*>(out), 3);

  // Installing another chain replaces the first.
  Action other;
  other.Step(b);
  g_pMetaObject->SetCompnArray(&other.list);
  g_pMetaObject->Start();
  EXPECT_EQ(TakeLog().find("a Start"), std::string::npos);
}

TEST_F(PipelineTest, RunsNotifyTheWindowOfTheHost) {
  struct Counter {
    int done = 0;
    // A window procedure has no object of its own, so the counter travels as the window's user
    // data. The message counts just when both of its parameters are zero.
    static LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
      auto* self = static_cast<Counter*>(GetWindowUserData(hWnd));
      if (message == g_nActionHasBeenDone && wParam == 0 && lParam == 0) ++self->done;
      return 0;
    }
  } counter;
  ASSERT_EQ(g_nActionHasBeenDone, RegisterWindowMessageA("ActionHasBeenDone"));
  CWnd window;
  window.m_hWnd = CreateMessageWindow(&Counter::Proc, &counter);
  ASSERT_NE(window.m_hWnd, nullptr);
  CAwareMetaObject::SetHWnd(&window);
  CComponent* a = Recording("a");
  ASSERT_TRUE(a);
  Action action;
  action.Step(a);
  g_pMetaObject->SetCompnArray(&action.list);
  g_pMetaObject->Start();
  g_pMetaObject->Start();
  // Posted messages reach Proc only when they are dispatched, so the count stays 0 until this loop
  // has run.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  EXPECT_EQ(counter.done, 2);
  // This window is a local that dies before TearDown runs, so it is withdrawn here.
  CAwareMetaObject::SetHWnd(nullptr);
  DestroyWindow(window.m_hWnd);
}

TEST_F(PipelineTest, ExampleComponentsComputeThroughTheChain) {
  const std::string lib = ZEPH_LIB_DIR;
  CComponent* scale = Load(lib + "/libscale.so", "scale");
  CComponent* offset = Load(lib + "/liboffset.so", "offset");
  CComponent* clamp = Load(lib + "/libclamp.so", "clamp");
  ASSERT_TRUE(scale && offset && clamp);

  // Bad parameter texts are refused and change nothing.
  for (const char* bad : {"", "12abc", "x", "99999999999", "1.5"}) {
    EXPECT_FALSE(scale->SetConfParam("factor", bad)) << bad;
  }
  EXPECT_FALSE(offset->SetConfParam("factor", "2"));
  EXPECT_FALSE(clamp->SetConfParam("mid", "2"));

  Action action;
  // Blanks around a number are accepted, unlike the trailing letters refused above. With input 7
  // the chain gives 7 * 3 = 21, then 21 - 1 = 20.
  action.Step(scale, {{"factor", "3"}}).Step(offset, {{"offset", " -1 "}});
  g_pMetaObject->SetCompnArray(&action.list);
  int input = 7;
  CAwareMetaObject::SetInput(&input, sizeof input);
  g_pMetaObject->Start();
  void* out = nullptr;
  unsigned int size = 0;
  CAwareMetaObject::GetOutput(&out, &size);
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(*static_cast<int*>(out), 20);

  Action bounded;
  bounded.Step(scale, {{"factor", "2000000000"}}).Step(clamp, {{"min", "0"}, {"max", "100"}});
  g_pMetaObject->SetCompnArray(&bounded.list);
  // The meta object still points at this variable, so changing it is enough to change the next
  // run's input. The product, -5 * 2000000000 = -10000000000, lies below the range of an int.
  input = -5;
  g_pMetaObject->Start();
  CAwareMetaObject::GetOutput(&out, &size);
  EXPECT_EQ(*static_cast<int*>(out), 0);  // saturated low, then clamped

  // An input of the wrong size gives no output.
  char odd[3] = {};
  CAwareMetaObject::SetInput(odd, sizeof odd);
  g_pMetaObject->Start();
  CAwareMetaObject::GetOutput(&out, &size);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
}

// A step that writes its mark into the run's trace (the input buffer) and
// passes the buffer on, slowly, so that an installation lands during a run.
// It raises *started when it begins.
class CMarkComponent : public CComponent {
 public:
  CMarkComponent(char mark, std::atomic<bool>* started = nullptr)
      : m_mark(mark), m_started(started) {}
  bool Start() override {
    // Raised before the mark and the sleep, so a waiting installer acts while most of the run is
    // still ahead.
    if (m_started != nullptr) m_started->store(true);
    // The input must be a std::string. Handing the same pointer on as output lets the next step
    // append to the same trace.
    auto* trace = static_cast<std::string*>(m_pInput);
    trace->push_back(m_mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }

 private:
  char m_mark;
  std::atomic<bool>* m_started;
};

TEST_F(PipelineTest, InstallationDuringARunWaitsForItsEnd) {
  std::atomic<bool> started{false};
  CMarkComponent a1('a', &started), a2('a'), a3('a'), b1('b'), b2('b'), b3('b');
  Action oldChain, newChain;
  oldChain.Step(&a1).Step(&a2).Step(&a3);
  newChain.Step(&b1).Step(&b2).Step(&b3);
  for (int round = 0; round < 10; ++round) {
    g_pMetaObject->SetCompnArray(&oldChain.list);
    // Lowered before the thread starts; a flag left over from the previous round would let the
    // installer go before the run has begun.
    started = false;
    std::string trace;
    CAwareMetaObject::SetInput(&trace, sizeof trace);
    // Waits for the first step, then installs from the second thread while Start is still busy on
    // this one.
    std::thread installer([&] {
      while (!started.load()) std::this_thread::yield();
      g_pMetaObject->SetCompnArray(&newChain.list);
    });
    g_pMetaObject->Start();
    installer.join();
    // An installation that did not wait could leave a mixed trace such as "abb". The second run
    // must then show the new chain in full.
    EXPECT_EQ(trace, "aaa") << "round " << round;
    trace.clear();
    g_pMetaObject->Start();
    EXPECT_EQ(trace, "bbb") << "round " << round;
  }
  CountActionsDone();
}

TEST_F(PipelineTest, RunAndInstallationStartedTogetherSeeOneChainThroughout) {
  CMarkComponent a1('a'), a2('a'), a3('a'), b1('b'), b2('b'), b3('b');
  Action oldChain, newChain;
  oldChain.Step(&a1).Step(&a2).Step(&a3);
  newChain.Step(&b1).Step(&b2).Step(&b3);
  for (int round = 0; round < 20; ++round) {
    g_pMetaObject->SetCompnArray(&oldChain.list);
    std::string trace;
    CAwareMetaObject::SetInput(&trace, sizeof trace);
    // Releases both threads together, so either may win. A latch cannot be reset, hence a new one
    // per round.
    std::latch go(2);
    std::thread installer([&] {
      go.arrive_and_wait();
      g_pMetaObject->SetCompnArray(&newChain.list);
    });
    go.arrive_and_wait();
    g_pMetaObject->Start();
    installer.join();
    // "aaa" means the run came first, "bbb" the installation; a mixture means the chain changed
    // under a run.
    EXPECT_TRUE(trace == "aaa" || trace == "bbb") << trace << " in round " << round;
  }
  CountActionsDone();
}

}  // namespace
