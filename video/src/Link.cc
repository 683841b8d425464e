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
// The path: the receiving side reports what arrives from the peer (see
// LinkRate.h) about every frame, to the peer's address and port; the
// sending side turns the peer's reports into an estimate of the rate the
// path carries, in kbit/s, and publishes it as an awareness tool (a
// "Component" source naming LINK follows it), with the rate that arrived as
// the measurement. Configuration "probeKbps" (0..1000000, default 0: never)
// is the rate the sending side probes for with padding while its estimate is
// below it: the need of the next better chain. The receiver's cookie, drawn
// anew each time the socket opens, travels in its reports; once the peer
// carries it, nothing without it is believed (FrameAssembler.h).
//
// Sending never waits: a datagram the socket cannot take at once is dropped
// and counted ("sendFailures"), and the estimate sees the drops.
//
// Threads: the component operations run on the host's thread (serialised
// by the engine's pipeline lock). The receive thread, the endpoint's worker
// started by the first run, reassembles what arrives and takes the peer's
// reports; m_lock of the receiver guards what both threads touch of the
// receiving side, CLinkPath::m_lock the sending side's state. Locks are
// taken in that order, then the tool's; the tool's listeners only set
// events.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FrameAssembler.h"
#include "LinkRate.h"
#include "VideoCommon.h"
#include "zeph/AwareTool.h"
#include "zeph/port/clock.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/udp.h"

namespace zv = zeph::video;

namespace {

constexpr int kDefaultPort = 5603;
constexpr int kStopWaits = 6;
// Datagrams taken per wake of the receive thread (port's UDP layer makes
// room for whole trains beside them), and about the most per run.
constexpr int kReceiveBatch = 64;
constexpr int kRunDrain = 1024;
constexpr uint32_t kSendBatch = 64;  // datagrams per system call when sending
// The receive thread wakes at least this often, to close an interval whose
// frame never completed and to send a challenge that waits.
constexpr int kReportWaitMs = 50;
// While runs drain the socket at least this often, the receive thread
// leaves what arrives to them: no datagram wakes it, and none is held by it
// while a run looks for the rest of its frame. A datagram then waits for
// the next run at most this long; what the path is measured by is the time
// the system took it off the network, whoever reads it and when.
constexpr uint64_t kLeaveToRunsMs = 50;
// The longest a run waits for a batch the receive thread is handing over.
constexpr uint64_t kHandOverWaitUs = 2000;
// Without a report for this long while sending, the peer hears nothing.
constexpr uint64_t kSilenceUs = 2000000;
constexpr double kMostProbeKbps = 1000000;
constexpr uint32_t kMostPadding = 256;  // datagrams of one probe

uint64_t NowUs() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart) / 1000;
}

// LINK's face as an awareness tool: its value is the estimate in kbit/s (an
// 8-byte double), its measurement the rate that arrived in the interval the
// estimate last came from; its figures (CAwareFigures) that report's
// "lossRatio", "delayMs" (the standing queue) and "receivedKbps". The link
// measures only while a chain runs it, so Start publishes at once what it
// knows (0 before any report, unmeasured): a policy can then install a
// chain that runs the link.
class CLinkTool : public CAwareTool, public CAwareFigures {
 public:
  bool Start() override {
    m_running = true;
    const double kbps = m_lastKbps.load();
    Publish(&kbps, sizeof kbps);
    return true;
  }
  bool Stop() override {
    m_running = false;
    return true;
  }
  void Post(double kbps, double receivedKbps) {
    m_lastKbps.store(kbps);
    Publish(&kbps, sizeof kbps, receivedKbps > 0, receivedKbps);
  }
  // A report's figures, then the estimate it made (the receive thread).
  void Post(double kbps, double lossRatio, double delayMs, double receivedKbps) {
    {
      std::lock_guard<std::mutex> lock(m_figuresLock);
      const struct {
        const char* name;
        double value;
      } figures[] = {{"lossRatio", lossRatio}, {"delayMs", delayMs}, {"receivedKbps", receivedKbps}};
      m_figures.count = 0;
      for (const auto& f : figures) {
        std::snprintf(m_figures.name[m_figures.count], AWAREFIGURES::kNameSize, "%s", f.name);
        m_figures.value[m_figures.count++] = f.value;
      }
      ++m_figures.number;
    }
    Post(kbps, receivedKbps);
  }
  bool ReadFigures(AWAREFIGURES* figures) override {
    std::lock_guard<std::mutex> lock(m_figuresLock);
    if (figures == nullptr || m_figures.number == 0) return false;
    *figures = m_figures;
    return true;
  }

 private:
  std::atomic<double> m_lastKbps{0};
  std::mutex m_figuresLock;
  AWAREFIGURES m_figures;  // guarded by m_figuresLock
};

// The sending side's state, shared by the host thread (which stamps and
// sends) and the receive thread (which takes the peer's reports).
class CLinkPath {
 public:
  struct Counts {
    uint64_t reportsSent = 0, reportsTaken = 0, challengesTaken = 0, malformedReports = 0,
             foreignReports = 0, staleReports = 0, farAheadReports = 0, probesSent = 0,
             paddingSent = 0;
  };

  explicit CLinkPath(uint32_t session) : m_session(session), m_sender(session) {}

  // Stamps for count datagrams about to leave.
  void Stamp(zv::LINKSTAMP* stamps, uint32_t count, uint64_t nowUs) {
    CSingleLock lock(&m_lock, TRUE);
    for (uint32_t i = 0; i < count; ++i) stamps[i] = m_sender.Stamp(nowUs);
  }
  uint32_t Session() const { return m_session; }

  // Receive thread: one report from the peer's address. Publishes a new
  // estimate through tool.
  void OnReport(const uint8_t* data, size_t size, uint64_t nowUs, CLinkTool* tool) {
    double kbps = 0, received = 0, loss = 0, delayMs = 0;
    bool publish = false;
    {
      CSingleLock lock(&m_lock, TRUE);
      switch (m_sender.OnReport(data, size, nowUs)) {
        case zv::CLinkSender::Report::kMeasured:
          ++m_counts.reportsTaken;
          m_lastReportUs = nowUs;
          publish = m_sender.Estimator().Known();
          kbps = m_sender.Estimator().Kbps();
          received = m_sender.Estimator().ReceivedKbps();
          loss = m_sender.Estimator().LossRatio();
          delayMs = m_sender.Estimator().DelayMs();
          break;
        case zv::CLinkSender::Report::kChallenge:
          ++m_counts.challengesTaken;
          break;
        case zv::CLinkSender::Report::kMalformed:
          ++m_counts.malformedReports;
          break;
        case zv::CLinkSender::Report::kForeign:
          ++m_counts.foreignReports;
          break;
        case zv::CLinkSender::Report::kStale:
          ++m_counts.staleReports;
          break;
        case zv::CLinkSender::Report::kFarAhead:
          ++m_counts.farAheadReports;
          break;
      }
    }
    if (publish) tool->Post(kbps, loss, delayMs, received);
  }

  // Host thread, before a frame of frameBytes leaves: whether a probe is
  // due, which begins with this frame. If so, *start is the stamp of the
  // padding datagram that begins it, to leave just before the frame, and
  // the rest of its padding follows the frame (TakePadding).
  bool BeforeFrame(uint32_t frameBytes, double probeKbps, uint64_t nowUs, zv::LINKSTAMP* start) {
    CSingleLock lock(&m_lock, TRUE);
    const uint64_t runUs = m_lastFrameUs == 0 ? 0 : nowUs - m_lastFrameUs;
    m_lastFrameUs = nowUs;
    if (probeKbps <= 0 || runUs == 0) return false;
    const uint32_t padding = m_sender.Estimator().ProbeBytes(nowUs, probeKbps, runUs, frameBytes);
    if (padding == 0) return false;
    ++m_counts.probesSent;
    ++m_counts.paddingSent;
    *start = m_sender.Stamp(nowUs);
    m_probeFirst = start->sequence;
    m_probeStarting = true;
    // The start is one of the probe's datagrams; the rest are spread over
    // the run's interval: a burst of them would overflow a shallow queue
    // that the same rate, paced, goes through.
    uint32_t datagrams = (padding + zv::kMaxDatagram - 1) / zv::kMaxDatagram;
    if (datagrams > kMostPadding) datagrams = kMostPadding;
    m_padTotal = datagrams - 1;
    m_padSent = 0;
    m_padSpanUs = runUs * 9 / 10 + 1;
    return true;
  }

  // Host thread, after a frame left: datagrams the socket would not take,
  // and a peer that has stopped reporting, lower the estimate. frameLast:
  // the sequence number of the frame's last datagram.
  void AfterFrame(uint32_t dropped, uint32_t attempted, uint32_t frameLast, uint64_t nowUs,
                  CLinkTool* tool) {
    double kbps = 0;
    bool publish = false;
    {
      CSingleLock lock(&m_lock, TRUE);
      zv::CRateEstimator& e = m_sender.Estimator();
      const double before = e.Kbps();
      if (dropped > 0) e.OnSendDrops(dropped, attempted, nowUs);
      if (e.Known() && nowUs - m_lastReportUs > kSilenceUs && nowUs - m_lastSilenceUs > kSilenceUs) {
        // Nothing comes back: as good as nothing arrives.
        m_lastSilenceUs = nowUs;
        e.OnSilence(nowUs);
      }
      publish = e.Known() && e.Kbps() != before;
      kbps = e.Kbps();
      if (m_probeStarting) {
        // A report about the frame may come before the padding leaves.
        m_probeStarting = false;
        m_sender.MarkProbe(m_probeFirst, frameLast, m_padTotal == 0);
        m_padStartUs = nowUs;
      }
    }
    if (publish) tool->Post(kbps, 0);
  }

  // The padding datagrams due now (at most `most`), stamped into stamps; 0
  // when no probe is under way. Either thread.
  uint32_t TakePadding(uint64_t nowUs, zv::LINKSTAMP* stamps, uint32_t most) {
    CSingleLock lock(&m_lock, TRUE);
    if (m_probeStarting || m_padSent >= m_padTotal) return 0;
    // What is due by the next wake, whenever this wake came.
    const uint64_t elapsed = nowUs - m_padStartUs + kReportWaitMs * 1000u;
    const uint64_t due = elapsed >= m_padSpanUs ? m_padTotal
                                                 : (m_padTotal * elapsed + m_padSpanUs - 1) / m_padSpanUs;
    if (due <= m_padSent) return 0;
    uint32_t n = static_cast<uint32_t>(due - m_padSent);
    if (n > most) n = most;
    for (uint32_t i = 0; i < n; ++i) stamps[i] = m_sender.Stamp(nowUs);
    m_padSent += n;
    m_sender.MarkProbe(m_probeFirst, stamps[n - 1].sequence, m_padSent >= m_padTotal);
    m_counts.paddingSent += n;
    return n;
  }
  void CountReportSent() {
    CSingleLock lock(&m_lock, TRUE);
    ++m_counts.reportsSent;
  }

  struct Reading {
    Counts counts;
    bool known;
    double kbps, loss, delayMs, receivedKbps;
  };
  Reading Read() {
    CSingleLock lock(&m_lock, TRUE);
    const zv::CRateEstimator& e = m_sender.Estimator();
    return Reading{m_counts, e.Known(), e.Kbps(), e.LossRatio(), e.DelayMs(), e.ReceivedKbps()};
  }

 private:
  const uint32_t m_session;
  CCriticalSection m_lock;
  zv::CLinkSender m_sender ZEPH_GUARDED_BY(m_lock);
  Counts m_counts ZEPH_GUARDED_BY(m_lock);
  uint64_t m_lastReportUs ZEPH_GUARDED_BY(m_lock) = 0;
  uint64_t m_lastSilenceUs ZEPH_GUARDED_BY(m_lock) = 0;
  uint64_t m_lastFrameUs ZEPH_GUARDED_BY(m_lock) = 0;
  // The probe under way: its datagrams, spread evenly over its span.
  uint32_t m_padTotal ZEPH_GUARDED_BY(m_lock) = 0;
  uint32_t m_padSent ZEPH_GUARDED_BY(m_lock) = 0;
  uint64_t m_padStartUs ZEPH_GUARDED_BY(m_lock) = 0;
  uint64_t m_padSpanUs ZEPH_GUARDED_BY(m_lock) = 1;
  uint32_t m_probeFirst ZEPH_GUARDED_BY(m_lock) = 0;
  bool m_probeStarting ZEPH_GUARDED_BY(m_lock) = false;  // its frame leaves now
};

struct LinkPeer {
  bool set = false;
  UdpPeer address;
};

// The socket and receive thread of one link.
class CLinkReceiver : private CUdpHandler {
 public:
  CLinkReceiver(CLinkPath* path, CLinkTool* tool, uint32_t cookie)
      : m_path(path), m_tool(tool), m_assembler(cookie) {}

  // Binds UDP `port` on every interface and starts the receive thread.
  // False, with nothing left open, when either fails; *error gets the reason.
  bool Open(int port, const LinkPeer& peer, int* error) {
    UdpOptions options;
    options.port = port;
    options.stageMessages = false;  // LINK reports in its own words
    options.receiveBuffer = 4 << 20;  // a burst of whole frames waits in the kernel
    options.sendWithoutWaiting = true;
    options.arrivalTimes = true;
    // A frame's datagrams leave in one segmented send: read as one train,
    // they take one system call and one copy, not one each.
    options.coalesce = true;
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
  // Sends datagrams of kMaxDatagram bytes (the last may be shorter), laid
  // end to end, to the peer (host thread); the number that left.
  int SendSegments(const uint8_t* datagrams, size_t bytes, const UdpPeer& to) {
    return m_endpoint.SendSegments(datagrams, bytes, zv::kMaxDatagram, to);
  }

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

  // Takes what waits in the socket, without waiting, until the socket is
  // empty or `most` datagrams have been taken (a batch more at most; a run
  // calls it, the receive thread takes the rest): each datagram goes to one
  // of them. buffer holds kRunBatch datagrams of kMaxDatagram bytes.
  void Drain(int most, uint8_t* buffer) {
    m_lastDrainMs.store(GetMonotonicMs(), std::memory_order_relaxed);
    UdpDatagram batch[kRunBatch];
    for (int i = 0; i < kRunBatch; ++i) batch[i].data = buffer + i * zv::kMaxDatagram;
    while (most > 0) {
      // The socket found empty ends it: no call to learn so.
      bool drained = false;
      const int n = m_endpoint.ReceiveNow(batch, kRunBatch, zv::kMaxDatagram, &drained);
      if (n > 0) Accept(batch, n);
      most -= n;
      if (n <= 0 || drained) break;
    }
    // Woken by the same arrival, the receive thread may hold what the run
    // would have found (the rest of its frame): the run waits for it to be
    // handed over, a few microseconds unless that thread lost its core,
    // never longer than kHandOverWaitUs, then takes what came since.
    if (most > 0 && m_endpoint.IsTakingBatch()) {
      const uint64_t until = NowUs() + kHandOverWaitUs;
      while (m_endpoint.IsTakingBatch() && NowUs() < until) std::this_thread::yield();
      const int n = m_endpoint.ReceiveNow(batch, kRunBatch, zv::kMaxDatagram);
      if (n > 0) Accept(batch, n);
    }
    SendReports();
  }

  // Room for a few whole trains (udp.h) a call.
  static constexpr int kRunBatch = 4 * CUdpEndpoint::kTrainDatagrams;

 private:
  bool OnDatagrams(UdpDatagram* batch, int count) override {
    Accept(batch, count);
    SendReports();
    SendPadding();
    return true;
  }
  // The receive thread's waits: while runs drain, until they would have
  // stopped doing so (then it watches the socket again), else a report's
  // wait.
  int NextWaitMs() override {
    const uint64_t since = GetMonotonicMs() - m_lastDrainMs.load(std::memory_order_relaxed);
    if (since >= kLeaveToRunsMs) return kReportWaitMs;
    return static_cast<int>(kLeaveToRunsMs - since) + 1;
  }
  bool WatchesSocket() override {
    return GetMonotonicMs() - m_lastDrainMs.load(std::memory_order_relaxed) >= kLeaveToRunsMs;
  }
  void OnQuiet() override {
    SendReports();
    SendPadding();
  }

  // The reports that are due, to the peer (either thread; never waits).
  void SendReports() {
    uint8_t wire[2][zv::kReportSize];
    int n = 0;
    UdpPeer to;
    {
      CSingleLock lock(&m_lock, TRUE);
      if (!m_peer.set) return;
      to = m_peer.address;
      const uint64_t now = NowUs();
      zv::LINKREPORT report;
      while (n < 2 && m_assembler.TakeReport(now, &report)) zv::WriteReport(report, wire[n++]);
    }
    for (int i = 0; i < n; ++i) {
      if (m_endpoint.Send(wire[i], sizeof wire[i], to)) m_path->CountReportSent();
    }
  }

  // The part of a probe due now (the receive thread; never waits).
  void SendPadding() {
    UdpPeer to;
    {
      CSingleLock lock(&m_lock, TRUE);
      if (!m_peer.set) return;
      to = m_peer.address;
    }
    zv::LINKSTAMP stamps[kSendBatch];
    const uint32_t n = m_path->TakePadding(NowUs(), stamps, kSendBatch);
    if (n == 0) return;
    // The padding is all zeros after its header: one buffer of the largest
    // datagram, its header rewritten for each.
    std::vector<uint8_t>& buffer = m_padding;
    buffer.resize(static_cast<size_t>(n) * zv::kMaxDatagram);
    UdpSend sends[kSendBatch];
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* datagram = buffer.data() + static_cast<size_t>(i) * zv::kMaxDatagram;
      const size_t size = zv::MakePadding(m_path->Session(), stamps[i], zv::kMaxDatagram, datagram);
      sends[i] = UdpSend{datagram, size, to, 0};
    }
    m_endpoint.SendBatch(sends, static_cast<int>(n));
  }

  // A datagram over kMaxDatagram shows its true size and is dropped by the
  // assembler as such.
  void Accept(UdpDatagram* batch, int count) {
    const uint64_t now = NowUs();
    CSingleLock lock(&m_lock, TRUE);
    for (int i = 0; i < count; ++i) {
      const UdpDatagram& d = batch[i];
      // Never before the last one taken: the run and the receive thread
      // may hand over their batches in either order.
      uint64_t arrived = d.arrivalUs != 0 && d.arrivalUs <= now ? d.arrivalUs : now;
      if (arrived < m_lastArrivalUs) arrived = m_lastArrivalUs;
      m_lastArrivalUs = arrived;
      if (!m_peer.set || !d.fromKnown || !(d.from == m_peer.address)) {
        ++m_nStrangers;
        continue;
      }
      uint32_t magic = 0;
      if (d.fullSize >= sizeof magic) std::memcpy(&magic, d.data, sizeof magic);
      if (magic == zv::kReportMagic) {
        m_path->OnReport(static_cast<const uint8_t*>(d.data), d.fullSize, arrived, m_tool);
        continue;
      }
      m_assembler.Accept(static_cast<const uint8_t*>(d.data), d.fullSize, arrived);
    }
  }

  CLinkPath* const m_path;  // the link's; outlives every receiver
  std::vector<uint8_t> m_padding;  // the receive thread's only
  CLinkTool* const m_tool;
  CUdpEndpoint m_endpoint{kStopWaits};
  CCriticalSection m_lock;
  LinkPeer m_peer ZEPH_GUARDED_BY(m_lock);
  zv::CFrameAssembler m_assembler ZEPH_GUARDED_BY(m_lock);
  uint64_t m_nStrangers ZEPH_GUARDED_BY(m_lock) = 0;
  uint64_t m_lastArrivalUs ZEPH_GUARDED_BY(m_lock) = 0;
  // When a run last drained the socket (monotonic ms; the host thread
  // writes, the receive thread reads).
  std::atomic<uint64_t> m_lastDrainMs{0};
};

class CLink : public zv::CCountedComponent {
 public:
  CLink() : m_path(DrawSession()) {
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

  void* GetInterface(const char* id) override {
    if (id != nullptr && std::strcmp(id, CAwareTool::kInterfaceId) == 0) {
      return static_cast<CAwareTool*>(&m_tool);
    }
    if (id != nullptr && std::strcmp(id, CAwareFigures::kInterfaceId) == 0) {
      return static_cast<CAwareFigures*>(&m_tool);
    }
    return CCountedComponent::GetInterface(id);
  }

  bool SetConfParam(CWord name, CWord value) override {
    long number = 0;
    if (name == "probeKbps") {
      if (!zv::ReadInteger(value, 0, static_cast<long>(kMostProbeKbps), &number)) return false;
      m_probeKbps = static_cast<double>(number);
      return true;
    }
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
    const CLinkPath::Reading r = m_path.Read();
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
        {"paddingReceived", s.paddingDatagrams}, {"forgedDatagrams", s.forgedDatagrams},
        {"unprovenDatagrams", s.unprovenDatagrams}, {"farAheadFrames", s.farAheadFrames},
        {"sessionChanges", s.sessionChanges},
        {"reportsSent", r.counts.reportsSent},  {"reportsTaken", r.counts.reportsTaken},
        {"challengesTaken", r.counts.challengesTaken},
        {"malformedReports", r.counts.malformedReports},
        {"foreignReports", r.counts.foreignReports}, {"staleReports", r.counts.staleReports},
        {"farAheadReports", r.counts.farAheadReports},
        {"probesSent", r.counts.probesSent},    {"paddingSent", r.counts.paddingSent},
        {"estimateKbps", r.known ? static_cast<uint64_t>(r.kbps) : 0},
        {"receivedKbps", static_cast<uint64_t>(r.receivedKbps)},
        {"lossPermille", static_cast<uint64_t>(r.loss * 1000)},
        {"delayMs", static_cast<uint64_t>(r.delayMs)},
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
    std::random_device random;
    uint32_t cookie = 0;
    while (cookie == 0) cookie = static_cast<uint32_t>(random());
    auto* receiver = new CLinkReceiver(&m_path, &m_tool, cookie);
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
    // The fragments leave kSendBatch at a time, end to end in one buffer:
    // every datagram but a frame's last is kMaxDatagram bytes, so the
    // system can cut them apart itself (SendSegments).
    m_sendBuffer.resize(kSendBatch * zv::kMaxDatagram);
    zv::LINKSTAMP stamps[kSendBatch];
    uint32_t dropped = 0, lastSequence = 0, attempted = count;
    if (m_path.BeforeFrame(total, m_probeKbps, NowUs(), &stamps[0])) {
      ++attempted;
      // The probe's first datagram, which tells the peer a probe begins.
      const size_t size = zv::MakePadding(m_path.Session(), stamps[0], zv::kMaxDatagram,
                                          m_sendBuffer.data(), zv::kProbeStart);
      dropped += SendCounted(m_sendBuffer.data(), size, 1, peer.address);
    }
    for (uint32_t first = 0; first < count; first += kSendBatch) {
      const int n = static_cast<int>(count - first < kSendBatch ? count - first : kSendBatch);
      m_path.Stamp(stamps, static_cast<uint32_t>(n), NowUs());
      lastSequence = stamps[n - 1].sequence;
      size_t bytes = 0;
      for (int i = 0; i < n; ++i) {
        bytes += zv::MakeDatagram(m_path.Session(), frame, data, total, first + i,
                                  m_sendBuffer.data() + bytes, stamps[i]);
      }
      dropped += SendCounted(m_sendBuffer.data(), bytes, n, peer.address);
    }
    m_counters.Increment(m_nFramesSent);
    m_path.AfterFrame(dropped, attempted, lastSequence, NowUs(), &m_tool);
  }

  // Sends n datagrams laid end to end without waiting; the number dropped.
  uint32_t SendCounted(const uint8_t* datagrams, size_t bytes, int n, const UdpPeer& to) {
    const int left = m_pReceiver->SendSegments(datagrams, bytes, to);
    m_counters.Increment(m_nDatagramsSent, static_cast<uint64_t>(left));
    m_counters.Increment(m_nSendFailures, static_cast<uint64_t>(n - left));
    return static_cast<uint32_t>(n - left);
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
  static uint32_t DrawSession() {
    std::random_device random;
    return static_cast<uint32_t>(random());
  }

  CLinkPath m_path;  // before the receivers, which point at it
  CLinkTool m_tool;
  double m_probeKbps = 0;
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
    {"probeKbps", ZEPH_PARAM_INTEGER, 0, 1000000, "0", true,
     "the rate in kbit/s to probe for while the estimate is below it (0: never)"},
};
const char* const kLinkInterfaces[] = {CVideoComponent::kInterfaceId, CAwareTool::kInterfaceId,
                                       nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("LINK", "sends coded frames to the peer (\"RemoteAddress\") and hands on "
                        "the frames it receives; publishes its estimate of the path's rate in "
                        "kbit/s", kLinkParams, kLinkInterfaces)
