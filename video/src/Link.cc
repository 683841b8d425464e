// liblink.so, the link to the peer.
//
// Each run sends its input (one coded frame, 1 byte to 1 MiB; any bytes do)
// to the peer in datagrams of at most 1200 bytes (see FrameAssembler.h),
// and outputs the newest complete frame received from the peer since the
// previous run, or nothing (size 0). Datagrams from any address or port but
// the peer's are ignored and counted; malformed, incomplete, stale,
// duplicated and oversized frames are dropped and counted. Memory stays
// bounded whatever arrives: the receive side holds at most
// (CFrameAssembler::kSlots + 1) frames of 1 MiB and one datagram, the output
// one frame more.
//
// Configuration: "port" (the UDP port it receives and sends on, 1..65535,
// default 5603) and "peerPort" (the peer's port, default the same as
// "port"). Application parameter "RemoteAddress": the address of a
// zero-terminated text, a dotted IPv4 address or a host name, resolved
// during the call (a name that does not resolve is refused). A changed port
// takes effect at the next run.
//
// Threads: the component operations run on the host's thread (serialised
// by the engine's pipeline lock). The receive thread, started by the first
// run, reassembles what arrives; m_lock of the receiver guards what both
// threads touch. The receive thread is a CWorkerThread, started by
// CLinkReceiver::Open and stopped by Close.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "FrameAssembler.h"
#include "VideoCommon.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/socket.h"
#include "zeph/port/sync.h"
#include "zeph/port/worker.h"

namespace zv = zeph::video;

namespace {

constexpr int kDefaultPort = 5603;
constexpr int kPollMs = 100;  // the receive thread looks at its state this often
constexpr int kStopWaits = 6;
// Datagrams taken per wake of the receive thread, and per run.
constexpr int kDrainBurst = 256;
constexpr int kRunDrain = 1024;

struct LINKPEER {
  bool set = false;
  sockaddr_in address{};
};

// The socket and receive thread of one link.
class CLinkReceiver {
 public:
  // Binds UDP `port` on every interface and starts the receive thread.
  // False, with nothing left open, when either fails; *error gets the reason.
  bool Open(int port, const LINKPEER& peer, int* error) {
    if (!StartWinSock22()) {
      *error = EPROTONOSUPPORT;
      return false;
    }
    m_bWinSock = true;
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (m_socket == INVALID_SOCKET ||
        bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      *error = errno;
      ReleaseSocket();
      return false;
    }
    int bytes = 4 << 20;  // a burst of whole frames waits in the kernel
    setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    SetPeer(peer);
    if (!m_worker.Start(&CLinkReceiver::ThreadProc, this, nullptr)) {
      *error = EAGAIN;
      ReleaseSocket();
      return false;
    }
    return true;
  }

  // Ends the receive thread and closes the socket. False when the thread
  // did not end: the receiver must then be kept alive until Await.
  bool Close() {
    if (m_worker.GetHandle() != nullptr) {
      m_worker.RequestStop();
      shutdown(m_socket, SHUT_RD);  // wakes its poll at once
      if (!m_worker.Stop()) return false;
    }
    ReleaseSocket();
    return true;
  }

  // After a Close that failed: waits without limit for the receive thread
  // given up on, then closes the socket; the receiver may be freed after.
  void Await() {
    m_worker.Await();
    ReleaseSocket();
  }

  void SetPeer(const LINKPEER& peer) {
    CSingleLock lock(&m_lock, TRUE);
    const bool changed = peer.address.sin_addr.s_addr != m_peer.address.sin_addr.s_addr ||
                         peer.address.sin_port != m_peer.address.sin_port;
    m_peer = peer;
    if (changed) m_assembler.Reset(true);
  }

  // Sends one datagram to the peer (host thread).
  bool Send(const uint8_t* datagram, size_t size, const sockaddr_in& to) {
    return sendto(m_socket, datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
  }

  bool TakeFrame(std::vector<uint8_t>* frame) {
    CSingleLock lock(&m_lock, TRUE);
    return m_assembler.TakeFrame(frame);
  }

  void ReadStats(zv::ASSEMBLYSTATS* stats, uint64_t* strangers, size_t* held) {
    CSingleLock lock(&m_lock, TRUE);
    *stats = m_assembler.Stats();
    *strangers = m_nStrangers;
    *held = m_assembler.HeldBytes() + sizeof m_buffer;
  }

 private:
  static DWORD ThreadProc(void* param) {
    static_cast<CLinkReceiver*>(param)->Receive();
    return 0;
  }

  void Receive() {
    while (m_worker.IsRunning()) {
      pollfd wait{m_socket, POLLIN, 0};
      const int ready = poll(&wait, 1, kPollMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      Drain(kDrainBurst, m_buffer);
    }
    m_worker.Ended();
  }

 public:
  // Takes up to `most` datagrams that wait in the socket, without waiting;
  // buffer holds kMaxDatagram bytes. MSG_TRUNC reports a datagram's true
  // size, so one over kMaxDatagram is seen as such and dropped. Both the
  // receive thread and a run call it: each datagram goes to one of them.
  void Drain(int most, uint8_t* buffer) {
    for (int i = 0; i < most && m_worker.IsRunning(); ++i) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(m_socket, buffer, zv::kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) return;
      if (n == 0 && fromLength == 0) return;  // shut down
      CSingleLock lock(&m_lock, TRUE);
      const bool fromPeer = m_peer.set && fromLength >= sizeof from &&
                            from.sin_family == AF_INET &&
                            from.sin_addr.s_addr == m_peer.address.sin_addr.s_addr &&
                            from.sin_port == m_peer.address.sin_port;
      if (!fromPeer) {
        ++m_nStrangers;
        continue;
      }
      m_assembler.Accept(buffer, static_cast<size_t>(n));
    }
  }

 private:
  void ReleaseSocket() {
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    if (m_bWinSock) WSACleanup();
    m_bWinSock = false;
  }

  bool m_bWinSock = false;
  SOCKET m_socket = INVALID_SOCKET;
  CWorkerThread m_worker{kStopWaits};
  uint8_t m_buffer[zv::kMaxDatagram];  // the receive thread's only
  CCriticalSection m_lock;
  LINKPEER m_peer ZEPH_GUARDED_BY(m_lock);
  zv::CFrameAssembler m_assembler ZEPH_GUARDED_BY(m_lock);
  uint64_t m_nStrangers ZEPH_GUARDED_BY(m_lock) = 0;
};

class CLink : public zv::CCountedComponent {
 public:
  CLink() {
    std::random_device random;
    m_session = static_cast<uint32_t>(random());
    m_nFramesSent = m_counters.Add("framesSent");
    m_nDatagramsSent = m_counters.Add("datagramsSent");
    m_nSendFailures = m_counters.Add("sendFailures");
    m_nOversizedInputs = m_counters.Add("oversizedInputs");
    m_nDelivered = m_counters.Add("framesDelivered");
  }
  // Every receive thread has ended before the component (and its code,
  // unloaded after it) goes.
  ~CLink() override {
    CloseReceiver();
    for (CLinkReceiver* receiver : m_givenUp) {
      receiver->Await();
      delete receiver;
    }
  }

  bool SetConfParam(CWord name, CWord value) override {
    long number = 0;
    const bool local = name == "port";
    if (!local && !(name == "peerPort")) return false;
    if (!zv::ReadInteger(value, 1, 65535, &number)) return false;
    if (local) {
      if (number != m_port) m_bReopen = true;
      m_port = static_cast<int>(number);
    } else {
      m_peerPort = static_cast<int>(number);
      m_bPeerPortSet = true;
    }
    UpdatePeer();
    return true;
  }

  bool SetAppParam(CWord name, void* value) override {
    if (!(name == "RemoteAddress") || value == nullptr) return false;
    char host[256];
    const size_t length = strnlen(static_cast<const char*>(value), sizeof host);
    if (length == 0 || length >= sizeof host) return false;
    std::memcpy(host, value, length + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    m_peerHost = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    m_bPeerSet = true;
    UpdatePeer();
    return true;
  }

  bool Start() override {
    m_pOutput = m_out.data();
    m_nOutputSize = 0;
    if (m_bReopen) OpenReceiver();
    if (m_pReceiver == nullptr) return false;
    if (m_pInput != nullptr && m_nInputSize > 0) Send();
    // What has arrived by now counts, whether or not the receive thread
    // has woken for it yet.
    uint8_t datagram[zv::kMaxDatagram];
    m_pReceiver->Drain(kRunDrain, datagram);
    if (m_pReceiver->TakeFrame(&m_out)) {
      m_pOutput = m_out.data();
      m_nOutputSize = static_cast<unsigned int>(m_out.size());
      m_counters.Increment(m_nDelivered);
    }
    return true;
  }

  bool Stop() override {
    CloseReceiver();
    m_bReopen = true;
    return true;
  }

  bool GetCounter(const char* name, uint64_t* value) override {
    if (CCountedComponent::GetCounter(name, value)) return true;
    if (name == nullptr || value == nullptr) return false;
    zv::ASSEMBLYSTATS s;
    uint64_t strangers = 0;
    size_t held = 0;
    if (m_pReceiver != nullptr) m_pReceiver->ReadStats(&s, &strangers, &held);
    const struct {
      const char* name;
      uint64_t value;
    } table[] = {
        {"datagramsReceived", s.datagrams},   {"strangerDatagrams", strangers},
        {"malformedDatagrams", s.malformed},  {"duplicateFragments", s.duplicateFragments},
        {"framesReceived", s.framesCompleted}, {"incompleteFrames", s.incompleteFrames},
        {"staleFrames", s.staleFrames},       {"duplicateFrames", s.duplicateFrames},
        {"oversizedFrames", s.oversizedFrames}, {"supersededFrames", s.supersededFrames},
        {"heldBytes", held},
    };
    for (const auto& entry : table) {
      if (std::strcmp(entry.name, name) == 0) {
        *value = entry.value;
        return true;
      }
    }
    return false;
  }

 private:
  LINKPEER Peer() const {
    LINKPEER peer;
    peer.set = m_bPeerSet;
    peer.address.sin_family = AF_INET;
    peer.address.sin_addr = m_peerHost;
    peer.address.sin_port = htons(static_cast<uint16_t>(m_bPeerPortSet ? m_peerPort : m_port));
    return peer;
  }

  void UpdatePeer() {
    if (m_pReceiver != nullptr) m_pReceiver->SetPeer(Peer());
  }

  void OpenReceiver() {
    CloseReceiver();
    m_bReopen = false;
    auto* receiver = new CLinkReceiver;
    int error = 0;
    if (!receiver->Open(m_port, Peer(), &error)) {
      delete receiver;
      m_bReopen = true;  // tried again at the next run, reported once
      if (m_nReportedPort != m_port) {
        m_nReportedPort = m_port;
        char text[160];
        std::snprintf(text, sizeof text, "LINK: cannot receive on UDP port %d: %s", m_port,
                      std::strerror(error));
        AfxMessageBox(text);
      }
      return;
    }
    m_nReportedPort = 0;
    m_pReceiver = receiver;
  }

  void CloseReceiver() {
    if (m_pReceiver == nullptr) return;
    // A thread that would not end still uses its receiver: it is kept, and
    // awaited by the destructor.
    if (m_pReceiver->Close()) {
      delete m_pReceiver;
    } else {
      m_givenUp.push_back(m_pReceiver);
    }
    m_pReceiver = nullptr;
  }

  void Send() {
    if (m_nInputSize > zv::kMaxFrameBytes) {
      m_counters.Increment(m_nOversizedInputs);
      return;
    }
    if (!m_bPeerSet) return;
    const LINKPEER peer = Peer();
    const auto* data = static_cast<const uint8_t*>(m_pInput);
    const uint32_t total = m_nInputSize;
    const uint32_t frame = ++m_frame;
    const uint32_t count = zv::FragmentCount(total);
    uint8_t datagram[zv::kMaxDatagram];
    for (uint32_t i = 0; i < count; ++i) {
      const size_t size = zv::MakeDatagram(m_session, frame, data, total, i, datagram);
      if (m_pReceiver->Send(datagram, size, peer.address)) {
        m_counters.Increment(m_nDatagramsSent);
      } else {
        m_counters.Increment(m_nSendFailures);
      }
    }
    m_counters.Increment(m_nFramesSent);
  }

  int m_nFramesSent, m_nDatagramsSent, m_nSendFailures, m_nOversizedInputs, m_nDelivered;
  CLinkReceiver* m_pReceiver = nullptr;
  std::vector<CLinkReceiver*> m_givenUp;  // receivers whose Close failed
  bool m_bReopen = true;
  int m_nReportedPort = 0;
  int m_port = kDefaultPort;
  int m_peerPort = kDefaultPort;
  bool m_bPeerPortSet = false;
  bool m_bPeerSet = false;
  in_addr m_peerHost{};
  uint32_t m_session = 0;
  uint32_t m_frame = 0;
  std::vector<uint8_t> m_out;
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CLink; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kLinkParams[] = {
    {"port", ZEPH_PARAM_INTEGER, 1, 65535, "5603", true, "the local UDP port frames arrive on"},
    {"peerPort", ZEPH_PARAM_INTEGER, 1, 65535, "5603", true, "the peer's UDP port"},
};
const char* const kVideoInterfaces[] = {CVideoComponent::kInterfaceId, nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("LINK", "sends coded frames to the peer (\"RemoteAddress\") and hands on "
                        "the frames it receives", kLinkParams, kVideoInterfaces)
