// CVelbin, the bandwidth probe of libvelbin.so (private to the library; hosts
// use the CAwareTool interface of zeph/AwareTool.h).
//
// Every Interval ms it sends a probe datagram carrying its send time from UDP
// port 5601 ("localPort") to port 5602 ("remotePort") of the host given as
// "RemoteAddress", and publishes, per echo and per empty wait of
// T = Interval x packetNum ms, the value 12 (echo back within T) or 8 (later
// echo, or none) as an 8-byte double. Only an echo from the configured
// address and port that carries a send time this probe sent is taken; any
// other datagram is ignored without publishing, and does not put off the 8
// of an empty wait.
//
// Thread contract: the component operations (SetConfParam, SetAppParam,
// Start, Stop, the destructor) run on one thread, the host thread. The probe
// timer runs on the thread that called Start when it pumps its messages
// (GetMessageA/PeekMessageA + DispatchMessageA), so that thread must pump.
// The receive thread, started by Start, publishes values; it follows the
// stop protocol of CWorkerThread with six waits, and the destructor waits for
// a thread that protocol gave up on, so it never runs on a freed probe.
//
// The peer's address: "RemoteAddress" is read by the one rule of
// zeph/port/udp.h (blanks trimmed; a dotted address at once, a name looked up
// on a thread of its own, never on the host thread). SetAppParam returns
// true for a name it looks up; the probe learns the answer at its next
// timer tick (or Start): found, it probes there; not found, the box "GetHost
// Error: Destination Host not found!" shows on the host thread, the socket
// is closed (stage 1) and the destination set before is kept.
//
// Locks: m_netLock guards the destination (m_remoteAddr, m_bRemoteSet) and
// the ring of send times; the endpoint guards its stage and socket. The
// timer table's lock (Velbin.cc) may be held while m_netLock is taken, never
// the other way round; no message box is shown under either.
#pragma once

#include <cstdint>

#include "zeph/AwareTool.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/types.h"
#include "zeph/port/udp.h"
#include "zeph/port/window.h"

class CVelbin : public CAwareTool, private CUdpHandler {
 public:
  static constexpr int kMinPacketSize = 8;       // room for the send time
  static constexpr int kMaxPacketSize = 65507;   // largest IPv4 UDP payload
  static constexpr int kMaxWaitMs = 2147483;     // T in microseconds fits 32 bits
  static constexpr int kSendRing = 256;          // recent send times kept

  CVelbin();
  ~CVelbin() override;

  // "packetSize" (8..65507), "packetNum" (>= 1), "Interval" (ms, >= 1),
  // "localPort", "remotePort" (1..65535), read as atoi reads them; a value out
  // of range is refused (false, field unchanged). Size, interval and count
  // take effect at the next Start; "remotePort" at once.
  bool SetConfParam(CWord name, CWord value) override;
  // "RemoteAddress": value points to a zero-terminated host name or dotted
  // IPv4 address (see above). "fileArea": accepted, no effect.
  bool SetAppParam(CWord name, void* value) override;
  bool Start() override;
  bool Stop() override;

 protected:
  bool StartNetwork();
  bool CreateSocket();
  void CloseSocket();
  void CloseNetwork();
  bool StartTimer();
  void StopTimer();
  // The receive thread is the endpoint's worker; its loop calls the handler
  // below.
  int CreateRecvThread();
  void CloseRecvThread();
  static void MeasureBWProc(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
  void MeasureBWFun();

  // The receive worker's side (CUdpHandler).
  int NextWaitMs() override;
  void OnQuiet() override;
  bool OnDatagrams(UdpDatagram* batch, int count) override;

  void SetDestination(uint32_t address);
  // Applies a lookup's answer that has come; true when it says not found
  // (the caller shows the box, with no lock held).
  bool TakeLookupAnswer();
  bool TakeSendTime(int64_t sendTime) ZEPH_REQUIRES(m_netLock);

  // The socket, its stages and the receive worker (six waits of the stop
  // protocol). The probe's stage 3 is the endpoint's 2 with m_bRemoteSet:
  // probes leave only then.
  CUdpEndpoint m_endpoint{6};
  CPeerLookup m_lookup;  // host thread only
  CCriticalSection m_netLock;
  UdpPeer m_remoteAddr ZEPH_GUARDED_BY(m_netLock);
  bool m_bRemoteSet ZEPH_GUARDED_BY(m_netLock) = false;
  UINT_PTR m_nTimerID = 0;
  char* m_pBuffer = nullptr;
  LARGE_INTEGER m_freq{};
  int m_nPacketSize = 64;
  int m_nPacketNum = 3;
  int m_nInterval = 500;
  int m_nLocalPort = 5601;
  int m_nRemotePort ZEPH_GUARDED_BY(m_netLock) = 5602;

  // Fixed by Start for the run, before the receive worker exists.
  int m_nRunPacketSize = 64;
  int m_nRunWaitMs = 1500;
  long long m_inTimeTicks = 0;
  // The receive worker's: when the current wait for an echo ends.
  uint64_t m_deadlineMs = 0;

  int64_t m_sendTimes[kSendRing] ZEPH_GUARDED_BY(m_netLock) = {};
  int m_nextSend ZEPH_GUARDED_BY(m_netLock) = 0;
};
