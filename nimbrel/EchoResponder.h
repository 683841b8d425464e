// CEchoResponder: the UDP echo service that answers a peer's Velbin probes.
// It listens on UDP port 5602 (or the port given) on all addresses and sends
// every datagram of 1 to 255 bytes back, unchanged, to the address and port
// it came from, from the local address it was sent to. An empty datagram or
// one longer than 255 bytes is dropped unanswered and the service goes on;
// only Stop, or a socket that can no longer receive, ends the worker.
//
// Never answered, so that two echo services cannot echo one datagram to each
// other for ever: a datagram from a system port (below 1024) or from the
// service's own port (another echo service of the kind that remembers
// nothing), and a datagram from a peer that equals what the service sent to
// that peer within about the last second (remembered by peer address, port
// and payload in a fixed table of 64 slots, one look per datagram). So
// the same bytes from one peer within a second are answered once; Velbin's
// probes, which carry their send time, are never alike.
//
// Thread contract: Start, Stop, GetEchoCount and the destructor run on one
// owner thread (the document's, or the zeph host's main thread); never call
// them concurrently. The one worker thread receives and echoes; it follows the
// stop protocol of CWorkerThread with six waits, and the destructor waits for
// a worker that protocol gave up on, so it never runs on a freed service. The
// run state is the worker's. m_netLock guards the network: its stage, the
// socket and whether the worker holds it are read and written only under it,
// so the release happens once, whichever thread comes first; no message box
// is shown while it is held. Invariant: while
// the worker lives, only the worker closes the socket (it may be blocked in
// recvfrom on it); Stop only shuts it down, which ends that receive.
#pragma once

#include <atomic>
#include <cstdint>

#include "zeph/port/socket.h"
#include "zeph/port/sync.h"
#include "zeph/port/types.h"
#include "zeph/port/worker.h"

class CEchoResponder {
 public:
  static constexpr int kDefaultPort = 5602;
  static constexpr int kMaxDatagram = 255;

  explicit CEchoResponder(int nPort = kDefaultPort);
  ~CEchoResponder();
  CEchoResponder(const CEchoResponder&) = delete;
  CEchoResponder& operator=(const CEchoResponder&) = delete;

  // Starts the service unless it is started. Always true: failures are shown
  // in message boxes and leave the service without a working socket.
  bool Start();
  // Stops the service if it is started (at most six waits of 1000 ms for the
  // worker). Always true.
  bool Stop();

  // The service has a bound socket and a running worker.
  bool IsListening() const { return GetNetState() == 2 && m_worker.IsRunning(); }
  // Datagrams echoed since construction.
  uint64_t GetEchoCount() const { return m_echoCount.load(std::memory_order_relaxed); }

 private:
  bool StartWinSock();
  bool CreateSocket();
  // Whoever calls it last of worker and owner closes the socket.
  void ReleaseNetwork(bool fromWorker) ZEPH_EXCLUDES(m_netLock);
  int GetNetState() const ZEPH_EXCLUDES(m_netLock);
  static DWORD WorkerEntry(void* param);
  void Worker();

  const int m_nPort;
  mutable CCriticalSection m_netLock;
  // 0 nothing held, 1 WinSock started, 2 and the socket exists.
  int m_nNetState ZEPH_GUARDED_BY(m_netLock) = 0;
  SOCKET m_socket ZEPH_GUARDED_BY(m_netLock) = INVALID_SOCKET;
  bool m_bWorkerAlive ZEPH_GUARDED_BY(m_netLock) = false;
  sockaddr_in m_localAddr{};  // owner thread only
  // The worker; its state is the run state (0 stopped, 1 stopping, 2 running).
  CWorkerThread m_worker{6};
  bool m_bStarted = false;  // owner thread only
  std::atomic<uint64_t> m_echoCount{0};
};
