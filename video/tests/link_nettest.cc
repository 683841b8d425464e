// The link over loopback: two links in one process, a link against a raw
// socket that floods it, and two processes, each with an engine of its own,
// that exchange pictures through the whole chain GRAB, coder, LINK,
// DISPLAY. Ports are ephemeral ones just free, so runs beside other
// programs that hold the fixed ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FrameAssembler.h"
#include "child_process.h"
#include "held_resolver.h"
#include "temp_dir.h"
#include "video_support.h"
#include "zeph/AwareTool.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/socket.h"
#include "zeph/port/thread.h"

namespace {

namespace zv = zeph::video;
using zephtest::Loaded;

// A UDP socket on 127.0.0.1; port 0 takes an ephemeral one.
int BoundSocket(uint16_t* port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind: " << std::strerror(errno);
    return -1;
  }
  int bytes = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  *port = zephtest::UdpPortOf(s);
  return s;
}

std::string Text(long n) { return std::to_string(n); }

void SendTo(int s, uint16_t port, const void* data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(sendto(s, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(size));
}

// Every datagram of one frame, sent from s.
void SendFrame(int s, uint16_t port, uint32_t session, uint32_t frame,
               const std::vector<uint8_t>& data) {
  uint8_t datagram[zv::kMaxDatagram];
  const uint32_t total = static_cast<uint32_t>(data.size());
  for (uint32_t i = 0; i < zv::FragmentCount(total); ++i) {
    SendTo(s, port, datagram, zv::MakeDatagram(session, frame, data.data(), total, i, datagram));
  }
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Runs the link until it outputs something, at most 5 s.
std::vector<uint8_t> AwaitFrame(Loaded& link) {
  const uint64_t end = GetMonotonicMs() + 5000;
  while (GetMonotonicMs() < end) {
    std::vector<uint8_t> out = link.Run();
    if (!out.empty()) return out;
    Sleep(2);
  }
  return {};
}

// Waits until the link's counter reaches at least `least`, at most 5 s.
bool AwaitCounter(Loaded& link, const char* name, uint64_t least) {
  const uint64_t end = GetMonotonicMs() + 5000;
  while (GetMonotonicMs() < end) {
    if (link.Counter(name) >= least) return true;
    Sleep(2);
  }
  return false;
}

// Waits until the counter has stood still for quietMs (at most 5 s): the
// receive thread has taken everything the socket still held, so what is
// sent next cannot be overtaken by what was sent before.
bool AwaitQuiet(Loaded& link, const char* name, uint64_t quietMs = 200) {
  const uint64_t end = GetMonotonicMs() + 5000;
  uint64_t last = link.Counter(name), since = GetMonotonicMs();
  while (GetMonotonicMs() < end) {
    Sleep(5);
    const uint64_t now = link.Counter(name);
    if (now != last) {
      last = now;
      since = GetMonotonicMs();
    } else if (GetMonotonicMs() - since >= quietMs) {
      return true;
    }
  }
  return false;
}

struct LinkPair {
  Loaded a{"liblink.so"};
  Loaded b{"liblink.so"};
  LinkPair() {
    const uint16_t pa = zephtest::FreeUdpPort(), pb = zephtest::FreeUdpPort();
    char loopback[] = "127.0.0.1";
    EXPECT_TRUE(a.Conf("port", Text(pa).c_str()));
    EXPECT_TRUE(a.Conf("peerPort", Text(pb).c_str()));
    EXPECT_TRUE(b.Conf("port", Text(pb).c_str()));
    EXPECT_TRUE(b.Conf("peerPort", Text(pa).c_str()));
    EXPECT_TRUE(a.App("RemoteAddress", loopback));
    EXPECT_TRUE(b.App("RemoteAddress", loopback));
    a.Run();  // binds
    b.Run();
  }
};

TEST(Link, BadSettingsAreRefused) {
  Loaded link("liblink.so");
  for (const char* v : {"0", "65536", "-1", "port", ""}) {
    EXPECT_FALSE(link.Conf("port", v)) << v;
    EXPECT_FALSE(link.Conf("peerPort", v)) << v;
  }
  char empty[] = "";
  char invalid[] = "no such host";
  EXPECT_FALSE(link.App("RemoteAddress", empty));
  EXPECT_FALSE(link.App("RemoteAddress", invalid));
  EXPECT_FALSE(link.App("RemoteAddress", nullptr));
  EXPECT_FALSE(link.Conf("quality", "5"));
  char localhost[] = "localhost";
  EXPECT_TRUE(link.App("RemoteAddress", localhost));
}

TEST(Link, DeliversTheNewestFrameFromThePeerExactly) {
  LinkPair pair;
  const std::vector<uint8_t> small = RandomBytes(10, 1);
  const std::vector<uint8_t> exact = RandomBytes(zv::kMaxFragment * 3, 2);  // full last fragment
  const std::vector<uint8_t> large = RandomBytes(200000, 3);
  for (const auto* frame : {&small, &exact, &large}) {
    pair.a.Run(*frame);
    EXPECT_EQ(AwaitFrame(pair.b), *frame) << frame->size() << " bytes";
    EXPECT_TRUE(pair.b.Run().empty()) << "a frame is delivered once";
  }
  EXPECT_EQ(pair.a.Counter("datagramsSent"), 1u + 3u + zv::FragmentCount(200000));

  // Three frames before the far side runs: it gets the newest only.
  const uint64_t received = pair.b.Counter("framesReceived");
  for (uint32_t seed = 10; seed < 13; ++seed) pair.a.Run(RandomBytes(5000, seed));
  ASSERT_TRUE(AwaitCounter(pair.b, "framesReceived", received + 3));
  EXPECT_EQ(pair.b.Run(), RandomBytes(5000, 12));
  EXPECT_EQ(pair.b.Counter("supersededFrames"), 2u);
  EXPECT_TRUE(pair.b.Run().empty());

  // Both ways at once.
  pair.b.Run(small);
  EXPECT_EQ(AwaitFrame(pair.a), small);
}

// True when a datagram arrives at s within ms.
bool Arrives(int s, int ms) {
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(ms);
  bool any = false;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    const uint64_t now = GetMonotonicMs();
    if (now >= end || poll(&p, 1, static_cast<int>(end - now)) != 1) return any;
    char buf[2000];
    if (recv(s, buf, sizeof buf, MSG_DONTWAIT) >= 0) any = true;
    if (any) return true;
  }
}

// The peer's address: blanks around it are trimmed, and a name is looked up
// off the host's thread (here by a name service that answers only when told),
// while the link goes on sending to the peer it had; at the first run after
// the answer it sends to the peer named. A name not found is counted and
// keeps the peer.
TEST(Link, PeerAddressIsTrimmedAndNamesAreLookedUpOffTheHostThread) {
  Loaded link("liblink.so");
  uint16_t peerPort = 0;
  const int peer = BoundSocket(&peerPort);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(link.Conf("port", Text(zephtest::FreeUdpPort()).c_str()));
  ASSERT_TRUE(link.Conf("peerPort", Text(peerPort).c_str()));
  char blanks[] = " 127.0.0.1 ";
  ASSERT_TRUE(link.App("RemoteAddress", blanks));
  const std::vector<uint8_t> frame = RandomBytes(100, 5);
  link.Run(frame);
  EXPECT_TRUE(Arrives(peer, 1000));

  zephtest::HeldResolver names;
  char far[] = "far.example";
  EXPECT_TRUE(link.App("RemoteAddress", far));
  EXPECT_EQ(names.Answered(), 0);  // returned while the name service is silent
  link.Run(frame);
  EXPECT_TRUE(Arrives(peer, 1000));  // the peer it had
  names.Answer(true, "127.0.0.2");
  for (int i = 0; i < 100 && names.Answered() == 0; ++i) Sleep(10);
  Sleep(20);
  link.Run(frame);  // learns the answer, sends there
  EXPECT_FALSE(Arrives(peer, 200));

  char back[] = "127.0.0.1";
  ASSERT_TRUE(link.App("RemoteAddress", back));
  names.Hold();
  char gone[] = "gone.example";
  EXPECT_TRUE(link.App("RemoteAddress", gone));
  names.Answer(false, nullptr);
  for (int i = 0; i < 100 && names.Answered() < 2; ++i) Sleep(10);
  Sleep(20);
  link.Run(frame);
  EXPECT_EQ(link.Counter("lookupFailures"), 1u);
  EXPECT_TRUE(Arrives(peer, 1000));  // the peer before is kept
  close(peer);
}

TEST(Link, FloodsKeepMemoryBoundedAndThePeersNextFrameStillArrives) {
  Loaded link("liblink.so");
  uint16_t peerPort = 0, strangerPort = 0;
  const int peer = BoundSocket(&peerPort);
  const int stranger = BoundSocket(&strangerPort);
  const uint16_t port = zephtest::FreeUdpPort();
  char loopback[] = "127.0.0.1";
  ASSERT_TRUE(link.Conf("port", Text(port).c_str()));
  ASSERT_TRUE(link.Conf("peerPort", Text(peerPort).c_str()));
  ASSERT_TRUE(link.App("RemoteAddress", loopback));
  link.Run();
  constexpr uint32_t kSession = 0xC0FFEE;
  const std::vector<uint8_t> frame = RandomBytes(30000, 7);

  // Garbage from the peer's address: random bytes of every size up to
  // 1500, some with the magic, plus headers that lie about their sizes.
  std::mt19937 random(42);
  for (int i = 0; i < 1500; ++i) {
    std::vector<uint8_t> junk = RandomBytes(random() % 1500, static_cast<uint32_t>(i));
    if (i % 2 == 0 && junk.size() >= 4) std::memcpy(junk.data(), &zv::kLinkMagic, 4);
    SendTo(peer, port, junk.data(), junk.size());
    if (i % 200 == 0) Sleep(1);  // let the receive thread keep up
  }
  uint8_t datagram[zv::kMaxDatagram];
  const struct {
    uint32_t total;
    uint16_t count, index;
    size_t length;
  } lies[] = {
      {3000, 2, 0, zv::kMaxFragment},            // the count does not fit the total
      {3000, 3, 3, 100},                         // an index past the count
      {3000, 3, 2, 10},                          // a last fragment of the wrong length
      {2u << 20, 1778, 0, zv::kMaxFragment},     // a frame over 1 MiB
      {0xFFFFFFFFu, 65535, 0, zv::kMaxFragment}, // a size that overflows
  };
  for (const auto& lie : lies) {
    zv::LINKHEADER h{zv::kLinkMagic, kSession, 900000, lie.index, lie.count, lie.total};
    std::memcpy(datagram, &h, sizeof h);
    SendTo(peer, port, datagram, sizeof h + lie.length);
  }
  // A whole frame from a stranger, and 2000 frames from the peer that never
  // complete, each claiming a full MiB.
  SendFrame(stranger, port, kSession, 5, frame);
  const std::vector<uint8_t> mib(zv::kMaxFrameBytes, 1);
  for (uint32_t n = 1; n <= 2000; ++n) {
    SendTo(peer, port, datagram, zv::MakeDatagram(kSession, n, mib.data(), zv::kMaxFrameBytes, 0, datagram));
    if (n % 200 == 0) Sleep(1);
  }
  ASSERT_TRUE(AwaitCounter(link, "incompleteFrames", 1000));
  // Under a slow receive thread (a sanitizer, a loaded machine) the socket
  // may still hold some of those frames; taken after frame 3000 they would
  // count as stale.
  ASSERT_TRUE(AwaitQuiet(link, "datagramsReceived"));
  EXPECT_TRUE(link.Run().empty()) << "nothing complete came from the peer";
  const uint64_t bound = (zv::CFrameAssembler::kSlots + 1) * uint64_t{zv::kMaxFrameBytes} + 65536;
  EXPECT_LE(link.Counter("heldBytes"), bound);

  SendFrame(peer, port, kSession, 3000, frame);
  EXPECT_EQ(AwaitFrame(link), frame);
  EXPECT_GE(link.Counter("strangerDatagrams"), zv::FragmentCount(30000));
  EXPECT_GT(link.Counter("malformedDatagrams"), 500u);
  EXPECT_GE(link.Counter("oversizedFrames"), 1u);
  EXPECT_LE(link.Counter("heldBytes"), bound);

  // An older frame and the same frame again are dropped; a new session (the
  // peer restarted) numbers afresh, believed once its frames run on.
  SendFrame(peer, port, kSession, 2999, frame);
  SendFrame(peer, port, kSession, 3000, frame);
  const std::vector<uint8_t> fresh = RandomBytes(2000, 8);
  for (uint32_t n = 1; n <= zv::CFrameAssembler::kProveFrames; ++n) {
    SendFrame(peer, port, kSession + 1, n, fresh);
  }
  EXPECT_EQ(AwaitFrame(link), fresh);
  EXPECT_EQ(link.Counter("staleFrames"), 1u);
  EXPECT_EQ(link.Counter("duplicateFrames"), 1u);
  close(peer);
  close(stranger);
}

// A peer played by a raw socket: it reads the link's reports to learn the
// cookie, as a real peer does.
struct RawPeer {
  Loaded link{"liblink.so"};
  uint16_t peerPort = 0, port = 0;
  int s = -1;
  uint32_t cookie = 0;
  uint32_t sequence = 0;
  RawPeer() {
    s = BoundSocket(&peerPort);
    port = zephtest::FreeUdpPort();
    char loopback[] = "127.0.0.1";
    EXPECT_TRUE(link.Conf("port", Text(port).c_str()));
    EXPECT_TRUE(link.Conf("peerPort", Text(peerPort).c_str()));
    EXPECT_TRUE(link.App("RemoteAddress", loopback));
    link.Run();
  }
  ~RawPeer() { close(s); }
  // Every datagram of one frame, stamped as the peer stamps them.
  void Send(uint32_t session, uint32_t frame, const std::vector<uint8_t>& data, bool withCookie) {
    uint8_t datagram[zv::kMaxDatagram];
    const uint32_t total = static_cast<uint32_t>(data.size());
    for (uint32_t i = 0; i < zv::FragmentCount(total); ++i) {
      const zv::LINKSTAMP stamp{withCookie ? cookie : 0, ++sequence, 0};
      SendTo(s, port, datagram,
             zv::MakeDatagram(session, frame, data.data(), total, i, datagram, stamp));
    }
  }
  // Reads what the link sent back until a report with a cookie came, at
  // most 5 s.
  bool LearnCookie() {
    const uint64_t end = GetMonotonicMs() + 5000;
    while (GetMonotonicMs() < end && cookie == 0) {
      uint8_t wire[zv::kMaxDatagram];
      const ssize_t n = recv(s, wire, sizeof wire, MSG_DONTWAIT);
      zv::LINKREPORT r;
      if (n > 0 && zv::ReadReport(wire, static_cast<size_t>(n), &r)) cookie = r.cookie;
      if (n <= 0) {
        link.Run();
        Sleep(5);
      }
    }
    return cookie != 0;
  }
};

TEST(Link, AStrangerWithThePeersAddressNeitherFreezesNorTakesTheVideo) {
  RawPeer peer;
  constexpr uint32_t kSession = 0xC0FFEE;
  std::mt19937 random(5);
  uint32_t frame = 0;
  // The peer's first frames, then its cookie from the link's reports.
  for (; frame < 3; ++frame) peer.Send(kSession, frame + 1, RandomBytes(3000, frame), false);
  ASSERT_FALSE(AwaitFrame(peer.link).empty());
  ASSERT_TRUE(peer.LearnCookie());
  // Between each two real frames: a frame numbered 0xFFFFFFFF of the real
  // session and cookie (copied off the wire), and a whole one-datagram
  // frame of a random session without the cookie.
  int delivered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::vector<uint8_t> real = RandomBytes(3000, 100 + i);
    peer.Send(kSession, ++frame, real, true);
    peer.Send(kSession, 0xFFFFFFFFu, RandomBytes(500, 200 + i), true);
    peer.Send(static_cast<uint32_t>(random()), 1, RandomBytes(500, 300 + i), false);
    const std::vector<uint8_t> got = AwaitFrame(peer.link);
    if (got == real) ++delivered;
    EXPECT_NE(got.size(), 500u) << "a stranger's frame was shown";
  }
  EXPECT_EQ(delivered, 10);
  EXPECT_GE(peer.link.Counter("farAheadFrames"), 1u);
  EXPECT_GE(peer.link.Counter("forgedDatagrams"), 10u);
  EXPECT_EQ(peer.link.Counter("sessionChanges"), 0u);
}

TEST(Link, MeasuresThePathAndPublishesTheEstimateAsATool) {
  LinkPair pair;
  CAwareTool* tool = AsAwareTool(pair.a.get());
  ASSERT_NE(tool, nullptr) << "LINK is an awareness tool";
  EXPECT_EQ(AsAwareTool(pair.b.get())->GetInterface(CAwareTool::kInterfaceId), AsAwareTool(pair.b.get()));
  ASSERT_TRUE(pair.a.Conf("probeKbps", "0"));
  EXPECT_FALSE(pair.a.Conf("probeKbps", "-5"));
  // Ten frames a second for 2 s each way; b reports what arrives.
  AWARESAMPLE sample{};
  const uint64_t end = GetMonotonicMs() + 5000;
  for (uint32_t n = 0; GetMonotonicMs() < end && (n < 20 || !tool->ReadSample(&sample)); ++n) {
    pair.a.Run(RandomBytes(6000, n));
    pair.b.Run(RandomBytes(6000, n));
    Sleep(100);
  }
  ASSERT_TRUE(tool->ReadSample(&sample)) << "no estimate was published";
  EXPECT_TRUE(sample.measured);
  EXPECT_GT(sample.value, 0);
  EXPECT_GE(pair.a.Counter("reportsTaken"), 1u);
  EXPECT_GE(pair.b.Counter("reportsSent"), 1u);
  EXPECT_EQ(pair.a.Counter("malformedReports") + pair.a.Counter("foreignReports"), 0u);
  EXPECT_EQ(pair.b.Counter("forgedDatagrams"), 0u) << "the real peer carries the cookie";
  // What the estimate says is what came: some 6000 bytes ten times a second.
  EXPECT_GT(sample.value, 100.0);
}

// In a network namespace of its own (a child process), loopback narrowed to
// 64 kbit/s with a queue of 30 s: the sender's socket fills, and a run that
// sends must drop what it cannot send at once instead of waiting for room.
TEST(Link, SendingNeverWaitsForTheSocketOnADeepQueue) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 64kbit burst 4kb "
                    "latency 30s") != 0) {
      _exit(78);
    }
    int status = 0;
    {
      LinkPair pair;
      uint64_t longest = 0;
      // 60 frames of 20 kB: some 9.6 Mbit into a link of 64 kbit/s.
      for (uint32_t n = 0; n < 60; ++n) {
        const std::vector<uint8_t> frame = RandomBytes(20000, n);
        const uint64_t t0 = GetMonotonicMs();
        pair.a.Run(frame);
        longest = std::max(longest, GetMonotonicMs() - t0);
      }
      std::printf("longest run %llu ms, %llu datagrams dropped, %llu sent\n",
                  static_cast<unsigned long long>(longest),
                  static_cast<unsigned long long>(pair.a.Counter("sendFailures")),
                  static_cast<unsigned long long>(pair.a.Counter("datagramsSent")));
      if (longest >= 1000) status |= 1;
      if (pair.a.Counter("sendFailures") == 0) status |= 2;
    }
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "tc cannot narrow loopback here";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a run waited a second or more to send";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "nothing was dropped: the queue never filled";
}

// The far side's first decoded frame, written by video_peer.
std::vector<uint8_t> FarFrame(const std::string& path) {
  const std::string bytes = zephtest::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

// A policy whose first rule (the baseline chain) is GRAB, CODER at the given
// quality and scale, LINK on port to peerPort, DISPLAY. Its one source never
// has a value: the engines here run only the baseline.
std::string WriteChainPolicy(const std::string& path, const char* quality, const char* scale,
                             uint16_t port, uint16_t peerPort) {
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<policy>
  <Awareness>
    <source name="app"><category>Awareness.ApplicationAware</category></source>
  </Awareness>
  <Components>
    <component name="GRAB"><location>libgrab.so</location></component>
    <component name="CODER"><location>libjpegcoder.so</location></component>
    <component name="LINK"><location>liblink.so</location>
      <param name="port">)" << port << R"(</param><param name="peerPort">)" << peerPort
                      << R"(</param>
    </component>
    <component name="DISPLAY"><location>libdisplay.so</location></component>
  </Components>
  <Rules>
    <rule name="chain">
      <condition>
        <comparison operation="BIGGER"><awareness>app</awareness><lowerbound>0</lowerbound></comparison>
      </condition>
      <Action>
        <step component="GRAB"/>
        <step component="CODER"><param name="quality">)" << quality
                      << R"(</param><param name="scale">)" << scale << R"(</param></step>
        <step component="LINK"/>
        <step component="DISPLAY"/>
      </Action>
    </rule>
  </Rules>
</policy>
)";
  return path;
}

// An engine whose components the test reads: their outputs and counters.
class CChainEngine : public CZephEngine {
 public:
  using CZephEngine::CZephEngine;
  CVideoComponent* Video(const char* name) {
    for (CComponent* c : m_components) {
      if (c != nullptr && std::strcmp(c->GetName(), name) == 0) return AsVideoComponent(c);
    }
    return nullptr;
  }
};

std::vector<uint8_t> OutputOf(CComponent* c) {
  void* data = nullptr;
  unsigned int size = 0;
  c->GetOutput(&data, &size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  return size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size);
}

struct PhaseResult {
  std::vector<uint8_t> farDecoded;  // what the peer process decoded of ours
  std::vector<uint8_t> sent;        // our raw frame of that number
  double datagramsPerFrame = 0;
  uint64_t decodedFromPeer = 0;     // frames of the peer's our display decoded
};

// Our latest frames, kept until the far side has written the first it
// decoded (a frame sent a run or two before); then none.
constexpr size_t kKeptFrames = 64;

// An engine in this process runs its baseline chain every 10 ms while the
// peer process's engine does the same, until the peer has decoded one of
// our frames and ended (at most 20 s).
PhaseResult RunPhase(const char* quality, const char* scale) {
  PhaseResult result;
  zephtest::TempDir dir;
  const std::string out = dir.Path() + "/far.frame";
  const uint16_t ours = zephtest::FreeUdpPort(), theirs = zephtest::FreeUdpPort();
  const std::string ourPolicy =
      WriteChainPolicy(dir.Path() + "/ours.xml", quality, scale, ours, theirs);
  const std::string theirPolicy =
      WriteChainPolicy(dir.Path() + "/theirs.xml", quality, scale, theirs, ours);
  testing::internal::CaptureStderr();
  CChainEngine engine(ourPolicy.c_str());
  engine.Initialize();
  CVideoComponent* grab = engine.Video("GRAB");
  CVideoComponent* link = engine.Video("LINK");
  CVideoComponent* display = engine.Video("DISPLAY");
  if (grab == nullptr || link == nullptr || display == nullptr) {
    testing::internal::GetCapturedStderr();
    ADD_FAILURE() << "the policy's chain did not load";
    return result;
  }
  bool off = false;
  engine.SetAppParam("GRAB", "AutoCapture", &off);
  engine.SetAppParam("GRAB", "SaveInfoHeader", &off);
  char loopback[] = "127.0.0.1";
  engine.SyncTo(loopback);
  engine.StartMetaProcess();  // LINK opens its port before the peer sends

  zephtest::ChildProcess child({ZEPH_VIDEO_PEER, theirPolicy, out, "20", "20"});
  EXPECT_TRUE(child.Started());
  std::map<uint64_t, std::vector<uint8_t>> sent;
  int status = -1;
  const uint64_t end = GetMonotonicMs() + 20000;
  while (GetMonotonicMs() < end) {
    engine.StartMetaProcess();
    std::vector<uint8_t> frame = OutputOf(grab);
    if (!OutputOf(display).empty()) ++result.decodedFromPeer;
    if (result.farDecoded.empty()) {
      sent[zephtest::RawHeader(frame).frameNumber] = std::move(frame);
      if (sent.size() > kKeptFrames) sent.erase(sent.begin());
      // The peer renames the frame into place whole, once.
      result.farDecoded = FarFrame(out);
      if (!result.farDecoded.empty()) {
        auto it = sent.find(zephtest::RawHeader(result.farDecoded).frameNumber);
        if (it != sent.end()) result.sent = std::move(it->second);
        sent.clear();
      }
    }
    if ((status = child.Wait(0)) != -1) break;
    Sleep(10);
  }
  // -1: still running (killed when child goes) or ended by a signal.
  EXPECT_EQ(status, 0) << "the peer process did not end with 0 within 20 s: " << child.Err();
  if (result.farDecoded.empty()) result.farDecoded = FarFrame(out);
  uint64_t datagrams = 0, frames = 0;
  EXPECT_TRUE(link->GetCounter("datagramsSent", &datagrams));
  EXPECT_TRUE(link->GetCounter("framesSent", &frames));
  result.datagramsPerFrame = static_cast<double>(datagrams) / static_cast<double>(frames);
  char board[1024];
  engine.GetFormatValue(board);
  EXPECT_NE(std::string(board).find("GRAB-->CODER-->LINK-->DISPLAY"), std::string::npos) << board;
  testing::internal::GetCapturedStderr();
  return result;
}

TEST(TwoProcesses, PicturesCrossTheChainAndTheCoarseSettingSendsFewerDatagrams) {
  const PhaseResult fine = RunPhase("85", "1");
  const VIDEOFRAMEHEADER h = zephtest::RawHeader(fine.farDecoded);
  ASSERT_EQ(h.width, 320u);
  ASSERT_EQ(h.height, 240u);
  ASSERT_FALSE(fine.sent.empty()) << "the far side decoded frame " << h.frameNumber;
  const double psnr = zephtest::Psnr(fine.sent, fine.farDecoded);
  EXPECT_GE(psnr, 30.0);
  EXPECT_GT(fine.decodedFromPeer, 0u) << "the peer's pictures reach this side too";

  const PhaseResult coarse = RunPhase("30", "2");
  const VIDEOFRAMEHEADER hc = zephtest::RawHeader(coarse.farDecoded);
  EXPECT_EQ(hc.width, 160u);
  EXPECT_EQ(hc.height, 120u);
  EXPECT_LT(coarse.datagramsPerFrame, fine.datagramsPerFrame);
  std::printf("PSNR at quality 85: %.1f dB; datagrams per frame: %.1f at quality 85, %.1f at "
              "quality 30 scale 2\n", psnr, fine.datagramsPerFrame, coarse.datagramsPerFrame);
}

}  // namespace
