#include "LinkRate.h"

#include <algorithm>
#include <cstring>

namespace zeph::video {

namespace {
constexpr uint32_t kMostExpected = 1u << 20;  // datagrams in one interval
constexpr uint32_t kMostIntervalUs = 10000000;
constexpr uint32_t kMostDelayUs = 60000000;
constexpr uint32_t kMostDatagram = 1200;
// A probe's rate is taken over its arrival span when that is at least this
// long (else over its intervals: a span of a few datagrams measures the
// host, not the path).
constexpr uint32_t kLeastSpanUs = 20000;
// A probe not answered after its reports span this long is a no.
constexpr uint32_t kMostProbeUs = 3000000;
}  // namespace

size_t WriteReport(const LINKREPORT& report, uint8_t* out) {
  LINKREPORT r = report;
  r.magic = kReportMagic;
  std::memcpy(out, &r, sizeof r);
  return sizeof r;
}

bool ReadReport(const uint8_t* data, size_t size, LINKREPORT* report) {
  LINKREPORT r;
  if (data == nullptr || size != sizeof r) return false;
  std::memcpy(&r, data, sizeof r);
  if (r.magic != kReportMagic || r.cookie == 0 || r.number == 0) return false;
  if (r.intervalUs == 0) {
    // A challenge carries its cookie and nothing measured.
    if (r.expected != 0 || r.arrived != 0 || r.bytes != 0 || r.frames != 0) return false;
  } else if (r.intervalUs > kMostIntervalUs || r.expected == 0 || r.expected > kMostExpected ||
             r.arrived > r.expected || r.frames > r.arrived ||
             r.bytes > static_cast<uint64_t>(r.arrived) * kMostDatagram ||
             r.delayUs > r.maxDelayUs || r.maxDelayUs > kMostDelayUs ||
             r.lastArrivalUs - r.firstArrivalUs > r.intervalUs || r.burstBytes > r.bytes ||
             r.burstUs > r.intervalUs || (r.burstUs == 0) != (r.burstBytes == 0)) {
    return false;
  }
  *report = r;
  return true;
}

void CPathMeter::Reset() { *this = CPathMeter(); }

void CPathMeter::OnDatagram(uint32_t sequence, uint32_t sendTimeUs, uint64_t nowUs, size_t bytes,
                            uint32_t frame, bool probeStart) {
  const bool newFrame = frame != 0 && static_cast<int32_t>(frame - m_lastFrame) > 0;
  if (!m_started) {
    m_started = true;
    m_openUs = nowUs;
    // The interval counts this datagram as numbered within it.
    m_highest = m_highestAtOpen = sequence - 1;
  } else if ((probeStart || (newFrame && (m_heldPadding || nowUs - m_openUs >= kIntervalUs))) &&
             m_arrived > 0 && !m_haveReady) {
    // What was numbered before this datagram left before it: the interval
    // that closes counts it, lost or not, so the tail a narrow link dropped
    // from the last frame shows now, not a frame later.
    if (static_cast<int32_t>(sequence - 1 - m_highest) > 0) m_highest = sequence - 1;
    Finish(nowUs);
  }
  if (newFrame) m_lastFrame = frame;
  if (frame == 0 && !probeStart) m_heldPadding = true;
  // Sequence numbers wrap; one behind the highest is a late one, not new.
  if (static_cast<int32_t>(sequence - m_highest) > 0) m_highest = sequence;
  if (m_arrived == 0) m_firstArrivalUs = nowUs;
  m_lastArrivalUs = nowUs;
  if (frame != 0) {
    if (frame != m_burstFrame) {
      EndBurst();
      m_burstFrame = frame;
      m_burstFirstUs = nowUs;
    } else {
      m_burstBytes += bytes;
    }
    ++m_burstCount;
    m_burstLastUs = nowUs;
  }
  ++m_arrived;
  m_bytes += bytes;
  const uint32_t offset = static_cast<uint32_t>(nowUs) - sendTimeUs;
  if (!m_haveBase) {
    m_haveBase = true;
    m_baseOffset = offset;
  }
  const int64_t delay = static_cast<int32_t>(offset - m_baseOffset);
  if (delay < m_leastDelay) {
    // A faster path than any before: what was measured above the old least
    // is that much more above the new one.
    m_delayMin += m_leastDelay - delay;
    m_delayMax += m_leastDelay - delay;
    m_leastDelay = delay;
  }
  const int64_t above = delay - m_leastDelay;
  m_delayMin = m_delays == 0 ? above : std::min(m_delayMin, above);
  m_delayMax = std::max(m_delayMax, above);
  ++m_delays;
}

bool CPathMeter::Close(uint64_t nowUs, LINKREPORT* report) {
  if (!m_haveReady) {
    if (!m_started || m_arrived == 0) return false;
    const uint64_t age = nowUs - m_openUs;
    if (age < kLongIntervalUs && (age < kIntervalUs || m_frames == 0)) return false;
    Finish(nowUs);
  }
  *report = m_ready;
  m_haveReady = false;
  return true;
}

void CPathMeter::EndBurst() {
  const uint64_t span = m_burstLastUs - m_burstFirstUs;
  if (m_burstCount >= kLeastBurst && span >= kLeastBurstUs && span <= kMostIntervalUs &&
      (m_slowUs == 0 ||
       static_cast<double>(m_burstBytes) / span < static_cast<double>(m_slowBytes) / m_slowUs)) {
    m_slowBytes = static_cast<uint32_t>(std::min<uint64_t>(m_burstBytes, 0xFFFFFFFFu));
    m_slowUs = static_cast<uint32_t>(span);
  }
  // The rest of a burst an interval's end cuts is a burst of its own.
  m_burstFrame = 0;
  m_burstCount = 0;
  m_burstBytes = 0;
}

void CPathMeter::Finish(uint64_t nowUs) {
  LINKREPORT* report = &m_ready;
  EndBurst();
  const uint64_t age = nowUs - m_openUs;
  const uint32_t expected = std::max(m_highest - m_highestAtOpen, m_arrived);
  report->intervalUs = static_cast<uint32_t>(std::clamp<uint64_t>(age, 1, kMostIntervalUs));
  report->expected = std::min(expected, kMostExpected);
  report->arrived = std::min(m_arrived, report->expected);
  report->bytes = static_cast<uint32_t>(
      std::min<uint64_t>(m_bytes, static_cast<uint64_t>(report->arrived) * kMostDatagram));
  report->frames = std::min(m_frames, report->arrived);
  report->maxDelayUs = static_cast<uint32_t>(std::clamp<int64_t>(m_delayMax, 0, kMostDelayUs));
  report->delayUs = static_cast<uint32_t>(std::clamp<int64_t>(m_delayMin, 0, report->maxDelayUs));
  report->highestSequence = m_highest;
  report->firstArrivalUs = static_cast<uint32_t>(m_firstArrivalUs);
  // Within the interval, as a well-formed report has it.
  report->lastArrivalUs = static_cast<uint32_t>(
      m_firstArrivalUs + std::min<uint64_t>(m_lastArrivalUs - m_firstArrivalUs, report->intervalUs));
  report->burstUs = std::min(m_slowUs, report->intervalUs);
  report->burstBytes = report->burstUs == 0 ? 0 : std::min(m_slowBytes, report->bytes);
  if (report->burstBytes == 0) report->burstUs = 0;
  m_slowBytes = 0;
  m_slowUs = 0;
  m_haveReady = true;
  m_openUs = nowUs;
  m_highestAtOpen = m_highest;
  m_arrived = 0;
  m_bytes = 0;
  m_frames = 0;
  m_heldPadding = false;
  m_delayMin = 0;
  m_delayMax = 0;
  m_delays = 0;
}

void CRateEstimator::BackOff(double receivedKbps, uint64_t nowUs) {
  const double target = std::max(kMinKbps, kBackOff * receivedKbps);
  if (target < m_kbps) {
    m_kbps = target;
    ++m_backOffs;
  }
  // What arrived lately is no longer what the path carries.
  m_recentReceived = std::min(m_recentReceived, receivedKbps);
  if (m_liftUs != 0 && nowUs - m_liftUs < kLiftTrialUs) {
    m_probePeriodUs = kProbeMostUs;
    m_nextProbeUs = nowUs + kLiftBackUs;
  }
  m_liftUs = 0;
  // The queue the overuse built drains before the estimate grows again.
  m_holdUntilUs = nowUs + 500000;
}

void CRateEstimator::OnReport(const RATESAMPLE& s, uint64_t nowUs) {
  if (s.expected == 0 || s.intervalUs == 0) return;
  const double dt = m_lastUs == 0 ? 0 : std::min<double>(static_cast<double>(nowUs - m_lastUs), 5e5);
  m_lastUs = nowUs;
  m_loss = 1.0 - static_cast<double>(s.arrived) / s.expected;
  if (s.probe && s.spanUs >= kLeastSpanUs && s.arrived > 1) {
    // n datagrams over their arrival span carry n - 1 of them in it.
    m_received = static_cast<double>(s.bytes) * (s.arrived - 1) / s.arrived * 8000.0 / s.spanUs;
  } else {
    m_received = static_cast<double>(s.bytes) * 8000.0 / s.intervalUs;
  }
  m_delayUs = s.delayUs;
  m_rising = s.delayUs > m_lastDelayUs + 1000 ? m_rising + 1 : 0;
  m_lastDelayUs = s.delayUs;
  const bool queueGrows = s.delayUs > kQueueHighUs || (s.delayUs > kQueueLowUs && m_rising >= 2);
  // A datagram lost from most frames loses the frames: loss over kLossLow
  // twice running is overuse however small the share.
  m_lossy = m_loss > kLossLow ? m_lossy + 1 : 0;
  const bool overuse = m_loss > kLossHigh || m_lossy >= 2 || queueGrows;
  const bool clear = m_loss <= kLossLow && s.delayUs <= kQueueLowUs;
  // What arrived lately, smoothed over about a second: a token bucket lets
  // one interval through faster than the link's rate, never many.
  if (!s.probe || (m_loss <= kLossLow && s.delayUs <= kProbeQueueUs)) {
    const double weight = std::min(1.0, std::max(dt, 1e5) / 1e6);
    m_recentReceived = m_recentReceived == 0
                           ? m_received
                           : m_recentReceived + weight * (m_received - m_recentReceived);
  }
  if (!m_known) {
    m_known = true;
    m_kbps = std::max(kMinKbps, clear ? m_received : kBackOff * m_received);
    // A start knows nothing of the path: the first probe goes at once.
    m_nextProbeUs = nowUs;
    return;
  }
  if (s.probe) {
    // A probe answers only whether the path carries more; its own loss or
    // queue says the answer is no, not that the path narrowed. Padding
    // waits behind the frame's burst it follows, so a probe tolerates the
    // queue of one burst. It must also arrive at the rate wanted: over its
    // arrival span, which a token bucket that lets the start through fast
    // shortens only by its burst.
    bool passed = false;
    if (m_loss <= kLossLow && s.delayUs <= kProbeQueueUs && m_received >= m_probeWantKbps) {
      passed = true;
      ++m_probesPassed;
      // It showed the path carries what was wanted with kLiftOver to spare,
      // no more: what it sent over its arrival span overstates the path by
      // the burst of a token bucket.
      const double shown = m_probeWantKbps > 0 ? std::min(m_received, kLiftOver * m_probeWantKbps)
                                               : m_received;
      if (shown > m_kbps) {
        m_kbps = std::min(shown, kMaxKbps);
        m_liftUs = nowUs;
      }
      m_probePeriodUs = kProbeFirstUs;
    } else if (m_loss <= kLossLow && s.delayUs <= kProbeQueueUs &&
               m_received >= kNearMiss * m_probeWantKbps) {
      // Clean and nearly fast enough: padding that left late (its sender
      // woken late) spreads a short probe as much; asked again soon.
      m_probePeriodUs = kProbeFirstUs;
    } else {
      m_probePeriodUs = std::min(kProbeMostUs, m_probePeriodUs * 2);
    }
    // After a lift the next probe is the next chain's, which it asks for
    // only once it runs: soon.
    m_nextProbeUs = nowUs + (passed ? kProbeAfterLiftUs : m_probePeriodUs);
    m_probeAnswerUs = 0;
    m_drainUntilUs = nowUs + kProbeDrainUs;
    m_lossy = 0;
    return;
  }
  if (nowUs < m_drainUntilUs) {
    m_lossy = 0;  // the probe's queue, not the path's
    return;
  }
  // A frame's burst that queued (its last datagram late) and came slower
  // than the estimate: the narrowest link passes no more than that. Slower
  // by more than the margin a probe's lift keeps (kLiftOver), and spread
  // over kSlowBurstUs at least: a receive thread woken late spreads a short
  // burst on a wide path too.
  const double burstKbps = s.burstUs >= kSlowBurstUs ? s.burstBytes * 8000.0 / s.burstUs : 0;
  const bool slowBurst =
      burstKbps > 0 && burstKbps * kLiftOver < m_kbps && s.maxDelayUs > kQueueLowUs;
  if (overuse || slowBurst) {
    BackOff(!slowBurst ? m_received : overuse ? std::min(m_received, burstKbps) : burstKbps, nowUs);
  } else if (clear && nowUs >= m_holdUntilUs) {
    const double ceiling = std::max(kMinKbps, kGrowthCeiling * m_recentReceived);
    if (m_kbps < ceiling) m_kbps = std::min(ceiling, m_kbps * (1.0 + kGrowthPerSecond * dt / 1e6));
  }
  m_kbps = std::clamp(m_kbps, kMinKbps, kMaxKbps);
}

void CRateEstimator::OnSendDrops(uint32_t dropped, uint32_t attempted, uint64_t nowUs) {
  if (!m_known || attempted == 0 || dropped * 10 <= attempted) return;
  // What left is what the way out carries now.
  const double share = static_cast<double>(attempted - dropped) / attempted;
  BackOff(std::max(m_received, m_kbps) * share, nowUs);
}

void CRateEstimator::OnSilence(uint64_t nowUs) {
  if (!m_known) return;
  m_kbps = std::max(kMinKbps, m_kbps / 2);
  m_recentReceived /= 2;
  m_holdUntilUs = nowUs + 500000;
}

uint32_t CRateEstimator::ProbeBytes(uint64_t nowUs, double wantKbps, uint64_t runUs,
                                    uint32_t frameBytes) {
  if (!m_known || wantKbps <= m_kbps || nowUs < m_nextProbeUs || nowUs < m_probeAnswerUs ||
      nowUs < m_holdUntilUs) {
    return 0;
  }
  const double runBytes = kProbeOver * wantKbps * static_cast<double>(std::min<uint64_t>(runUs, 1000000)) / 8000.0;
  if (runBytes <= frameBytes) return 0;
  ++m_probes;
  m_probeWantKbps = wantKbps;
  // Not again before this one is answered or given up.
  m_probeAnswerUs = nowUs + kProbeMostUs;
  return static_cast<uint32_t>(std::min(runBytes - frameBytes, 4.0 * (1 << 20)));
}

}  // namespace zeph::video

namespace zeph::video {

LINKSTAMP CLinkSender::Stamp(uint64_t nowUs) {
  LINKSTAMP stamp;
  stamp.cookie = m_cookie;
  stamp.sequence = ++m_sequence;
  stamp.sendTimeUs = static_cast<uint32_t>(nowUs);
  return stamp;
}

void CLinkSender::MarkProbe(uint32_t first, uint32_t last, bool done) {
  if (!m_probing || first != m_probeFirst) m_summing = false;
  m_probing = true;
  m_probeDone = done;
  m_probeFirst = first;
  m_probeLast = last;
}

CLinkSender::Report CLinkSender::OnReport(const uint8_t* data, size_t size, uint64_t nowUs) {
  LINKREPORT r;
  if (!ReadReport(data, size, &r)) return Report::kMalformed;
  if (r.session != m_session) return Report::kForeign;
  if (r.cookie == m_cookie && r.number <= m_lastReport) return Report::kStale;
  if (r.cookie == m_cookie && r.number - m_lastReport > kFarAheadReports &&
      nowUs - m_lastTakenUs < kQuietUs) {
    return Report::kFarAhead;
  }
  m_lastTakenUs = nowUs;
  // A new cookie is a receiver that started afresh: its numbering too.
  m_cookie = r.cookie;
  m_lastReport = r.number;
  if (r.intervalUs == 0) return Report::kChallenge;
  RATESAMPLE sample;
  sample.intervalUs = r.intervalUs;
  sample.expected = r.expected;
  sample.arrived = r.arrived;
  sample.bytes = r.bytes;
  sample.delayUs = r.delayUs;
  sample.maxDelayUs = r.maxDelayUs;
  sample.burstBytes = r.burstBytes;
  sample.burstUs = r.burstUs;
  if (m_probing && static_cast<int32_t>(r.highestSequence - m_probeFirst) >= 0) {
    // The report holds some of the probe: summed with the others that do.
    if (!m_summing) {
      m_summing = true;
      m_sum = RATESAMPLE{};
      m_sum.probe = true;
      m_sumFirstUs = r.firstArrivalUs;
    }
    m_sum.intervalUs += sample.intervalUs;
    m_sum.expected += sample.expected;
    m_sum.arrived += sample.arrived;
    m_sum.bytes += sample.bytes;
    m_sum.delayUs = std::max(m_sum.delayUs, sample.delayUs);
    m_sum.maxDelayUs = std::max(m_sum.maxDelayUs, sample.maxDelayUs);
    m_sumLastUs = r.lastArrivalUs;
    // Answered once the reports have passed its last datagram, or given
    // up as a no after kMostProbeUs (a chain that stopped midway).
    const bool passed = m_probeDone && static_cast<int32_t>(r.highestSequence - m_probeLast) >= 0;
    if (!passed && m_sum.intervalUs < kMostProbeUs) return Report::kMeasured;
    m_probing = m_summing = false;
    m_sum.spanUs = std::min(m_sumLastUs - m_sumFirstUs, m_sum.intervalUs);
    if (!passed) m_sum.arrived = 0;
    sample = m_sum;
  }
  m_estimator.OnReport(sample, nowUs);
  return Report::kMeasured;
}

}  // namespace zeph::video
