// Fuzzes the echo responder's datagram path over loopback: one responder
// runs for the whole fuzzing run on a free port, and each input is sent to
// it as one datagram (inputs too large for UDP are cut to 65507 bytes).
//
// Checks: a datagram of 1 to 255 bytes comes back unchanged to its sender,
// and is counted; any other is dropped without an answer and the service goes
// on, which a marker datagram sent after it shows: the marker's echo must be
// the next thing that arrives.
//
// The service answers the same bytes from one peer once a second, so an input
// repeated within that time goes out from another of a few client sockets,
// and is skipped when all of them sent it lately.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "EchoResponder.h"
#include "fuzz_util.h"
#include "zeph/port/clock.h"
#include "zeph/port/msgbox_recorder.h"

namespace {

constexpr size_t kMaxUdp = 65507;
constexpr int kClients = 4;
// Longer than the service remembers what it sent (about a second).
constexpr uint64_t kRepeatMs = 1500;
// Loopback answers in microseconds; this is only a bound for a wedged service.
constexpr int kReplyWaitMs = 5000;

struct EchoRig {
  CMessageBoxRecorder boxes;
  uint16_t servicePort = 0;
  CEchoResponder* responder = nullptr;
  int clients[kClients] = {-1, -1, -1, -1};
  // Per client: payload hash -> when it was last sent.
  std::unordered_map<uint64_t, uint64_t> sentAtMs[kClients];
  int client = -1;  // the one in use for this input
  sockaddr_in service{};
  uint64_t markers = 0;
  std::vector<uint8_t> reply = std::vector<uint8_t>(kMaxUdp + 1);

  ~EchoRig() {
    delete responder;
    for (int fd : clients) {
      if (fd >= 0) close(fd);
    }
  }
};

EchoRig* g_rig = nullptr;

void Send(const void* data, size_t size) {
  const ssize_t n = sendto(g_rig->client, data, size, 0,
                           reinterpret_cast<const sockaddr*>(&g_rig->service), sizeof g_rig->service);
  if (n != static_cast<ssize_t>(size)) zephfuzz::Fail("sendto of %zu bytes: %m", size);
}

long Reply() {
  sockaddr_in from{};
  const long n = zephfuzz::ReceiveWithin(g_rig->client, g_rig->reply.data(), g_rig->reply.size(),
                                         kReplyWaitMs, &from);
  if (n < 0) zephfuzz::Fail("no answer from the echo service within %d ms", kReplyWaitMs);
  if (from.sin_port != htons(g_rig->servicePort)) {
    zephfuzz::Fail("answer from port %u, not the service's %u", ntohs(from.sin_port),
                   g_rig->servicePort);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static EchoRig rig;
  g_rig = &rig;
  // The service binds a port it is given; take one the system just had free
  // and retry if another process got there first.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rig.servicePort = zephfuzz::FreeUdpPort();
    rig.boxes.Clear();
    // Without the bound per destination: every input is answered or dropped
    // by what it is, not by how many came before it.
    rig.responder = new CEchoResponder(rig.servicePort, 0);
    rig.responder->Start();
    if (rig.responder->IsListening() && rig.boxes.Count() == 0) break;
    delete rig.responder;
    rig.responder = nullptr;
  }
  if (rig.responder == nullptr) zephfuzz::Fail("the echo service could not start");
  for (int& fd : rig.clients) {
    uint16_t clientPort = 0;
    fd = zephfuzz::LoopbackSocket(&clientPort);
    // Room for the largest datagram in flight.
    int bytes = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  rig.service = zephfuzz::Loopback(rig.servicePort);
  return 0;
}

// A client that has not sent these bytes lately (and notes that it now
// does), or -1.
int FreshClient(const uint8_t* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  const uint64_t now = GetMonotonicMs();
  for (int c = 0; c < kClients; ++c) {
    auto& sent = g_rig->sentAtMs[c];
    if (sent.size() > 100000) {
      for (auto it = sent.begin(); it != sent.end();) {
        it = now - it->second > kRepeatMs ? sent.erase(it) : std::next(it);
      }
    }
    auto it = sent.find(hash);
    if (it != sent.end() && now - it->second <= kRepeatMs) continue;
    sent[hash] = now;
    return g_rig->clients[c];
  }
  return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxUdp) size = kMaxUdp;
  g_rig->client = g_rig->clients[0];
  if (size >= 1 && size <= static_cast<size_t>(CEchoResponder::kMaxDatagram)) {
    g_rig->client = FreshClient(data, size);
    if (g_rig->client < 0) return 0;
  }
  const uint64_t before = g_rig->responder->GetEchoCount();
  Send(data, size);
  if (size >= 1 && size <= static_cast<size_t>(CEchoResponder::kMaxDatagram)) {
    const long n = Reply();
    if (n != static_cast<long>(size) || std::memcmp(g_rig->reply.data(), data, size) != 0) {
      zephfuzz::Fail("a %zu-byte datagram came back as %ld different bytes", size, n);
    }
    if (g_rig->responder->GetEchoCount() != before + 1) zephfuzz::Fail("echo not counted once");
  } else {
    char marker[32];
    const int m = std::snprintf(marker, sizeof marker, "marker %llu",
                                static_cast<unsigned long long>(++g_rig->markers));
    Send(marker, static_cast<size_t>(m));
    const long n = Reply();
    if (n != m || std::memcmp(g_rig->reply.data(), marker, static_cast<size_t>(m)) != 0) {
      zephfuzz::Fail("a %zu-byte datagram was answered (%ld bytes back)", size, n);
    }
    if (g_rig->responder->GetEchoCount() != before + 1) zephfuzz::Fail("dropped datagram counted");
  }
  if (g_rig->boxes.Count() != 0) {
    zephfuzz::Fail("message box: %s", g_rig->boxes.Boxes().front().text.c_str());
  }
  return 0;
}
