// The video demo's document on the real engine without a GUI: plain
// message windows stand for the panes, and the test pumps the thread's
// queue as the program's event loop does. Runs in the sanitizer builds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "EchoResponder.h"
#include "nimbrel_test_util.h"
#include "nimbreldoc.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/window.h"

namespace {

using nimbrel_test::CRecordingLog;

// A pane: a message window of this thread with a fixed client size that
// counts the timer ticks and status messages it receives.
class CTestPane : public CView {
 public:
  // The pane passes itself as the window's user data, which is how the static Proc finds its way
  // back to the object.
  CTestPane(int cx, int cy) : m_cx(cx), m_cy(cy) {
    m_hWnd = CreateMessageWindow(&CTestPane::Proc, this);
  }
  ~CTestPane() override { DestroyWindow(m_hWnd); }
  void GetClientRect(CRect* pRect) const override {
    *pRect = CRect{0, 0, m_cx, m_cy};
  }
  int m_nStatus = 0;
  UINT_PTR m_lastTimer = 0;
  CNimbrelDoc* m_pDoc = nullptr;

 private:
  // Forwards timer ticks to the document, which runs its video pass from them, and counts status
  // notifications. The id is recorded even without a document; in these tests only the fixture's
  // local pane is given one.
  static LRESULT Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM) {
    auto* pPane = static_cast<CTestPane*>(GetWindowUserData(hWnd));
    if (uMsg == WM_TIMER) {
      pPane->m_lastTimer = wParam;
      if (pPane->m_pDoc != nullptr) pPane->m_pDoc->OnVideoTimer(wParam);
    } else if (uMsg == CNimbrelDoc::m_uArchitectureHasBeenUpdated) {
      ++pPane->m_nStatus;
    }
    return 0;
  }
  LONG m_cx, m_cy;
};

// Hands out pane 0 as the local view, pane 1 as the remote one and null for any other index. Their
// sizes differ, 160x120 and 150x110, so that a mix-up of the two shows in the logged sizes.
class CTestFrame : public CFrameWnd {
 public:
  CView* GetPaneView(int index) const override {
    return index == 0 ? m_pLocal.get() : index == 1 ? m_pRemote.get() : nullptr;
  }
  std::unique_ptr<CTestPane> m_pLocal = std::make_unique<CTestPane>(160, 120);
  std::unique_ptr<CTestPane> m_pRemote = std::make_unique<CTestPane>(150, 110);
};

// Pumps this thread's queue until done() or ms have passed.
template <typename Done>
bool PumpUntil(Done done, int ms) {
  // Each round tests done() first, then empties the queue and sleeps 5 ms. The deadline is looked
  // at once a round, so a slow handler can overrun it. With a done() that stays false this is a
  // plain timed pump.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Handle(const CView* pView) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<void*>(pView->GetSafeHwnd()));
  return text;
}

// Gives each test a document opened on the recording policy. Members are destroyed in reverse
// order, so the document goes before the frame whose panes it uses, and the log's library is
// released after both.
class NimbrelDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_log.IsLoaded());
    m_log.Clear();
    m_pDoc = std::make_unique<CNimbrelDoc>(&m_frame);
    m_frame.m_pLocal->m_pDoc = m_pDoc.get();
    // PickEchoPort also sets the environment variable the recording component checks, and as an
    // argument it runs before OnNewDocument starts its work.
    ASSERT_TRUE(m_pDoc->OnNewDocument(nimbrel_test::WriteRecordingPolicy(m_dir.Path()).c_str(),
                                      nimbrel_test::PickEchoPort()));
  }

  zephtest::TempDir m_dir;
  CRecordingLog m_log;
  CMessageBoxRecorder m_boxes;
  CTestFrame m_frame;
  std::unique_ptr<CNimbrelDoc> m_pDoc;
};

TEST_F(NimbrelDocTest, BindsPanesAndPassesSizesAddressAndStatus) {
  ASSERT_NE(m_pDoc->GetEngine(), nullptr);
  EXPECT_TRUE(m_pDoc->GetResponder()->IsListening());
  // A second new document keeps the first engine and service.
  CZephEngine* pEngine = m_pDoc->GetEngine();
  EXPECT_FALSE(m_pDoc->OnNewDocument("other.xml"));
  EXPECT_EQ(m_pDoc->GetEngine(), pEngine);

  m_log.Clear();
  m_pDoc->BindVideoPanes();
  EXPECT_EQ(m_pDoc->GetLocalView(), m_frame.m_pLocal.get());
  EXPECT_EQ(m_pDoc->GetRemoteView(), m_frame.m_pRemote.get());
  const std::vector<std::string> expected = {
      "GRAB SetAppParam MainWindowParam=" + Handle(m_frame.m_pLocal.get()),
      "GRAB SetAppParam DisplayWidth=160",
      "GRAB SetAppParam DisplayHeight=120",
      "GRAB SetAppParam AutoCapture=0",
      "GRAB SetAppParam SaveInfoHeader=0",
      "DISPLAY SetAppParam MainWindowParam=" + Handle(m_frame.m_pRemote.get()),
      "DISPLAY SetAppParam DisplayWidth=150",
      "DISPLAY SetAppParam DisplayHeight=110",
  };
  // The whole log is compared, so an extra call or another order fails as well.
  EXPECT_EQ(m_log.Lines(), expected);

  m_log.Clear();
  m_pDoc->OnPaneSize("Grab", 200, 150);
  m_pDoc->OnPaneSize("Display", 99, 77);
  EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{
                               "GRAB SetAppParam DisplayWidth=200",
                               "GRAB SetAppParam DisplayHeight=150",
                               "DISPLAY SetAppParam DisplayWidth=99",
                               "DISPLAY SetAppParam DisplayHeight=77",
                           }));

  m_log.Clear();
  EXPECT_TRUE(m_pDoc->OnConnectTo("10.9.8.7"));
  EXPECT_EQ(m_log.Lines().back(), "VELBIN SetAppParam RemoteAddress='10.9.8.7'");
  m_log.Clear();
  // The refused address, 255 characters long, must not reach the component at all, hence the empty
  // log.
  EXPECT_FALSE(m_pDoc->OnConnectTo(std::string(255, 'a')));
  EXPECT_TRUE(m_log.Text().empty());

  // The status text arrives at the local pane and reads back bounded.
  const int before = m_frame.m_pLocal->m_nStatus;
  // The command is a toggle: this first call turns adaptation on and swaps Start for Stop, and the
  // second one below restores Start.
  m_pDoc->OnAdaptation();
  EXPECT_TRUE(m_pDoc->IsStopEnabled());
  EXPECT_FALSE(m_pDoc->IsStartEnabled());
  EXPECT_TRUE(m_pDoc->IsAdaptationChecked());
  ASSERT_TRUE(PumpUntil([&] { return m_frame.m_pLocal->m_nStatus > before; }, 5000));
  char text[1024];
  m_pDoc->GetStatusText(text);
  EXPECT_EQ(std::strncmp(text, "time: ", 6), 0) << text;
  m_pDoc->OnAdaptation();
  EXPECT_TRUE(m_pDoc->IsStartEnabled());
  EXPECT_EQ(m_boxes.Count(), 0u);
}

TEST_F(NimbrelDocTest, VideoTimerRunsPassesUntilStop) {
  m_pDoc->BindVideoPanes();
  m_log.Clear();
  EXPECT_FALSE(m_pDoc->OnVideoTimer(2));
  EXPECT_TRUE(m_log.Text().empty());
  m_pDoc->OnStart();
  ASSERT_TRUE(PumpUntil([&] { return m_log.Count("DISPLAY Start") >= 2; }, 5000));
  EXPECT_EQ(m_frame.m_pLocal->m_lastTimer, CNimbrelDoc::kVideoTimer);
  m_pDoc->OnStop();
  const size_t passes = m_log.Count(" Start");
  // Pumps for longer than the default 500 ms period, so a timer left running would add a pass to
  // the count.
  PumpUntil([] { return false; }, 700);
  EXPECT_EQ(m_log.Count(" Start"), passes);
}

// Eight passes take 3.5 s at the default 500 ms; at 100 ms they take under
// a second, and the bound leaves room for a loaded machine.
TEST_F(NimbrelDocTest, TheVideoTimerRunsAtThePeriodGiven) {
  EXPECT_EQ(m_pDoc->GetVideoPeriod(), CNimbrelDoc::kVideoPeriodMs);
  for (UINT refused : {0u, CNimbrelDoc::kMaxVideoPeriodMs + 1}) {
    EXPECT_FALSE(m_pDoc->SetVideoPeriod(refused)) << refused;
    EXPECT_EQ(m_pDoc->GetVideoPeriod(), CNimbrelDoc::kVideoPeriodMs);
  }
  ASSERT_TRUE(m_pDoc->SetVideoPeriod(100));
  m_pDoc->BindVideoPanes();
  m_log.Clear();
  const auto start = std::chrono::steady_clock::now();
  m_pDoc->OnStart();
  ASSERT_TRUE(PumpUntil([&] { return m_log.Count("DISPLAY Start") >= 8; }, 10000));
  const auto took = std::chrono::steady_clock::now() - start;
  m_pDoc->OnStop();
  // Eight passes span seven periods when the first runs at once: 700 ms at a period of 100 ms, but
  // 3500 ms at the default, which would miss this bound.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(NimbrelDocTest, DestructionStopsEchoServiceBeforeEngine) {
  m_pDoc->OnStart();
  ASSERT_TRUE(PumpUntil([&] { return m_log.Count("DISPLAY Start") >= 1; }, 5000));
  m_pDoc.reset();
  // Each component logs the state of the echo port when it is destroyed, so "free" in the first
  // line already shows that the service had let go of the port before the components were taken
  // down.
  EXPECT_EQ(m_log.Lines("destroy "),
            (std::vector<std::string>{"destroy GRAB echo-port=free",
                                      "destroy DISPLAY echo-port=free",
                                      "destroy VELBIN echo-port=free"}));
}

// OnNewDocument is never called, so there is no engine. Binding then leaves the local view null
// although the frame has panes, and connecting and ticking still return true.
TEST(NimbrelDocNoEngine, CommandsWithoutEngineDoNothing) {
  CTestFrame frame;
  CNimbrelDoc doc(&frame);
  doc.BindVideoPanes();
  EXPECT_EQ(doc.GetLocalView(), nullptr);
  doc.OnPaneSize("Grab", 1, 1);
  doc.OnAdaptation();
  EXPECT_TRUE(doc.OnConnectTo("peer"));
  EXPECT_TRUE(doc.OnVideoTimer(1));
  EXPECT_TRUE(doc.IsStartEnabled());
  EXPECT_FALSE(doc.IsStopEnabled());
  char text[1024];
  doc.GetStatusText(text);
  EXPECT_STREQ(text, "");
}

}  // namespace
