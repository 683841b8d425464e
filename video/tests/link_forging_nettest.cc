// A stranger on the segment forges the peer's address. Three hosts, each a
// network namespace of its own (a child process each), on one bridge:
//   R (10.79.0.1) runs the LINK under test, receiving;
//   P (10.79.0.2) its peer, whose LINK sends ten frames a second;
//   F (10.79.0.3) the stranger. The bridge learns no addresses, so it
//     floods what R sends to P to F's port as well: F reads R's reports off
//     the wire (P's session and R's cookie) and sends, from P's address and
//     port (IP_TRANSPARENT lets it send from an address it does not have),
//     the frame 0xFFFFFFFF of the current session with the cookie, then one-
//     fragment frames of random sessions ten a second, then reports forged
//     to P from R's address: of a random session, a real one replayed, one
//     whose figures cannot be.
// R must go on showing P's frames and none of F's; each forgery is counted
// where it lands. The whole run lasts some 8 s; every wait is bounded.
// Needs root (namespaces, veth pairs, a bridge); skips with the reason
// otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FrameAssembler.h"
#include "LinkRate.h"
#include "temp_dir.h"
#include "video_support.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"

namespace {

namespace zv = zeph::video;
using zephtest::Loaded;

constexpr const char* kAddressR = "10.79.0.1";
constexpr const char* kAddressP = "10.79.0.2";
constexpr uint16_t kPort = 5603;  // LINK's own; each host has its ports to itself

// The schedule, in ms after the hosts were told to go. The stranger
// forges frames in two windows of 2 s and, after a pause that lets R's
// challenges of the random sessions end, reports for 1 s.
constexpr uint64_t kFreezeFrom = 1500, kRandomFrom = 3500, kPauseFrom = 5500,
                   kReportsFrom = 5800, kForgeryEnd = 6800, kPeerEnd = 7800, kReceiverEnd = 8300;
// Each window's frames from P that R must have shown (P sends 20 in 2 s):
// few enough for a loaded machine, and none of them come on a LINK that a
// stranger can freeze or take over.
constexpr int kLeastShown = 5;

// A frame of P's: "REAL" and its number, then bytes; F's start "FAKE".
std::vector<uint8_t> Frame(const char* tag, uint32_t number, size_t size) {
  std::vector<uint8_t> frame(size);
  std::mt19937 random(number);
  for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
  std::memcpy(frame.data(), tag, 4);
  std::memcpy(frame.data() + 4, &number, 4);
  return frame;
}

// "name value" lines, one a counter or a figure, written by a host.
using Results = std::map<std::string, long long>;

Results ReadResults(const std::string& path) {
  Results results;
  std::ifstream in(path);
  std::string name;
  long long value = 0;
  while (in >> name >> value) results[name] = value;
  return results;
}

void WriteResults(const std::string& path, const Results& results) {
  std::ofstream out(path);
  for (const auto& [name, value] : results) out << name << " " << value << "\n";
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// R: the bridge with both ports, learning off, and the LINK that receives.
int RunReceiver(uint64_t startMs, const std::string& out) {
  // The bridge's own address fixed: else it follows the least of its
  // ports', and changes (under P's cached neighbour entry) when F's port
  // goes away with F.
  if (!Shell("ip link set lo up && "
             "ip link add name br0 address 02:79:00:00:00:01 type bridge && "
             "ip link set dev rp master br0 && ip link set dev rf master br0 && "
             "ip link set dev rp type bridge_slave learning off && "
             "ip link set dev rf type bridge_slave learning off && "
             "ip addr add 10.79.0.1/24 dev br0 && ip link set dev rp up && "
             "ip link set dev rf up && ip link set dev br0 up")) {
    return 3;
  }
  Results results;
  {
    Loaded link("liblink.so");
    char peer[] = "10.79.0.2";
    link.App("RemoteAddress", peer);
    const uint64_t windows[3][2] = {
        {kFreezeFrom, kRandomFrom}, {kRandomFrom, kPauseFrom}, {kReportsFrom, kPeerEnd}};
    const char* names[] = {"shownWhileFrozen", "shownWhileRandom", "shownWhileReports"};
    long long shown[3] = {0, 0, 0}, foreign = 0, newest = 0, backwards = 0;
    for (uint64_t now = GetMonotonicMs() - startMs; now < kReceiverEnd;
         now = GetMonotonicMs() - startMs) {
      const std::vector<uint8_t> got = link.Run();
      if (!got.empty()) {
        uint32_t number = 0;
        if (got.size() >= 8 && std::memcmp(got.data(), "REAL", 4) == 0) {
          std::memcpy(&number, got.data() + 4, 4);
          if (got != Frame("REAL", number, got.size())) ++foreign;
        } else {
          ++foreign;
        }
        if (number != 0 && number <= newest) ++backwards;
        if (number > newest) newest = number;
        for (int w = 0; w < 3; ++w)
          if (number != 0 && now >= windows[w][0] && now < windows[w][1]) ++shown[w];
      }
      Sleep(10);
    }
    for (int w = 0; w < 3; ++w) results[names[w]] = shown[w];
    results["foreignShown"] = foreign;
    results["backwardsShown"] = backwards;
    results["newestShown"] = newest;
    for (const char* counter : {"farAheadFrames", "forgedDatagrams", "unprovenDatagrams",
                                "sessionChanges", "framesDelivered", "strangerDatagrams"})
      results[counter] = static_cast<long long>(link.Counter(counter));
  }
  WriteResults(out, results);
  return 0;
}

// P: ten frames a second of 3000 bytes (three datagrams each).
int RunPeer(uint64_t startMs, const std::string& out) {
  if (!Shell("ip link set lo up && ip addr add 10.79.0.2/24 dev eth0 && "
             "ip link set dev eth0 up")) {
    return 3;
  }
  Results results;
  {
    Loaded link("liblink.so");
    char peer[] = "10.79.0.1";
    link.App("RemoteAddress", peer);
    // Each report counter over the window of forged reports (and a little
    // after, for the last of them to land).
    const char* counters[] = {"reportsTaken", "foreignReports", "staleReports",
                              "malformedReports", "farAheadReports"};
    constexpr int kCounters = 5;
    long long before[kCounters] = {-1, -1, -1, -1, -1}, after[kCounters] = {-1, -1, -1, -1, -1};
    long long takenAtEnd = 0;
    uint32_t number = 0;
    for (uint64_t now = GetMonotonicMs() - startMs; now < kPeerEnd;
         now = GetMonotonicMs() - startMs) {
      for (int i = 0; i < kCounters; ++i) {
        if (before[i] < 0 && now >= kReportsFrom - 150)
          before[i] = static_cast<long long>(link.Counter(counters[i]));
        if (after[i] < 0 && now >= kForgeryEnd + 200)
          after[i] = static_cast<long long>(link.Counter(counters[i]));
      }
      link.Run(Frame("REAL", ++number, 3000));
      Sleep(100);
    }
    takenAtEnd = static_cast<long long>(link.Counter("reportsTaken"));
    results["framesSent"] = number;
    results["reportsTakenAfterForged"] = takenAtEnd - after[0];
    for (int i = 0; i < kCounters; ++i)
      results[std::string(counters[i]) + "WhileForged"] = after[i] - before[i];
  }
  WriteResults(out, results);
  return 0;
}

// A UDP socket of F's that sends as address:kPort, an address F does not
// have; -1 when the kernel will not.
int SpoofingSocket(const char* address) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (s < 0 || setsockopt(s, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("spoofing socket");
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

bool SendTo(int s, const char* address, const uint8_t* data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, address, &to.sin_addr);
  return sendto(s, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(size);
}

// F: reads what reaches its port of the bridge, and forges.
int RunStranger(uint64_t startMs, const std::string& out) {
  if (!Shell("ip link set lo up && ip addr add 10.79.0.3/24 dev eth0 && "
             "ip link set dev eth0 promisc on && ip link set dev eth0 up")) {
    return 3;
  }
  // Every IPv4 packet on eth0, whomever it is for.
  const int sniffer = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_IP);
  where.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
  if (sniffer < 0 || bind(sniffer, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    std::perror("packet socket");
    return 4;
  }
  const int asPeer = SpoofingSocket(kAddressP);      // to R
  const int asReceiver = SpoofingSocket(kAddressR);  // to P
  if (asPeer < 0 || asReceiver < 0) return 5;
  in_addr fromR{}, toP{};
  inet_pton(AF_INET, kAddressR, &fromR);
  inet_pton(AF_INET, kAddressP, &toP);

  Results results;
  bool known = false;
  zv::LINKREPORT seen{};
  uint8_t lastReport[zv::kReportSize];
  std::mt19937 random(2026);
  uint64_t nextForgery = kFreezeFrom;
  long long freezes = 0, randoms = 0, reports = 0, failed = 0;
  long long kinds[4] = {0, 0, 0, 0};
  for (uint64_t now = GetMonotonicMs() - startMs; now < kForgeryEnd;
       now = GetMonotonicMs() - startMs) {
    // What the bridge flooded: R's reports to P teach F the session, the
    // cookie and how the reports are numbered.
    uint8_t packet[2048];
    pollfd p{sniffer, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      const ssize_t n = recv(sniffer, packet, sizeof packet, 0);
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      if (n >= static_cast<ssize_t>(sizeof(iphdr)) && ip->version == 4 &&
          ip->protocol == IPPROTO_UDP && ip->saddr == fromR.s_addr && ip->daddr == toP.s_addr) {
        const size_t ipBytes = ip->ihl * 4u;
        const auto* udp = reinterpret_cast<const udphdr*>(packet + ipBytes);
        const size_t at = ipBytes + sizeof(udphdr);
        zv::LINKREPORT r;
        if (static_cast<size_t>(n) >= at && ntohs(udp->dest) == kPort &&
            zv::ReadReport(packet + at, static_cast<size_t>(n) - at, &r) && r.intervalUs != 0) {
          seen = r;
          std::memcpy(lastReport, packet + at, zv::kReportSize);
          known = true;
        }
      }
    }
    if (now < nextForgery) continue;
    nextForgery += 100;
    uint8_t wire[zv::kMaxDatagram];
    if (now < kRandomFrom) {
      if (!known) continue;
      // The session's frame 0xFFFFFFFF, the cookie and the next sequence
      // numbers copied off the wire: on its own, before, every real frame
      // was older from then on.
      const std::vector<uint8_t> fake = Frame("FAKE", 0xFFFFFFFFu, 500);
      const zv::LINKSTAMP stamp{seen.cookie, seen.highestSequence + 1, 0};
      const size_t size = zv::MakeDatagram(seen.session, 0xFFFFFFFFu, fake.data(), 500, 0, wire,
                                           stamp);
      SendTo(asPeer, kAddressR, wire, size) ? ++freezes : ++failed;
    } else if (now < kPauseFrom) {
      // Knowing nothing: a whole frame of a random session.
      const std::vector<uint8_t> fake = Frame("FAKE", 1, 500);
      const size_t size =
          zv::MakeDatagram(static_cast<uint32_t>(random()), 1, fake.data(), 500, 0, wire);
      SendTo(asPeer, kAddressR, wire, size) ? ++randoms : ++failed;
    } else if (known && now >= kReportsFrom) {
      // To P from R's address: a report of a random session and cookie, the
      // last real one again, and one that more arrived than was sent.
      zv::LINKREPORT r = seen;
      switch (reports % 4) {
        case 0:
          r.session = static_cast<uint32_t>(random());
          r.cookie = static_cast<uint32_t>(random()) | 1u;
          r.number = seen.number + 1;
          zv::WriteReport(r, wire);
          break;
        case 1:
          std::memcpy(wire, lastReport, zv::kReportSize);
          break;
        case 2:
          r.number = seen.number + 1;
          r.arrived = r.expected + 5;
          zv::WriteReport(r, wire);
          break;
        default:
          // Copied off the wire but numbered 0xFFFFFFFF, all lost: were it
          // believed, every real report would be older from then on.
          r.number = 0xFFFFFFFFu;
          r.arrived = 0;
          r.bytes = 0;
          r.frames = 0;
          zv::WriteReport(r, wire);
          break;
      }
      if (SendTo(asReceiver, kAddressP, wire, zv::kReportSize)) {
        ++kinds[reports++ % 4];
      } else {
        ++failed;
      }
    }
  }
  results["sawReports"] = known ? 1 : 0;
  results["freezesSent"] = freezes;
  results["randomSessionsSent"] = randoms;
  results["reportsForged"] = reports;
  results["foreignForged"] = kinds[0];
  results["replaysForged"] = kinds[1];
  results["malformedForged"] = kinds[2];
  results["farAheadForged"] = kinds[3];
  results["sendFailures"] = failed;
  WriteResults(out, results);
  close(sniffer);
  close(asPeer);
  close(asReceiver);
  return 0;
}

struct Host {
  const char* name;
  std::function<int(uint64_t, const std::string&)> run;
  pid_t pid = -1;
  int ready = -1;  // the child says 'y' once in its own namespace, 'n' when it cannot be
  int go = -1;     // the parent says 'g' (and the time to count from) or 'x'
};

// Reads one byte within ms; 0 when none came.
char ReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, ms) <= 0 || read(fd, &c, 1) != 1) return 0;
  return c;
}

void StartHost(Host* host, const std::string& out) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  host->pid = fork();
  ASSERT_GE(host->pid, 0);
  if (host->pid == 0) {
    close(ready[0]);
    close(go[1]);
    const bool own = unshare(CLONE_NEWNET) == 0;
    if (write(ready[1], own ? "y" : "n", 1) != 1 || !own) _exit(77);
    uint64_t startMs = 0;
    pollfd p{go[0], POLLIN, 0};
    if (ReadByte(go[0], 20000) != 'g' || poll(&p, 1, 1000) <= 0 ||
        read(go[0], &startMs, sizeof startMs) != sizeof startMs) {
      _exit(76);
    }
    std::fflush(stdout);
    _exit(host->run(startMs, out));
  }
  close(ready[1]);
  close(go[0]);
  host->ready = ready[0];
  host->go = go[1];
}

// The exit status of each host within ms (killed after); -1 when killed.
std::vector<int> WaitHosts(std::vector<Host>* hosts, int ms) {
  std::vector<int> statuses(hosts->size(), -2);
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(ms);
  for (size_t i = 0; i < hosts->size(); ++i) {
    Host& h = (*hosts)[i];
    int status = 0;
    while (waitpid(h.pid, &status, WNOHANG) == 0) {
      if (GetMonotonicMs() > end) {
        kill(h.pid, SIGKILL);
        waitpid(h.pid, &status, 0);
        break;
      }
      Sleep(10);
    }
    statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(h.ready);
    close(h.go);
  }
  return statuses;
}

TEST(LinkForging, AStrangerOnTheSegmentNeitherFreezesNorTakesTheVideo) {
  zephtest::TempDir dir;
  std::vector<Host> hosts = {{"R", RunReceiver}, {"P", RunPeer}, {"F", RunStranger}};
  for (Host& h : hosts) ASSERT_NO_FATAL_FAILURE(StartHost(&h, dir.Path() + "/" + h.name));
  bool own = true;
  for (Host& h : hosts) own = ReadByte(h.ready, 10000) == 'y' && own;
  // R's two ports of the bridge, each a veth pair into P's or F's namespace.
  const std::string R = std::to_string(hosts[0].pid);
  const bool linked =
      own &&
      Shell("ip link add name rp netns " + R + " type veth peer name eth0 netns " +
            std::to_string(hosts[1].pid)) &&
      Shell("ip link add name rf netns " + R + " type veth peer name eth0 netns " +
            std::to_string(hosts[2].pid));
  const uint64_t startMs = GetMonotonicMs();
  // A host that could not make its namespace has ended: writing to it must
  // fail, not end the test.
  const auto oldPipe = signal(SIGPIPE, SIG_IGN);
  for (Host& h : hosts) {
    const char say = linked ? 'g' : 'x';
    (void)!write(h.go, &say, 1);
    (void)!write(h.go, &startMs, sizeof startMs);
  }
  signal(SIGPIPE, oldPipe);
  const std::vector<int> statuses = WaitHosts(&hosts, 30000);
  if (!own) GTEST_SKIP() << "no network namespace can be made here (not root?)";
  if (!linked) GTEST_SKIP() << "veth pairs between namespaces cannot be made here";
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (statuses[i] == 3) GTEST_SKIP() << "host " << hosts[i].name << " cannot set up its links";
    ASSERT_EQ(statuses[i], 0) << "host " << hosts[i].name;
  }
  const Results r = ReadResults(dir.Path() + "/R");
  const Results p = ReadResults(dir.Path() + "/P");
  const Results f = ReadResults(dir.Path() + "/F");
  auto Show = [&] {
    std::ostringstream text;
    for (const auto* set : {&r, &p, &f})
      for (const auto& [name, value] : *set) text << name << " " << value << "\n";
    return text.str();
  };

  std::printf("%s", Show().c_str());
  // The stranger did what it meant to.
  ASSERT_EQ(f.at("sawReports"), 1) << "the bridge flooded no report to the stranger\n" << Show();
  EXPECT_GE(f.at("freezesSent"), 10) << Show();
  EXPECT_GE(f.at("randomSessionsSent"), 15) << Show();
  EXPECT_GE(f.at("reportsForged"), 6) << Show();
  EXPECT_EQ(f.at("sendFailures"), 0) << Show();

  // R showed P's frames through every window, and never one of F's.
  EXPECT_GE(r.at("shownWhileFrozen"), kLeastShown) << Show();
  EXPECT_GE(r.at("shownWhileRandom"), kLeastShown) << Show();
  EXPECT_GE(r.at("shownWhileReports"), kLeastShown) << Show();
  EXPECT_EQ(r.at("foreignShown"), 0) << Show();
  EXPECT_EQ(r.at("backwardsShown"), 0) << Show();
  EXPECT_GE(r.at("newestShown"), p.at("framesSent") - 5) << Show();
  EXPECT_GE(r.at("farAheadFrames"), 1) << Show();
  EXPECT_GE(r.at("forgedDatagrams") + r.at("unprovenDatagrams"), 15) << Show();
  EXPECT_EQ(r.at("sessionChanges"), 0) << Show();
  EXPECT_EQ(r.at("strangerDatagrams"), 0) << "the forgeries carried P's address and port\n"
                                           << Show();

  // P counted each forged report where it belongs and went on taking R's.
  EXPECT_GE(p.at("foreignReportsWhileForged"), f.at("foreignForged")) << Show();
  EXPECT_GE(p.at("staleReportsWhileForged"), f.at("replaysForged")) << Show();
  EXPECT_GE(p.at("malformedReportsWhileForged"), f.at("malformedForged")) << Show();
  EXPECT_EQ(p.at("farAheadReportsWhileForged"), f.at("farAheadForged")) << Show();
  EXPECT_GE(p.at("reportsTakenWhileForged"), 3) << Show();
  EXPECT_GE(p.at("reportsTakenAfterForged"), 3) << "a forged report made R's real ones stale\n"
                                                << Show();
}

}  // namespace
