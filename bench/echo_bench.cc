// The UDP paths on loopback, each beside a minimal reflector measured in the
// same run:
//   - CEchoResponder's rate (datagrams echoed per second with a window of
//     outstanding datagrams) against the least a service must do that
//     listens on all addresses and answers from the one probed, as ours
//     must (IP_PKTINFO on receive and send, through recvmsg and sendmsg);
//     its rate against a recvfrom/sendto reflector bound to 127.0.0.1,
//     which can answer from its one address only, is given for
//     information;
//   - CEchoResponder's round-trip time (one datagram in flight, sampled one
//     at a time, ABBA, with the cores kept awake as in hops_bench) against
//     the recvfrom/sendto reflector;
//   - Velbin's measured round-trip time (its published samples) against the
//     round-trip time a bare client built as Velbin is (a sender, and a
//     receiver waiting in poll) measures to the reflector over the same
//     path, with the same datagram size and the same spacing between probes;
//     a one-thread bare client's figure is given for information.
// Ports are ephemeral, so the bench never meets the tests' fixed ports.
//
// Threads: the bench thread drives the clients; the responder and the
// reflector have their own worker; Velbin runs on a host thread that pumps
// its messages (its probe timer needs that) and its own receive thread. The
// threads are pinned: the reflector and the responder on one core, the
// receiving threads (Velbin's and the bare client's) on a second, the
// sending threads on a third.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EchoResponder.h"
#include "bench_util.h"
#include "free_port.h"
#include "harness.h"
#include "zeph/ComponentLoader.h"
#include "zeph/AwareTool.h"
#include "zeph/port/affinity.h"
#include "zeph/port/module.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

constexpr int kDatagram = 64;
constexpr int kRounds = 7;  // independent rounds of every comparison
// Short samples, many per round: a busy spell of the machine then spoils a
// few samples of each side instead of one side's whole round.
constexpr int kRateSamples = 30;  // rate samples per side and round
constexpr int kRatePerSample = 1000;
constexpr int kWindow = 32;
// Round trips sampled one at a time, ABBA, with the cores kept awake, as
// the latency rows of hops_bench are (bench/harness.h, LatencyPlan).
constexpr zb::LatencyPlan kRttPlan{7, 200, 20000, 5000, 2e9, 0.05, 7};
constexpr int kProbesPerRound = 100;
// Velbin rounds are short and many: a round that a busy spell spoils is one
// of fifteen, and the median passes over it.
constexpr int kProbeRounds = 15;
constexpr int kProbeSpacingMs = 5;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

void SetRecvTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A port no one holds now (bound and released at once).
int FreePort() {
  const uint16_t port = zephtest::FreeUdpPort(INADDR_ANY);
  if (port == 0) zb::Fail(std::string("cannot find a free UDP port: ") + std::strerror(errno));
  return port;
}

// The references: one thread each, receive then send back, nothing else.
//   kBare: recvfrom and sendto on a socket bound to 127.0.0.1; it answers
//     from its one address.
//   kFromProbedAddress: bound to all addresses (INADDR_ANY), it learns the
//     address each datagram was sent to (IP_PKTINFO, recvmsg) and answers
//     from it (sendmsg): the work an echo service that answers from the
//     probed address cannot leave out, without the loop guard.
enum class ReflectorKind { kBare, kFromProbedAddress };

class Reflector {
 public:
  Reflector(int core, ReflectorKind kind) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    if (kind == ReflectorKind::kFromProbedAddress) {
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      const int on = 1;
      if (m_fd >= 0) setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (m_port = zephtest::UdpPortOf(m_fd)) == 0) {
      zb::Fail(std::string("reflector: ") + std::strerror(errno));
    }
    SetRecvTimeout(m_fd, 100);  // so the loop sees m_quit
    m_thread = std::thread([this, core, kind] {
      zb::PinHere(core);
      if (kind == ReflectorKind::kBare) {
        Bare();
      } else {
        FromProbedAddress();
      }
    });
  }
  ~Reflector() {
    m_quit.store(true);
    m_thread.join();
    close(m_fd);
  }
  int Port() const { return m_port; }

 private:
  void Bare() {
    char buf[2048];
    while (!m_quit.load()) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      sendto(m_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  void FromProbedAddress() {
    char buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    while (!m_quit.load()) {
      sockaddr_in from{};
      iovec io{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(m_fd, &msg, 0);
      if (n <= 0) continue;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (c == nullptr || c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      // The same message goes back: the sender's address, the bytes, and as
      // its source the address the datagram was sent to.
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      info.ipi_ifindex = 0;
      info.ipi_addr.s_addr = 0;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      io.iov_len = static_cast<size_t>(n);
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      sendmsg(m_fd, &msg, 0);
    }
  }

  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_quit{false};
  std::thread m_thread;
};

// A connected client socket towards 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      zb::Fail(std::string("client: ") + std::strerror(errno));
    }
    SetRecvTimeout(m_fd, 200);
    std::memset(m_buf, 0x5a, sizeof m_buf);
  }
  ~Client() { close(m_fd); }

  // Datagrams per second with kWindow in flight; a datagram lost (receive
  // timeout) is replaced so the window stays full.
  double Rate(int total) {
    int received = 0, outstanding = 0;
    const double t0 = zb::NowNs();
    while (received < total) {
      // Never more in flight than the round still needs, so nothing is
      // left over to arrive in the next round.
      while (outstanding < kWindow && received + outstanding < total) {
        Stamp();
        if (send(m_fd, m_buf, kDatagram, 0) != kDatagram) break;
        ++outstanding;
      }
      char in[2048];
      if (recv(m_fd, in, sizeof in, 0) > 0) {
        ++received;
        --outstanding;
      } else {
        outstanding = 0;  // timed out: whatever was in flight is lost
      }
    }
    return received / ((zb::NowNs() - t0) / 1e9);
  }

  // One round trip in us; a datagram lost on loopback is sent again.
  double RoundTrip() {
    char in[2048];
    for (int attempt = 0; attempt < 3; ++attempt) {
      const double t0 = zb::NowNs();
      Stamp();
      if (send(m_fd, m_buf, kDatagram, 0) != kDatagram) continue;
      if (recv(m_fd, in, sizeof in, 0) <= 0) continue;
      return (zb::NowNs() - t0) / 1000.0;
    }
    zb::Fail("no echo came back in three tries");
  }

  // Round-trip times in us, one datagram in flight, spacingMs apart.
  std::vector<double> RoundTrips(int count, int spacingMs) {
    std::vector<double> out;
    char in[2048];
    for (int i = 0; i < count; ++i) {
      const double t0 = zb::NowNs();
      Stamp();
      if (send(m_fd, m_buf, kDatagram, 0) != kDatagram) continue;
      if (recv(m_fd, in, sizeof in, 0) <= 0) continue;
      out.push_back((zb::NowNs() - t0) / 1000.0);
      if (spacingMs > 0) Sleep(static_cast<DWORD>(spacingMs));
    }
    return out;
  }

  // The same, shaped as Velbin is: this thread sends a datagram carrying
  // its send time every spacingMs, and a second thread (on receiverCore)
  // waiting in poll notes the time each echo arrives.
  std::vector<double> RoundTripsTwoThreads(int count, int spacingMs, int receiverCore) {
    std::vector<double> out;
    std::atomic<bool> quit{false};
    std::thread receiver([&] {
      zb::PinHere(receiverCore);
      char in[2048];
      while (!quit.load()) {
        pollfd wait{m_fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        const double now = zb::NowNs();
        double sent = 0;
        if (recv(m_fd, in, sizeof in, 0) < static_cast<ssize_t>(sizeof sent)) continue;
        std::memcpy(&sent, in, sizeof sent);
        out.push_back((now - sent) / 1000.0);
      }
    });
    for (int i = 0; i < count; ++i) {
      const double now = zb::NowNs();
      std::memcpy(m_buf, &now, sizeof now);
      send(m_fd, m_buf, kDatagram, 0);
      Sleep(static_cast<DWORD>(spacingMs));
    }
    Sleep(50);
    quit.store(true);
    receiver.join();
    return out;
  }

 private:
  // Every datagram differs (the echo service answers the same bytes from one
  // peer only once a second), as Velbin's probes differ by their send time.
  void Stamp() {
    ++m_serial;
    std::memcpy(m_buf, &m_serial, sizeof m_serial);
  }

  int m_fd = -1;
  uint64_t m_serial = 0;
  char m_buf[kDatagram];
};

void BenchResponder(Reflector& bare, const zb::Placement& place) {
  Reflector probed(place.Hop(0), ReflectorKind::kFromProbedAddress);
  const int port = FreePort();
  // Without the bound per destination: the row measures the service's own
  // speed, one client sending as fast as it is answered.
  CEchoResponder responder(port, 0);
  PinNewThreads(place.pinned ? std::vector<int>{place.Hop(0)} : std::vector<int>{});
  responder.Start();
  PinNewThreads({});
  for (int i = 0; i < 100 && !responder.IsListening(); ++i) Sleep(10);
  if (!responder.IsListening()) zb::Fail("the echo responder is not listening on " +
                                         std::to_string(port));
  Client ours(port);
  Client ref(bare.Port());
  Client probedRef(probed.Port());

  std::vector<zb::Round> rate, rateBare;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    std::vector<double> oursRate, refRate, oursRateB, bareRate;
    zb::Interleave(
        kRateSamples, [&] { return ours.Rate(kRatePerSample); },
        [&] { return probedRef.Rate(kRatePerSample); }, &oursRate, &refRate);
    zb::Interleave(
        kRateSamples, [&] { return ours.Rate(kRatePerSample); },
        [&] { return ref.Rate(kRatePerSample); }, &oursRateB, &bareRate);
    if (round < 0) continue;
    rate.push_back({zb::Median(oursRate), zb::Median(refRate)});
    rateBare.push_back({zb::Median(oursRateB), zb::Median(bareRate)});
  }
  std::string rttLabel;
  const zb::LatencyRounds rtt = zb::MeasureLatencyAwake(
      kRttPlan, place, [&] { return ours.RoundTrip(); }, [&] { return ref.RoundTrip(); },
      &rttLabel);
  zb::Report("echo responder rate vs probed-address reflector (window 32, 64 B)", "dgram/s", rate,
             zb::Aim::kAtLeast, 0.9, place.Label());
  zb::ReportInfo("echo responder rate vs bare recvfrom/sendto reflector", "dgram/s", rateBare,
                 place.Label());
  zb::Report("echo responder round trip p50 (64 B)", "us", rtt.p50, zb::Aim::kAtMost, 1.1,
             rttLabel);
  zb::ReportInfo("echo responder round trip p99 (64 B)", "us", rtt.p99, rttLabel);
  zb::ReportSamples("echo responder round trip (64 B)", kRttPlan, rtt);
  responder.Stop();
}

// One Velbin run of kProbesPerRound echoed probes towards the reflector,
// all component calls on one host thread that pumps its messages; returns
// the round-trip times it published, in us.
std::vector<double> VelbinRound(int reflectorPort, const zb::Placement& place) {
  std::vector<double> out;
  HANDLE hSample = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> hostId{0};
  std::atomic<CAwareTool*> velbin{nullptr};
  std::atomic<bool> failed{false};
  std::thread host([&] {
    zb::PinHere(place.Hop(2));  // the sender
    const std::string path = std::string(ZEPH_LIB_DIR) + "/libvelbin.so";
    CComponent* component = CreateComponent(path.c_str());
    if (component == nullptr) {
      failed.store(true);
      return;
    }
    // libvelbin.so makes a CAwareTool; its consumer side is inline.
    auto* probe = static_cast<CAwareTool*>(component);
    char remote[] = "127.0.0.1";
    bool ok = probe->SetConfParam("packetSize", std::to_string(kDatagram).c_str()) &&
              probe->SetConfParam("Interval", std::to_string(kProbeSpacingMs).c_str()) &&
              probe->SetConfParam("packetNum", "3") &&
              probe->SetConfParam("localPort", std::to_string(FreePort()).c_str()) &&
              probe->SetConfParam("remotePort", std::to_string(reflectorPort).c_str()) &&
              probe->SetAppParam("RemoteAddress", remote) && probe->AddListener(hSample, &SetEvent);
    // Start makes the receive thread.
    PinNewThreads(place.pinned ? std::vector<int>{place.Hop(1)} : std::vector<int>{});
    ok = ok && probe->Start();
    PinNewThreads({});
    if (!ok) {
      failed.store(true);
    } else {
      hostId.store(GetCurrentThreadId());
      velbin.store(probe);
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
      velbin.store(nullptr);
      probe->Stop();
    }
    probe->RemoveListener(hSample);
    HMODULE module = component->GetHModule();
    delete component;
    FreeLibrary(module);
  });
  while (!failed.load() && velbin.load() == nullptr) Sleep(1);
  if (failed.load()) {
    host.join();
    zb::Fail("Velbin could not be loaded, configured or started");
  }
  uint64_t lastSeq = 0;
  int empty = 0;
  while (static_cast<int>(out.size()) < kProbesPerRound && empty < 20) {
    if (WaitForSingleObject(hSample, 1000) != WAIT_OBJECT_0) {
      ++empty;
      continue;
    }
    AWARESAMPLE sample;
    if (!velbin.load()->ReadSample(&sample) || sample.sequence == lastSeq) continue;
    lastSeq = sample.sequence;
    if (sample.measured) {
      out.push_back(sample.measurement * 1000.0);
    } else {
      ++empty;
    }
  }
  PostThreadMessageA(hostId.load(), WM_QUIT, 0, 0);
  host.join();
  CloseHandle(hSample);
  if (static_cast<int>(out.size()) < kProbesPerRound) zb::Fail("Velbin saw too few echoes");
  return out;
}

// Per round one Velbin run, one run of the bare client built as Velbin is
// (its sender on the sending core) and one of the one-thread client, in
// turn; the order alternates between rounds.
void BenchVelbin(Reflector& reflector, const zb::Placement& place) {
  Client ref(reflector.Port());
  auto twoThreads = [&] {
    std::vector<double> out;
    std::thread sender([&] {
      zb::PinHere(place.Hop(2));
      out = ref.RoundTripsTwoThreads(kProbesPerRound, kProbeSpacingMs, place.Hop(1));
    });
    sender.join();
    return out;
  };
  auto oneThread = [&] {
    std::vector<double> out;
    std::thread client([&] {
      zb::PinHere(place.Hop(2));
      out = ref.RoundTrips(kProbesPerRound, kProbeSpacingMs);
    });
    client.join();
    return out;
  };
  std::vector<zb::Round> vsTwo, vsOne;
  for (int round = -1; round < kProbeRounds; ++round) {  // round -1 warms up
    std::vector<double> ours, two, one;
    if (round % 2 == 0) {
      ours = VelbinRound(reflector.Port(), place);
      two = twoThreads();
      one = oneThread();
    } else {
      one = oneThread();
      two = twoThreads();
      ours = VelbinRound(reflector.Port(), place);
    }
    if (round < 0) continue;
    vsTwo.push_back({zb::Median(ours), zb::Median(two)});
    vsOne.push_back({zb::Median(ours), zb::Median(one)});
  }
  zb::ReportJudged("Velbin round trip p50 vs a bare sender + poll receiver", "us", vsTwo,
                   "0.90..1.10x",
                   [](const zb::RoundFigures& f) { return f.ratio >= 0.9 && f.ratio <= 1.1; },
                   place.Label());
  zb::ReportInfo("Velbin round trip p50 vs a one-thread bare client (5 ms spacing)", "us", vsOne,
                 place.Label());
}

}  // namespace

int main() {
  const zb::Placement place = zb::Place(3);
  place.PinBench();
  Reflector reflector(place.Hop(0), ReflectorKind::kBare);
  BenchResponder(reflector, place);
  BenchVelbin(reflector, place);
  return 0;
}
