// The UDP endpoint on loopback (ephemeral ports), the peer-address rule,
// the name lookup and the descriptor helpers.
#include "zeph/port/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zeph/port/clock.h"
#include "zeph/port/descriptor.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/thread.h"

namespace {

uint32_t Dotted(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(PeerText, OneRuleForAddressesAndNames) {
  const struct {
    const char* text;
    PeerText kind;
    const char* value;  // the address, dotted, or the name
  } cases[] = {
      {"10.9.0.2", PeerText::kAddress, "10.9.0.2"},
      {" 10.9.0.2 ", PeerText::kAddress, "10.9.0.2"},
      {"\t127.1\n", PeerText::kAddress, "127.0.0.1"},
      {"0x7f.0.0.1", PeerText::kAddress, "127.0.0.1"},
      {"localhost", PeerText::kName, "localhost"},
      {"  peer.example.org. ", PeerText::kName, "peer.example.org."},
      {"1host", PeerText::kName, "1host"},
      {"_gateway", PeerText::kName, "_gateway"},
      {"999.1.1.1", PeerText::kInvalid, ""},
      {"10.9.0.2 x", PeerText::kInvalid, ""},
      {"a..b", PeerText::kInvalid, ""},
      {".a", PeerText::kInvalid, ""},
      {"bad name", PeerText::kInvalid, ""},
      {"h\xC3\xA9", PeerText::kInvalid, ""},
      {"", PeerText::kInvalid, ""},
      {"   ", PeerText::kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0;
    std::string name;
    EXPECT_EQ(ReadPeerText(c.text, &address, &name), c.kind);
    if (c.kind == PeerText::kAddress) {
      EXPECT_EQ(FormatIPv4(address), c.value);
    }
    if (c.kind == PeerText::kName) {
      EXPECT_EQ(name, c.value);
    }
  }
  EXPECT_EQ(ReadPeerText(nullptr, nullptr, nullptr), PeerText::kInvalid);
  EXPECT_EQ(ReadPeerText(std::string(254, 'a').c_str(), nullptr, nullptr), PeerText::kInvalid);
  EXPECT_EQ(ReadPeerText((std::string(63, 'a') + "b").c_str(), nullptr, nullptr),
            PeerText::kInvalid);  // a label over 63
}

// A name service that answers "slow" only when released, every other name
// at once (found, 10.0.0.2).
std::mutex g_lock;
std::condition_variable g_released;
bool g_release = false;
bool Resolve(const char* name, uint32_t* pAddress) {
  if (std::strcmp(name, "slow") == 0) {
    std::unique_lock<std::mutex> lock(g_lock);
    g_released.wait_for(lock, std::chrono::seconds(10), [] { return g_release; });
    *pAddress = Dotted("10.0.0.1");
    return true;
  }
  *pAddress = Dotted("10.0.0.2");
  return std::strcmp(name, "missing") != 0;
}

bool AwaitAnswer(CPeerLookup* lookup, bool* found, uint32_t* address) {
  for (int i = 0; i < 500; ++i) {
    if (lookup->TakeAnswer(found, address)) return true;
    Sleep(5);
  }
  return false;
}

// The answer is taken once; a newer question abandons an older one, whose
// late answer is never taken; the owner may go while a lookup runs.
TEST(PeerLookup, TheNewestQuestionsAnswerIsTakenOnce) {
  SetPeerResolverForTests(&Resolve);
  bool found = false;
  uint32_t address = 0;
  {
    CPeerLookup lookup;
    ASSERT_TRUE(lookup.Begin("slow"));
    EXPECT_TRUE(lookup.IsPending());
    ASSERT_TRUE(lookup.Begin("fast"));
    ASSERT_TRUE(AwaitAnswer(&lookup, &found, &address));
    EXPECT_TRUE(found);
    EXPECT_EQ(FormatIPv4(address), "10.0.0.2");
    EXPECT_FALSE(lookup.TakeAnswer(&found, &address));  // once
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_release = true;
    }
    g_released.notify_all();
    Sleep(50);
    EXPECT_FALSE(lookup.TakeAnswer(&found, &address));  // "slow" was abandoned
    ASSERT_TRUE(lookup.Begin("missing"));
    ASSERT_TRUE(AwaitAnswer(&lookup, &found, &address));
    EXPECT_FALSE(found);
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_release = false;
    }
    ASSERT_TRUE(lookup.Begin("slow"));
  }  // gone with "slow" still under way
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_release = true;
  }
  g_released.notify_all();
  Sleep(50);
  SetPeerResolverForTests(nullptr);
}

// Records what the worker hands over.
class Recorder : public CUdpHandler {
 public:
  bool OnDatagrams(UdpDatagram* batch, int count) override {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int i = 0; i < count; ++i) {
      m_got.push_back(std::string(reinterpret_cast<char*>(batch[i].data), batch[i].size));
      m_full.push_back(batch[i].fullSize);
      m_local.push_back(batch[i].local);
    }
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_got.size();
  }
  bool Await(size_t n) {
    for (int i = 0; i < 400 && Count() < n; ++i) Sleep(5);
    return Count() >= n;
  }
  std::mutex m_lock;
  std::vector<std::string> m_got;
  std::vector<size_t> m_full;
  std::vector<uint32_t> m_local;
};

UdpOptions Quiet(bool localAddress = false) {
  UdpOptions o;
  o.stageMessages = false;
  o.localAddress = localAddress;
  return o;
}

TEST(UdpEndpoint, StagesRiseAndFallAndTheBindErrorIsShown) {
  CMessageBoxRecorder boxes;
  CUdpEndpoint a(6), b(6);
  EXPECT_EQ(a.GetStage(), 0);
  ASSERT_TRUE(a.CreateSocket(Quiet()));  // starts WinSock on the way
  EXPECT_EQ(a.GetStage(), 2);
  EXPECT_GT(a.GetLocalPort(), 0);
  UdpOptions same;
  same.port = a.GetLocalPort();
  int error = 0;
  EXPECT_FALSE(b.CreateSocket(same, &error));
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_EQ(b.GetStage(), 0);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, CUdpEndpoint::kMsgBind);
  a.CloseSocket();
  EXPECT_EQ(a.GetStage(), 1);
  EXPECT_EQ(a.GetLocalPort(), 0);
  a.CloseNetwork();
  EXPECT_EQ(a.GetStage(), 0);
  EXPECT_TRUE(b.CreateSocket(same));  // the port was released
}

// Batches arrive whole and in order, a datagram over the capacity shows its
// true size, each tells where it was sent to, and the stop ends the worker
// at once, which leaves nothing held.
TEST(UdpEndpoint, BatchesArriveInOrderAndTheStopReleasesEverything) {
  Recorder recorder;
  CUdpEndpoint receiver(6), sender(6);
  ASSERT_TRUE(receiver.CreateSocket(Quiet(true)));
  ASSERT_TRUE(sender.CreateSocket(Quiet()));
  ASSERT_TRUE(receiver.StartReceiving(&recorder, 8, 16));
  const UdpPeer to{Dotted("127.0.0.2"), static_cast<uint16_t>(receiver.GetLocalPort())};
  std::vector<std::string> texts;
  std::vector<UdpSend> sends;
  for (int i = 0; i < 20; ++i) texts.push_back("datagram " + std::to_string(i));
  texts.push_back(std::string(40, 'L'));
  for (const std::string& t : texts) sends.push_back(UdpSend{t.data(), t.size(), to, 0});
  EXPECT_EQ(sender.SendBatch(sends.data(), static_cast<int>(sends.size())), 21);
  ASSERT_TRUE(recorder.Await(21));
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(recorder.m_got[i], texts[i]);
    EXPECT_EQ(recorder.m_local[i], Dotted("127.0.0.2"));
  }
  EXPECT_EQ(recorder.m_got[20], std::string(16, 'L'));
  EXPECT_EQ(recorder.m_full[20], 40u);
  const uint64_t t0 = GetMonotonicMs();
  EXPECT_TRUE(receiver.StopReceiving());
  EXPECT_LT(GetMonotonicMs() - t0, 900u);
  EXPECT_FALSE(receiver.IsReceiving());
  EXPECT_EQ(receiver.GetStage(), 0);
}

// Beside no worker, ReceiveNow takes what waits without waiting.
TEST(UdpEndpoint, ReceiveNowTakesWhatWaitsWithoutWaiting) {
  CUdpEndpoint receiver(6), sender(6);
  ASSERT_TRUE(receiver.CreateSocket(Quiet()));
  ASSERT_TRUE(sender.CreateSocket(Quiet()));
  uint8_t buffers[4][32];
  UdpDatagram out[4];
  for (int i = 0; i < 4; ++i) out[i].data = buffers[i];
  const uint64_t t0 = GetMonotonicMs();
  EXPECT_EQ(receiver.ReceiveNow(out, 4, 32), 0);
  EXPECT_LT(GetMonotonicMs() - t0, 500u);
  const UdpPeer to{Dotted("127.0.0.1"), static_cast<uint16_t>(receiver.GetLocalPort())};
  for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(sender.Send(t, std::strlen(t), to));
  int n = 0;
  for (int i = 0; i < 100 && n < 3; ++i) {
    n += receiver.ReceiveNow(out + n, 4 - n, 32);
    if (n < 3) Sleep(5);
  }
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out[2].data), out[2].size), "three");
  EXPECT_EQ(out[0].from.port, sender.GetLocalPort());
  EXPECT_TRUE(out[0].fromKnown);
}

// Asked for, a datagram tells when it arrived (the monotonic clock), not
// when it was read.
TEST(UdpEndpoint, ArrivalTimeIsWhenItCameNotWhenItWasRead) {
  auto nowUs = [] {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart) / 1000;
  };
  CUdpEndpoint receiver(6), sender(6);
  UdpOptions timed = Quiet();
  timed.arrivalTimes = true;
  ASSERT_TRUE(receiver.CreateSocket(timed));
  ASSERT_TRUE(sender.CreateSocket(Quiet()));
  const UdpPeer to{Dotted("127.0.0.1"), static_cast<uint16_t>(receiver.GetLocalPort())};
  uint8_t buffer[32];
  UdpDatagram out[1];
  out[0].data = buffer;
  // The system turns its stamping on a moment after the first socket asks
  // (until then it stamps a datagram as it is read): wait for it.
  bool stamping = false;
  for (int i = 0; i < 100 && !stamping; ++i) {
    ASSERT_TRUE(sender.Send("warm", 4, to));
    const uint64_t warmSent = nowUs();
    Sleep(5);
    for (int j = 0; j < 100 && receiver.ReceiveNow(out, 1, sizeof buffer) == 0; ++j) Sleep(1);
    stamping = out[0].arrivalUs != 0 && out[0].arrivalUs <= warmSent;
  }
  ASSERT_TRUE(stamping);
  const uint64_t before = nowUs();
  ASSERT_TRUE(sender.Send("late", 4, to));
  const uint64_t sent = nowUs();  // loopback: it has arrived by now
  Sleep(30);
  int n = 0;
  for (int i = 0; i < 100 && n == 0; ++i) {
    n = receiver.ReceiveNow(out, 1, sizeof buffer);
    if (n == 0) Sleep(5);
  }
  const uint64_t read = nowUs();
  ASSERT_EQ(n, 1);
  EXPECT_GE(out[0].arrivalUs, before);
  EXPECT_LE(out[0].arrivalUs, sent);
  EXPECT_GE(read - out[0].arrivalUs, 25000u);
}

// While the worker hands a batch to its handler it says so, and not before
// anything arrived nor after the handler returned.
TEST(UdpEndpoint, TheWorkerSaysWhileItHandsABatchOver) {
  class Holding : public Recorder {
   public:
    int NextWaitMs() override { return 20; }
    bool OnDatagrams(UdpDatagram* batch, int count) override {
      m_inside.store(true);
      for (int i = 0; i < 400 && !m_release.load(); ++i) Sleep(5);
      return Recorder::OnDatagrams(batch, count);
    }
    std::atomic<bool> m_inside{false}, m_release{false};
  } holding;
  CUdpEndpoint receiver(6), sender(6);
  ASSERT_TRUE(receiver.CreateSocket(Quiet()));
  ASSERT_TRUE(sender.CreateSocket(Quiet()));
  ASSERT_TRUE(receiver.StartReceiving(&holding, 8, 32));
  Sleep(50);
  EXPECT_FALSE(receiver.IsTakingBatch());
  const UdpPeer to{Dotted("127.0.0.1"), static_cast<uint16_t>(receiver.GetLocalPort())};
  ASSERT_TRUE(sender.Send("held", 4, to));
  for (int i = 0; i < 400 && !holding.m_inside.load(); ++i) Sleep(5);
  ASSERT_TRUE(holding.m_inside.load());
  EXPECT_TRUE(receiver.IsTakingBatch());
  holding.m_release.store(true);
  ASSERT_TRUE(holding.Await(1));
  for (int i = 0; i < 400 && receiver.IsTakingBatch(); ++i) Sleep(5);
  EXPECT_FALSE(receiver.IsTakingBatch());
  EXPECT_TRUE(receiver.StopReceiving());
}

// Datagrams laid end to end leave as separate datagrams, in order, the last
// one short, also past what one offloaded send carries; to a receiver that
// coalesces too, which reads each send's datagrams as one train.
TEST(UdpEndpoint, SegmentedSendsArriveAsSeparateDatagramsInOrder) {
  for (bool coalesce : {false, true}) {
    SCOPED_TRACE(coalesce ? "coalescing" : "one by one");
    Recorder recorder;
    CUdpEndpoint receiver(6), sender(6);
    UdpOptions big = Quiet();
    big.receiveBuffer = 1 << 20;
    big.coalesce = coalesce;
    ASSERT_TRUE(receiver.CreateSocket(big));
    ASSERT_TRUE(sender.CreateSocket(Quiet()));
    ASSERT_TRUE(receiver.StartReceiving(&recorder, 64, 128));
    const UdpPeer to{Dotted("127.0.0.1"), static_cast<uint16_t>(receiver.GetLocalPort())};
    constexpr size_t kSegment = 100;
    constexpr int kCount = 130;
    std::string data;
    for (int i = 0; i < kCount; ++i) {
      const std::string label = "#" + std::to_string(i) + ":";
      std::string d = label + std::string((i + 1 < kCount ? kSegment : 37) - label.size(), 'a' + i % 26);
      data += d;
    }
    EXPECT_EQ(sender.SendSegments(data.data(), data.size(), kSegment, to), kCount);
    EXPECT_EQ(sender.SendSegments("alone", 5, kSegment, to), 1);
    ASSERT_TRUE(recorder.Await(kCount + 1));
    std::lock_guard<std::mutex> hold(recorder.m_lock);
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(recorder.m_got[static_cast<size_t>(i)],
                data.substr(static_cast<size_t>(i) * kSegment, kSegment))
          << i;
    }
    EXPECT_EQ(recorder.m_got[kCount - 1].size(), 37u);
    EXPECT_EQ(recorder.m_got[kCount], "alone");
  }
}

// A coalescing endpoint's ReceiveNow cuts a train into its datagrams, each
// with the train's sender and arrival time, reads nothing into a batch too
// small for a whole train, and says when the socket held no more. A
// datagram longer than the caller's buffer shows its size.
TEST(UdpEndpoint, ACoalescingReceiveCutsTrainsApart) {
  CUdpEndpoint receiver(6), sender(6);
  UdpOptions options = Quiet();
  options.coalesce = true;
  options.arrivalTimes = true;
  ASSERT_TRUE(receiver.CreateSocket(options));
  ASSERT_TRUE(sender.CreateSocket(Quiet()));
  const UdpPeer to{Dotted("127.0.0.1"), static_cast<uint16_t>(receiver.GetLocalPort())};
  constexpr int kRoom = CUdpEndpoint::kTrainDatagrams;
  constexpr size_t kCapacity = 64;
  std::vector<uint8_t> buffers(2 * kRoom * kCapacity);
  std::vector<UdpDatagram> out(2 * kRoom);  // room for a train past the first
  for (int i = 0; i < 2 * kRoom; ++i) out[static_cast<size_t>(i)].data = &buffers[i * kCapacity];
  std::string data;
  for (int i = 0; i < 20; ++i) data += std::string(i + 1 < 20 ? 50 : 7, static_cast<char>('a' + i));
  ASSERT_EQ(sender.SendSegments(data.data(), data.size(), 50, to), 20);
  const std::string longer(100, 'z');
  ASSERT_TRUE(sender.Send(longer.data(), longer.size(), to));
  bool drained = true;
  EXPECT_EQ(receiver.ReceiveNow(out.data(), kRoom - 1, kCapacity, &drained), 0);
  EXPECT_FALSE(drained);
  int n = 0;
  for (int i = 0; i < 100 && n < 21; ++i) {
    const int got = receiver.ReceiveNow(out.data() + n, kRoom, kCapacity, &drained);
    n += got;
    if (got == 0) Sleep(5);
  }
  ASSERT_EQ(n, 21);
  for (int i = 0; i < 20; ++i) {
    const UdpDatagram& d = out[static_cast<size_t>(i)];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data), d.size), data.substr(i * 50, 50)) << i;
    EXPECT_EQ(d.from.port, sender.GetLocalPort());
    EXPECT_TRUE(d.fromKnown);
    EXPECT_EQ(d.arrivalUs, out[0].arrivalUs);
  }
  EXPECT_EQ(out[19].size, 7u);
  EXPECT_EQ(out[20].fullSize, 100u);
  EXPECT_EQ(out[20].size, kCapacity);
  EXPECT_EQ(receiver.ReceiveNow(out.data(), kRoom, kCapacity, &drained), 0);
  EXPECT_TRUE(drained);
}

// A handler that leaves the socket to its owner is not woken by what
// arrives (its waits end quietly), the owner takes it, and the stop still
// ends the worker at once.
TEST(UdpEndpoint, AWorkerLeftOffTheSocketIsNotWokenAndStillStopsAtOnce) {
  class Aside : public Recorder {
   public:
    int NextWaitMs() override { return m_waitMs.load(); }
    bool WatchesSocket() override { return m_watch.load(); }
    void OnQuiet() override { m_quiet.fetch_add(1); }
    std::atomic<bool> m_watch{false};
    std::atomic<int> m_waitMs{20};
    std::atomic<int> m_quiet{0};
  } aside;
  CUdpEndpoint receiver(6), sender(6);
  ASSERT_TRUE(receiver.CreateSocket(Quiet()));
  ASSERT_TRUE(sender.CreateSocket(Quiet()));
  ASSERT_TRUE(receiver.StartReceiving(&aside, 8, 32));
  const UdpPeer to{Dotted("127.0.0.1"), static_cast<uint16_t>(receiver.GetLocalPort())};
  for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(sender.Send(t, std::strlen(t), to));
  for (int i = 0; i < 400 && aside.m_quiet.load() < 5; ++i) Sleep(5);
  EXPECT_GE(aside.m_quiet.load(), 5);
  EXPECT_EQ(aside.Count(), 0u);
  uint8_t buffers[4][32];
  UdpDatagram out[4];
  for (int i = 0; i < 4; ++i) out[i].data = buffers[i];
  EXPECT_EQ(receiver.ReceiveNow(out, 4, 32), 3);
  aside.m_watch.store(true);
  Sleep(50);  // past the wait that began before
  ASSERT_TRUE(sender.Send("four", 4, to));
  ASSERT_TRUE(aside.Await(1));
  EXPECT_EQ(aside.m_got[0], "four");
  // A long wait off the socket: only the stop's shutdown can end it early.
  aside.m_watch.store(false);
  aside.m_waitMs.store(5000);
  Sleep(50);
  const uint64_t t0 = GetMonotonicMs();
  EXPECT_TRUE(receiver.StopReceiving());
  EXPECT_LT(GetMonotonicMs() - t0, 900u);
  EXPECT_FALSE(receiver.IsReceiving());
}

TEST(Descriptors, WaitForReadableAndReadFileStart) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int ends[2] = {fds[0], fds[0]};
  bool readable[2] = {true, true};
  EXPECT_EQ(WaitForReadable(ends, 1, 20, readable), 0);
  EXPECT_FALSE(readable[0]);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(WaitForReadable(ends, 1, 1000, readable), 1);
  EXPECT_TRUE(readable[0]);
  CloseDescriptor(fds[0]);
  CloseDescriptor(fds[1]);
  CloseDescriptor(-1);

  zephtest::TempDir dir;
  const std::string path = dir.Write("f.txt", "cpu 1 2 3\nnext line\n");
  char small[8];
  ASSERT_TRUE(ReadFileStart(path.c_str(), small, sizeof small));
  EXPECT_STREQ(small, "cpu 1 2");  // bounded and terminated
  char whole[64];
  ASSERT_TRUE(ReadFileStart(path.c_str(), whole, sizeof whole));
  EXPECT_STREQ(whole, "cpu 1 2 3\nnext line\n");
  EXPECT_FALSE(ReadFileStart((dir.Path() + "/missing").c_str(), whole, sizeof whole));
  EXPECT_FALSE(ReadFileStart(path.c_str(), whole, 0));
}

}  // namespace
