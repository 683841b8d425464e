// CEchoResponder on loopback: real sockets on the fixed port 5602.
#include "EchoResponder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <thread>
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
  Client ordinary;
  std::vector<char> sent = Pattern(8, 6);
  ordinary.Send(sent);
  ASSERT_TRUE(ordinary.Receive(&got, 1000));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(echo.GetEchoCount(), 1u);
}

// Sends one UDP datagram to 127.0.0.1:toPort that claims to come from
// 127.0.0.1:fromPort, through a raw socket (root only). False when it cannot.
bool SendForged(uint16_t fromPort, uint16_t toPort, const std::vector<char>& payload) {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (fd < 0) return false;
  std::vector<char> packet(8 + payload.size());
  const uint16_t header[4] = {htons(fromPort), htons(toPort),
                              htons(static_cast<uint16_t>(packet.size())), 0};  // no checksum
  std::memcpy(packet.data(), header, sizeof header);
  std::memcpy(packet.data() + 8, payload.data(), payload.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(packet.size());
  close(fd);
  return sent;
}

// Regression: two services on two ports echoed one forged datagram to each
// other for ever (thousands a second). The port rule cannot see it; the
// memory of what was just sent to whom ends it after a handful.
TEST(EchoResponder, TwoServicesStopEchoingAForgedDatagramToEachOther) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to forge a datagram's source";
  CMessageBoxRecorder boxes;
  CEchoResponder a(5602), b(5603);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.IsListening() && b.IsListening()) << Texts(boxes).size();
  ASSERT_TRUE(SendForged(5603, 5602, Pattern(40, 9)));
  usleep(300 * 1000);
  const uint64_t echoes = a.GetEchoCount() + b.GetEchoCount();
  EXPECT_GE(echoes, 1u);
  EXPECT_LE(echoes, 4u);
  usleep(300 * 1000);
  EXPECT_EQ(a.GetEchoCount() + b.GetEchoCount(), echoes);  // silence
  // Both still answer a probe.
  Client peer(5601);
  ASSERT_TRUE(peer.Bound());
  const uint16_t ports[] = {5602, 5603};
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    std::vector<char> got, sent = Pattern(16, port);
    peer.Send(sent, port);
    ASSERT_TRUE(peer.Receive(&got, 1000));
    EXPECT_EQ(got, sent);
  }
  EXPECT_EQ(boxes.Count(), 0u);
}

// Regression: the memory of what was sent kept one place per payload and
// peer, so payloads that met in one place pushed each other out and neither
// service knew its own echo: a pair forged from one service's port to the
// other (these two met in one place on both sides) or 150 random payloads
// set the two echoing to each other without end, hundreds of thousands of
// datagrams. In every case the echoes end within a second.
TEST(EchoResponder, ForgedPayloadsStartNoLastingLoopBetweenTwoServices) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to forge a datagram's source";
  std::mt19937 random(27);
  std::vector<std::vector<char>> randomPayloads;
  for (int i = 0; i < 150; ++i) {
    std::vector<char> p(1 + random() % CEchoResponder::kMaxDatagram);
    for (char& c : p) c = static_cast<char>(random());
    randomPayloads.push_back(p);
  }
  const auto text = [](const char* t) { return std::vector<char>(t, t + std::strlen(t)); };
  const struct {
    const char* name;
    std::vector<std::vector<char>> payloads;
  } cases[] = {
      {"a pair", {text("pair-0000000000"), text("pair-0000000964")}},
      {"150 random payloads", randomPayloads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMessageBoxRecorder boxes;
    CEchoResponder a(5602), b(6000);
    ASSERT_TRUE(a.Start() && b.Start());
    ASSERT_TRUE(a.IsListening() && b.IsListening()) << Texts(boxes).size();
    for (const std::vector<char>& p : c.payloads) ASSERT_TRUE(SendForged(6000, 5602, p));
    usleep(1000 * 1000);
    const uint64_t echoes = a.GetEchoCount() + b.GetEchoCount();
    EXPECT_GE(echoes, c.payloads.size());
    EXPECT_LE(echoes, 4 * c.payloads.size());
    usleep(500 * 1000);
    EXPECT_EQ(a.GetEchoCount() + b.GetEchoCount(), echoes);  // silence
    EXPECT_EQ(boxes.Count(), 0u);
  }
}

// Regression: the service answered any forged source, so it could be made
// to flood a third host. Distinct payloads forged from one victim's address
// and port at 2000 a second: the victim receives no more than the bound
// (a burst of kPeerRate, then kPeerRate a second), and a probe from another
// port is answered every time meanwhile.
TEST(EchoResponder, AFloodForgedFromOneVictimStaysWithinTheBound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to forge a datagram's source";
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  ASSERT_TRUE(echo.IsListening());
  Client victim, probe;
  ASSERT_TRUE(victim.Bound() && probe.Bound());
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ASSERT_EQ(getsockname(victim.Fd(), reinterpret_cast<sockaddr*>(&where), &length), 0);
  const uint16_t victimPort = ntohs(where.sin_port);
  size_t received = 0, probes = 0, answers = 0;
  std::vector<char> got;
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 150; ++round) {  // 10 ms each
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendForged(victimPort, 5602, Pattern(32, round * 20 + i)));
    if (round % 25 == 0) {
      probe.Send(Pattern(16, 1000 + round));
      ++probes;
    }
    while (victim.Receive(&got, 0)) ++received;
    while (probe.Receive(&got, 0)) ++answers;
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (round + 1)));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
    while (victim.Receive(&got, 10)) ++received;
    while (probe.Receive(&got, 0)) ++answers;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double bound = CEchoResponder::kPeerRate * (1.0 + seconds);
  EXPECT_LE(static_cast<double>(received), bound) << seconds << " s";
  EXPECT_GE(received, static_cast<size_t>(CEchoResponder::kPeerRate));  // the burst was answered
  EXPECT_GT(echo.GetOverBoundCount(), 0u);
  EXPECT_EQ(answers, probes);
}

// The price of that memory: the same bytes from the same peer within about
// a second are answered once. Other bytes, or other peers, are answered.
TEST(EchoResponder, TheSameDatagramFromOnePeerIsAnsweredOncePerSecond) {
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  Client peer, other;
  std::vector<char> got, same = Pattern(24, 4), different = Pattern(24, 5);
  const auto t0 = std::chrono::steady_clock::now();
  peer.Send(same);
  ASSERT_TRUE(peer.Receive(&got, 1000));
  peer.Send(same);
  EXPECT_FALSE(peer.Receive(&got, 150));
  other.Send(same);
  ASSERT_TRUE(other.Receive(&got, 1000));
  peer.Send(different);
  ASSERT_TRUE(peer.Receive(&got, 1000));
  EXPECT_EQ(got, different);
  // Remembered for about a second only.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1300));
  peer.Send(same);
  ASSERT_TRUE(peer.Receive(&got, 1000));
  EXPECT_EQ(got, same);
  EXPECT_EQ(echo.GetEchoCount(), 4u);
}

// The memory tells datagrams apart by their whole payload: from one peer,
// datagrams that differ from the last in one byte anywhere (the first, one
// in the middle, the last word's padding) or only by a trailing zero byte
// are each answered. A hash that skipped bytes or ignored the length would
// drop one of them as an echo of what was just sent.
TEST(EchoResponder, DatagramsThatDifferInAnyByteOrLengthAreEachAnswered) {
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 64, 254};
  uint64_t answered = 0;
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    Client peer;  // a peer per length: what another length sent is not its memory
    std::vector<std::vector<char>> series;
    const std::vector<char> base(n, 0);  // zeros, like the padding of a short word
    series.push_back(base);
    for (size_t at : std::set<size_t>{0, n / 2, n - 1}) {
      std::vector<char> changed = base;
      changed[at] = static_cast<char>(0x80 | at);
      series.push_back(changed);
    }
    std::vector<char> longer = base;
    longer.push_back(0);
    series.push_back(longer);
    for (const std::vector<char>& sent : series) {
      std::vector<char> got;
      peer.Send(sent);
      ASSERT_TRUE(peer.Receive(&got, 1000)) << "length " << sent.size();
      EXPECT_EQ(got, sent);
      ++answered;
    }
  }
  // Found by fuzzing: these two hashed alike when the length was only mixed
  // into the first word, and the second was taken for the echo of the first.
  // What is remembered is compared whole, so no two payloads are confused.
  Client peer;
  for (const std::vector<char>& sent :
       {std::vector<char>{0x3a, 0x01, 0x00, 0x00}, std::vector<char>{0x3b, 0x01, 0x00, 0x00, 0x00}}) {
    std::vector<char> got;
    peer.Send(sent);
    ASSERT_TRUE(peer.Receive(&got, 1000)) << "length " << sent.size();
    EXPECT_EQ(got, sent);
    ++answered;
  }
  EXPECT_EQ(echo.GetEchoCount(), answered);
}

// The echo leaves from the address the datagram was sent to, not from the
// one routing would pick: a peer that probes a host's second address (here
// 127.0.0.2, from 127.0.0.1) hears from that address.
TEST(EchoResponder, AnswersFromTheAddressTheDatagramWasSentTo) {
  CEchoResponder echo;
  ASSERT_TRUE(echo.Start());
  ASSERT_TRUE(echo.IsListening());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  const char* addresses[] = {"127.0.0.2", "127.0.0.1", "127.1.2.3"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5602);
    ASSERT_EQ(inet_pton(AF_INET, address, &to.sin_addr), 1);
    const std::string sent = std::string("to ") + address;
    ASSERT_EQ(sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sent.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), sent);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), address);
    EXPECT_EQ(ntohs(from.sin_port), 5602);
  }
  close(fd);
}

TEST(EchoResponder, SecondServiceOnThePortShowsBindErrorAndAnswersNothing) {
  CMessageBoxRecorder boxes;
  CEchoResponder first, second;
  ASSERT_TRUE(first.Start());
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
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(echo.Stop());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 500);
    EXPECT_FALSE(echo.IsListening());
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
    CMessageBoxRecorder boxes;
    SetWSAStartupBehaviourForTests(c.rc, c.version);
    CEchoResponder echo;
    EXPECT_TRUE(echo.Start());
    SetWSAStartupBehaviourForTests(0, 0x0202);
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
