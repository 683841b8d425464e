// A "Component" source on the real Velbin probe (libvelbin.so) and the real
// echo service on loopback: 12 while the echo answers, 8 once it stops, and
// the rules switch chains with it. The probe's timer runs on this thread,
// which pumps its messages as a host does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "EchoResponder.h"
#include "engine_test_util.h"
#include "zeph/port/msgbox_recorder.h"

using namespace enginetest;
using ::testing::HasSubstr;

namespace {

// The source comes before its tool in the document: it is looked up when
// the source starts.
std::string BandwidthPolicy() {
  return Policy(
      "<Awareness><src name=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
      "<dataloc>Component</dataloc><param name=\"component\">probe</param></src></Awareness>"
      "<Components><c name=\"probe\"><location>" ZEPH_LIB_DIR "/libvelbin.so</location>"
      "<param name=\"Interval\">100</param><param name=\"packetNum\">3</param></c>" +
      ScaleComponent("fast", "<param name=\"factor\">2</param>") +
      ScaleComponent("slow", "<param name=\"factor\">3</param>") +
      "</Components><Rules>"
      "<r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness>"
      "<lowerbound>10</lowerbound></comparison></condition><Action><s c=\"fast\"/></Action></r>"
      "<r><condition><comparison op=\"SMALLER\"><awareness>bw</awareness>"
      "<upperbound>9</upperbound></comparison></condition><Action><s c=\"slow\"/></Action></r>"
      "</Rules>");
}

std::string Texts(const CMessageBoxRecorder& boxes) {
  std::string all;
  for (const RecordedBox& box : boxes.Boxes()) all += "\n[box] " + box.text;
  return all;
}

bool LastLineHas(const HostWindow& host, const std::string& text) {
  return !host.Lines().empty() && host.Lines().back().find(text) != std::string::npos;
}

TEST(LiveBandwidth, TwelveWhileTheEchoAnswersEightAfterItStopsAndChainsFollow) {
  TempDir dir;
  CMessageBoxRecorder boxes;
  HostWindow host;
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  ASSERT_TRUE(echo.IsListening()) << "UDP port 5602 is held by another process";

  CZephEngine engine(dir.Write("p.xml", BandwidthPolicy()).c_str());
  engine.SyncTo("127.0.0.1");
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(host.PumpUntil([&] { return LastLineHas(host, "bw: 12; ") && Feed(7) == 14; },
                             5000))
      << (host.Lines().empty() ? "no line" : host.Lines().back()) << Texts(boxes);
  EXPECT_THAT(host.Lines().back(), HasSubstr("ACTION: fast"));
  EXPECT_GT(echo.GetEchoCount(), 0u);

  echo.Stop();
  // No echo for T = 300 ms: 8.
  ASSERT_TRUE(host.PumpUntil([&] { return LastLineHas(host, "bw: 8; ") && Feed(7) == 21; },
                             5000))
      << host.Lines().back() << Texts(boxes);
  EXPECT_THAT(host.Lines().back(), HasSubstr("ACTION: slow"));

  // Stopping removes the listener and stops the probe: nothing more comes.
  engine.Stop();
  host.PumpFor(100);
  const size_t lines = host.Lines().size();
  host.PumpFor(500);
  EXPECT_EQ(host.Lines().size(), lines);
  EXPECT_EQ(boxes.Count(), 0u) << Texts(boxes);
}

}  // namespace
