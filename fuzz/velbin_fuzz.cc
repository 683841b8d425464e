// Fuzzes Velbin's receive loop over loopback. One probe from libvelbin.so
// runs for the whole fuzzing run: it sends a probe every millisecond (while
// this thread pumps its timer) to a "peer" socket of this program, which
// keeps the send times the probes carry. Each input is one datagram sent to
// the probe's port:
//   byte 0, bit 0: its first 8 bytes are replaced by a send time of a probe
//                  not yet answered (a genuine echo), when it has 8 bytes;
//   byte 0, bit 1: it comes from a stranger socket, not the peer;
//   the rest:      the datagram.
// The wait T (Interval x packetNum) is longer than any run, so every
// publication comes from an accepted echo.
//
// Checks: a genuine echo from the peer is taken (one publication); a
// datagram from a stranger, one shorter than 8 bytes, one that repeats an
// answered send time or carries a time never sent is ignored (none). After
// each datagram a genuine echo of the oldest unanswered probe follows; its
// publication, the only one with a round trip that long, marks the point
// where the datagram has been handled, and the publication count there must
// be exactly one more than the datagram's own share.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "fuzz_util.h"
#include "zeph/AwareTool.h"
#include "zeph/port/clock.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/window.h"

namespace {

constexpr size_t kMaxUdp = 65507;
// Unanswered send times kept: fewer than the probe's ring of 256, so every
// one kept is still known to the probe.
constexpr size_t kStock = 200;
// The marker echo is this much older than any genuine echo of the input.
constexpr int64_t kMarginNs = 10'000'000;
constexpr int kWaitMs = 5000;

struct VelbinRig {
  CMessageBoxRecorder boxes;
  HMODULE library = nullptr;
  CAwareTool* probe = nullptr;  // the Velbin probe, through its public base
  uint16_t probePort = 0;
  uint16_t peerPort = 0;
  int peer = -1;
  int stranger = -1;
  std::deque<int64_t> stock;   // unanswered send times, oldest first
  std::set<int64_t> answered;  // taken by the probe: a repeat must be ignored
  std::set<int64_t> unknown;   // sent, unanswered, maybe gone from the ring
  std::vector<uint8_t> datagram;

};

VelbinRig* g_rig = nullptr;

int64_t Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

void DrainProbes() {
  uint8_t buffer[kMaxUdp];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(g_rig->peer, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (ntohs(from.sin_port) != g_rig->probePort || n < 8) continue;
    int64_t sent = 0;
    std::memcpy(&sent, buffer, 8);
    g_rig->stock.push_back(sent);
    if (g_rig->stock.size() > kStock) {
      g_rig->unknown.insert(g_rig->stock.front());
      g_rig->stock.pop_front();
    }
  }
}

// Pumps this thread's timer (the probe sends from it) until two unanswered
// send times at least kMarginNs apart are at hand.
void Refill() {
  const uint64_t end = GetMonotonicMs() + kWaitMs;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    DrainProbes();
    const auto& s = g_rig->stock;
    if (s.size() >= 2 && s.back() - s.front() >= kMarginNs) return;
    if (GetMonotonicMs() > end) zephfuzz::Fail("the probe sent %zu probes in %d ms", s.size(), kWaitMs);
    pollfd fd{GetMessageQueueFd(), POLLIN, 0};
    poll(&fd, 1, 1);
  }
}

void SendFrom(int s, const void* data, size_t size) {
  const sockaddr_in to = zephfuzz::Loopback(g_rig->probePort);
  const ssize_t n = sendto(s, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(size)) zephfuzz::Fail("sendto of %zu bytes: %m", size);
}

AWARESAMPLE Latest() {
  AWARESAMPLE sample{};
  if (!g_rig->probe->ReadSample(&sample)) sample.sequence = 0;
  return sample;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Never destroyed: the probe keeps running until the process ends. Stopping
  // it from an exit handler would run after the library's own statics are
  // gone (its timer table is destroyed at exit).
  g_rig = new VelbinRig;
  VelbinRig& rig = *g_rig;
  const std::string path = std::string(ZEPH_LIB_DIR) + "/libvelbin.so";
  rig.library = LoadLibraryA(path.c_str());
  if (rig.library == nullptr) zephfuzz::Fail("cannot load %s: %s", path.c_str(), GetLoaderError().c_str());
  auto get = reinterpret_cast<GETTHISCOMPONENT>(GetProcAddress(rig.library, "GetThisComponent"));
  if (get == nullptr) zephfuzz::Fail("%s has no GetThisComponent", path.c_str());
  rig.probe = static_cast<CAwareTool*>(get());

  rig.peer = zephfuzz::LoopbackSocket(&rig.peerPort);
  uint16_t strangerPort = 0;
  rig.stranger = zephfuzz::LoopbackSocket(&strangerPort);
  int bytes = 1 << 20;
  setsockopt(rig.peer, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);

  char number[16];
  auto set = [&](const char* name, long value) {
    std::snprintf(number, sizeof number, "%ld", value);
    if (!rig.probe->SetConfParam(CWord(name), CWord(number))) zephfuzz::Fail("%s refused", name);
  };
  set("remotePort", rig.peerPort);
  set("Interval", 1);
  set("packetNum", 100'000'000);
  char address[] = "127.0.0.1";
  if (!rig.probe->SetAppParam(CWord("RemoteAddress"), address)) zephfuzz::Fail("address refused");
  // The probe binds the port it is given: take one just free, and retry if
  // another process got there first.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rig.probePort = zephfuzz::FreeUdpPort();
    set("localPort", rig.probePort);
    rig.boxes.Clear();
    rig.probe->Start();
    if (rig.boxes.Count() == 0) break;
    rig.probe->Stop();
  }
  if (rig.boxes.Count() != 0) zephfuzz::Fail("the probe could not start: %s", rig.boxes.Boxes()[0].text.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VelbinRig& rig = *g_rig;
  const uint8_t mode = size > 0 ? data[0] : 0;
  const uint8_t* payload = size > 0 ? data + 1 : data;
  size_t length = size > 0 ? size - 1 : 0;
  if (length > kMaxUdp) length = kMaxUdp;
  rig.datagram.assign(payload, payload + length);

  Refill();
  const bool fromStranger = (mode & 2) != 0;
  int64_t sent = 0;
  if ((mode & 1) != 0 && length >= 8) {
    sent = rig.stock.back();
    rig.stock.pop_back();
    std::memcpy(rig.datagram.data(), &sent, 8);
  } else if (length >= 8) {
    std::memcpy(&sent, rig.datagram.data(), 8);
  }

  // How many publications the datagram must make: 1, 0, or -1 when it
  // cannot be told (a time that may have left the probe's ring).
  int expected = 0;
  const bool genuine = (mode & 1) != 0 && length >= 8;
  if (fromStranger || length < 8 || sent == 0) {
    expected = 0;
  } else if (genuine) {
    expected = 1;
  } else if (rig.answered.count(sent) != 0) {
    expected = 0;
  } else if (rig.unknown.count(sent) != 0) {
    expected = -1;
  } else {
    bool inStock = false;
    for (int64_t t : rig.stock) inStock = inStock || t == sent;
    expected = inStock ? -1 : 0;
  }
  // Whatever the probe did with it, the time is no longer a clean one.
  if (length >= 8 && expected != 0) {
    for (auto it = rig.stock.begin(); it != rig.stock.end(); ++it) {
      if (*it == sent) {
        rig.stock.erase(it);
        break;
      }
    }
    if (expected == 1) rig.answered.insert(sent);
    else rig.unknown.insert(sent);
  } else if (genuine) {
    rig.unknown.insert(sent);  // sent by a stranger: still in the ring
  }

  const uint64_t before = Latest().sequence;
  SendFrom(fromStranger ? rig.stranger : rig.peer, rig.datagram.data(), rig.datagram.size());

  // The marker: the oldest unanswered probe, echoed by the peer.
  const int64_t marker = rig.stock.front();
  rig.stock.pop_front();
  rig.answered.insert(marker);
  uint8_t echo[64] = {};
  std::memcpy(echo, &marker, 8);
  const double markerAgeMs = static_cast<double>(Now() - marker) / 1e6;
  SendFrom(rig.peer, echo, sizeof echo);

  const uint64_t end = GetMonotonicMs() + kWaitMs;
  // A genuine echo of the input handled very late could look as old as the
  // marker; its own publication must then be counted first.
  const uint64_t least = before + 1 + (expected > 0 ? 1 : 0);
  // The marker's round trip is at least its age as it left and at most its
  // age when the sample is read: a time older than the marker's (one that
  // may have left the probe's ring, taken after all) publishes a longer
  // one, which must not pass for the marker's, or the marker's own
  // publication would count against the next input.
  int64_t readNs = Now();
  AWARESAMPLE sample = Latest();
  auto isMarker = [&] {
    return sample.sequence >= least && sample.measured && sample.measurement >= markerAgeMs &&
           sample.measurement <= static_cast<double>(readNs - marker) / 1e6;
  };
  while (!isMarker()) {
    if (GetMonotonicMs() > end) {
      zephfuzz::Fail("no publication of the marker echo within %d ms (expected %d from the "
                     "%zu-byte datagram; %llu publications)", kWaitMs, expected, length,
                     static_cast<unsigned long long>(sample.sequence - before));
    }
    usleep(50);
    readNs = Now();
    sample = Latest();
  }
  if (sample.value != 12.0) zephfuzz::Fail("an echo within T published %g", sample.value);
  if (expected >= 0 && sample.sequence != before + 1 + static_cast<uint64_t>(expected)) {
    zephfuzz::Fail("the %zu-byte datagram (mode %u) made %lld publications, expected %d", length,
                   mode, static_cast<long long>(sample.sequence - before) - 1, expected);
  }
  if (rig.boxes.Count() != 0) zephfuzz::Fail("message box: %s", rig.boxes.Boxes().front().text.c_str());
  return 0;
}
