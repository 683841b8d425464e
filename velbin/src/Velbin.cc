// CVelbin: probe timer on the host thread, receive thread, network stages.
// The thread contract and the lock discipline are in Velbin.h.
#include "Velbin.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace {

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
  m_endpoint.Await();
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
      m_remoteAddr.port = static_cast<uint16_t>(v);
    }
    return true;
  }
  return false;
}

bool CVelbin::SetAppParam(CWord name, void* value) {
  if (name == "fileArea") return true;
  if (!(name == "RemoteAddress")) return false;

  char host[256] = {};
  if (value != nullptr) CopyText(host, static_cast<const char*>(value));
  uint32_t address = 0;
  std::string lookup;
  const PeerText kind = value == nullptr ? PeerText::kInvalid : ReadPeerText(host, &address, &lookup);
  if (kind == PeerText::kName) {
    // Learnt at a later tick: the host thread never waits for the name
    // service (it may be inside the pipeline's lock here).
    if (m_lookup.Begin(lookup)) return true;
  } else {
    m_lookup.Abandon();  // what was asked last wins
  }
  if (kind != PeerText::kAddress) {
    AfxMessageBox(kMsgHost, MB_OK);
    // Probing stops, but the destination set before is kept: after Stop and
    // Start the probe measures towards it again.
    m_endpoint.CloseSocket();
    return false;
  }
  SetDestination(address);
  return true;
}

void CVelbin::SetDestination(uint32_t address) {
  CSingleLock lock(&m_netLock, TRUE);
  m_remoteAddr = UdpPeer{address, static_cast<uint16_t>(m_nRemotePort)};
  m_bRemoteSet = true;
}

bool CVelbin::TakeLookupAnswer() {
  bool found = false;
  uint32_t address = 0;
  if (!m_lookup.TakeAnswer(&found, &address)) return false;
  if (found) {
    SetDestination(address);
    return false;
  }
  m_endpoint.CloseSocket();
  return true;
}

bool CVelbin::Start() {
  if (m_running) return true;
  m_nRunPacketSize = m_nPacketSize;
  const long long wait = static_cast<long long>(m_nInterval) * m_nPacketNum;
  m_nRunWaitMs = wait > kMaxWaitMs ? kMaxWaitMs : static_cast<int>(wait);
  m_inTimeTicks = static_cast<long long>(m_nRunWaitMs) * m_freq.QuadPart;
  m_pBuffer = new char[static_cast<size_t>(m_nRunPacketSize)]();
  {
    CSingleLock lock(&m_netLock, TRUE);
    std::memset(m_sendTimes, 0, sizeof m_sendTimes);
  }
  StartNetwork();
  CreateSocket();
  // An answer that came while stopped counts from now.
  if (TakeLookupAnswer()) AfxMessageBox(kMsgHost, MB_OK);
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

bool CVelbin::StartNetwork() { return m_endpoint.StartNetwork(); }

bool CVelbin::CreateSocket() {
  UdpOptions options;
  options.port = m_nLocalPort;
  return m_endpoint.CreateSocket(options);
}

void CVelbin::CloseSocket() { m_endpoint.CloseSocket(); }

void CVelbin::CloseNetwork() { m_endpoint.CloseNetwork(); }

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
  bool notFound = false;
  {
    CSingleLock lock(&g_timerLock, TRUE);
    TimerSlot* slot = idEvent != 0 ? FindTimer(idEvent) : nullptr;
    if (slot != nullptr) {
      notFound = slot->probe->TakeLookupAnswer();
      slot->probe->MeasureBWFun();
    }
  }
  // On the host thread, with no lock held: the text is all the box needs.
  if (notFound) AfxMessageBox(kMsgHost, MB_OK);
}

void CVelbin::MeasureBWFun() {
  if (m_pBuffer == nullptr || m_endpoint.GetStage() != 2) return;
  UdpPeer to;
  {
    CSingleLock lock(&m_netLock, TRUE);
    if (!m_bRemoteSet) return;
    to = m_remoteAddr;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::memcpy(m_pBuffer, &now.QuadPart, 8);
    m_sendTimes[m_nextSend] = now.QuadPart;
    m_nextSend = (m_nextSend + 1) % kSendRing;
  }
  // The result of the send is ignored.
  m_endpoint.Send(m_pBuffer, static_cast<size_t>(m_nRunPacketSize), to);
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
  // Without a socket the worker ends at once: nothing to measure. Refused
  // while a thread given up on still runs: it owns the socket.
  m_deadlineMs = GetMonotonicMs() + static_cast<uint64_t>(m_nRunWaitMs);
  return m_endpoint.StartReceiving(this, 4, static_cast<size_t>(m_nRunPacketSize)) ? 1 : 0;
}

void CVelbin::CloseRecvThread() {
  // The socket, already shut down, is what wakes the thread. After the sixth
  // wait a thread still running is given up; it still owns the socket and
  // closes it when it leaves, and the destructor waits for it.
  m_endpoint.StopReceiving();
}

int CVelbin::NextWaitMs() {
  const uint64_t nowMs = GetMonotonicMs();
  return m_deadlineMs > nowMs ? static_cast<int>(m_deadlineMs - nowMs) : 0;
}

void CVelbin::OnQuiet() {
  const double value = 8.0;
  Publish(&value, 8, false, 0.0);
  m_deadlineMs = GetMonotonicMs() + static_cast<uint64_t>(m_nRunWaitMs);
}

bool CVelbin::OnDatagrams(UdpDatagram* batch, int count) {
  // Read once for the batch, as soon as it was taken.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (int i = 0; i < count; ++i) {
    const UdpDatagram& d = batch[i];
    int64_t sent = 0;
    if (d.size >= 8) std::memcpy(&sent, d.data, 8);
    bool accepted = false;
    {
      CSingleLock lock(&m_netLock, TRUE);
      accepted = d.size >= 8 && d.fromKnown && m_bRemoteSet && d.from == m_remoteAddr &&
                 TakeSendTime(sent);
    }
    // Anything else is ignored: the wait for an echo goes on to its deadline.
    if (!accepted) continue;
    const long long ticks = now.QuadPart - sent;
    const double value = ticks * 1000 <= m_inTimeTicks ? 12.0 : 8.0;
    const double roundTripMs =
        static_cast<double>(ticks) * 1000.0 / static_cast<double>(m_freq.QuadPart);
    Publish(&value, 8, true, roundTripMs);
    m_deadlineMs = GetMonotonicMs() + static_cast<uint64_t>(m_nRunWaitMs);
  }
  return true;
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
