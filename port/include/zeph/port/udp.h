// One IPv4 UDP endpoint, as every network user of the system needs it: the
// WinSock stages, a socket bound on every local address, a receive worker
// that takes what arrives in batches, sends one at a time or in batches, and
// answers from the address a datagram was sent to. Also the one rule by
// which a peer's address text is read, and a name lookup that never holds
// the thread that asked for it.
//
// Stages: 0 nothing held; 1 WinSock started; 2 socket created and bound.
// StartNetwork, CreateSocket, CloseSocket and CloseNetwork move between them
// as the probe and the echo service describe theirs; with stage messages on,
// their failures show the boxes both show ("Socket Error: Can not create
// Socket!", "Bind Error: Can not bind local address to Socket!", and the
// WinSock ones of StartWinSock22).
//
// Thread contract: the owner's operations (StartNetwork, CreateSocket,
// CloseSocket, CloseNetwork, StartReceiving, StopReceiving, RequestStop,
// Await, the destructor) run on one owner thread, one at a time. Send,
// SendBatch, ReceiveNow and GetStage may be called from any thread. The
// handler's callbacks run on the receive worker. m_lock guards the stage and
// the socket; it is never held while a message box shows or a handler runs.
// Invariant: while the worker lives, only the worker closes the socket (it
// may be waiting on it); the others only shut it down, which wakes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeph/port/sync.h"
#include "zeph/port/types.h"
#include "zeph/port/worker.h"

// An IPv4 address (network byte order, as on the wire) and a port (host
// byte order).
struct UdpPeer {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const UdpPeer&) const = default;
};

// One datagram of a batch. data points into the receiver's buffer; size is
// what was kept (at most the buffer's capacity), fullSize its size on the
// wire, so a datagram larger than the buffer shows as fullSize > capacity.
// fromKnown is false for the empty read of a socket that was shut down.
// local is the address the datagram was sent to (network order; 0 when the
// endpoint does not ask for it). arrivalUs is when the system took it off
// the network, on the monotonic clock in microseconds (0 when the endpoint
// does not ask for it): the same whoever reads it and however late.
struct UdpDatagram {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t fullSize = 0;
  UdpPeer from;
  bool fromKnown = false;
  uint32_t local = 0;
  uint64_t arrivalUs = 0;
};

// One datagram to send. local, when not 0, is the source address it leaves
// from (the routing still picks the interface).
struct UdpSend {
  const void* data = nullptr;
  size_t size = 0;
  UdpPeer to;
  uint32_t local = 0;
};

// What the receive worker calls. Every callback runs on the worker.
class CUdpHandler {
 public:
  virtual ~CUdpHandler() = default;
  // How long the next wait for a datagram may last, in ms; -1 without limit.
  virtual int NextWaitMs() { return -1; }
  // A wait of NextWaitMs() ended with nothing to read.
  virtual void OnQuiet() {}
  // Whether the next wait watches the socket. A handler whose owner takes
  // what arrives itself (ReceiveNow) says false while it does: the wait
  // then lasts NextWaitMs() (which must not be -1 then) and ends in OnQuiet
  // whatever arrives, so no datagram wakes the worker; a socket shut down
  // still ends it at once.
  virtual bool WatchesSocket() { return true; }
  // count (1 or more) datagrams that arrived together, in order. False
  // leaves the receive loop.
  virtual bool OnDatagrams(UdpDatagram* batch, int count) = 0;
};

struct UdpOptions {
  int port = 0;                 // 0: one the system picks
  bool stageMessages = true;    // show the boxes of the stages
  bool localAddress = false;    // learn each datagram's destination address
  bool arrivalTimes = false;    // learn when each datagram arrived
  int receiveBuffer = 0;        // SO_RCVBUF in bytes; 0 leaves the default
  // Send and SendBatch never wait for room in the socket: a datagram it
  // cannot take at once is refused (not counted as having left).
  bool sendWithoutWaiting = false;
  // Datagrams of one sender that reach the socket as one train (one
  // segmented send, or what the system joined on the way in) are read in
  // one piece and cut apart here (UDP_GRO, where the system has it): each
  // still reaches the receiver as its own datagram, with the train's
  // arrival time. A receive then takes a train only while it has room for
  // kTrainDatagrams more datagrams (a batch smaller than that reads
  // nothing), and reads on while the socket holds more, until 64 have come.
  bool coalesce = false;
};

class CUdpEndpoint {
 public:
  static constexpr const char* kMsgSocket = "Socket Error: Can not create Socket!";
  static constexpr const char* kMsgBind = "Bind Error: Can not bind local address to Socket!";
  // The most datagrams one train carries (the system's segment limit).
  static constexpr int kTrainDatagrams = 128;

  // nWorkerWaits: waits of the stop protocol for the receive worker.
  explicit CUdpEndpoint(int nWorkerWaits);
  // Stops the worker, waits for one given up on, releases the network.
  ~CUdpEndpoint();
  CUdpEndpoint(const CUdpEndpoint&) = delete;
  CUdpEndpoint& operator=(const CUdpEndpoint&) = delete;

  // Stage 0 -> 1 (StartWinSock22 and its boxes). True when at 1 or above.
  bool StartNetwork() ZEPH_EXCLUDES(m_lock);
  // Starts WinSock first when below 1, then creates the socket and binds it
  // on every local address at options.port (stage 2). On failure the box of
  // the step (when stageMessages), the network released (stage 0), *pError
  // (may be null) the system's reason, false.
  bool CreateSocket(const UdpOptions& options, int* pError = nullptr) ZEPH_EXCLUDES(m_lock);
  // From stage 2: shuts the socket down (which ends the worker's wait; the
  // worker then closes it) or closes it; stage 1.
  void CloseSocket() ZEPH_EXCLUDES(m_lock);
  // CloseSocket, then WinSock released: stage 0.
  void CloseNetwork() ZEPH_EXCLUDES(m_lock);
  int GetStage() const ZEPH_EXCLUDES(m_lock);
  // The port the socket is bound to (host order), 0 below stage 2.
  int GetLocalPort() const ZEPH_EXCLUDES(m_lock);

  // Starts the receive worker on the bound socket with batches of up to
  // nBatch (at most 64) datagrams of up to nCapacity bytes each (its
  // buffers are allocated as it starts, never between a receive and what
  // the handler does with it). The worker ends when the handler says so, when the socket is
  // shut down or fails, or on StopReceiving; as it leaves it releases the
  // network (stage 0). Refused while a worker (or one given up on) runs;
  // without a socket the worker ends at once.
  bool StartReceiving(CUdpHandler* pHandler, int nBatch, size_t nCapacity) ZEPH_EXCLUDES(m_lock);
  // The worker's state reads "stopping" from now on (before the owner shuts
  // the socket down, so the woken worker sends nothing more).
  void RequestStop() { m_worker.RequestStop(); }
  // Shuts the socket down and runs the stop protocol. True when the worker
  // ended (or none ran).
  bool StopReceiving() ZEPH_EXCLUDES(m_lock);
  // Waits without limit for a worker given up on.
  void Await() { m_worker.Await(); }
  bool IsReceiving() const { return m_worker.IsRunning(); }
  // Whether the worker, woken by what arrived, is taking datagrams off the
  // socket and has not yet handed them all to the handler: an owner that
  // drains the socket itself (ReceiveNow) may wait for that to end, so that
  // nothing that had arrived is still on its way. Any thread.
  bool IsTakingBatch() const { return m_bTaking.load(std::memory_order_acquire); }

  // One datagram; true when all of it left.
  bool Send(const void* data, size_t size, const UdpPeer& to) ZEPH_EXCLUDES(m_lock);
  // Up to count datagrams in one call where the system allows; the number
  // that left.
  int SendBatch(const UdpSend* sends, int count) ZEPH_EXCLUDES(m_lock);
  // Datagrams laid end to end in data (size bytes): each `segment` bytes,
  // the last the rest. They leave in as few system calls as the system
  // allows: with UDP segmentation offload, up to 64 (and 64 KiB) at a time
  // through the stack as one; where the system refuses that, one by one in
  // batches, from then on. The receiver sees separate datagrams either way.
  // The number that left.
  int SendSegments(const void* data, size_t size, size_t segment, const UdpPeer& to)
      ZEPH_EXCLUDES(m_lock);
  // Takes up to count datagrams that already wait, without waiting, into
  // the caller's buffers (each out[i].data of capacity bytes). Beside the
  // worker, each datagram goes to one of them. The number taken;
  // *pDrained (may be null) whether the socket was found to hold no more.
  int ReceiveNow(UdpDatagram* out, int count, size_t capacity, bool* pDrained = nullptr)
      ZEPH_EXCLUDES(m_lock);

 private:
  struct Plan;
  static DWORD WorkerEntry(void* param);
  void Worker(const Plan& plan);
  void ReleaseLocked() ZEPH_REQUIRES(m_lock);
  // asks: kAskLocal and kAskArrival, what each datagram is to tell.
  static constexpr int kAskLocal = 1, kAskArrival = 2;
  int ReceiveBatch(int fd, UdpDatagram* out, int count, size_t capacity, int asks,
                   bool wait, void* scratch, bool* drained);
  // The same for a socket that coalesces: trains into `trains` (room for
  // kMaxTrains), cut into out.
  int ReceiveTrains(int fd, UdpDatagram* out, int count, size_t capacity, int asks, bool wait,
                    void* scratch, uint8_t* trains, bool* drained);

  mutable CCriticalSection m_lock;
  int m_nStage ZEPH_GUARDED_BY(m_lock) = 0;
  int m_socket ZEPH_GUARDED_BY(m_lock) = -1;
  int m_nLocalPort ZEPH_GUARDED_BY(m_lock) = 0;
  bool m_bWorkerAlive ZEPH_GUARDED_BY(m_lock) = false;
  int m_asks ZEPH_GUARDED_BY(m_lock) = 0;  // what the socket's datagrams tell (kAsk...)
  bool m_bCoalesce ZEPH_GUARDED_BY(m_lock) = false;
  std::vector<uint8_t> m_nowTrains ZEPH_GUARDED_BY(m_lock);  // ReceiveNow's, when coalescing
  int m_sendFlags ZEPH_GUARDED_BY(m_lock) = 0;
  std::atomic<bool> m_bSegmenting{true};  // until the system refuses it
  std::atomic<bool> m_bTaking{false};      // the worker holds a batch (IsTakingBatch)
  CWorkerThread m_worker;
};

// The one rule for a peer's address text: blanks before and after are
// trimmed; what remains is a dotted IPv4 address when inet_aton reads it so
// ("10.0.0.1", "127.1", "0x7f.0.0.1"), else a host name when it can be one
// (labels of letters, digits, '-' and '_', joined by dots, the last not all
// digits, at most 253 characters), else nothing.
enum class PeerText { kAddress, kName, kInvalid };
PeerText ReadPeerText(const char* text, uint32_t* pAddress, std::string* pName);

// A host name looked up on a thread of its own, so that no caller waits for
// the name service. The owner asks (Begin) and takes the answer when it has
// come (TakeAnswer); a newer Begin abandons an older lookup, whose answer is
// then never taken. The lookup thread keeps its own reference to the shared
// state, so the owner may go while a lookup still runs. Owner thread only.
class CPeerLookup {
 public:
  CPeerLookup();
  ~CPeerLookup();
  CPeerLookup(const CPeerLookup&) = delete;
  CPeerLookup& operator=(const CPeerLookup&) = delete;

  // Starts looking name up. False when no thread could be made.
  bool Begin(const std::string& name);
  // Forgets a lookup under way.
  void Abandon();
  bool IsPending() const;
  // True, once per lookup, when its answer has come: *pFound and, when
  // found, *pAddress (network order).
  bool TakeAnswer(bool* pFound, uint32_t* pAddress);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// Test hook: the resolver lookups use (null restores the system's,
// getaddrinfo for IPv4). It runs on the lookup threads.
typedef bool (*PeerResolver)(const char* name, uint32_t* pAddress);
void SetPeerResolverForTests(PeerResolver resolver);

// "a.b.c.d" of an address in network order.
std::string FormatIPv4(uint32_t address);
