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
// zero-terminated text, read by the one rule of zeph/port/udp.h (blanks
// trimmed; a dotted IPv4 address takes effect at once; a host name is looked
// up on a thread of its own and takes effect at the first run after the
// answer came; a name not found keeps the peer set before and is counted as
// "lookupFailures"; a text that is neither is refused). A changed port takes
// effect at the next run.
//
// Threads: the component operations run on the host's thread (serialised
// by the engine's pipeline lock). The receive thread, the endpoint's worker
// started by the first run, reassembles what arrives; m_lock of the receiver
// guards what both threads touch.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FrameAssembler.h"
#include "VideoCommon.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/udp.h"

namespace zv = zeph::video;

namespace {

constexpr int kDefaultPort = 5603;
constexpr int kStopWaits = 6;
// Datagrams taken per wake of the receive thread, and at most per run.
constexpr int kReceiveBatch = 64;
constexpr int kRunDrain = 1024;
constexpr uint32_t kSendBatch = 64;  // datagrams per system call when sending

struct LinkPeer {
  bool set = false;
  UdpPeer address;
};

// The socket and receive thread of one link.
class CLinkReceiver : private CUdpHandler {
 public:
  // Binds UDP `port` on every interface and starts the receive thread.
  // False, with nothing left open, when either fails; *error gets the reason.
  bool Open(int port, const LinkPeer& peer, int* error) {
    UdpOptions options;
    options.port = port;
    options.stageMessages = false;  // LINK reports in its own words
    options.receiveBuffer = 4 << 20;  // a burst of whole frames waits in the kernel
    if (!m_endpoint.StartNetwork()) {
      *error = EPROTONOSUPPORT;
      return false;
    }
    if (!m_endpoint.CreateSocket(options, error)) return false;
    SetPeer(peer);
    if (!m_endpoint.StartReceiving(this, kReceiveBatch, zv::kMaxDatagram)) {
      *error = EAGAIN;
      m_endpoint.CloseNetwork();
      return false;
    }
    return true;
  }

  // Ends the receive thread and closes the socket. False when the thread
  // did not end: the receiver must then be kept alive until Await.
  bool Close() {
    if (!m_endpoint.StopReceiving()) return false;
    m_endpoint.CloseNetwork();
    return true;
  }

  // After a Close that failed: waits without limit for the receive thread
  // given up on, then closes the socket; the receiver may be freed after.
  void Await() {
    m_endpoint.Await();
    m_endpoint.CloseNetwork();
  }

  void SetPeer(const LinkPeer& peer) {
    CSingleLock lock(&m_lock, TRUE);
    const bool changed = !(peer.address == m_peer.address);
    m_peer = peer;
    if (changed) m_assembler.Reset(true);
  }

  // Sends datagrams to the peer (host thread); the number that left.
  int SendBatch(const UdpSend* sends, int count) { return m_endpoint.SendBatch(sends, count); }

  bool TakeFrame(std::vector<uint8_t>* frame) {
    CSingleLock lock(&m_lock, TRUE);
    return m_assembler.TakeFrame(frame);
  }

  void ReadStats(zv::ASSEMBLYSTATS* stats, uint64_t* strangers, size_t* held) {
    CSingleLock lock(&m_lock, TRUE);
    *stats = m_assembler.Stats();
    *strangers = m_nStrangers;
    *held = m_assembler.HeldBytes() + kReceiveBatch * zv::kMaxDatagram;
  }

  // Takes up to `most` datagrams that wait in the socket, without waiting
  // (a run calls it; the receive thread takes the rest): each datagram goes
  // to one of them. buffer holds kRunBatch datagrams of kMaxDatagram bytes.
  void Drain(int most, uint8_t* buffer) {
    UdpDatagram batch[kRunBatch];
    for (int i = 0; i < kRunBatch; ++i) batch[i].data = buffer + i * zv::kMaxDatagram;
    while (most > 0) {
      const int n = m_endpoint.ReceiveNow(batch, most < kRunBatch ? most : kRunBatch,
                                          zv::kMaxDatagram);
      if (n <= 0) return;
      Accept(batch, n);
      most -= n;
    }
  }

  static constexpr int kRunBatch = 64;

 private:
  bool OnDatagrams(UdpDatagram* batch, int count) override {
    Accept(batch, count);
    return true;
  }

  // A datagram over kMaxDatagram shows its true size and is dropped by the
  // assembler as such.
  void Accept(UdpDatagram* batch, int count) {
    CSingleLock lock(&m_lock, TRUE);
    for (int i = 0; i < count; ++i) {
      const UdpDatagram& d = batch[i];
      if (!m_peer.set || !d.fromKnown || !(d.from == m_peer.address)) {
        ++m_nStrangers;
        continue;
      }
      m_assembler.Accept(d.data, d.fullSize);
    }
  }

  CUdpEndpoint m_endpoint{kStopWaits};
  CCriticalSection m_lock;
  LinkPeer m_peer ZEPH_GUARDED_BY(m_lock);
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
    m_nLookupFailures = m_counters.Add("lookupFailures");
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
    if (length >= sizeof host) return false;
    std::memcpy(host, value, length + 1);
    uint32_t address = 0;
    std::string hostName;
    switch (ReadPeerText(host, &address, &hostName)) {
      case PeerText::kAddress:
        m_lookup.Abandon();  // what was asked last wins
        SetPeerHost(address);
        return true;
      case PeerText::kName:
        // Learnt at a later run: the host thread never waits for the name
        // service (it holds the pipeline's lock here).
        return m_lookup.Begin(hostName);
      case PeerText::kInvalid:
        break;
    }
    return false;
  }

  bool Start() override {
    TakeLookupAnswer();
    m_pOutput = m_out.data();
    m_nOutputSize = 0;
    if (m_bReopen) OpenReceiver();
    if (m_pReceiver == nullptr) return false;
    if (m_pInput != nullptr && m_nInputSize > 0) Send();
    // What has arrived by now counts, whether or not the receive thread
    // has woken for it yet.
    m_runBuffer.resize(CLinkReceiver::kRunBatch * zv::kMaxDatagram);
    m_pReceiver->Drain(kRunDrain, m_runBuffer.data());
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
  LinkPeer Peer() const {
    LinkPeer peer;
    peer.set = m_bPeerSet;
    peer.address.address = m_peerHost;
    peer.address.port = static_cast<uint16_t>(m_bPeerPortSet ? m_peerPort : m_port);
    return peer;
  }

  void SetPeerHost(uint32_t address) {
    m_peerHost = address;
    m_bPeerSet = true;
    UpdatePeer();
  }

  // A name's answer that has come: found, the peer; not found, counted, and
  // the peer set before stays.
  void TakeLookupAnswer() {
    bool found = false;
    uint32_t address = 0;
    if (!m_lookup.TakeAnswer(&found, &address)) return;
    if (found) {
      SetPeerHost(address);
    } else {
      m_counters.Increment(m_nLookupFailures);
    }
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
    const LinkPeer peer = Peer();
    const auto* data = static_cast<const uint8_t*>(m_pInput);
    const uint32_t total = m_nInputSize;
    const uint32_t frame = ++m_frame;
    const uint32_t count = zv::FragmentCount(total);
    // The fragments leave kSendBatch at a time, one system call each.
    m_sendBuffer.resize(kSendBatch * zv::kMaxDatagram);
    UdpSend sends[kSendBatch];
    for (uint32_t first = 0; first < count; first += kSendBatch) {
      const int n = static_cast<int>(count - first < kSendBatch ? count - first : kSendBatch);
      for (int i = 0; i < n; ++i) {
        uint8_t* datagram = m_sendBuffer.data() + static_cast<size_t>(i) * zv::kMaxDatagram;
        const size_t size = zv::MakeDatagram(m_session, frame, data, total, first + i, datagram);
        sends[i] = UdpSend{datagram, size, peer.address, 0};
      }
      const int left = m_pReceiver->SendBatch(sends, n);
      m_counters.Increment(m_nDatagramsSent, static_cast<uint64_t>(left));
      m_counters.Increment(m_nSendFailures, static_cast<uint64_t>(n - left));
    }
    m_counters.Increment(m_nFramesSent);
  }

  int m_nFramesSent, m_nDatagramsSent, m_nSendFailures, m_nOversizedInputs, m_nDelivered,
      m_nLookupFailures;
  CLinkReceiver* m_pReceiver = nullptr;
  std::vector<CLinkReceiver*> m_givenUp;  // receivers whose Close failed
  bool m_bReopen = true;
  int m_nReportedPort = 0;
  int m_port = kDefaultPort;
  int m_peerPort = kDefaultPort;
  bool m_bPeerPortSet = false;
  bool m_bPeerSet = false;
  uint32_t m_peerHost = 0;  // network order
  CPeerLookup m_lookup;
  std::vector<uint8_t> m_runBuffer;  // what a run drains into
  std::vector<uint8_t> m_sendBuffer;  // the datagrams of one batch being sent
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
