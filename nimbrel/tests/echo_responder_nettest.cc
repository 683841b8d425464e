// CEchoResponder on loopback: real sockets on the fixed port 5602.
#include "EchoResponder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "box_texts.h"
#include "udp_socket.h"
#include "winsock_cases.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/socket.h"

namespace {

constexpr const char* kBindError = "Bind Error: Can not bind local address to Socket!";

// A client socket on 127.0.0.1 (port 0: any) that talks to the service.
using Client = zephtest::UdpSocket;

// Byte i is (i * 7 + seed) mod 256, so seed 5 gives 5, 12, 19 and so on. Because 7 is odd, no
// value repeats within 256 bytes, and a shifted or cut echo cannot pass for the original.
std::vector<char> Pattern(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
  return v;
}

using zephtest::Texts;

TEST(EchoResponder, EchoesUnchangedToTheSendersPort) {
  CMessageBoxRecorder boxes;
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  ASSERT_TRUE(echo.IsListening());
  Client peer(5601);  // where a Velbin probe sends from
  ASSERT_TRUE(peer.Bound());
  // 255 is the largest size echoed; the next test shows 256 dropped.
  const size_t sizes[] = {1, 100, 255};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<char> sent = Pattern(n, static_cast<int>(n)), got;
    peer.Send(sent);
    uint16_t from = 0;
    ASSERT_TRUE(peer.Receive(&got, 1000, &from));
    EXPECT_EQ(from, 5602);
    EXPECT_EQ(got, sent);
  }
  EXPECT_EQ(echo.GetEchoCount(), 3u);
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(EchoResponder, DropsEmptyAndOversizedDatagramsAndGoesOn) {
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  Client peer;
  std::vector<char> got;
  // Each refused datagram must be met with silence, and empty ones follow oversized ones to show
  // that neither kind ends the service.
  const size_t dropped[] = {256, 0, 1000, 0};
  for (size_t n : dropped) {
    SCOPED_TRACE(n);
    peer.Send(Pattern(n, 1));
    EXPECT_FALSE(peer.Receive(&got, 150));
  }
  std::vector<char> later = Pattern(10, 3);
  peer.Send(later);
  ASSERT_TRUE(peer.Receive(&got, 1000));
  EXPECT_EQ(got, later);
  EXPECT_TRUE(echo.IsListening());
  // Only answered datagrams count: four dropped and one echoed give 1.
  EXPECT_EQ(echo.GetEchoCount(), 1u);
}

// Regression: a datagram forged with the source of another echo service or
// of a system service set the two echoing to each other without end. Only a
// privileged client can send from a port below 1024.
TEST(EchoResponder, NeverAnswersASystemPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send from a port below 1024";
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  Client system(1019);
  ASSERT_TRUE(system.Bound());
  std::vector<char> got;
  system.Send(Pattern(8, 5));
  EXPECT_FALSE(system.Receive(&got, 200));
  // The ordinary client shows that the service still runs, so the silence before came from the
  // sender's port and not from a dead service.
  Client ordinary;
  std::vector<char> sent = Pattern(8, 6);
  ordinary.Send(sent);
  ASSERT_TRUE(ordinary.Receive(&got, 1000));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(echo.GetEchoCount(), 1u);
}

TEST(EchoResponder, SecondServiceOnThePortShowsBindErrorAndAnswersNothing) {
  CMessageBoxRecorder boxes;
  CEchoResponder first, second;
  ASSERT_TRUE(first.Start());
  // Start returns true even when the bind fails; the failure shows in the message box and in
  // IsListening.
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(Texts(boxes), std::vector<std::string>{kBindError});
  EXPECT_FALSE(second.IsListening());
  Client peer;
  std::vector<char> got, sent = Pattern(20, 5);
  peer.Send(sent);
  ASSERT_TRUE(peer.Receive(&got, 1000));
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(peer.Receive(&got, 150));  // one answer, from the first only
  EXPECT_EQ(second.GetEchoCount(), 0u);
  EXPECT_TRUE(second.Stop());
}

TEST(EchoResponder, StopEndsABlockedReceivePromptlyAndFreesThePort) {
  CMessageBoxRecorder boxes;
  CEchoResponder echo;
  for (int round = 0; round < 2; ++round) {  // started again after a stop
    SCOPED_TRACE(round);
    ASSERT_TRUE(echo.Start());
    Client peer;
    std::vector<char> got, sent = Pattern(8, round);
    peer.Send(sent);
    ASSERT_TRUE(peer.Receive(&got, 1000));
    // The echo has already arrived, so the service has nothing left to do but wait for the next
    // datagram, and the time measured is that of interrupting this wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(echo.Stop());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 500);
    EXPECT_FALSE(echo.IsListening());
    // The same client was answered a moment ago, so silence now means that the service has
    // stopped, not that the client cannot be reached.
    peer.Send(sent);
    EXPECT_FALSE(peer.Receive(&got, 150));
    EXPECT_TRUE(echo.Stop());  // a second stop does nothing
  }
  CEchoResponder again;  // the port was released: no Bind Error
  again.Start();
  EXPECT_TRUE(again.IsListening());
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(EchoResponder, NeverStartedStopAndDestructionDoNothing) {
  CMessageBoxRecorder boxes;
  {
    CEchoResponder echo;
    EXPECT_TRUE(echo.Stop());
    EXPECT_FALSE(echo.IsListening());
  }
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(EchoResponder, WinSockFailuresShowThreeMessagesAndHoldNothing) {
  for (const zephtest::WinSockCase& c : zephtest::kWinSockFailures) {
    SCOPED_TRACE(c.name);
    // A recorder for each case keeps one case's boxes out of the next comparison.
    CMessageBoxRecorder boxes;
    SetWSAStartupBehaviour(c.rc, c.version);
    CEchoResponder echo;
    EXPECT_TRUE(echo.Start());
    // The normal WinSock behaviour is put back before the healthy service starts, which would
    // otherwise meet the same failure.
    SetWSAStartupBehaviour(0, 0x0202);
    // The start-up message is expected twice, then the socket failure, in that order, while Start
    // still returns true.
    EXPECT_EQ(Texts(boxes), (std::vector<std::string>{c.message, c.message,
                                                       "Socket Error: Can not create Socket!"}));
    EXPECT_FALSE(echo.IsListening());
    EXPECT_TRUE(echo.Stop());
    CEchoResponder healthy;  // nothing was left bound
    healthy.Start();
    EXPECT_TRUE(healthy.IsListening());
  }
}

}  // namespace
