// CEchoResponder: see EchoResponder.h for the thread contract.
#include "EchoResponder.h"

#include <cerrno>
#include <cstring>

#include "zeph/port/clock.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/thread.h"

namespace {
constexpr const char* kMsgSocket = "Socket Error: Can not create Socket!";
constexpr const char* kMsgBind = "Bind Error: Can not bind local address to Socket!";

// What the worker has just sent to whom, for about a second: a datagram
// from a peer equal to what was just sent to that peer is the peer echoing
// our echo (another echo service, or a forged source); it is not answered,
// so two services never echo one datagram to each other for ever.
//
// One look per datagram: the payload's hash is computed once, a word at a
// time, and with the peer's address and port picks one of 64 slots, which
// holds the payload, its hash, the peer's address and port, and when it was
// sent there. Check and remember are one step: a datagram that finds its
// slot filled by that same send (the same bytes, compared whole once the
// hash and peer agree, so no two payloads are ever taken for each other)
// less than a second ago is dropped; any other is answered and takes the
// slot. A send is forgotten after a second or when a later
// send takes its slot, whichever comes first; a loop is caught on the first
// round trip that finds its send still there. The time comes from the
// coarse clock (a few ms), which is all a one-second memory needs. Fixed
// storage, no allocation. Worker thread only.
class CRecentEchoes {
 public:
  static constexpr uint64_t kRememberMs = 1000;

  // 64 bits of the payload, read 8 bytes at a time (the last word padded
  // with zeros) after a first step over its length, so that payloads of
  // different lengths start apart.
  static uint64_t Hash(const char* data, size_t n) {
    uint64_t h = Step(0x9e3779b97f4a7c15ull, n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) h = Step(h, Word(data + i, 8));
    if (i < n) h = Step(h, Word(data + i, n - i));
    return h;
  }

  // True when the datagram with this hash from peer is what was sent there
  // within the last second: drop it. Otherwise it is remembered as sent to
  // peer now (the caller answers it) and false is returned.
  // data holds n bytes, at most kMaxBytes.
  bool EchoesWhatWasSent(const sockaddr_in& peer, const char* data, size_t n, uint64_t hash,
                         uint64_t nowMs) {
    Sent& slot = m_slots[SlotOf(hash, peer)];
    if (slot.atMs != 0 && slot.hash == hash && slot.address == peer.sin_addr.s_addr &&
        slot.port == peer.sin_port && nowMs - slot.atMs <= kRememberMs && slot.length == n &&
        std::memcmp(slot.data, data, n) == 0) {
      return true;
    }
    // A zero time marks an empty slot; the clock is never 0 after boot, but
    // make sure.
    slot.hash = hash;
    slot.atMs = nowMs == 0 ? 1 : nowMs;
    slot.address = peer.sin_addr.s_addr;
    slot.port = peer.sin_port;
    slot.length = static_cast<uint16_t>(n);
    std::memcpy(slot.data, data, n);
    return false;
  }

  static constexpr size_t kMaxBytes = CEchoResponder::kMaxDatagram;

 private:
  static constexpr size_t kSlots = 64;
  static constexpr int kSlotShift = 58;  // 64 - log2(kSlots)
  struct Sent {
    uint64_t hash;
    uint64_t atMs;
    in_addr_t address;
    in_port_t port;
    uint16_t length;
    char data[kMaxBytes];
  };

  // The top bits of a multiply, which every bit of the hash and of the
  // peer reaches, so the same bytes sent to two peers seldom share a slot.
  static size_t SlotOf(uint64_t hash, const sockaddr_in& peer) {
    const uint64_t who = (uint64_t{peer.sin_addr.s_addr} << 16) | peer.sin_port;
    return static_cast<size_t>(((hash ^ who) * 0x9e3779b97f4a7c15ull) >> kSlotShift);
  }
  static uint64_t Word(const char* p, size_t n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
  }
  static uint64_t Step(uint64_t h, uint64_t w) {
    h ^= w;
    // Odd, so each step is one to one: payloads that differ in one word
    // (Velbin's differ in their first, the send time) never hash alike.
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
  }

  Sent m_slots[kSlots] = {};
};

// The local address a datagram was sent to, from its IP_PKTINFO; false when
// the message carries none.
bool ReceivedAt(msghdr* msg, in_addr* local) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      *local = info.ipi_spec_dst;
      return true;
    }
  }
  return false;
}
}  // namespace

CEchoResponder::CEchoResponder(int nPort) : m_nPort(nPort) {}

CEchoResponder::~CEchoResponder() {
  Stop();
  // A worker the stop protocol gave up on still uses this object.
  m_worker.Await();
}

bool CEchoResponder::Start() {
  if (m_bStarted) return true;
  StartWinSock();
  CreateSocket();
  // The worker marks itself alive when it takes the socket (Worker). Refused
  // while a worker given up on still runs: it owns its socket.
  if (!m_worker.Start(&CEchoResponder::WorkerEntry, this, nullptr)) ReleaseNetwork(false);
  m_bStarted = true;
  return true;
}

bool CEchoResponder::Stop() {
  if (!m_bStarted) return true;
  // Set before the socket is shut down, so the worker woken from its receive
  // reads "stopping" and leaves without sending.
  m_worker.RequestStop();
  ReleaseNetwork(false);
  // A worker still running after the sixth wait is given up, not forced; it
  // still owns the socket and closes it when it leaves.
  m_worker.Stop();
  m_bStarted = false;
  return true;
}

bool CEchoResponder::StartWinSock() {
  if (!StartWinSock22()) return false;
  CSingleLock lock(&m_netLock, TRUE);
  m_nNetState = 1;
  return true;
}

bool CEchoResponder::CreateSocket() {
  if (GetNetState() < 1) StartWinSock();
  // Without WinSock no socket can be made; the POSIX call would not notice.
  const SOCKET s = GetNetState() < 1 ? INVALID_SOCKET : socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    AfxMessageBox(kMsgSocket, MB_OK);
    ReleaseNetwork(false);
    return false;
  }
  // Each datagram tells the address it was sent to (set before the bind, so
  // the first datagram tells it too), and the worker answers from that
  // address: on a host with several addresses, a peer that probes any of
  // them hears from the one it probed.
  const int on = 1;
  setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  {
    CSingleLock lock(&m_netLock, TRUE);
    m_socket = s;
    m_nNetState = 2;
  }
  std::memset(&m_localAddr, 0, sizeof m_localAddr);
  m_localAddr.sin_family = AF_INET;
  m_localAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  m_localAddr.sin_port = htons(static_cast<uint16_t>(m_nPort));
  if (bind(s, reinterpret_cast<const sockaddr*>(&m_localAddr), sizeof m_localAddr) != 0) {
    AfxMessageBox(kMsgBind, MB_OK);
    ReleaseNetwork(false);
    return false;
  }
  return true;
}

void CEchoResponder::ReleaseNetwork(bool fromWorker) {
  CSingleLock lock(&m_netLock, TRUE);
  if (fromWorker) m_bWorkerAlive = false;
  const SOCKET s = m_socket;
  if (s != INVALID_SOCKET) {
    shutdown(s, SD_BOTH);
    if (!m_bWorkerAlive) {
      closesocket(s);
      m_socket = INVALID_SOCKET;
    }
  }
  if (m_nNetState == 2) m_nNetState = 1;
  if (m_nNetState > 0) {
    WSACleanup();
    m_nNetState = 0;
  }
}

int CEchoResponder::GetNetState() const {
  CSingleLock lock(&m_netLock, TRUE);
  return m_nNetState;
}

DWORD CEchoResponder::WorkerEntry(void* param) {
  static_cast<CEchoResponder*>(param)->Worker();
  return 0;
}

void CEchoResponder::Worker() {
  // One byte more than the largest datagram echoed, so that a longer one is
  // seen as longer (it is read truncated) and dropped.
  char buff[kMaxDatagram + 1];
  sockaddr_in recvaddr{};
  CRecentEchoes recent;
  SOCKET s = INVALID_SOCKET;
  {
    // Taken with the claim in one step: a socket released before this thread
    // got here is never seen, and one seen is closed by this thread only.
    CSingleLock lock(&m_netLock, TRUE);
    m_bWorkerAlive = true;
    s = m_socket;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  while (s != INVALID_SOCKET && m_worker.IsRunning()) {
    iovec in{buff, sizeof buff};
    msghdr msg{};
    msg.msg_name = &recvaddr;
    msg.msg_namelen = sizeof recvaddr;
    msg.msg_iov = &in;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(s, &msg, 0);
    const socklen_t rcvAddrLen = msg.msg_namelen;
    if (!m_worker.IsRunning()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // A shut-down socket reads as 0 bytes with no sender.
      if (rcvAddrLen == 0 || GetNetState() < 2) break;
      continue;
    }
    if (n > kMaxDatagram) continue;
    // Never answer another echo service (same port) or a system service
    // (below 1024): a datagram forged with such a source would otherwise set
    // two of them echoing to each other without end. Probes come from
    // ordinary ports (5601 by default).
    const uint16_t fromPort = ntohs(recvaddr.sin_port);
    if (fromPort == m_nPort || fromPort < 1024) continue;
    // The port rule misses an echo service on another port; what it sends
    // back is what it was just sent, and that is never answered.
    const uint64_t hash = CRecentEchoes::Hash(buff, static_cast<size_t>(n));
    if (recent.EchoesWhatWasSent(recvaddr, buff, static_cast<size_t>(n), hash,
                                 GetMonotonicCoarseMs())) {
      continue;
    }
    // Counted before the send, so whoever has the echo also sees it counted.
    // This thread is the only writer: a plain store, no locked instruction.
    m_echoCount.store(m_echoCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    iovec out{buff, static_cast<size_t>(n)};
    msghdr reply{};
    reply.msg_name = &recvaddr;
    reply.msg_namelen = rcvAddrLen;
    reply.msg_iov = &out;
    reply.msg_iovlen = 1;
    in_addr local{};
    if (ReceivedAt(&msg, &local)) {
      // Source address only; the routing picks the interface.
      std::memset(control, 0, sizeof control);
      reply.msg_control = control;
      reply.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&reply);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = local;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    sendmsg(s, &reply, 0);
  }
  m_worker.Leaving();
  ReleaseNetwork(true);
  m_worker.Ended();
}
