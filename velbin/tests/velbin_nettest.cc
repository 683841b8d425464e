// CVelbin on loopback with the fixed ports 5601/5602: the real plug-in, the
// real echo responder and test peers that delay, stay silent or forge.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EchoResponder.h"
#include "box_texts.h"
#include "held_resolver.h"
#include "velbin_support.h"
#include "zeph/port/clock.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/thread.h"

namespace {

// Every test here binds the fixed ports. Another process holding one (a
// stray `zeph echo`, a second test run) would turn each result into a
// mystery, so the program waits a little for them and then says so.
bool PortFree(uint16_t port) { return zephtest::UdpSocket(port, "0.0.0.0").Bound(); }

class FixedPortsFree : public ::testing::Environment {
 public:
  void SetUp() override {
    for (uint16_t port : {uint16_t{5601}, uint16_t{5602}}) {
      const uint64_t end = GetMonotonicMs() + 5000;
      while (!PortFree(port) && GetMonotonicMs() < end) Sleep(50);
      ASSERT_TRUE(PortFree(port)) << "UDP port " << port
                                  << " is held by another process; these tests need it free";
    }
  }
};
::testing::Environment* const g_fixedPorts =
    ::testing::AddGlobalTestEnvironment(new FixedPortsFree);

constexpr const char* kBindError = "Bind Error: Can not bind local address to Socket!";

using zephtest::Texts;

// The loaded probe with each NAME=VALUE set, in order, and then the remote
// host; the first refusal is the failure.
testing::AssertionResult Ready(LoadedVelbin& v,
                               std::initializer_list<std::pair<const char*, const char*>> conf,
                               const char* remote = "127.0.0.1") {
  if (v.get() == nullptr) return testing::AssertionFailure() << v.Error();
  for (const auto& [name, value] : conf) {
    if (!v.SetConf(name, value)) {
      return testing::AssertionFailure() << name << "=" << value << " refused";
    }
  }
  if (!v.SetRemote(remote)) return testing::AssertionFailure() << "remote " << remote << " refused";
  return testing::AssertionSuccess();
}

double MeanGap(const std::vector<long long>& t) {
  if (t.size() < 2) return 0;
  return static_cast<double>(t.back() - t.front()) / static_cast<double>(t.size() - 1);
}

std::vector<long long> Times(const std::vector<Sample>& s) {
  std::vector<long long> t;
  for (const Sample& x : s) t.push_back(x.atMs);
  return t;
}

TEST(VelbinProbe, DefaultsWithTheEchoResponderPublish12TwiceASecond) {
  CMessageBoxRecorder boxes;
  CEchoResponder echo;
  echo.Start();
  LoadedVelbin v;
  ASSERT_NE(v.get(), nullptr) << v.Error();
  // The short dotted form, read as inet_addr reads it: 127.0.0.1.
  ASSERT_TRUE(v.SetRemote("127.1"));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(2300);
  v->Stop();
  const std::vector<Sample> s = samples.Samples();
  ASSERT_GE(s.size(), 3u);
  EXPECT_LE(s.size(), 6u);
  for (const Sample& x : s) {
    EXPECT_EQ(x.s.value, 12.0);
    EXPECT_TRUE(x.s.measured);
    EXPECT_GE(x.s.measurement, 0.0);
    EXPECT_LT(x.s.measurement, 200.0);
  }
  EXPECT_GT(MeanGap(Times(s)), 350);
  EXPECT_LT(MeanGap(Times(s)), 800);
  EXPECT_GE(echo.GetEchoCount(), s.size());
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(VelbinProbe, WithoutAnEchoService8IsPublishedEvery1500ms) {
  LoadedVelbin v;
  ASSERT_TRUE(Ready(v, {}));  // nothing listens on 5602
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(3500);
  v->Stop();
  const std::vector<Sample> s = samples.Samples();
  ASSERT_GE(s.size(), 2u);
  EXPECT_LE(s.size(), 3u);
  for (const Sample& x : s) {
    EXPECT_EQ(x.s.value, 8.0);
    EXPECT_FALSE(x.s.measured);
  }
  EXPECT_GE(s[0].atMs, 1200);
  EXPECT_LE(s[0].atMs, 2500);
  EXPECT_GE(s[1].atMs - s[0].atMs, 1200);
  EXPECT_LE(s[1].atMs - s[0].atMs, 2500);
}

struct DelayCase {
  int delayMs;
  double expected;
};

// Interval 100 x packetNum 2: T is 200 ms.
TEST(VelbinProbe, AnEchoWithinTGives12AndALaterOneGives8) {
  const DelayCase cases[] = {{40, 12.0}, {350, 8.0}};
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.delayMs);
    Peer peer(Peer::kEcho, c.delayMs);
    ASSERT_TRUE(peer.Ok());
    LoadedVelbin v;
    ASSERT_TRUE(Ready(v, {{"Interval", "100"}, {"packetNum", "2"}}));
    Collector samples(v.Tool());
    ASSERT_TRUE(v->Start());
    PumpFor(1300);
    v->Stop();
    int echoes = 0;
    for (const Sample& x : samples.Samples()) {
      if (!x.s.measured) continue;
      ++echoes;
      EXPECT_EQ(x.s.value, c.expected) << "rtt " << x.s.measurement;
      EXPECT_GE(x.s.measurement, c.delayMs - 1);
    }
    EXPECT_GE(echoes, 3);
  }
}

TEST(VelbinProbe, Interval200AndPacketNum5ProbeEvery200msAndWait1000ms) {
  Peer peer(Peer::kSilent);
  ASSERT_TRUE(peer.Ok());
  LoadedVelbin v;
  ASSERT_TRUE(Ready(v, {{"Interval", "200"}, {"packetNum", "5"}, {"packetSize", "100"}}));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(2400);
  v->Stop();
  const std::vector<long long> probes = peer.Arrivals();
  ASSERT_GE(probes.size(), 7u);
  EXPECT_LE(probes.size(), 13u);
  EXPECT_GT(MeanGap(probes), 160);
  EXPECT_LT(MeanGap(probes), 300);
  const std::vector<Sample> s = samples.Samples();
  ASSERT_GE(s.size(), 2u);
  EXPECT_LE(s.size(), 3u);
  EXPECT_GE(s[0].atMs, 800);
  EXPECT_LE(s[0].atMs, 1600);
  EXPECT_GE(s[1].atMs - s[0].atMs, 800);
  EXPECT_LE(s[1].atMs - s[0].atMs, 1600);
  for (const Sample& x : s) EXPECT_EQ(x.s.value, 8.0);
}

TEST(VelbinProbe, RefusedParametersLeaveTheProbeAsItWas) {
  Peer peer(Peer::kSilent);
  ASSERT_TRUE(peer.Ok());
  LoadedVelbin v;
  ASSERT_NE(v.get(), nullptr) << v.Error();
  ASSERT_TRUE(v.SetConf("Interval", "100"));
  ASSERT_TRUE(v.SetConf("packetNum", "2"));
  const char* refused[][2] = {{"packetSize", "abc"}, {"packetSize", "7"}, {"Interval", "0"},
                              {"Interval", "-5"},    {"packetNum", "0"},  {"localPort", "0"},
                              {"remotePort", "x"},   {"packetsize", "32"}};
  for (auto& r : refused) EXPECT_FALSE(v.SetConf(r[0], r[1])) << r[0] << "=" << r[1];
  ASSERT_TRUE(v.SetRemote("127.0.0.1"));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(1000);
  v->Stop();
  // Still 64-byte probes from port 5601 to 5602, every 100 ms, T 200 ms.
  const std::vector<Peer::Probe> probes = peer.Probes();
  ASSERT_GE(probes.size(), 5u);
  EXPECT_LE(probes.size(), 13u);
  for (const Peer::Probe& p : probes) {
    EXPECT_EQ(p.size, 64u);
    EXPECT_EQ(p.fromPort, 5601);
  }
  const std::vector<Sample> s = samples.Samples();
  EXPECT_GE(s.size(), 3u);
  EXPECT_LE(s.size(), 6u);
}

TEST(VelbinProbe, StartTwiceRunsOneTimerAndOneReceiveThread) {
  Peer peer(Peer::kEcho);
  ASSERT_TRUE(peer.Ok());
  LoadedVelbin v;
  ASSERT_TRUE(Ready(v, {{"Interval", "100"}}));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  ASSERT_TRUE(v->Start());
  PumpFor(1000);
  EXPECT_TRUE(v->Stop());
  EXPECT_TRUE(v->Stop());
  const size_t probes = peer.Arrivals().size();
  EXPECT_GE(probes, 6u);
  EXPECT_LE(probes, 13u);  // two timers would send about 20
  EXPECT_LE(samples.LastSequence(), probes);
  EXPECT_GE(samples.LastSequence(), probes - 2);
}

TEST(VelbinProbe, DatagramsFromAnyoneButTheEchoOfOwnProbesAreIgnored) {
  Peer peer(Peer::kForge);
  ASSERT_TRUE(peer.Ok());
  LoadedVelbin v;
  ASSERT_TRUE(Ready(v, {{"Interval", "100"}}));  // T = 300 ms
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(1100);
  const std::vector<Sample> forged = samples.Samples();
  // Only the empty waits publish, on time, though forgeries arrive throughout.
  ASSERT_GE(forged.size(), 2u);
  EXPECT_LE(forged.size(), 4u);
  for (const Sample& x : forged) {
    EXPECT_EQ(x.s.value, 8.0);
    EXPECT_FALSE(x.s.measured);
  }
  EXPECT_GE(peer.Arrivals().size(), 6u);
  peer.SetMode(Peer::kEcho);  // the probe still measures real echoes
  samples.Clear();
  PumpFor(500);
  v->Stop();
  bool echoed = false;
  for (const Sample& x : samples.Samples()) echoed = echoed || (x.s.measured && x.s.value == 12.0);
  EXPECT_TRUE(echoed);
}

// Each echo counts once: the second copy of a datagram is not a second
// measurement, and the probe publishes once a probe it sent.
TEST(VelbinProbe, AnEchoDeliveredTwiceIsMeasuredOnce) {
  Peer peer(Peer::kEchoTwice);
  ASSERT_TRUE(peer.Ok());
  LoadedVelbin v;
  // T = 500 ms: no empty wait between echoes.
  ASSERT_TRUE(Ready(v, {{"Interval", "100"}, {"packetNum", "5"}}));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(1000);
  v->Stop();
  const size_t probes = peer.Arrivals().size();
  ASSERT_GE(probes, 5u);
  EXPECT_LE(samples.LastSequence(), probes);  // both copies taken: about twice as many
  EXPECT_GE(samples.LastSequence(), probes - 2);
  for (const Sample& x : samples.Samples()) {
    EXPECT_TRUE(x.s.measured);
    EXPECT_EQ(x.s.value, 12.0);
  }
}

TEST(VelbinProbe, StopEndsALongWaitPromptly) {
  CMessageBoxRecorder boxes;
  for (int round = 0; round < 2; ++round) {  // the local port is free again
    SCOPED_TRACE(round);
    LoadedVelbin v;
    ASSERT_TRUE(Ready(v, {{"Interval", "1000"}, {"packetNum", "100"}}));
    ASSERT_TRUE(v->Start());
    PumpFor(100);
    const auto t0 = Clock::now();
    EXPECT_TRUE(v->Stop());
    EXPECT_LT(MsSince(t0), 500);
  }
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(VelbinProbe, TwoProbesInOneProcessEachKeepTheirOwnTimerAndPort) {
  CMessageBoxRecorder boxes;
  CEchoResponder echo;
  echo.Start();
  LoadedVelbin a, b, c;
  ASSERT_NE(a.get(), nullptr) << a.Error();
  for (LoadedVelbin* p : {&a, &b, &c}) {
    ASSERT_TRUE(p->SetConf("Interval", "100"));
    ASSERT_TRUE(p->SetRemote("127.0.0.1"));
  }
  ASSERT_TRUE(b.SetConf("localPort", "5603"));  // c keeps 5601, held by a
  Collector sa(a.Tool()), sb(b.Tool()), sc(c.Tool());
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(b->Start());
  ASSERT_TRUE(c->Start());
  EXPECT_EQ(Texts(boxes), std::vector<std::string>{kBindError});
  PumpFor(800);
  a->Stop();
  b->Stop();
  c->Stop();
  for (Collector* s : {&sa, &sb}) {
    const std::vector<Sample> got = s->Samples();
    EXPECT_GE(got.size(), 4u);
    EXPECT_LE(got.size(), 10u);  // each probe's own ticks, not both timers
    for (const Sample& x : got) EXPECT_EQ(x.s.value, 12.0);
  }
  EXPECT_TRUE(sc.Samples().empty());  // no socket: nothing measured
}

TEST(VelbinProbe, AnUnknownHostWhileProbingEndsTheMeasurementQuietly) {
  CMessageBoxRecorder boxes;
  CEchoResponder echo;
  echo.Start();
  LoadedVelbin v;
  ASSERT_TRUE(Ready(v, {{"Interval", "100"}}));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(400);
  ASSERT_FALSE(samples.Samples().empty());
  // A name: accepted, looked up off this thread, refused when its answer
  // comes (at a tick).
  EXPECT_TRUE(v.SetRemote("nosuchhost.invalid"));
  for (int i = 0; i < 60 && boxes.Count() == 0; ++i) PumpFor(50);
  PumpFor(100);
  const uint64_t echoed = echo.GetEchoCount();
  const uint64_t published = samples.LastSequence();
  PumpFor(500);
  EXPECT_EQ(echo.GetEchoCount(), echoed);  // no probes any more
  EXPECT_EQ(samples.LastSequence(), published);  // and no stream of 8s
  const auto t0 = Clock::now();
  EXPECT_TRUE(v->Stop());
  EXPECT_LT(MsSince(t0), 500);
  EXPECT_EQ(Texts(boxes),
            std::vector<std::string>{"GetHost Error: Destination Host not found!"});
  // The failed lookup kept the destination set before: started again, it
  // probes that host without being told it anew.
  samples.Clear();
  ASSERT_TRUE(v->Start());
  PumpFor(400);
  v->Stop();
  EXPECT_GT(echo.GetEchoCount(), echoed);
  EXPECT_FALSE(samples.Samples().empty());
}

// A name service that does not answer holds neither the host thread nor
// the probe: SetAppParam returns at once, the probe goes on probing the
// destination it had, and it probes the one named when the answer comes.
// A name not found then shows the box and keeps the destination before.
TEST(VelbinProbe, ANameIsLookedUpOffTheHostThreadAndLearntWhenTheAnswerComes) {
  CMessageBoxRecorder boxes;
  Peer before(Peer::kEcho, 0, "127.0.0.1"), named(Peer::kEcho, 0, "127.0.0.3");
  ASSERT_TRUE(before.Ok() && named.Ok());
  zephtest::HeldResolver names;
  LoadedVelbin v;
  ASSERT_TRUE(Ready(v, {{"Interval", "100"}}));
  Collector samples(v.Tool());
  ASSERT_TRUE(v->Start());
  PumpFor(300);
  EXPECT_TRUE(v.SetRemote("peer.example"));
  EXPECT_EQ(names.Answered(), 0);  // returned while the name service is silent
  const size_t toBefore = before.Probes().size();
  PumpFor(400);
  EXPECT_GT(before.Probes().size(), toBefore);  // meanwhile: the destination it had
  EXPECT_TRUE(named.Probes().empty());
  names.Answer(true, "127.0.0.3");
  for (int i = 0; i < 40 && named.Probes().empty(); ++i) PumpFor(50);
  EXPECT_FALSE(named.Probes().empty());
  const size_t toBeforeThen = before.Probes().size();
  PumpFor(300);
  EXPECT_LE(before.Probes().size(), toBeforeThen + 1);  // a probe in flight at most
  samples.Clear();
  PumpFor(400);
  const std::vector<Sample> got = samples.Samples();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().s.value, 12.0);
  EXPECT_TRUE(boxes.Count() == 0);

  names.Hold();
  EXPECT_TRUE(v.SetRemote("gone.example"));
  PumpFor(200);
  EXPECT_EQ(boxes.Count(), 0u);  // nothing is known yet
  names.Answer(false, nullptr);
  for (int i = 0; i < 40 && boxes.Count() == 0; ++i) PumpFor(50);
  EXPECT_EQ(Texts(boxes), std::vector<std::string>{"GetHost Error: Destination Host not found!"});
  v->Stop();
  // Kept: started again it probes the named host without being told anew.
  const size_t toNamed = named.Probes().size();
  ASSERT_TRUE(v->Start());
  PumpFor(400);
  v->Stop();
  EXPECT_GT(named.Probes().size(), toNamed);
}

// The tool's value lock, which its receive thread takes to publish.
struct ValueLock : CAwareTool {
  static std::mutex* Of(CAwareTool* pTool) { return &(pTool->*&ValueLock::m_valueLock); }
};

// A receive thread stuck past the six waits (here in the value lock, held by
// another thread) is given up by Stop, yet the probe's destructor waits for
// it: it never runs on a freed probe or in an unloaded library.
TEST(VelbinGivenUp, DestructorWaitsForAReceiveThreadTheProtocolGaveUpOn) {
  CMessageBoxRecorder boxes;
  HANDLE hLocked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread holder;
  long long stopTook = 0;
  auto v = std::make_unique<LoadedVelbin>();
  ASSERT_NE(v->get(), nullptr) << v->Error();
  ASSERT_TRUE(v->SetConf("Interval", "20"));
  ASSERT_TRUE(v->SetConf("packetNum", "1"));  // every empty wait of 20 ms publishes
  ASSERT_TRUE((*v)->Start());
  std::mutex* pLock = ValueLock::Of(v->Tool());
  holder = std::thread([pLock, hLocked, hRelease] {
    std::lock_guard<std::mutex> lock(*pLock);
    SetEvent(hLocked);
    WaitForSingleObject(hRelease, INFINITE);
    Sleep(200);
  });
  const bool locked = WaitForSingleObject(hLocked, 5000) == WAIT_OBJECT_0;
  if (locked) {
    Sleep(100);  // the receive thread now waits in its publication
    const auto t0 = Clock::now();
    (*v)->Stop();
    stopTook = MsSince(t0);
  }
  SetEvent(hRelease);
  const auto t0 = Clock::now();
  v.reset();  // must wait for the parked thread before the probe and library go
  const long long destroyTook = MsSince(t0);
  holder.join();
  ASSERT_TRUE(locked);
  EXPECT_GE(stopTook, 5500);  // six waits of 1000 ms, then given up
  EXPECT_LE(stopTook, 12000);
  EXPECT_GE(destroyTook, 100);
  EXPECT_EQ(boxes.Count(), 0u);
  CloseHandle(hLocked);
  CloseHandle(hRelease);
}

}  // namespace
