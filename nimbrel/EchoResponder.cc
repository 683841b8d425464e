// CEchoResponder: see EchoResponder.h for the thread contract.
#include "EchoResponder.h"

#include <cerrno>
#include <cstring>

#include "zeph/port/msgbox.h"
#include "zeph/port/thread.h"

namespace {
constexpr const char* kMsgSocket = "Socket Error: Can not create Socket!";
constexpr const char* kMsgBind = "Bind Error: Can not bind local address to Socket!";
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
  SOCKET s = INVALID_SOCKET;
  {
    // Taken with the claim in one step: a socket released before this thread
    // got here is never seen, and one seen is closed by this thread only.
    CSingleLock lock(&m_netLock, TRUE);
    m_bWorkerAlive = true;
    s = m_socket;
  }
  while (s != INVALID_SOCKET && m_worker.IsRunning()) {
    socklen_t rcvAddrLen = sizeof recvaddr;
    const ssize_t n = recvfrom(s, buff, sizeof buff, 0, reinterpret_cast<sockaddr*>(&recvaddr),
                               &rcvAddrLen);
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
    // Counted before the send, so whoever has the echo also sees it counted.
    m_echoCount.fetch_add(1, std::memory_order_relaxed);
    sendto(s, buff, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&recvaddr),
           rcvAddrLen);
  }
  m_worker.Leaving();
  ReleaseNetwork(true);
  m_worker.Ended();
}
