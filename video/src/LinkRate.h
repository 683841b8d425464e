// What the link learns about its path (private to video/): the receiver's
// measurement of each interval, the report that carries it back to the
// sender, and the sender's estimate of the rate the path carries.
//
// The receiver's intervals follow the frames: one closes once it is
// kIntervalUs old and a frame has completed in it, or, when its frame lost a
// fragment, as the next frame's first datagram comes (which opens the next
// interval), or after kLongIntervalUs when nothing more comes. So a report
// comes about every 100 ms at ten frames a second and once a frame at two,
// and each spans whole frame periods: a frame's burst never counts over
// less time than the sender took to send it. A probe has intervals of its
// own: the datagram that begins it closes the interval before, and an
// interval that held padding closes as the next frame begins, whatever its
// age. A frame period of about kIntervalUs would otherwise join a probe to
// the frame before or after it at random, and the quiet between them would
// halve the rate the probe shows. The delay of a datagram is its
// one-way delay (arrival on the receiver's clock minus the send time it
// carries) above the least seen in the session: the two clocks need not
// agree, only tick at the same pace. The least in an interval is the queue
// that stands on the path; a frame's own burst, queued behind itself, shows
// only in the interval's most. How fast a frame's burst arrives is what
// the narrowest link on the path passes while the burst waits at it: each
// report carries its interval's slowest burst (the frame's datagrams after
// its first, over the time they took to come).
//
// The estimate follows what arrives, as the delay-gradient and loss-based
// estimators of real-time video do: on loss over kLossHigh (or over kLossLow
// twice running) or a queue that keeps growing it falls to kBackOff of the
// rate received, and on a burst that came much slower than the estimate to
// kBackOff of the burst's rate; while loss and
// queue stay low it grows by kGrowthPerSecond, but never past
// kGrowthCeiling times what arrived lately (smoothed over about a second).
// A path is shown to be wider only by carrying more: when the estimate is
// below what the sender wants to reach, it sends padding now and then, paced
// over one run's interval, so the path carries kProbeOver times that rate.
// A probe is the run's frame and its padding, judged as one whatever the
// intervals that cut it: the sender sums the reports its datagrams fall in,
// and takes the rate over the time they took to arrive (each report says
// when its first and last datagram came), not over the reports' intervals,
// which also span the quiet before the frame. A probe that arrives whole,
// at the rate wanted, without a standing queue lifts the estimate at once;
// the queue a probe leaves behind (its answer is a no) is its own, so the
// reports of the next kProbeDrainUs do not count as overuse.
//
// Thread contract: plain values; the link calls each under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeph::video {

constexpr uint32_t kReportMagic = 0x524C565A;  // "ZVLR"

// What the sender stamps on each datagram besides its frame.
struct LINKSTAMP {
  uint32_t cookie = 0;
  uint32_t sequence = 0;
  uint32_t sendTimeUs = 0;
};

// One interval's measurement, as it travels (little-endian, 64 bytes).
struct LINKREPORT {
  uint32_t magic;
  uint32_t session;     // the sender's session it is about
  uint32_t cookie;      // the receiver's; the sender carries it from now on
  uint32_t number;      // counts up from 1 for each report of this receiver
  uint32_t intervalUs;  // 0 in a challenge, which measures nothing
  uint32_t expected;    // datagrams numbered in the interval
  uint32_t arrived;
  uint32_t bytes;       // of those that arrived, headers included
  uint32_t frames;      // completed
  uint32_t delayUs;     // least one-way delay in the interval above the session's least
  uint32_t maxDelayUs;
  uint32_t highestSequence;
  // The receiver's clock (µs, wrapping) as the interval's first and last
  // datagram arrived; only their difference means anything.
  uint32_t firstArrivalUs;
  uint32_t lastArrivalUs;
  // The interval's slowest burst of one frame: the bytes of its datagrams
  // after the first and the µs from the first to the last (0, 0: no frame
  // of kLeastBurst datagrams over kLeastBurstUs).
  uint32_t burstBytes;
  uint32_t burstUs;
};
static_assert(sizeof(LINKREPORT) == 64, "no padding");
constexpr size_t kReportSize = sizeof(LINKREPORT);

size_t WriteReport(const LINKREPORT& report, uint8_t* out);
// False for anything that is not a well-formed report.
bool ReadReport(const uint8_t* data, size_t size, LINKREPORT* report);

// The receiver's counts for one session.
class CPathMeter {
 public:
  static constexpr uint64_t kIntervalUs = 100000;
  static constexpr uint64_t kLongIntervalUs = 1000000;
  static constexpr uint32_t kLeastBurst = 3;
  static constexpr uint64_t kLeastBurstUs = 20000;

  void Reset();
  // frame: the datagram's frame number, 0 for padding; probeStart: the
  // padding that begins a probe, which closes the interval before it.
  void OnDatagram(uint32_t sequence, uint32_t sendTimeUs, uint64_t nowUs, size_t bytes,
                  uint32_t frame, bool probeStart = false);
  void OnFrame() { ++m_frames; }
  // The interval's figures into *report (its measured fields), when due.
  bool Close(uint64_t nowUs, LINKREPORT* report);

 private:
  void Finish(uint64_t nowUs);
  void EndBurst();
  bool m_started = false;
  uint64_t m_openUs = 0;
  uint32_t m_highest = 0;       // highest sequence of the session
  uint32_t m_highestAtOpen = 0;
  uint32_t m_arrived = 0;
  uint64_t m_bytes = 0;
  uint32_t m_frames = 0;
  bool m_heldPadding = false;  // a probe's padding arrived in this interval
  bool m_haveBase = false;
  int64_t m_leastDelay = 0;     // relative to the session's first datagram
  uint32_t m_baseOffset = 0;
  int64_t m_delayMin = 0;
  int64_t m_delayMax = 0;
  uint32_t m_delays = 0;
  uint32_t m_lastFrame = 0;
  // The frame whose datagrams arrive now, and the slowest burst so far.
  uint32_t m_burstFrame = 0, m_burstCount = 0;
  uint64_t m_burstFirstUs = 0, m_burstLastUs = 0, m_burstBytes = 0;
  uint32_t m_slowBytes = 0, m_slowUs = 0;
  uint64_t m_firstArrivalUs = 0, m_lastArrivalUs = 0;
  bool m_haveReady = false;  // an interval finished, its report not yet taken
  LINKREPORT m_ready{};
};

// One report as the sender's estimator reads it.
struct RATESAMPLE {
  uint32_t intervalUs = 0;
  uint32_t expected = 0;
  uint32_t arrived = 0;
  uint32_t bytes = 0;
  uint32_t delayUs = 0;
  uint32_t maxDelayUs = 0;
  uint32_t burstBytes = 0, burstUs = 0;  // the slowest frame's burst
  bool probe = false;  // a probe's reports summed: the run that carried padding
  uint32_t spanUs = 0;  // a probe's: first to last arrival (0: unknown)
};

class CRateEstimator {
 public:
  static constexpr double kBackOff = 0.85;
  static constexpr double kLossHigh = 0.10;
  static constexpr double kLossLow = 0.02;
  static constexpr double kGrowthPerSecond = 0.25;
  static constexpr double kGrowthCeiling = 1.1;
  static constexpr uint32_t kQueueLowUs = 30000;    // below: no queue to speak of
  static constexpr uint32_t kQueueHighUs = 200000;  // above: overuse whatever its trend
  static constexpr uint32_t kProbeQueueUs = 150000;  // most a passing probe may queue
  static constexpr uint32_t kSlowBurstUs = 100000;   // least span of a burst that narrows
  static constexpr uint64_t kProbeFirstUs = 1500000;
  static constexpr uint64_t kProbeAfterLiftUs = 500000;
  static constexpr uint64_t kProbeMostUs = 4000000;
  // After a probe's answer: the queue it left drains.
  static constexpr uint64_t kProbeDrainUs = 600000;
  // A lift that the next overuse within kLiftTrialUs takes back was the
  // probe's alone (padding paced, frames in bursts): the next probe waits
  // kLiftBackUs, later ones kProbeMostUs.
  static constexpr uint64_t kLiftTrialUs = 6000000;
  static constexpr uint64_t kLiftBackUs = 12000000;
  static constexpr double kProbeOver = 1.25;  // probe this much above the rate wanted
  static constexpr double kLiftOver = 1.1;    // a probe that passed lifts to this much
  static constexpr double kNearMiss = 0.9;    // a clean probe this fast is tried again soon
  static constexpr double kMinKbps = 16;
  static constexpr double kMaxKbps = 1000000;

  void OnReport(const RATESAMPLE& sample, uint64_t nowUs);
  // Datagrams the sender's own socket would not take: a queue at home.
  void OnSendDrops(uint32_t dropped, uint32_t attempted, uint64_t nowUs);
  // No report came for a while though datagrams left: halves the estimate.
  void OnSilence(uint64_t nowUs);
  // Padding bytes to send now, after a run's frame of frameBytes, so the
  // run's interval of runUs carries kProbeOver * wantKbps; 0 when no probe
  // is due (the estimate already reaches it, or the last probe was recent).
  uint32_t ProbeBytes(uint64_t nowUs, double wantKbps, uint64_t runUs, uint32_t frameBytes);

  bool Known() const { return m_known; }
  double Kbps() const { return m_kbps; }
  // The last interval's figures.
  double LossRatio() const { return m_loss; }
  double DelayMs() const { return m_delayUs / 1000.0; }
  double ReceivedKbps() const { return m_received; }
  uint64_t BackOffs() const { return m_backOffs; }
  uint64_t ProbesSent() const { return m_probes; }
  uint64_t ProbesPassed() const { return m_probesPassed; }

 private:
  void BackOff(double receivedKbps, uint64_t nowUs);

  bool m_known = false;
  double m_kbps = 0;
  double m_loss = 0;
  double m_received = 0;
  double m_recentReceived = 0;  // what arrived lately, smoothed
  uint32_t m_delayUs = 0;
  uint32_t m_lastDelayUs = 0;
  int m_rising = 0;  // intervals in a row the queue grew
  int m_lossy = 0;   // intervals in a row that lost more than kLossLow
  uint64_t m_lastUs = 0;
  uint64_t m_holdUntilUs = 0;
  uint64_t m_nextProbeUs = 0;
  uint64_t m_probePeriodUs = kProbeFirstUs;
  uint64_t m_liftUs = 0;  // when a probe last lifted the estimate, 0 none
  uint64_t m_probeAnswerUs = 0;  // a probe sent waits for its answer till then
  uint64_t m_drainUntilUs = 0;
  double m_probeWantKbps = 0;  // what the probe under way asks of the path
  uint64_t m_backOffs = 0, m_probes = 0, m_probesPassed = 0;
};

// The sending side's state: its session, the cookie the receiver gave it,
// the numbering of its datagrams and the estimate the reports make.
class CLinkSender {
 public:
  enum class Report { kMeasured, kChallenge, kMalformed, kForeign, kStale, kFarAhead };
  // A receiver numbers its reports one by one: a number more than
  // kFarAheadReports past the last taken is not believed while that
  // receiver's reports still come (the last taken less than kQuietUs ago).
  // Believed, one forged report numbered 0xFFFFFFFF would make every real
  // one stale from then on.
  static constexpr uint32_t kFarAheadReports = 1024;
  static constexpr uint64_t kQuietUs = 2000000;

  explicit CLinkSender(uint32_t session) : m_session(session) {}
  uint32_t Session() const { return m_session; }
  uint32_t Cookie() const { return m_cookie; }
  // The stamp of the next datagram to leave at nowUs.
  LINKSTAMP Stamp(uint64_t nowUs);
  // The sequence numbers first..last are a probe's: the frame it follows
  // and the padding sent so far; done once all its padding left.
  void MarkProbe(uint32_t first, uint32_t last, bool done);
  // A report from the peer's address. Only one about this session, newer
  // than the last taken from the same receiver, changes anything: a
  // challenge (or a receiver that restarted) hands over its cookie, a
  // measurement also feeds the estimate. A report numbered far ahead (see
  // kFarAheadReports) changes nothing.
  Report OnReport(const uint8_t* data, size_t size, uint64_t nowUs);

  CRateEstimator& Estimator() { return m_estimator; }
  const CRateEstimator& Estimator() const { return m_estimator; }

 private:
  const uint32_t m_session;
  uint32_t m_cookie = 0;
  uint32_t m_lastReport = 0;
  uint64_t m_lastTakenUs = 0;  // when the last report was taken
  uint32_t m_sequence = 0;
  bool m_probing = false, m_probeDone = false;
  uint32_t m_probeFirst = 0, m_probeLast = 0;
  // The reports of the probe under way, summed.
  bool m_summing = false;
  RATESAMPLE m_sum;
  uint32_t m_sumFirstUs = 0, m_sumLastUs = 0;
  CRateEstimator m_estimator;
};

}  // namespace zeph::video
