// The video demo's policy run by an engine as the demo runs it: Initialize
// installs the baseline chain GRAB, HQ, LINK, DISPLAY; the host hands GRAB
// and DISPLAY their windows and sizes and names the peer; each
// StartMetaProcess is one pass. With this host as its own peer, LINK's
// frames come back to it, so DISPLAY shows what GRAB captured. LINK gets an
// ephemeral port (a copy of the policy with its "port" set), so the test
// runs beside programs that hold the fixed ports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FrameAssembler.h"
#include "child_process.h"

#include "temp_dir.h"
#include "video_support.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"

namespace {

// The demo's policy with LINK's ports set (port, and peerPort when not 0).
std::string DemoPolicy(const std::string& dir, uint16_t port, uint16_t peerPort) {
  std::string policy =
      zephtest::ReadFile(std::string(ZEPH_SOURCE_DIR) + "/examples/nimbrel/zephRules.xml");
  const std::string link = "<location>liblink.so</location>";
  const size_t at = policy.find(link);
  if (at == std::string::npos) ADD_FAILURE() << "no LINK in the demo's policy";
  std::string params = "<param name=\"port\">" + std::to_string(port) + "</param>";
  if (peerPort != 0)
    params += "<param name=\"peerPort\">" + std::to_string(peerPort) + "</param>";
  if (at != std::string::npos) policy.insert(at + link.size(), params);
  const std::string path = dir + "/zephRules.xml";
  std::ofstream(path) << policy;
  return path;
}

TEST(DemoPolicy, BaselineChainShowsTheOwnPictureThroughTheLinkOnLoopback) {
  zephtest::TempDir dir;
  const std::string path = DemoPolicy(dir.Path(), zephtest::FreeUdpPort(), 0);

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

// A host running the demo's policy with adaptation on (the Velbin probe's
// timer runs on the host's thread) while the peer sends it, twice a second,
// a 9,185-byte progressive arithmetic-coded 4096 x 2304 JPEG of 500 scans,
// which took over a second to decode on the host's thread: no pass holds
// the thread for a video frame interval (500 ms), DISPLAY refuses every one
// of them, and the status lines keep coming.
std::atomic<bool> g_stopSending{false};

// An engine whose components the test reads.
class CVideoEngine : public CZephEngine {
 public:
  using CZephEngine::CZephEngine;
  CVideoComponent* Video(const char* name) {
    for (CComponent* c : m_components)
      if (c != nullptr && std::strcmp(c->GetName(), name) == 0) return AsVideoComponent(c);
    return nullptr;
  }
};

std::vector<uint64_t> g_statusAtMs;
LRESULT RecordStatus(HWND, UINT uMsg, WPARAM, LPARAM) {
  static const UINT uStatus = RegisterWindowMessageA("ArchitectureHasBeenUpdated");
  if (uMsg == uStatus) g_statusAtMs.push_back(GetMonotonicMs());
  return 0;
}

TEST(DemoPolicy, AHostilePictureFromThePeerDoesNotHoldTheHostsThread) {
  std::ifstream in(std::string(ZEPH_SOURCE_DIR) +
                       "/video/tests/data/progressive-arithmetic-500-scans.jpg",
                   std::ios::binary);
  const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(jpeg.size(), 9185u);
  std::vector<uint8_t> coded(sizeof(CODEDFRAMEHEADER) + jpeg.size());
  const CODEDFRAMEHEADER header{kCodedFrameMagic, 4096, 2304, static_cast<uint32_t>(jpeg.size()),
                                1, 0};
  std::memcpy(coded.data(), &header, sizeof header);
  std::memcpy(coded.data() + sizeof header, jpeg.data(), jpeg.size());

  // The peer: a socket of its own on loopback; LINK sends to it and takes
  // what it sends.
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in peerAddress{};
  peerAddress.sin_family = AF_INET;
  peerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress), 0);
  const uint16_t peerPort = zephtest::UdpPortOf(peer);
  ASSERT_NE(peerPort, 0);
  const uint16_t linkPort = zephtest::FreeUdpPort();
  zephtest::TempDir dir;
  const std::string path = DemoPolicy(dir.Path(), linkPort, peerPort);

  CWnd local, remote;
  local.m_hWnd = CreateMessageWindow(RecordStatus);
  remote.m_hWnd = CreateMessageWindow(zephtest::NoProc);
  g_statusAtMs.clear();
  g_stopSending = false;
  uint64_t longestPass = 0, refused = 0, decoded = 0;
  testing::internal::CaptureStderr();
  {
    CVideoEngine engine(path.c_str());
    engine.Initialize();
    engine.SetHWnd(&local);
    engine.SetAppParam("DISPLAY", "MainWindowParam", &remote.m_hWnd);
    char address[] = "127.0.0.1";
    engine.SyncTo(address);
    engine.SetAppParam("VELBIN", "RemoteAddress", address);
    engine.SetAdaptation(true);

    std::thread sender([&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(linkPort);
      uint8_t datagram[zeph::video::kMaxDatagram];
      const uint32_t total = static_cast<uint32_t>(coded.size());
      for (uint32_t frame = 1; frame < 100 && !g_stopSending; ++frame) {
        for (uint32_t i = 0; i < zeph::video::FragmentCount(total); ++i) {
          const size_t size = zeph::video::MakeDatagram(77, frame, coded.data(), total, i, datagram);
          (void)sendto(peer, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        Sleep(500);
      }
    });
    // The host's loop: its messages and timers, and a pass every 500 ms.
    const uint64_t start = GetMonotonicMs();
    uint64_t nextPass = start;
    while (GetMonotonicMs() < start + 6000) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      if (GetMonotonicMs() >= nextPass) {
        const uint64_t before = GetMonotonicMs();
        engine.StartMetaProcess();
        longestPass = std::max(longestPass, GetMonotonicMs() - before);
        nextPass += 500;
      }
      Sleep(5);
    }
    g_stopSending = true;
    sender.join();
    CVideoComponent* display = engine.Video("DISPLAY");
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(display->GetCounter("refusedCoding", &refused));
    EXPECT_TRUE(display->GetCounter("framesDecoded", &decoded));
    engine.Stop();
  }
  testing::internal::GetCapturedStderr();
  close(peer);
  DestroyWindow(local.m_hWnd);
  DestroyWindow(remote.m_hWnd);

  uint64_t widest = 0;
  for (size_t i = 1; i < g_statusAtMs.size(); ++i)
    widest = std::max(widest, g_statusAtMs[i] - g_statusAtMs[i - 1]);
  std::printf("longest pass %llu ms; %zu status lines, at most %llu ms apart; %llu pictures "
              "refused, %llu decoded\n",
              static_cast<unsigned long long>(longestPass), g_statusAtMs.size(),
              static_cast<unsigned long long>(widest), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(decoded));
  EXPECT_LT(longestPass, 500u);
  EXPECT_GE(refused, 3u);
  EXPECT_EQ(decoded, 0u);
  // Without an echo service the probe publishes about every 750 ms.
  EXPECT_GE(g_statusAtMs.size(), 5u);
}

}  // namespace

// LINK's measurement in `zeph run --events`: a link that is its own peer on
// loopback reports what arrives to itself; each report's figures follow the
// estimate they made as one "measurement" line of the source that follows
// LINK. The Velbin probe beside it, which has no figures, gives none.
TEST(LinkMeasurement, FollowsTheEstimateInTheEventStream) {
  zephtest::TempDir dir;
  const std::string policy = dir.Path() + "/link.xml";
  std::ofstream(policy)
      << "<policy><Awareness>"
         "<source name=\"rate\"><category>Awareness.NetworkAware.Velbin</category>"
         "<dataloc>Component</dataloc><param name=\"component\">LINK</param></source>"
         "<source name=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
         "<dataloc>Component</dataloc><param name=\"component\">VELBIN</param></source>"
         "</Awareness><Components>"
         "<component name=\"LINK\"><location>liblink.so</location><param name=\"port\">"
      << zephtest::FreeUdpPort()
      << "</param></component>"
         "<component name=\"VELBIN\"><location>libvelbin.so</location></component>"
         "</Components><Rules><rule name=\"link\"><condition><comparison operation=\"BIGGER\">"
         "<awareness>rate</awareness><lowerbound>-1</lowerbound></comparison></condition>"
         "<Action><step component=\"LINK\"/></Action></rule></Rules></policy>";
  const std::string events = dir.Path() + "/events.jsonl";
  zephtest::ChildProcess run({std::string(ZEPH_BIN_DIR) + "/zeph", "run", policy, "--for", "3",
                              "--feed", "7", "--every", "100", "--peer", "127.0.0.1", "--no-bus",
                              "--events", events},
                             zephtest::ChildOptions().MergeErr());
  ASSERT_EQ(run.Wait(30000), 0) << run.Out();
  std::ifstream in(events);
  int measurements = 0;
  std::string lastRate;  // the kind of the last event of "rate" before the line
  auto Figure = [](const std::string& line, const std::string& name) {
    const size_t at = line.find("\"" + name + "\":");
    return at == std::string::npos ? -1.0 : std::strtod(line.c_str() + at + name.size() + 3, nullptr);
  };
  for (std::string line; std::getline(in, line);) {
    const bool rate = line.find("\"source\":\"rate\"") != std::string::npos;
    if (line.find("\"event\":\"measurement\"") != std::string::npos) {
      SCOPED_TRACE(line);
      ++measurements;
      EXPECT_TRUE(rate);
      EXPECT_EQ(line.find("\"rule\""), std::string::npos);
      EXPECT_EQ(lastRate, "value") << "the estimate it made comes first";
      EXPECT_NE(line.find(",\"figures\":{\"lossRatio\":"), std::string::npos);
      const double loss = Figure(line, "lossRatio");
      EXPECT_GE(loss, 0.0);
      EXPECT_LE(loss, 1.0);
      EXPECT_GE(Figure(line, "delayMs"), 0.0);
      EXPECT_GT(Figure(line, "receivedKbps"), 0.0);
    }
    if (rate) lastRate = line.find("\"event\":\"value\"") != std::string::npos ? "value" : "other";
  }
  // About ten reports a second for 3 s, the first after the first run.
  EXPECT_GE(measurements, 5) << run.Out();
}
