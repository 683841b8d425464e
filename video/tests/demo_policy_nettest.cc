// The video demo's policy run by an engine as the demo runs it: Initialize
// installs the baseline chain GRAB, HQ, LINK, DISPLAY; the host hands GRAB
// and DISPLAY their windows and sizes and names the peer; each
// StartMetaProcess is one pass. With this host as its own peer, LINK's
// frames come back to it, so DISPLAY shows what GRAB captured. LINK gets an
// ephemeral port (a copy of the policy with its "port" set), so the test
// runs beside programs that hold the fixed ports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "video_support.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"

namespace {

TEST(DemoPolicy, BaselineChainShowsTheOwnPictureThroughTheLinkOnLoopback) {
  std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/examples/nimbrel/zephRules.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string policy = text.str();
  const std::string link = "<location>liblink.so</location>";
  const size_t at = policy.find(link);
  ASSERT_NE(at, std::string::npos);
  policy.insert(at + link.size(),
                "<param name=\"port\">" + std::to_string(zephtest::FreeUdpPort()) + "</param>");
  zephtest::TempDir dir;
  const std::string path = dir.Path() + "/zephRules.xml";
  std::ofstream(path) << policy;

  CWnd local, remote;
  local.m_hWnd = CreateMessageWindow(zephtest::NoProc);
  remote.m_hWnd = CreateMessageWindow(zephtest::NoProc);
  testing::internal::CaptureStderr();
  {
    CZephEngine engine(path.c_str());
    engine.Initialize();
    EXPECT_FALSE(engine.m_bAdaptation);
    engine.SetHWnd(&local);
    int32_t lw = 160, lh = 120, rw = 320, rh = 240;
    bool flag = false;
    engine.SetAppParam("GRAB", "MainWindowParam", &local.m_hWnd);
    engine.SetAppParam("GRAB", "DisplayWidth", &lw);
    engine.SetAppParam("GRAB", "DisplayHeight", &lh);
    engine.SetAppParam("GRAB", "AutoCapture", &flag);
    engine.SetAppParam("GRAB", "SaveInfoHeader", &flag);
    engine.SetAppParam("DISPLAY", "MainWindowParam", &remote.m_hWnd);
    engine.SetAppParam("DISPLAY", "DisplayWidth", &rw);
    engine.SetAppParam("DISPLAY", "DisplayHeight", &rh);
    char peer[] = "127.0.0.1";
    engine.SyncTo(peer);

    CPicture mine, shown;
    bool gotMine = false, gotShown = false;
    const uint64_t end = GetMonotonicMs() + 10000;
    while (!(gotMine && gotShown) && GetMonotonicMs() < end) {
      engine.StartMetaProcess();
      gotMine |= TakePicture(local.m_hWnd, &mine) != FALSE;
      gotShown |= TakePicture(remote.m_hWnd, &shown) != FALSE;
      Sleep(20);
    }
    ASSERT_TRUE(gotMine) << "GRAB presented nothing";
    ASSERT_TRUE(gotShown) << "DISPLAY presented nothing";
    EXPECT_EQ(mine.m_width, 160);
    EXPECT_EQ(mine.m_height, 120);
    EXPECT_EQ(shown.m_width, 320);
    EXPECT_EQ(shown.m_height, 240);
    char status[1024];
    engine.GetFormatValue(status);
    EXPECT_NE(std::string(status).find("GRAB-->HQ-->LINK-->DISPLAY"), std::string::npos) << status;
    engine.Stop();
  }
  testing::internal::GetCapturedStderr();
  DestroyWindow(local.m_hWnd);
  DestroyWindow(remote.m_hWnd);
}

}  // namespace
