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
// that peer within about the last second. What was sent is remembered as a
// keyed 64-bit fingerprint of peer and payload (the key is drawn at each
// start, so nobody outside can make two payloads meet) in a table where a
// send younger than a second is never displaced by another: no number of
// payloads pushes one another out. When every place a fingerprint may go
// holds a younger send, the datagram is answered unremembered; the bound
// below still holds for it. So the same bytes from one peer within a second
// are answered once; Velbin's probes, which carry their send time, are
// never alike.
//
// A bound on what goes to any one address and port: at most kPeerRate
// datagrams a second on average, kPeerRate in a burst (a token bucket per
// destination, in a table of kPeerSlots). Above it datagrams are dropped, so
// the service cannot be made to flood a third host whose address a sender
// forges. Velbin sends 2 probes a second with its defaults (4 from two
// probes); the bound is far above that. A destination is forgotten once its
// bucket is full again; when every place for a new destination is taken by
// one still sending, the new one is not answered until a place frees.
//
// Thread contract: Start, Stop, GetEchoCount and the destructor run on one
// owner thread (the document's, or the zeph host's main thread); never call
// them concurrently. The one worker thread of the endpoint receives and
// echoes; it follows the stop protocol with six waits, and the destructor
// waits for a worker that protocol gave up on, so it never runs on a freed
// service. The run state is the worker's; the endpoint guards the network
// (zeph/port/udp.h), and no message box is shown while its lock is held.
#pragma once

#include <atomic>
#include <cstdint>

#include <memory>

#include "zeph/port/udp.h"

class CEchoGuard;

class CEchoResponder : private CUdpHandler {
 public:
  static constexpr int kDefaultPort = 5602;
  static constexpr int kMaxDatagram = 255;
  // Datagrams a second to any one address and port, and the burst.
  static constexpr int kPeerRate = 100;
  static constexpr int kPeerSlots = 4096;

  // nPeerRate: the bound per address and port (datagrams a second; 0: no
  // bound, for a benchmark of the service's own speed).
  explicit CEchoResponder(int nPort = kDefaultPort, int nPeerRate = kPeerRate);
  ~CEchoResponder() override;
  CEchoResponder(const CEchoResponder&) = delete;
  CEchoResponder& operator=(const CEchoResponder&) = delete;

  // Starts the service unless it is started. Always true: failures are shown
  // in message boxes and leave the service without a working socket.
  bool Start();
  // Stops the service if it is started (at most six waits of 1000 ms for the
  // worker). Always true.
  bool Stop();

  // The service has a bound socket and a running worker.
  bool IsListening() const { return m_endpoint.GetStage() == 2 && m_endpoint.IsReceiving(); }
  // Datagrams echoed since construction.
  uint64_t GetEchoCount() const { return m_echoCount.load(std::memory_order_relaxed); }
  // Datagrams not answered because of the bound, since construction.
  uint64_t GetOverBoundCount() const { return m_overBound.load(std::memory_order_relaxed); }

 private:
  bool OnDatagrams(UdpDatagram* batch, int count) override;

  const int m_nPort;
  CUdpEndpoint m_endpoint{6};
  std::unique_ptr<CEchoGuard> m_guard;  // the worker's while it runs
  bool m_bStarted = false;  // owner thread only
  std::atomic<uint64_t> m_echoCount{0};
  std::atomic<uint64_t> m_overBound{0};
};
