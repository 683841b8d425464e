// CVelbin: probe timer on the host thread, receive thread, network stages.
// The thread contract and the lock discipline are in Velbin.h.
#include "Velbin.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace {

constexpr const char* kMsgSocket = "Socket Error: Can not create Socket!";
constexpr const char* kMsgBind = "Bind Error: Can not bind local address to Socket!";
constexpr const char* kMsgHost = "GetHost Error: Destination Host not found!";

// Reads text the way atoi does (white space, optional sign, digits up to the
// first other character, none giving 0) without atoi's undefined overflow:
// the result is clamped to the range of long long.
long long ReadInteger(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0' && std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (LLONG_MAX - 9) / 10) {
      value = LLONG_MAX;
      break;
    }
    value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

// Timer identifier -> probe. Several probes may run in one process (each on
// the thread that started it); the callback finds its own probe by the
// identifier its tick carries. The lock is held while the tick runs, so
// StopTimer, which removes the entry under it, never returns while a tick of
// its probe is still sending.
//
// A fixed table rather than a map: it has no destructor, so a probe stopped
// from a static destructor or an exit handler still finds it intact, and
// unloading the library leaves no allocation behind.
CCriticalSection g_timerLock;
struct TimerSlot {
  UINT_PTR id;  // 0: free
  CVelbin* probe;
};
constexpr int kMaxProbes = 64;
TimerSlot g_timers[kMaxProbes];

TimerSlot* FindTimer(UINT_PTR id) {
  for (TimerSlot& slot : g_timers) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

}  // namespace

CVelbin::CVelbin() {
  SetName("Velbin");
  m_version = 2.0f;
  QueryPerformanceFrequency(&m_freq);
  if (m_freq.QuadPart <= 0) m_freq.QuadPart = 1000000000;
}

CVelbin::~CVelbin() {
  Stop();
  // A receive thread the stop protocol gave up on still uses this probe.
  m_recvThread.Await();
}

bool CVelbin::SetConfParam(CWord name, CWord value) {
  const long long v = ReadInteger(value.c_str());
  if (name == "packetSize") {
    if (v < kMinPacketSize || v > kMaxPacketSize) return false;
    m_nPacketSize = static_cast<int>(v);
    return true;
  }
  if (name == "packetNum" || name == "Interval") {
    if (v < 1 || v > INT_MAX) return false;
    (name == "packetNum" ? m_nPacketNum : m_nInterval) = static_cast<int>(v);
    return true;
  }
  if (name == "localPort" || name == "remotePort") {
    if (v < 1 || v > 65535) return false;
    if (name == "localPort") {
      m_nLocalPort = static_cast<int>(v);
    } else {
      CSingleLock lock(&m_netLock, TRUE);
      m_nRemotePort = static_cast<int>(v);
      if (m_bRemoteSet) m_remoteAddr.sin_port = htons(static_cast<uint16_t>(v));
    }
    return true;
  }
  return false;
}

bool CVelbin::SetAppParam(CWord name, void* value) {
  if (name == "fileArea") return true;
  if (!(name == "RemoteAddress")) return false;

  in_addr address{};
  bool found = false;
  if (value != nullptr) {
    char host[256];
    CopyText(host, static_cast<const char*>(value));
    const unsigned char first = static_cast<unsigned char>(host[0]);
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* pResult = nullptr;
      if (getaddrinfo(host, nullptr, &hints, &pResult) == 0 && pResult != nullptr) {
        address = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr)->sin_addr;
        found = true;
      }
      if (pResult != nullptr) freeaddrinfo(pResult);
    } else {
      // A dotted address is read as inet_addr reads it ("127.1" is
      // 127.0.0.1, parts may be octal or hex) and taken as given: a reverse
      // lookup would refuse every address that has no name (most private
      // ones) and may wait on the name service.
      found = inet_aton(host, &address) != 0;
    }
  }

  if (!found) {
    AfxMessageBox(kMsgHost, MB_OK);
    // Probing stops, but the destination set before is kept: after Stop and
    // Start the probe measures towards it again.
    CloseSocket();
    return false;
  }
  CSingleLock lock(&m_netLock, TRUE);
  std::memset(&m_remoteAddr, 0, sizeof m_remoteAddr);
  m_remoteAddr.sin_family = AF_INET;
  m_remoteAddr.sin_addr = address;
  m_remoteAddr.sin_port = htons(static_cast<uint16_t>(m_nRemotePort));
  m_bRemoteSet = true;
  if (m_nNetState >= 2) m_nNetState = 3;
  return true;
}

bool CVelbin::Start() {
  if (m_running) return true;
  m_nRunPacketSize = m_nPacketSize;
  const long long wait = static_cast<long long>(m_nInterval) * m_nPacketNum;
  m_nRunWaitMs = wait > kMaxWaitMs ? kMaxWaitMs : static_cast<int>(wait);
  m_pBuffer = new char[static_cast<size_t>(m_nRunPacketSize)]();
  {
    CSingleLock lock(&m_netLock, TRUE);
    std::memset(m_sendTimes, 0, sizeof m_sendTimes);
  }
  StartNetwork();
  CreateSocket();
  StartTimer();
  CreateRecvThread();
  m_running = true;
  return true;
}

bool CVelbin::Stop() {
  if (!m_running) return true;
  StopTimer();
  CloseSocket();
  CloseNetwork();
  CloseRecvThread();
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_running = false;
  return true;
}

int CVelbin::GetNetState() {
  CSingleLock lock(&m_netLock, TRUE);
  return m_nNetState;
}

bool CVelbin::StartNetwork() {
  if (GetNetState() >= 1) return true;
  // Not under m_netLock: a failure shows a message box.
  if (!StartWinSock22()) return false;
  CSingleLock lock(&m_netLock, TRUE);
  m_nNetState = 1;
  return true;
}

bool CVelbin::CreateSocket() {
  if (GetNetState() < 1) StartNetwork();
  // Without WinSock started no socket can be made; the POSIX socket call
  // would not notice, so the refusal is made here.
  SOCKET s = GetNetState() < 1 ? INVALID_SOCKET : socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    AfxMessageBox(kMsgSocket, MB_OK);
    CloseNetwork();
    return false;
  }
  {
    CSingleLock lock(&m_netLock, TRUE);
    m_socket = s;
    m_nNetState = 2;
  }
  std::memset(&m_localAddr, 0, sizeof m_localAddr);
  m_localAddr.sin_family = AF_INET;
  m_localAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  m_localAddr.sin_port = htons(static_cast<uint16_t>(m_nLocalPort));
  if (bind(s, reinterpret_cast<const sockaddr*>(&m_localAddr), sizeof m_localAddr) != 0) {
    AfxMessageBox(kMsgBind, MB_OK);
    CloseNetwork();
    return false;
  }
  CSingleLock lock(&m_netLock, TRUE);
  if (m_bRemoteSet) m_nNetState = 3;
  return true;
}

void CVelbin::CloseSocket() {
  CSingleLock lock(&m_netLock, TRUE);
  if (m_nNetState < 2) return;
  if (m_socket != INVALID_SOCKET) {
    shutdown(m_socket, SD_BOTH);
    if (!m_bRecvAlive) {
      closesocket(m_socket);
      m_socket = INVALID_SOCKET;
    }
  }
  m_nNetState = 1;
}

void CVelbin::CloseNetwork() {
  CloseSocket();
  CSingleLock lock(&m_netLock, TRUE);
  ReleaseNetworkLocked();
}

void CVelbin::ReleaseNetworkLocked() {
  if (m_socket != INVALID_SOCKET && !m_bRecvAlive) {
    shutdown(m_socket, SD_BOTH);
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
  if (m_nNetState > 0) {
    WSACleanup();
    m_nNetState = 0;
  }
}

bool CVelbin::StartTimer() {
  CSingleLock lock(&g_timerLock, TRUE);
  TimerSlot* slot = FindTimer(0);
  if (slot == nullptr) return false;  // more probes than any host runs
  m_nTimerID = SetTimer(nullptr, 0, static_cast<UINT>(m_nInterval), &CVelbin::MeasureBWProc);
  if (m_nTimerID == 0) return false;
  *slot = TimerSlot{m_nTimerID, this};
  return true;
}

void CVelbin::StopTimer() {
  CSingleLock lock(&g_timerLock, TRUE);
  if (m_nTimerID == 0) return;
  KillTimer(nullptr, m_nTimerID);
  if (TimerSlot* slot = FindTimer(m_nTimerID)) *slot = TimerSlot{0, nullptr};
  m_nTimerID = 0;
}

void CVelbin::MeasureBWProc(HWND, UINT, UINT_PTR idEvent, DWORD) {
  CSingleLock lock(&g_timerLock, TRUE);
  TimerSlot* slot = idEvent != 0 ? FindTimer(idEvent) : nullptr;
  if (slot != nullptr) slot->probe->MeasureBWFun();
}

void CVelbin::MeasureBWFun() {
  CSingleLock lock(&m_netLock, TRUE);
  const SOCKET s = m_socket;
  if (m_nNetState != 3 || s == INVALID_SOCKET || m_pBuffer == nullptr) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::memcpy(m_pBuffer, &now.QuadPart, 8);
  m_sendTimes[m_nextSend] = now.QuadPart;
  m_nextSend = (m_nextSend + 1) % kSendRing;
  sendto(s, m_pBuffer, static_cast<size_t>(m_nRunPacketSize), 0,
         reinterpret_cast<const sockaddr*>(&m_remoteAddr), sizeof m_remoteAddr);
}

bool CVelbin::TakeSendTime(int64_t sendTime) {
  if (sendTime == 0) return false;
  for (int64_t& t : m_sendTimes) {
    if (t == sendTime) {
      t = 0;  // an echo counts once; a replayed copy is ignored
      return true;
    }
  }
  return false;
}

int CVelbin::CreateRecvThread() {
  // The thread marks itself alive when it takes the socket (RecvThread).
  // Refused while a thread given up on still runs: it owns the socket.
  return m_recvThread.Start(&CVelbin::ThreadRecv, this, nullptr) ? 1 : 0;
}

void CVelbin::CloseRecvThread() {
  // The socket, already shut down, is what wakes the thread. After the sixth
  // wait a thread still running is given up; it still owns the socket and
  // closes it when it leaves, and the destructor waits for it.
  m_recvThread.Stop();
}

DWORD CVelbin::ThreadRecv(void* param) {
  static_cast<CVelbin*>(param)->RecvThread();
  return 0;
}

void CVelbin::RecvThread() {
  // Fixed by Start before this thread was made; read once.
  const int waitMs = m_nRunWaitMs;
  const int size = m_nRunPacketSize;
  const long long inTimeTicks = static_cast<long long>(waitMs) * m_freq.QuadPart;
  SOCKET s = INVALID_SOCKET;
  {
    // Taken with the claim in one step: a socket closed before this thread
    // got here is never seen, and one seen is closed by this thread only.
    CSingleLock lock(&m_netLock, TRUE);
    m_bRecvAlive = true;
    s = m_socket;
  }
  std::vector<char> buffer(static_cast<size_t>(size));

  // Without a socket every wait would fail at once: nothing to measure.
  uint64_t deadline = GetMonotonicMs() + static_cast<uint64_t>(waitMs);
  while (s != INVALID_SOCKET && m_recvThread.IsRunning()) {
    const uint64_t nowMs = GetMonotonicMs();
    const uint64_t remaining = deadline > nowMs ? deadline - nowMs : 0;
    // poll rather than select: a host with many descriptors open gives the
    // socket a number past what an fd_set holds.
    pollfd wait{s, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;  // the socket is unusable; waiting again fails at once

    double value = 8.0;
    bool fromEcho = false;
    double roundTripMs = 0.0;
    if (ready > 0) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(s, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (!m_recvThread.IsRunning()) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // A shut-down socket reads as 0 bytes with no sender; an empty datagram
      // from someone has a sender and is merely ignored.
      if (n == 0 && (fromLength == 0 || GetNetState() < 2)) break;
      int64_t sent = 0;
      if (n >= 8) std::memcpy(&sent, buffer.data(), 8);
      bool accepted = false;
      {
        CSingleLock lock(&m_netLock, TRUE);
        accepted = n >= 8 && fromLength >= sizeof from && from.sin_family == AF_INET &&
                   from.sin_addr.s_addr == m_remoteAddr.sin_addr.s_addr &&
                   from.sin_port == m_remoteAddr.sin_port && TakeSendTime(sent);
      }
      if (!accepted) continue;  // the wait for an echo goes on to its deadline
      const long long ticks = now.QuadPart - sent;
      value = ticks * 1000 <= inTimeTicks ? 12.0 : 8.0;
      fromEcho = true;
      roundTripMs = static_cast<double>(ticks) * 1000.0 / static_cast<double>(m_freq.QuadPart);
    }
    Publish(&value, 8, fromEcho, roundTripMs);
    deadline = GetMonotonicMs() + static_cast<uint64_t>(waitMs);
  }

  m_recvThread.Leaving();
  {
    CSingleLock lock(&m_netLock, TRUE);
    m_bRecvAlive = false;
    ReleaseNetworkLocked();
  }
  m_recvThread.Ended();
}

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new (std::nothrow) CVelbin; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kVelbinParams[] = {
    {"packetSize", ZEPH_PARAM_INTEGER, CVelbin::kMinPacketSize, CVelbin::kMaxPacketSize, "64",
     false, "bytes per probe; taken at the next Start"},
    {"packetNum", ZEPH_PARAM_INTEGER, 1, 2147483647.0, "3", false,
     "probes per train; taken at the next Start"},
    {"Interval", ZEPH_PARAM_INTEGER, 1, 2147483647.0, "500", false,
     "ms between probes; taken at the next Start"},
    {"localPort", ZEPH_PARAM_INTEGER, 1, 65535, "5601", false,
     "the UDP port probes leave from; taken at the next Start"},
    {"remotePort", ZEPH_PARAM_INTEGER, 1, 65535, "5602", true, "the peer's echo port"},
};
const char* const kVelbinInterfaces[] = {CAwareTool::kInterfaceId, nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("Velbin",
                        "probes the path to the peer (\"RemoteAddress\") with timed UDP echoes; "
                        "publishes 12 for an echo within Interval x packetNum ms, else 8",
                        kVelbinParams, kVelbinInterfaces)
