// The later engine interface as the video demo drives it: Initialize and its
// baseline chain, switching adaptation, application parameters, the peer,
// one pipeline pass, "ArchitectureHasBeenUpdated" and the status text into a
// caller's buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_test_util.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/text.h"

using namespace enginetest;
using ::testing::HasSubstr;

namespace {

// Rule 0 (the baseline) multiplies by 3 through its step parameter; rule 1
// fires on the trace's first value (700) and installs inc-->double.
std::string SwitchPolicy(const std::string& traceFile) {
  return TwoRulePolicy(traceFile, "<p name=\"factor\">3</p>");
}

// Two recording components, "GRAB" and "Display", from one library.
std::string RecordingPolicy() {
  const std::string lib = PluginPath("recording");
  return Policy("<Components><c name=\"GRAB\"><location>" + lib + "</location></c>"
                "<c name=\"Display\"><location>" + lib + "</location></c></Components>");
}

std::string TakeRecordingLog() {
  HMODULE module = LoadLibraryA(PluginPath("recording").c_str());
  if (module == nullptr) return "(no library)";
  auto log = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "RecordingLog"));
  auto clear = reinterpret_cast<void (*)()>(GetProcAddress(module, "RecordingClear"));
  std::string text = log != nullptr && clear != nullptr ? log() : "(no log)";
  if (clear != nullptr) clear();
  FreeLibrary(module);
  return text;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WarmUp();
    m_trace = m_dir.Write("t.ini", Trace({{0.0, "700"}}));
    m_policy = m_dir.Write("p.xml", SwitchPolicy(m_trace));
  }
  TempDir m_dir;
  std::string m_trace;
  std::string m_policy;
};

TEST_F(ControlTest, InitializeInstallsAndPublishesTheBaselineAndArmsNothing) {
  const int before = SettledThreadCount(CountThreads());
  HostWindow host;
  CZephEngine engine(m_policy.c_str());
  engine.Initialize();
  EXPECT_FALSE(engine.m_bAdaptation);
  EXPECT_EQ(Feed(7), 21);  // the first rule's chain with its step parameter
  ASSERT_TRUE(host.WaitForLines(1, 2000));
  EXPECT_EQ(ActionOf(host.Lines()[0]), "double");
  // The trace would fire rule 1 at once; with adaptation off nothing runs.
  host.PumpFor(400);
  EXPECT_EQ(host.Lines().size(), 1u);
  EXPECT_EQ(Feed(7), 21);
  EXPECT_LE(SettledThreadCount(before), before);

  // A second Initialize reads nothing and publishes nothing.
  engine.Initialize();
  host.PumpFor(100);
  EXPECT_EQ(host.Lines().size(), 1u);
}

TEST_F(ControlTest, AdaptationSwitchesOnOffAndOnAgain) {
  const int before = SettledThreadCount(CountThreads());
  HostWindow host;
  CZephEngine engine(m_policy.c_str());
  engine.Initialize();
  ASSERT_EQ(Feed(7), 21);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    engine.SetAdaptation(true);
    EXPECT_TRUE(engine.m_bAdaptation);
    EXPECT_GT(CountThreads(), before);
    // The replay starts again from its first entry each time it is armed.
    // (7 + 1) * 3: "double" keeps the factor the baseline's step gave it.
    ASSERT_TRUE(host.PumpUntil(
        [&] {
          return Feed(7) == 24 && !host.Lines().empty() &&
                 ActionOf(host.Lines().back()) == "inc-->double";
        },
        3000));

    engine.SetAdaptation(false);
    EXPECT_FALSE(engine.m_bAdaptation);
    EXPECT_EQ(Feed(7), 21);  // the baseline again
    EXPECT_LE(SettledThreadCount(before), before);
    host.PumpFor(100);  // the baseline's own line
    const size_t lines = host.Lines().size();
    host.PumpFor(300);
    EXPECT_EQ(host.Lines().size(), lines);
    EXPECT_EQ(ActionOf(host.Lines().back()), "double");
  }

  // The value it already has: nothing happens, no line is published.
  const size_t lines = host.Lines().size();
  engine.SetAdaptation(false);
  host.PumpFor(100);
  EXPECT_EQ(host.Lines().size(), lines);
  EXPECT_LE(SettledThreadCount(before), before);
}

TEST_F(ControlTest, StartAndStopSetTheFlagAndStopAllowsArmingAgain) {
  HostWindow host;
  CZephEngine engine(m_policy.c_str());
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(engine.m_bAdaptation);
  ASSERT_TRUE(host.PumpUntil([] { return Feed(7) == 16; }, 3000));
  engine.Stop();
  EXPECT_FALSE(engine.m_bAdaptation);
  int input = 7;  // Feed's own input is gone with its call
  CZephEngine::SetMetaObjectInput(&input, sizeof input);
  engine.StartMetaProcess();  // the current chain still runs after Stop
  EXPECT_EQ(Feed(7), 16);

  engine.SetAdaptation(true);
  EXPECT_TRUE(engine.m_bAdaptation);
  EXPECT_EQ(engine.GetState(), CZephEngine::Running);
  engine.SetAdaptation(false);
  EXPECT_EQ(Feed(7), 21);  // off installs the baseline, after Start too
}

TEST(ControlFailure, AFailedReadingLeavesEveryCallHarmless) {
  CMessageBoxRecorder boxes;
  CZephEngine engine("/nonexistent/zeph-policy.xml");
  engine.Initialize();
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Parse Error");
  engine.SetAdaptation(true);
  EXPECT_FALSE(engine.m_bAdaptation);
  EXPECT_NO_THROW(engine.StartMetaProcess());
  int value = 1;
  engine.SetAppParam("GRAB", "Text", &value);
  engine.SyncTo("127.0.0.1");
  EXPECT_EQ(boxes.Count(), 1u);
}

TEST(ControlFailure, StartMetaProcessWithoutAChainDoesNothing) {
  TempDir dir;
  std::string policy = dir.Write("p.xml", Policy("<Components/><Rules/>"));
  CZephEngine engine(policy.c_str());
  EXPECT_NO_THROW(engine.StartMetaProcess());  // before any reading
  engine.Initialize();
  EXPECT_NO_THROW(engine.StartMetaProcess());
  engine.SetAdaptation(true);  // no rules: armed, with nothing to run
  EXPECT_NO_THROW(engine.StartMetaProcess());
}

// A component's Start that throws ends the pass with one application box
// (the text `zeph run` prints for it); the exception does not reach the
// host's timer.
TEST(ControlFailure, StartMetaProcessShowsAComponentsExceptionInOneBox) {
  const struct {
    const char* kind;
    const char* text;
  } cases[] = {
      {"runtime", "the pipeline failed: thrower gave up"},
      {"int", "the pipeline failed: an exception that is not a std::exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}}));
    const std::string policy = dir.Write(
        "p.xml",
        Policy("<Awareness>" + TraceSource("bw", trace) + "</Awareness><Components><c "
               "name=\"thrower\"><location>" + PluginPath("engine_throwing") +
               "</location></c></Components><Rules><r><condition><comparison op=\"SMALLER\">"
               "<awareness>bw</awareness><upperbound>100</upperbound></comparison></condition>"
               "<Action><s c=\"thrower\"><p name=\"throw\">" + c.kind +
               "</p></s></Action></r></Rules>"));
    CMessageBoxRecorder boxes;
    CZephEngine engine(policy.c_str());
    engine.Initialize();
    ASSERT_EQ(boxes.Count(), 0u);
    EXPECT_NO_THROW(engine.StartMetaProcess());
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, c.text);
    EXPECT_NO_THROW(engine.StartMetaProcess());  // every failed pass is told
    EXPECT_EQ(boxes.Count(), 2u);
  }
}

TEST(ControlAppParam, ReachesEveryComponentOfTheNameInAnyCaseAndIsCopiedDuringTheCall) {
  TempDir dir;
  CZephEngine engine(dir.Write("p.xml", RecordingPolicy()).c_str());
  char text[16];
  CopyText(text, "early");
  engine.SetAppParam("GRAB", "Text", text);  // nothing loaded yet
  engine.Initialize();
  TakeRecordingLog();

  for (const char* name : {"GRAB", "Grab", "grab"}) {
    CopyText(text, name);
    engine.SetAppParam(name, "Text", text);
    std::memset(text, 'x', sizeof text - 1);  // the caller's value is gone
    engine.SetAppParam("GRAB", "Kept", nullptr);  // what the component kept
  }
  engine.SetAppParam("DISPLAY", "Text", const_cast<char*>("d"));
  engine.SetAppParam("GRABBER", "Text", const_cast<char*>("no"));
  engine.SetAppParam("GRAB", "Kept", nullptr);
  EXPECT_EQ(TakeRecordingLog(),
            "GRAB SetAppParam Text=GRAB\nGRAB kept Text=GRAB\n"
            "GRAB SetAppParam Text=Grab\nGRAB kept Text=Grab\n"
            "GRAB SetAppParam Text=grab\nGRAB kept Text=grab\n"
            "Display SetAppParam Text=d\nGRAB kept Text=grab\n");
}

TEST(ControlSyncTo, ReachesComponentsLoadedBeforeAndAfter) {
  TempDir dir;
  CMessageBoxRecorder boxes;
  CZephEngine engine(dir.Write("p.xml", RecordingPolicy()).c_str());
  engine.Initialize();
  TakeRecordingLog();
  engine.SyncTo("");
  EXPECT_EQ(TakeRecordingLog(),
            "GRAB SetAppParam RemoteAddress=\nDisplay SetAppParam RemoteAddress=\n");

  const std::string tooLong(255, 'a');
  engine.SyncTo(tooLong.c_str());
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_THAT(boxes.Boxes()[0].text, HasSubstr("255 bytes, at most 254"));
  EXPECT_EQ(TakeRecordingLog(), "");
  engine.SyncTo(std::string(254, 'b').c_str());
  EXPECT_THAT(TakeRecordingLog(), HasSubstr("RemoteAddress=" + std::string(254, 'b') + "\n"));
}

TEST(ControlSyncTo, ComponentsGetThePeerAsTheyLoad) {
  TempDir dir;
  CZephEngine engine(dir.Write("p.xml", RecordingPolicy()).c_str());
  TakeRecordingLog();
  engine.SyncTo("10.1.2.3");
  engine.Initialize();
  const std::string log = TakeRecordingLog();
  // Each component gets the address right after it loads (named by then).
  EXPECT_THAT(log, HasSubstr("GRAB SetAppParam RemoteAddress=10.1.2.3\n"));
  EXPECT_THAT(log, HasSubstr("Display SetAppParam RemoteAddress=10.1.2.3\n"));
}

TEST_F(ControlTest, ArchitectureMessageFollowsEveryNewText) {
  HostWindow host;
  CZephEngine engine(m_policy.c_str());
  engine.SetHWnd(nullptr);  // the instance form of the call: no window
  engine.Initialize();
  host.PumpFor(100);
  EXPECT_TRUE(host.ArchitectureTexts().empty());
  EXPECT_TRUE(host.Lines().empty());

  HostWindow window;  // sets its window again through the static form
  engine.SetAdaptation(true);
  ASSERT_TRUE(window.PumpUntil([&] { return window.Lines().size() >= 1; }, 3000));
  engine.SetAdaptation(false);
  window.PumpFor(200);
  EXPECT_EQ(window.ArchitectureTexts().size(), window.Lines().size());
  EXPECT_GE(window.ArchitectureTexts().size(), 2u);  // rule 1 fired, baseline again
  EXPECT_EQ(ActionOf(window.ArchitectureTexts().back()), "double");
}

TEST(ControlFormatValue, CopiesABoardTextOfTheFull1023BytesWholeAndTerminated) {
  CZephEngine engine;
  // Three items fill most of the board; the action then brings the text to
  // exactly 1023 bytes, its last character a two-byte 'é' at bytes 1021-1022.
  for (int i = 0; i < 3; ++i) {
    g_pFormat->Add(CZephFormat::FT_AWARENESS, ("item" + std::to_string(i)).c_str(),
                   std::string(250, 'v').c_str());
  }
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "a");
  const size_t base = std::strlen(CZephEngine::GetFormatValue()) - 1;
  ASSERT_LT(base, 1023u - 2u);
  const std::string action = std::string(1023 - base - 2, 'a') + "\xc3\xa9";
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", action.c_str());
  const std::string board = CZephEngine::GetFormatValue();
  ASSERT_EQ(board.size(), 1023u);
  ASSERT_EQ(board.substr(1021), "\xc3\xa9");

  char buffer[1100];
  std::memset(buffer, 0x7f, sizeof buffer);
  engine.GetFormatValue(buffer);
  // Whole (a bound one byte short would drop the 'é'), terminated at 1023,
  // and nothing written past the caller's 1024 bytes.
  EXPECT_EQ(std::string(buffer), board);
  EXPECT_EQ(buffer[1023], '\0');
  for (size_t i = 1024; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x7f) << i;
  engine.GetFormatValue(nullptr);
}

}  // namespace
