// CUdpEndpoint, the peer-address rule and the name lookup: see udp.h.
#include "zeph/port/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "zeph/port/msgbox.h"
#include "zeph/port/socket.h"

namespace {

sockaddr_in ToSockaddr(const UdpPeer& peer) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = peer.address;
  a.sin_port = htons(peer.port);
  return a;
}

// Room for one IP_PKTINFO, one arrival time and one train's segment size
// per message.
struct Control {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec)) +
                              CMSG_SPACE(sizeof(int))];
};

// The destination address, the arrival time (the system's wall clock, ns;
// 0 when not told) and the size of a train's datagrams (0: not a train) a
// received message's control data tells.
void ReadControl(msghdr* msg, uint32_t* local, int64_t* arrivalNs, size_t* segment = nullptr) {
  *local = 0;
  *arrivalNs = 0;
  if (segment != nullptr) *segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && segment != nullptr) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      *segment = size > 0 ? static_cast<size_t>(size) : 0;
      continue;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      *local = info.ipi_spec_dst.s_addr;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at;
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      *arrivalNs = static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
    }
  }
}

int64_t ClockNs(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The arrival times come on the wall clock: they move to the monotonic one
// by the difference between the two now, read once a batch.
int64_t WallAheadNs() { return ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC); }
// An arrival time on the monotonic clock in µs, 0 when none was told.
uint64_t MonotonicUs(int64_t arrivalNs, int64_t wallAheadNs) {
  const int64_t monotonicNs = arrivalNs - wallAheadNs;
  return arrivalNs > 0 && monotonicNs > 0 ? static_cast<uint64_t>(monotonicNs) / 1000 : 0;
}

// Fills msg's control with the source address to send from.
void SendFrom(msghdr* msg, Control* control, uint32_t local) {
  std::memset(control, 0, sizeof *control);
  msg->msg_control = control->bytes;
  msg->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));  // the one message, no more
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = local;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// The worker's and ReceiveNow's per-call storage for a batch.
constexpr int kMaxBatch = 64;
// A train is at most one UDP datagram's payload; a call takes at most
// kMaxTrains of them.
constexpr size_t kTrainBytes = 65536;
constexpr int kMaxTrains = 4;
struct BatchScratch {
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_in from[kMaxBatch];
  Control control[kMaxBatch];
};

// Receives up to count messages into scratch's vectors (set by the
// caller), with room for control data when asked. The number received, 0
// for none (*drained: the socket held none) or an interrupted wait (the
// worker looks at its state again), -1 when the socket failed.
int ReceiveMessages(int fd, BatchScratch* scratch, int count, bool control, bool wait,
                    bool* drained) {
  *drained = false;
  for (int i = 0; i < count; ++i) {
    msghdr& m = scratch->messages[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &scratch->from[i];
    m.msg_namelen = sizeof scratch->from[i];
    m.msg_iov = &scratch->vectors[i];
    m.msg_iovlen = 1;
    if (control) {
      m.msg_control = scratch->control[i].bytes;
      m.msg_controllen = sizeof scratch->control[i].bytes;
    }
    scratch->messages[i].msg_len = 0;
  }
  int n;
  do {
    // Waiting: for the first datagram only, then whatever else is there.
    n = recvmmsg(fd, scratch->messages, static_cast<unsigned>(count),
                 (wait ? MSG_WAITFORONE : MSG_DONTWAIT) | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR && !wait);
  if (n < 0 && errno == EINTR) return 0;
  if (n < 0) {
    *drained = errno == EAGAIN || errno == EWOULDBLOCK;
    return *drained ? 0 : -1;
  }
  *drained = n < count;
  return n;
}

}  // namespace

CUdpEndpoint::CUdpEndpoint(int nWorkerWaits) : m_worker(nWorkerWaits) {}

CUdpEndpoint::~CUdpEndpoint() {
  StopReceiving();
  m_worker.Await();
  CloseNetwork();
}

bool CUdpEndpoint::StartNetwork() {
  if (GetStage() >= 1) return true;
  // Not under m_lock: a failure shows a message box.
  if (!StartWinSock22()) return false;
  CSingleLock lock(&m_lock, TRUE);
  m_nStage = 1;
  return true;
}

bool CUdpEndpoint::CreateSocket(const UdpOptions& options, int* pError) {
  int error = 0;
  if (GetStage() < 1) StartNetwork();
  // Without WinSock started no socket can be made; the POSIX call would not
  // notice, so the refusal is made here.
  const int s = GetStage() < 1 ? -1 : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = GetStage() < 1 ? EPROTONOSUPPORT : errno;
    if (options.stageMessages) AfxMessageBox(kMsgSocket, MB_OK);
    CloseNetwork();
    if (pError != nullptr) *pError = error;
    return false;
  }
  if (options.localAddress) {
    // Set before the bind, so the first datagram tells its address too.
    const int on = 1;
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  if (options.arrivalTimes) {
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  if (options.receiveBuffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  bool coalesce = false;
  if (options.coalesce) {
    // A system without it delivers each datagram alone, as without the option.
    const int on = 1;
    coalesce = setsockopt(s, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  {
    CSingleLock lock(&m_lock, TRUE);
    m_asks = (options.localAddress ? kAskLocal : 0) | (options.arrivalTimes ? kAskArrival : 0);
    m_bCoalesce = coalesce;
    if (coalesce) m_nowTrains.resize(kMaxTrains * kTrainBytes);
    m_sendFlags = options.sendWithoutWaiting ? MSG_DONTWAIT : 0;
    m_socket = s;
    m_nStage = 2;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(options.port));
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    error = errno;
    if (options.stageMessages) AfxMessageBox(kMsgBind, MB_OK);
    CloseNetwork();
    if (pError != nullptr) *pError = error;
    return false;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
  CSingleLock lock(&m_lock, TRUE);
  m_nLocalPort = ntohs(bound.sin_port);
  return true;
}

void CUdpEndpoint::CloseSocket() {
  CSingleLock lock(&m_lock, TRUE);
  if (m_nStage < 2) return;
  if (m_socket >= 0) {
    shutdown(m_socket, SHUT_RDWR);
    if (!m_bWorkerAlive) {
      close(m_socket);
      m_socket = -1;
    }
  }
  m_nLocalPort = 0;
  m_nStage = 1;
}

void CUdpEndpoint::CloseNetwork() {
  CloseSocket();
  CSingleLock lock(&m_lock, TRUE);
  ReleaseLocked();
}

void CUdpEndpoint::ReleaseLocked() {
  if (m_socket >= 0 && !m_bWorkerAlive) {
    shutdown(m_socket, SHUT_RDWR);
    close(m_socket);
    m_socket = -1;
  }
  if (m_nStage == 2) m_nStage = 1;
  if (m_nStage > 0) {
    WSACleanup();
    m_nStage = 0;
  }
}

int CUdpEndpoint::GetStage() const {
  CSingleLock lock(&m_lock, TRUE);
  return m_nStage;
}

int CUdpEndpoint::GetLocalPort() const {
  CSingleLock lock(&m_lock, TRUE);
  return m_nLocalPort;
}

// What one worker runs with, handed to it whole so that nothing of it is
// shared with a later start.
struct CUdpEndpoint::Plan {
  CUdpEndpoint* pEndpoint;
  CUdpHandler* pHandler;
  int nBatch;
  size_t nCapacity;
  int asks;
  bool coalesce;
};

bool CUdpEndpoint::StartReceiving(CUdpHandler* pHandler, int nBatch, size_t nCapacity) {
  if (pHandler == nullptr || nBatch < 1 || nCapacity == 0) return false;
  int asks;
  bool coalesce;
  {
    CSingleLock lock(&m_lock, TRUE);
    asks = m_asks;
    coalesce = m_bCoalesce;
  }
  // Coalescing, a batch has room for kMaxBatch datagrams and then whole
  // trains (ReceiveTrains).
  const int most = coalesce ? kMaxBatch + kMaxTrains * kTrainDatagrams : kMaxBatch;
  const int least = coalesce ? most : 1;
  auto* plan = new Plan{this, pHandler, std::clamp(nBatch, least, most), nCapacity, asks, coalesce};
  // The worker marks itself alive when it takes the socket (Worker).
  if (!m_worker.Start(&CUdpEndpoint::WorkerEntry, plan, nullptr)) {
    delete plan;
    return false;
  }
  return true;
}

bool CUdpEndpoint::StopReceiving() {
  if (m_worker.GetHandle() == nullptr) return true;
  m_worker.RequestStop();
  {
    CSingleLock lock(&m_lock, TRUE);
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
  }
  // A worker still running after the last wait is given up, not forced; it
  // still owns the socket and closes it when it leaves.
  return m_worker.Stop();
}

DWORD CUdpEndpoint::WorkerEntry(void* param) {
  std::unique_ptr<Plan> plan(static_cast<Plan*>(param));
  plan->pEndpoint->Worker(*plan);
  return 0;
}

int CUdpEndpoint::ReceiveBatch(int fd, UdpDatagram* out, int count, size_t capacity,
                               int asks, bool wait, void* scratchMemory, bool* drained) {
  auto* scratch = static_cast<BatchScratch*>(scratchMemory);
  if (count > kMaxBatch) count = kMaxBatch;
  *drained = false;
  for (int i = 0; i < count; ++i) scratch->vectors[i] = iovec{out[i].data, capacity};
  const int n = ReceiveMessages(fd, scratch, count, asks != 0, wait, drained);
  if (n <= 0) return n;
  const int64_t wallAhead = (asks & kAskArrival) != 0 ? WallAheadNs() : 0;
  for (int i = 0; i < n; ++i) {
    msghdr& m = scratch->messages[i].msg_hdr;
    UdpDatagram& d = out[i];
    d.fullSize = scratch->messages[i].msg_len;
    // MSG_TRUNC on the message: the datagram was longer than the buffer.
    if ((m.msg_flags & MSG_TRUNC) != 0 && d.fullSize <= capacity) d.fullSize = capacity + 1;
    d.size = d.fullSize < capacity ? d.fullSize : capacity;
    d.fromKnown = m.msg_namelen >= sizeof(sockaddr_in) && scratch->from[i].sin_family == AF_INET;
    d.from = UdpPeer{scratch->from[i].sin_addr.s_addr, ntohs(scratch->from[i].sin_port)};
    int64_t arrivalNs = 0;
    d.local = 0;
    if (asks != 0) ReadControl(&m, &d.local, &arrivalNs);
    d.arrivalUs = MonotonicUs(arrivalNs, wallAhead);
  }
  return n;
}

int CUdpEndpoint::ReceiveTrains(int fd, UdpDatagram* out, int count, size_t capacity, int asks,
                                bool wait, void* scratchMemory, uint8_t* trains, bool* drained) {
  auto* scratch = static_cast<BatchScratch*>(scratchMemory);
  *drained = false;
  // A few messages a call, each with room for a whole train, while the
  // batch has room for as many trains: datagrams alone are taken a few a
  // call until the socket is empty or kMaxBatch have come, as a batch of
  // datagrams one by one would hand them on.
  int k = 0;
  bool waitFirst = wait;
  while (k < kMaxBatch) {
    const int nTrains = std::min((count - k) / kTrainDatagrams, kMaxTrains);
    if (nTrains < 1) break;
    for (int i = 0; i < nTrains; ++i) {
      scratch->vectors[i] = iovec{trains + static_cast<size_t>(i) * kTrainBytes, kTrainBytes};
    }
    // With control data always: the train's segment size comes there.
    const int n = ReceiveMessages(fd, scratch, nTrains, true, waitFirst, drained);
    if (n < 0) return k > 0 ? k : -1;
    if (n == 0) break;
    waitFirst = false;  // after the first, what is there already
    const int64_t wallAhead = (asks & kAskArrival) != 0 ? WallAheadNs() : 0;
    bool shut = false;
    for (int i = 0; i < n; ++i) {
      msghdr& m = scratch->messages[i].msg_hdr;
      const size_t total = scratch->messages[i].msg_len;
      uint32_t local = 0;
      int64_t arrivalNs = 0;
      size_t segment = 0;
      ReadControl(&m, &local, &arrivalNs, &segment);
      if ((asks & kAskLocal) == 0) local = 0;
      if ((asks & kAskArrival) == 0) arrivalNs = 0;
      // A datagram alone, or one longer than a train's room (cut short).
      const bool truncated = (m.msg_flags & MSG_TRUNC) != 0;
      if (segment == 0 || truncated) segment = total > 0 ? total : 1;
      const uint64_t arrivalUs = MonotonicUs(arrivalNs, wallAhead);
      const bool fromKnown =
          m.msg_namelen >= sizeof(sockaddr_in) && scratch->from[i].sin_family == AF_INET;
      const UdpPeer from{scratch->from[i].sin_addr.s_addr, ntohs(scratch->from[i].sin_port)};
      const uint8_t* train = trains + static_cast<size_t>(i) * kTrainBytes;
      // An empty datagram (or a shut-down socket's empty read) is one entry.
      shut = shut || (total == 0 && !fromKnown);
      for (size_t at = 0; (at < total || (total == 0 && at == 0)) && k < count; at += segment) {
        UdpDatagram& d = out[k++];
        const size_t held = std::min(total - at, kTrainBytes - std::min(at, kTrainBytes));
        d.fullSize = truncated ? std::max(total, kTrainBytes + 1) : std::min(segment, total - at);
        d.size = std::min({d.fullSize, capacity, held});
        if (d.size > 0) std::memcpy(d.data, train + at, d.size);
        d.from = from;
        d.fromKnown = fromKnown;
        d.local = local;
        d.arrivalUs = arrivalUs;
        if (total == 0) break;
      }
    }
    if (*drained || shut) break;
  }
  return k;
}

void CUdpEndpoint::Worker(const Plan& plan) {
  int s = -1;
  {
    // Taken with the claim in one step: a socket closed before this thread
    // got here is never seen, and one seen is closed by this thread only.
    CSingleLock lock(&m_lock, TRUE);
    m_bWorkerAlive = true;
    s = m_socket;
  }
  // Allocated once per worker, before the first wait.
  std::unique_ptr<BatchScratch> scratch(new BatchScratch);
  std::vector<uint8_t> buffers(static_cast<size_t>(plan.nBatch) * plan.nCapacity);
  std::vector<UdpDatagram> batch(static_cast<size_t>(plan.nBatch));
  for (int i = 0; i < plan.nBatch; ++i) {
    batch[static_cast<size_t>(i)].data = buffers.data() + static_cast<size_t>(i) * plan.nCapacity;
  }
  std::vector<uint8_t> trains(plan.coalesce ? kMaxTrains * kTrainBytes : 0);
  CUdpHandler* const handler = plan.pHandler;
  while (s >= 0 && m_worker.IsRunning()) {
    // Without a time limit the receive itself waits (one system call a
    // wake, which the echo's round trip feels); with one, poll rather than
    // select, since a host with many descriptors open gives the socket a
    // number past what an fd_set holds.
    const int waitMs = handler->NextWaitMs();
    if (waitMs >= 0) {
      // Asking for no event, the wait still ends on POLLHUP or POLLERR
      // (always reported), but an arriving datagram does not wake it.
      pollfd wait{s, static_cast<short>(handler->WatchesSocket() ? POLLIN : 0), 0};
      const int ready = poll(&wait, 1, waitMs);
      if (!m_worker.IsRunning()) break;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;  // the socket is unusable; waiting again fails at once
      if (ready == 0) {
        handler->OnQuiet();
        continue;
      }
      // From here until the handler has the batch; a wait inside the
      // receive (no time limit) is not counted, only what follows it.
      m_bTaking.store(true, std::memory_order_release);
    }
    bool drained = false;
    const int n = plan.coalesce ? ReceiveTrains(s, batch.data(), plan.nBatch, plan.nCapacity,
                                                plan.asks, waitMs < 0, scratch.get(),
                                                trains.data(), &drained)
                                : ReceiveBatch(s, batch.data(), plan.nBatch, plan.nCapacity,
                                               plan.asks, waitMs < 0, scratch.get(), &drained);
    if (n > 0) m_bTaking.store(true, std::memory_order_release);
    if (!m_worker.IsRunning() || n < 0) break;
    if (n == 0) {
      m_bTaking.store(false, std::memory_order_release);
      continue;
    }
    // A shut-down socket reads as 0 bytes with no sender; an empty datagram
    // from someone has a sender and goes to the handler.
    int kept = 0;
    bool shut = false;
    for (int i = 0; i < n; ++i) {
      if (batch[static_cast<size_t>(i)].fullSize == 0 &&
          (!batch[static_cast<size_t>(i)].fromKnown || GetStage() < 2)) {
        shut = true;
        break;
      }
      ++kept;
    }
    const bool goOn = kept == 0 || handler->OnDatagrams(batch.data(), kept);
    m_bTaking.store(false, std::memory_order_release);
    if (!goOn || shut) break;
  }
  m_bTaking.store(false, std::memory_order_release);
  m_worker.Leaving();
  {
    CSingleLock lock(&m_lock, TRUE);
    m_bWorkerAlive = false;
    ReleaseLocked();
  }
  m_worker.Ended();
}

bool CUdpEndpoint::Send(const void* data, size_t size, const UdpPeer& to) {
  const sockaddr_in a = ToSockaddr(to);
  CSingleLock lock(&m_lock, TRUE);
  if (m_socket < 0 || m_nStage < 2) return false;
  return sendto(m_socket, data, size, m_sendFlags, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(size);
}

int CUdpEndpoint::SendBatch(const UdpSend* sends, int count) {
  int left = 0;  // the number that left
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_in to[kMaxBatch];
  Control control[kMaxBatch];
  int sent = 0;
  while (sent < count) {
    const int n = count - sent > kMaxBatch ? kMaxBatch : count - sent;
    for (int i = 0; i < n; ++i) {
      const UdpSend& s = sends[sent + i];
      to[i] = ToSockaddr(s.to);
      vectors[i] = iovec{const_cast<void*>(s.data), s.size};
      msghdr& m = messages[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &to[i];
      m.msg_namelen = sizeof to[i];
      m.msg_iov = &vectors[i];
      m.msg_iovlen = 1;
      if (s.local != 0) SendFrom(&m, &control[i], s.local);
      messages[i].msg_len = 0;
    }
    int done;
    {
      CSingleLock lock(&m_lock, TRUE);
      if (m_socket < 0 || m_nStage < 2) return left;
      do {
        done = sendmmsg(m_socket, messages, static_cast<unsigned>(n), m_sendFlags);
      } while (done < 0 && errno == EINTR);
    }
    // A datagram the system refused is lost; the rest of the batch goes on.
    if (done > 0) left += done;
    sent += done > 0 ? done : 1;
  }
  return left;
}

int CUdpEndpoint::SendSegments(const void* data, size_t size, size_t segment, const UdpPeer& to) {
  // What one offloaded send may carry: the kernel's segment limit, and the
  // payload of one UDP datagram.
  constexpr size_t kMostSegments = 64;
  constexpr size_t kMostPayload = 65507;
  if (data == nullptr || size == 0 || segment == 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const sockaddr_in a = ToSockaddr(to);
  const size_t perCall = std::min(kMostSegments, kMostPayload / segment);
  int left = 0;
  for (size_t offset = 0; offset < size;) {
    const size_t chunk = std::min(size - offset, (perCall > 0 ? perCall : 1) * segment);
    const int n = static_cast<int>((chunk + segment - 1) / segment);
    if (n >= 2 && m_bSegmenting.load(std::memory_order_relaxed)) {
      iovec vector{const_cast<uint8_t*>(bytes + offset), chunk};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr m{};
      m.msg_name = const_cast<sockaddr_in*>(&a);
      m.msg_namelen = sizeof a;
      m.msg_iov = &vector;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto gso = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
      ssize_t sent;
      int error = 0;
      {
        CSingleLock lock(&m_lock, TRUE);
        if (m_socket < 0 || m_nStage < 2) return left;
        do {
          sent = sendmsg(m_socket, &m, m_sendFlags);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) error = errno;
      }
      if (sent == static_cast<ssize_t>(chunk)) {
        left += n;
        offset += chunk;
        continue;
      }
      // No offload on this system or route: one by one from now on.
      // Anything else (no room now) loses the chunk, as a refused datagram
      // is lost.
      if (!(error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP)) {
        offset += chunk;
        continue;
      }
      m_bSegmenting.store(false, std::memory_order_relaxed);
    }
    UdpSend sends[kMaxBatch];
    for (int i = 0; i < n; ++i) {
      const size_t at = offset + static_cast<size_t>(i) * segment;
      sends[i] = UdpSend{bytes + at, std::min(segment, size - at), to, 0};
    }
    left += SendBatch(sends, n);
    offset += chunk;
  }
  return left;
}

int CUdpEndpoint::ReceiveNow(UdpDatagram* out, int count, size_t capacity, bool* pDrained) {
  BatchScratch scratch;
  bool drained = false;
  if (pDrained == nullptr) pDrained = &drained;
  *pDrained = false;
  int s;
  {
    CSingleLock lock(&m_lock, TRUE);
    s = m_nStage >= 2 ? m_socket : -1;
    if (s < 0) return 0;
    // Under the lock, so the worker cannot close the socket meanwhile.
    const int n = m_bCoalesce ? ReceiveTrains(s, out, count, capacity, m_asks, false, &scratch,
                                              m_nowTrains.data(), pDrained)
                              : ReceiveBatch(s, out, count, capacity, m_asks, false, &scratch,
                                             pDrained);
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      if (out[i].fullSize == 0 && !out[i].fromKnown) break;  // shut down
      ++kept;
    }
    return kept;
  }
}

// --- the peer's address text -------------------------------------------------

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool CanBeHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  size_t labelStart = 0;
  bool lastAllDigits = true;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const size_t length = i - labelStart;
      // A trailing dot (the root) is allowed; an empty label elsewhere not.
      if (length == 0 && !(i == text.size() && i > 0)) return false;
      if (length > 63) return false;
      if (length > 0) {
        lastAllDigits = true;
        for (size_t j = labelStart; j < i; ++j) {
          if (text[j] < '0' || text[j] > '9') lastAllDigits = false;
        }
      }
      labelStart = i + 1;
      continue;
    }
    if (!IsNameCharacter(text[i])) return false;
  }
  return !lastAllDigits;
}

std::mutex g_resolverLock;
PeerResolver g_resolver = nullptr;

bool SystemResolve(const char* name, uint32_t* pAddress) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* pResult = nullptr;
  bool found = false;
  if (getaddrinfo(name, nullptr, &hints, &pResult) == 0 && pResult != nullptr) {
    *pAddress = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr)->sin_addr.s_addr;
    found = true;
  }
  if (pResult != nullptr) freeaddrinfo(pResult);
  return found;
}

}  // namespace

PeerText ReadPeerText(const char* text, uint32_t* pAddress, std::string* pName) {
  if (text == nullptr) return PeerText::kInvalid;
  const char* begin = text;
  while (*begin != '\0' && IsBlank(*begin)) ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && IsBlank(end[-1])) --end;
  std::string trimmed(begin, end);
  // Name characters and dots only: inet_aton would also take what follows a
  // blank inside the text as ignorable.
  for (char c : trimmed) {
    if (!IsNameCharacter(c) && c != '.') return PeerText::kInvalid;
  }
  in_addr address{};
  if (!trimmed.empty() && inet_aton(trimmed.c_str(), &address) != 0) {
    if (pAddress != nullptr) *pAddress = address.s_addr;
    return PeerText::kAddress;
  }
  if (!CanBeHostName(trimmed)) return PeerText::kInvalid;
  if (pName != nullptr) *pName = trimmed;
  return PeerText::kName;
}

void SetPeerResolverForTests(PeerResolver resolver) {
  std::lock_guard<std::mutex> hold(g_resolverLock);
  g_resolver = resolver;
}

std::string FormatIPv4(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Shared by the owner and its lookup threads. generation names the lookup
// whose answer is wanted; an older thread's answer is dropped.
struct CPeerLookup::State {
  std::mutex lock;
  uint64_t generation = 0;
  bool pending = false;
  bool answered = false;
  bool found = false;
  uint32_t address = 0;
};

CPeerLookup::CPeerLookup() : m_state(std::make_shared<State>()) {}

CPeerLookup::~CPeerLookup() { Abandon(); }

bool CPeerLookup::Begin(const std::string& name) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(m_state->lock);
    generation = ++m_state->generation;
    m_state->pending = true;
    m_state->answered = false;
  }
  PeerResolver resolver;
  {
    std::lock_guard<std::mutex> hold(g_resolverLock);
    resolver = g_resolver != nullptr ? g_resolver : &SystemResolve;
  }
  try {
    // Detached: a name service that does not answer keeps only this thread,
    // which holds its own reference to the state and touches nothing else.
    std::thread([state = m_state, name, generation, resolver] {
      uint32_t address = 0;
      const bool found = resolver(name.c_str(), &address);
      std::lock_guard<std::mutex> hold(state->lock);
      if (state->generation != generation) return;
      state->pending = false;
      state->answered = true;
      state->found = found;
      state->address = address;
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->pending = false;
    return false;
  }
  return true;
}

void CPeerLookup::Abandon() {
  std::lock_guard<std::mutex> hold(m_state->lock);
  ++m_state->generation;
  m_state->pending = false;
  m_state->answered = false;
}

bool CPeerLookup::IsPending() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->pending;
}

bool CPeerLookup::TakeAnswer(bool* pFound, uint32_t* pAddress) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  if (!m_state->answered) return false;
  m_state->answered = false;
  *pFound = m_state->found;
  if (m_state->found) *pAddress = m_state->address;
  return true;
}
