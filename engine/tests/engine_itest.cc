// The engine as a host drives it: lifecycle and threads, whole policies end
// to end (status lines, pipeline outputs), ids as the named events show
// them, path limits, Start's two failure exits and the "Critical Error" exit.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Actuator.h"
#include "engine_test_util.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/sync.h"
#include "zeph/port/xml.h"

using namespace enginetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The recorder is set up before the engine, so that a message box shown at any point of the
// engine's life is counted. With no source, component or rule in the policy, Start must still
// succeed and reach Running.
TEST(EngineLifecycle, NoRulesStartsNoThreadAndStops) {
  TempDir dir;
  std::string policy = dir.Write("p.xml", Policy("<Awareness/><Components/><Rules/>"));
  CMessageBoxRecorder boxes;
  const int before = CountThreads();
  CZephEngine engine(policy.c_str());
  EXPECT_EQ(engine.GetState(), CZephEngine::Idle);
  ASSERT_TRUE(engine.Start());
  EXPECT_EQ(engine.GetState(), CZephEngine::Running);
  // At most, not equal: a thread left over from an earlier test may still be unwinding when before
  // is taken and be gone by now.
  EXPECT_LE(CountThreads(), before);
  EXPECT_TRUE(engine.Stop());
  EXPECT_EQ(engine.GetState(), CZephEngine::Stopped);
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(EngineLifecycle, StopAndDestroyLeaveNoThread) {
  // Must come before the count below is taken. Threads made once per process outlive the engine,
  // so without this they would look like threads that Stop left behind.
  WarmUp();
  TempDir dir;
  // The entry at 0 s gives the status line the test waits for; the one at 60 s keeps the replay
  // asleep while Stop is called.
  std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}, {60.0, "700"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy(trace));
  const int before = CountThreads();
  {
    // Declared before the engine and so destroyed after it: the engine always has a live host
    // window while its threads run.
    HostWindow host;
    CZephEngine engine(policy.c_str());
    ASSERT_TRUE(engine.Start());
    // A replay, two compare workers and two actuators.
    EXPECT_GE(CountThreads(), before + 5);
    ASSERT_TRUE(host.WaitForLines(1, 3000));
    const uint64_t t0 = GetMonotonicMs();
    engine.Stop();
    // The replay sleeps a minute for its next entry: Stop must not wait for it.
    EXPECT_LT(GetMonotonicMs() - t0, 1500u);
    // Checked once after Stop and again after the destructor, so a thread that only the destructor
    // would end fails here.
    EXPECT_LE(SettledThreadCount(before), before);
  }
  EXPECT_LE(SettledThreadCount(before), before);
}

// Reads a count kept in the environment, which outlasts an unload of the library. An unset
// variable reads as 0.
int RecordingLoads() {
  const char* text = std::getenv("ZEPH_TEST_RECORDING_LOADS");
  return text != nullptr ? std::atoi(text) : 0;
}

// A component library stays loaded while any engine has a component of it:
// a second engine takes the loaded library (its load constructor does not
// run again), and the library leaves the process with the last engine.
TEST(EngineLifecycle, ComponentLibraryIsSharedAndLeavesWithTheLastEngine) {
  TempDir dir;
  const std::string lib = PluginPath("recording");
  // Both components name the same file, so the single load expected below also shows that two
  // components of one engine share it.
  const std::string policy =
      dir.Write("p.xml", Policy("<Components><c name=\"a\"><location>" + lib +
                                "</location></c><c name=\"b\"><location>" + lib +
                                "</location></c></Components>"));
  CMessageBoxRecorder boxes;
  // Only the difference is tested, since an earlier test in this process may already have raised
  // the count.
  const int before = RecordingLoads();
  auto first = std::make_unique<CZephEngine>(policy.c_str());
  ASSERT_TRUE(first->Check());
  EXPECT_EQ(RecordingLoads(), before + 1);
  auto second = std::make_unique<CZephEngine>(policy.c_str());
  ASSERT_TRUE(second->Check());
  EXPECT_EQ(RecordingLoads(), before + 1) << "the second engine loaded the library afresh";
  first.reset();
  // With RTLD_NOLOAD, dlopen returns a handle only if the library is already resident and never
  // loads it. A handle it does return adds a reference, so it must be closed at once; otherwise
  // second.reset() could not unload the library and the last check would fail.
  void* still = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "unloaded while the second engine holds it";
  if (still != nullptr) dlclose(still);
  second.reset();
  void* gone = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(gone, nullptr) << "still loaded after the last engine";
  if (gone != nullptr) dlclose(gone);
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(EngineLifecycle, DestroyingARunningEngineStopsItFirst) {
  WarmUp();
  TempDir dir;
  // The entry at 0.05 s can set the second rule going close to the delete, while the one at 60 s
  // leaves the replay sleeping. The destructor has to cope with both.
  std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}, {0.05, "700"}, {60.0, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy(trace));
  const int before = CountThreads();
  HostWindow host;
  auto* engine = new CZephEngine(policy.c_str());
  ASSERT_TRUE(engine->Start());
  ASSERT_TRUE(host.WaitForLines(1, 3000));
  // Stop is not called on purpose: if the destructor left a thread running, the settled count
  // below would stay above before until its wait runs out.
  delete engine;
  EXPECT_LE(SettledThreadCount(before), before);
  EXPECT_EQ(g_pFormat, nullptr);
  EXPECT_EQ(g_pMetaObject, nullptr);
}

// Two engines in one process: the later one's board and pipeline are the
// process's; destroying either engine, in either order, frees only what that
// engine made and never leaves the globals pointing at freed memory.
TEST(EngineGlobals, AnEngineDeletesOnlyTheBoardAndPipelineItMade) {
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first engine destroyed first" : "second engine destroyed first");
    auto* first = new CZephEngine;
    auto* second = new CZephEngine;
    // Taken after both constructors, so these are the second engine's objects.
    CZephFormat* board = g_pFormat;
    CAwareMetaObject* pipeline = g_pMetaObject;
    ASSERT_NE(board, nullptr);
    ASSERT_NE(pipeline, nullptr);
    if (firstGoesFirst) {
      delete first;
      ASSERT_EQ(g_pFormat, board) << "the second engine's board is still the process's";
      ASSERT_EQ(g_pMetaObject, pipeline);
      // Both still alive (a freed one shows under ASan); nothing is published.
      g_pFormat->Add(CZephFormat::FT_AWARENESS, "bw", "42");
      EXPECT_EQ(g_pMetaObject->GetCurrentAction(), nullptr);
      delete second;
    } else {
      delete second;
      // The globals become null and do not go back to the first engine's objects. Deleting the
      // first engine afterwards must therefore work with null globals.
      EXPECT_EQ(g_pFormat, nullptr);
      EXPECT_EQ(g_pMetaObject, nullptr);
      delete first;
    }
    EXPECT_EQ(g_pFormat, nullptr);
    EXPECT_EQ(g_pMetaObject, nullptr);
  }
}

TEST(EngineEndToEnd, StatusLinesAndPipelineFollowTheTrace) {
  TempDir dir;
  std::string trace =
      dir.Write("t.ini", Trace({{0.1, "50"}, {0.4, "700"}, {0.7, "300"}, {1.0, "60"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy(trace));
  CMessageBoxRecorder boxes;
  HostWindow host;
  CZephEngine engine(policy.c_str());
  // Feed turns the std::invalid_argument thrown by StartMetaObject into nullopt, so the absence of
  // a chain can be compared like a value.
  EXPECT_EQ(Feed(7), std::nullopt) << "no chain before the first rule fires";
  ASSERT_TRUE(engine.Start());

  // After each action the chain in force follows: 7*2, then (7+1)*2.
  std::vector<int> outputs;
  // Feeds 7 again after each round of messages instead of once, so the test does not rely on the
  // chain being in force at the moment its status line arrives. An empty Feed result never equals
  // want and just keeps the wait going.
  auto expectOutput = [&](int want) {
    EXPECT_TRUE(host.PumpUntil([&] { return Feed(7) == want; }, 3000)) << "waiting for " << want;
  };
  ASSERT_TRUE(host.WaitForLines(1, 3000));
  expectOutput(14);
  ASSERT_TRUE(host.WaitForLines(2, 3000));
  // The 16 can be seen from about 0.4 s to 1.0 s, because the value 300 at 0.7 s changes no chain.
  expectOutput(16);
  ASSERT_TRUE(host.WaitForLines(3, 3000));
  expectOutput(14);
  // Gives an unwanted fourth line time to arrive before the exact count is checked.
  host.PumpFor(150);
  engine.Stop();

  // 300 holds neither rule: three actions, each line naming its chain and the
  // value that fired it.
  ASSERT_EQ(host.Lines().size(), 3u);
  EXPECT_THAT(host.Actions(), ElementsAre("double", "inc-->double", "double"));
  EXPECT_THAT(host.Lines()[0], ::testing::MatchesRegex("time: [0-9]+\tbw: 50; \tACTION: double"));
  EXPECT_THAT(host.Lines()[1], HasSubstr("bw: 700; "));
  EXPECT_THAT(host.Lines()[2], HasSubstr("bw: 60; "));
  EXPECT_GE(host.ActionsDone(), 3);
  EXPECT_EQ(boxes.Count(), 0u);
}

// Sets the named event of this process as another engine object would see it.
void Signal(const char* name) {
  // Creating an event under a name already in use opens the existing one, so SetEvent wakes the
  // engine's own waiter. A wrong name would silently make a new event that nobody waits on, and
  // the caller would notice only when its wait for a line times out.
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name);
  ASSERT_NE(h, nullptr);
  SetEvent(h);
  CloseHandle(h);
}

TEST(EngineIds, PostOrderAsTheNamedEventsShowIt) {
  TempDir dir;
  // One value at start that every comparison (SMALLER 100) holds.
  std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}}));
  // Each use gets an id of its own although the text is the same: the policy below holds six of
  // these comparisons.
  auto cmp = [] {
    return std::string("<comparison op=\"SMALLER\"><awareness>bw</awareness>"
                       "<upperbound>100</upperbound></comparison>");
  };
  std::string policy = dir.Write(
      "p.xml",
      Policy("<Awareness>" + TraceSource("bw", trace) + "</Awareness><Components>" +
             ScaleComponent("A") + ScaleComponent("B") + ScaleComponent("C") +
             "</Components><Rules>"
             // ids 0, 1 compare; 2 AND; 3 actuator
             "<r><condition><boolean op=\"AND\"><x>" + cmp() + "</x><y>" + cmp() +
             "</y></boolean></condition><Action><s c=\"A\"/></Action></r>"
             // Action first: 4 actuator, 5 compare
             "<r><Action><s c=\"B\"/></Action><condition>" + cmp() + "</condition></r>"
             // 6, 7 compare; 8 AND; 9 compare; 10 (':') OR; 11 (';') actuator
             "<r><condition><boolean op=\"OR\"><x><boolean op=\"AND\"><x>" + cmp() + "</x><y>" +
             cmp() + "</y></boolean></x><y>" + cmp() +
             "</y></boolean></condition><Action><s c=\"C\"/></Action></r>"
             "</Rules>"));
  HostWindow host;
  TestEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  // The rules take 4, 2 and 6 ids, 12 in all, so the next one is '0' + 12 = 48 + 12 = 60, which is
  // '<'.
  EXPECT_EQ(engine.NextId(), '<');
  ASSERT_EQ(engine.Actuators().GetSize(), 3);
  EXPECT_STREQ(engine.Actuators()[0]->GetEventName(), "AwareActuator3");
  EXPECT_STREQ(engine.Actuators()[1]->GetEventName(), "AwareActuator4");
  EXPECT_STREQ(engine.Actuators()[2]->GetEventName(), "AwareActuator;");

  // At start only the lone comparison fires through: the booleans set aside
  // wake-ups in their first 500 ms.
  ASSERT_TRUE(host.WaitForLines(1, 3000));
  // 700 ms outlasts the 500 ms in which booleans set wake-ups aside, so the signals sent below
  // count. It also shows that A and C do not fire late by themselves.
  host.PumpFor(700);
  ASSERT_EQ(host.Actions(), std::vector<std::string>{"B"});

  // Each signal enters the tree at one node and must travel up to that rule's actuator. For
  // example, CompareConditionerEvent9 goes through OR 10 (':') to actuator 11 (';') and gives C.
  struct Case {
    const char* event;
    const char* action;
  } cases[] = {
      {"AwareActuator3", "A"},
      {"CompareConditionerEvent0", "A"},  // fires into AND 2, whose other side holds
      {"RBooleanConditionerEvent2", "A"},
      {"CompareConditionerEvent5", "B"},
      {"AwareActuator4", "B"},
      {"LBooleanConditionerEvent8", "C"},
      {"CompareConditionerEvent9", "C"},
      {"RBooleanConditionerEvent:", "C"},
      {"AwareActuator;", "C"},
  };
  for (const Case& c : cases) {
    const size_t n = host.Lines().size();
    Signal(c.event);
    ASSERT_TRUE(host.WaitForLines(n + 1, 3000)) << c.event;
    EXPECT_EQ(ActionOf(host.Lines().back()), c.action) << c.event;
    // Exactly one action per signal.
    host.PumpFor(60);
    // WaitForLines returns as soon as there are at least n + 1 lines, so only this check after
    // further pumping catches a second action.
    EXPECT_EQ(host.Lines().size(), n + 1) << c.event;
  }
  engine.Stop();
}

TEST(EngineIds, RulesBeyond256IdsAreDroppedWithARuleError) {
  TempDir dir;
  std::string rules;
  // 65 rules of four ids each: AND of two comparisons, and the actuator.
  for (int i = 0; i < 65; ++i) {
    rules +=
        "<r><condition><boolean op=\"AND\"><x><comparison op=\"BIGGER\"><awareness>a</awareness>"
        "</comparison></x><y><comparison op=\"BIGGER\"><awareness>a</awareness></comparison></y>"
        "</boolean></condition><Action><s c=\"k\"/></Action></r>\n";
  }
  std::string policy = dir.Write(
      "p.xml", Policy("<Awareness><a n=\"a\"><category>Awareness.ApplicationAware</category></a>"
                      "</Awareness><Components>" + ScaleComponent("k") +
                      "</Components><Rules>" + rules + "</Rules>"));
  CMessageBoxRecorder boxes;
  TestEngine engine(policy.c_str());
  // Running out of ids does not fail Start: the rules that fit stay in force and one box reports
  // the dropped one.
  ASSERT_TRUE(engine.Start());
  EXPECT_EQ(engine.GetRuleCount(), 64);
  EXPECT_EQ(engine.Actuators().GetSize(), 64);
  // The 256th id: '0' + 255 in 8-bit arithmetic.
  EXPECT_STREQ(engine.Actuators()[63]->GetEventName(), "AwareActuator/");
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Parse Error");
  EXPECT_EQ(boxes.Boxes()[0].text, "XML Rule Error");
  engine.Stop();
}

TEST(EnginePaths, PathOf254BytesIsOpenedAnd255IsRefused) {
  CMessageBoxRecorder boxes;
  // The name part is 249 bytes, below the usual 255-byte limit for one file name. The system
  // therefore reports a missing file and not a name that is too long, which would upset the "too
  // long" check below.
  std::string p254 = "/tmp/" + std::string(249, 'p');
  ASSERT_EQ(p254.size(), 254u);
  {
    CZephEngine engine(p254.c_str());
    EXPECT_FALSE(engine.Start());
  }
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Parse Error");
  EXPECT_THAT(boxes.Boxes()[0].text, StartsWith("At line 0\n"));
  EXPECT_THAT(boxes.Boxes()[0].text, ::testing::Not(HasSubstr("too long")));

  // Without this the box from the first half would still be counted below.
  boxes.Clear();
  std::string p255 = p254 + "q";
  CZephEngine engine;
  engine.SetXMLFile(p255.c_str());
  EXPECT_FALSE(engine.Start());
  EXPECT_EQ(engine.GetState(), CZephEngine::Idle);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Parse Error");
  EXPECT_EQ(boxes.Boxes()[0].text, "At line 0\nThe policy path is too long: 255 bytes, at most 254.");
}

TEST(EngineStartFailure, MissingOrMalformedDocumentBuildsNothing) {
  TempDir dir;
  std::string bad = dir.Write("bad.xml", "<policy>\n<Rules>\n</policy>\n");
  struct Case {
    std::string path;
    const char* prefix;
  } cases[] = {{dir.Path() + "/none.xml", "At line 0\n"}, {bad, "At line 3\n"}};
  for (const Case& c : cases) {
    CMessageBoxRecorder boxes;
    TestEngine engine(c.path.c_str());
    EXPECT_FALSE(engine.Start()) << c.path;
    EXPECT_EQ(engine.GetState(), CZephEngine::Idle);
    EXPECT_TRUE(engine.getDOMPtr().IsNull());
    ASSERT_EQ(boxes.Count(), 1u) << c.path;
    EXPECT_EQ(boxes.Boxes()[0].caption, "Parse Error");
    EXPECT_THAT(boxes.Boxes()[0].text, StartsWith(c.prefix));
    EXPECT_GT(boxes.Boxes()[0].text.size(), std::string(c.prefix).size()) << "a reason follows";
    // Counts cannot be negative, so a sum of 0 means that each of the three is 0.
    EXPECT_EQ(engine.GetSourceCount() + engine.GetComponentCount() + engine.GetRuleCount(), 0);
  }
}

TEST(EngineStartFailure, MissingRequiredNodeReportsComErrorAndArmsNothing) {
  TempDir dir;
  // The second source has no attribute; the first stays built.
  std::string policy = dir.Write(
      "p.xml", Policy("<Awareness><a n=\"a\"><category>Awareness.ApplicationAware</category></a>"
                      "<b><category>Awareness.ApplicationAware</category></b></Awareness>"));
  CMessageBoxRecorder boxes;
  const int before = CountThreads();
  TestEngine engine(policy.c_str());
  EXPECT_FALSE(engine.Start());
  EXPECT_EQ(engine.GetState(), CZephEngine::Idle);
  // Unlike the missing or malformed document, this one parsed, so the DOM stays; the failure comes
  // later, while the nodes are being read.
  EXPECT_FALSE(engine.getDOMPtr().IsNull());
  EXPECT_EQ(engine.GetSourceCount(), 1);
  EXPECT_LE(CountThreads(), before);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "MSXML Error");
  // 80004003 is the COM code E_POINTER. Source and Description are empty here, so nothing follows
  // their labels, and the \a characters are part of the text being compared.
  EXPECT_EQ(boxes.Boxes()[0].text,
            "Error\n\a\tCode = 80004003\n\a\tCode meaning = Invalid pointer\a\tSource = "
            "\n\a\tDescription = \n");
  // The state is still Idle after the failure, so Idle alone does not mean that Start can be
  // called.
  EXPECT_FALSE(engine.Start()) << "Start runs once";
}

TEST(EngineCheck, ReadsWholePolicyButArmsNothing) {
  WarmUp();
  TempDir dir;
  std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy(trace));
  CMessageBoxRecorder boxes;
  const int before = CountThreads();
  HostWindow host;
  CZephEngine engine(policy.c_str());
  EXPECT_TRUE(engine.Check());
  EXPECT_EQ(engine.GetSourceCount(), 1);
  EXPECT_EQ(engine.GetComponentCount(), 2);
  EXPECT_EQ(engine.GetRuleCount(), 2);
  EXPECT_LE(CountThreads(), before);
  // The trace has an entry at 0 s that would soon produce a line if Check had armed the rules;
  // pumping gives such a line time to show.
  host.PumpFor(100);
  EXPECT_TRUE(host.Lines().empty());
  EXPECT_EQ(engine.GetState(), CZephEngine::Idle);
  EXPECT_FALSE(engine.Start()) << "a checked engine is not started";
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(EngineCheck, CurrentLineFollowsTheNodeBeingRead) {
  TempDir dir;
  std::string policy = dir.Write("p.xml",
                                 "<policy>\n"
                                 "<Awareness>\n"
                                 "  <a n=\"a\">\n"
                                 "    <colour>red</colour>\n"
                                 "  </a>\n"
                                 "</Awareness>\n"
                                 "<Bogus/>\n"
                                 "</policy>\n");
  std::vector<int> lines;
  // The handler below captures nothing, so it reaches the engine and the list through these
  // statics. Both must be set again on every run, before Check can show a box, because they point
  // at locals.
  static CZephEngine* current = nullptr;
  static std::vector<int>* sink = nullptr;
  sink = &lines;
  SetMessageBoxHandler(
      [](HWND, const char*, const char*, UINT, void*) {
        sink->push_back(current->GetCurrentLine());
        return IDOK;
      },
      nullptr);
  CZephEngine engine(policy.c_str());
  current = &engine;
  // Both unknown nodes are reported, yet Check returns true: a box about an unknown node does not
  // stop the reading.
  EXPECT_TRUE(engine.Check());
  // The handler must go before lines and engine do, or a later box would use dangling pointers.
  SetMessageBoxHandler(nullptr, nullptr);
  EXPECT_THAT(lines, ElementsAre(4, 7));
}

class EngineCriticalError : public ::testing::Test {
 protected:
  // In this style the child is a fresh run of the test binary, not just a fork of a process in
  // which other threads may exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineCriticalError, CheckFalseShowsTheBoxAndExitsWithStatus1) {
  CZephEngine engine;
  // Comes first to show that a true condition neither shows a box nor exits; an exit here would
  // end the test program itself.
  engine.check(true, "never shown");
  // The pattern is matched against the child's standard error, where the box must appear as its
  // caption in brackets and then its text.
  EXPECT_EXIT(engine.check(false, "Create Awareness Error!"), ::testing::ExitedWithCode(1),
              "\\[Critical Error\\] Create Awareness Error!");
}

// Death-test children run the test again from its start, so the policy goes
// to a path the parent and the child agree on (one per build tree).
std::string CriticalPolicy(const char* tag, const std::string& location) {
  // The hash of the plugin directory is the same in parent and child, since both run the same
  // binary. The tag gives each case its own file.
  std::string path = "/tmp/zeph-engine-critical-" +
                     std::to_string(std::hash<std::string>{}(ZEPH_TEST_PLUGIN_DIR)) + "-" + tag +
                     ".xml";
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before an engine reads it.
  std::ofstream(path) << Policy("<Components><c n=\"x\"><location>" + location +
                                "</location></c></Components>");
  return path;
}

TEST_F(EngineCriticalError, ComponentThatCannotBeLoadedEndsTheProcess) {
  struct Case {
    const char* tag;
    std::string location;
    const char* first;
  } cases[] = {{"dll", "/nonexistent-zeph-dir/libnothing.so", "\\[[^]]*\\] dll fail"},
               {"func", PluginPath("engine_noexport"), "\\[[^]]*\\] func fail"}};
  for (const Case& c : cases) {
    const std::string policy = CriticalPolicy(c.tag, c.location);
    // The exit(0) is reached only if Start returns, and then fails the expected status 1. The
    // pattern wants two boxes in order, the specific cause and then the critical error, with any
    // lines between them.
    EXPECT_EXIT(
        {
          CZephEngine engine(policy.c_str());
          engine.Start();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        std::string(c.first) + "(.|\n)*\\[Critical Error\\] Create Component Error!")
        << c.location;
    // The child for the second case also passes through the first round of this loop and removes
    // that round's file, so the cases must not share a path.
    std::remove(policy.c_str());
  }
}

}  // namespace
