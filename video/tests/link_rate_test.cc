// The link's measurement of its path without sockets: the report format,
// the receiver's interval counts, the sender's handling of reports, and the
// estimate driven through a simulated narrow link (a FIFO of bounded depth
// drained at the link's rate) on the shapes the link meets: steady, a drop
// to a narrower rate with a shallow or a deep buffer, a widening, and the
// capacity steps 1, 2.5, 0.6, 1 scaled to the demo's rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "LinkRate.h"

namespace {

namespace zv = zeph::video;

zv::LINKREPORT Measured(uint32_t session, uint32_t cookie, uint32_t number) {
  zv::LINKREPORT r{};
  r.session = session;
  r.cookie = cookie;
  r.number = number;
  r.intervalUs = 100000;
  r.expected = 10;
  r.arrived = 9;
  r.bytes = 9 * 1200;
  r.frames = 1;
  r.delayUs = 5000;
  r.maxDelayUs = 9000;
  r.highestSequence = 10;
  r.firstArrivalUs = 4000000000u;
  r.lastArrivalUs = r.firstArrivalUs + 80000;  // wraps
  r.burstBytes = 8 * 1200;
  r.burstUs = 60000;
  return r;
}

TEST(LinkReport, RoundTripsAndRefusesWhatNoReceiverSends) {
  uint8_t wire[zv::kReportSize + 1];
  const zv::LINKREPORT good = Measured(7, 99, 1);
  ASSERT_EQ(zv::WriteReport(good, wire), zv::kReportSize);
  zv::LINKREPORT back{};
  ASSERT_TRUE(zv::ReadReport(wire, zv::kReportSize, &back));
  EXPECT_EQ(std::memcmp(&back, wire, zv::kReportSize), 0);
  EXPECT_EQ(back.bytes, good.bytes);

  struct Case {
    const char* what;
    void (*spoil)(zv::LINKREPORT*);
  };
  const Case cases[] = {
      {"no cookie", [](zv::LINKREPORT* r) { r->cookie = 0; }},
      {"number 0", [](zv::LINKREPORT* r) { r->number = 0; }},
      {"more arrived than expected", [](zv::LINKREPORT* r) { r->arrived = 11; }},
      {"more bytes than datagrams hold", [](zv::LINKREPORT* r) { r->bytes = 9 * 1200 + 1; }},
      {"more frames than datagrams", [](zv::LINKREPORT* r) { r->frames = 10; }},
      {"mean delay over its maximum", [](zv::LINKREPORT* r) { r->delayUs = 10000; }},
      {"an interval of an hour", [](zv::LINKREPORT* r) { r->intervalUs = 3600000000u; }},
      {"a challenge that measured", [](zv::LINKREPORT* r) { r->intervalUs = 0; }},
      {"arrivals further apart than the interval",
       [](zv::LINKREPORT* r) { r->lastArrivalUs = r->firstArrivalUs + 100001; }},
      {"a burst of more bytes than arrived", [](zv::LINKREPORT* r) { r->burstBytes = 9 * 1200 + 1; }},
      {"a burst that took no time", [](zv::LINKREPORT* r) { r->burstUs = 0; }},
      {"nothing expected", [](zv::LINKREPORT* r) { r->expected = r->arrived = r->bytes = r->frames = 0; }},
  };
  for (const Case& c : cases) {
    zv::LINKREPORT bad = good;
    c.spoil(&bad);
    zv::WriteReport(bad, wire);
    EXPECT_FALSE(zv::ReadReport(wire, zv::kReportSize, &back)) << c.what;
  }
  zv::WriteReport(good, wire);
  EXPECT_FALSE(zv::ReadReport(wire, zv::kReportSize - 1, &back)) << "short";
  EXPECT_FALSE(zv::ReadReport(wire, zv::kReportSize + 1, &back)) << "long";
  wire[0] ^= 1;
  EXPECT_FALSE(zv::ReadReport(wire, zv::kReportSize, &back)) << "magic";
}

TEST(LinkSender, TakesOnlyNewReportsAboutItsOwnSession) {
  zv::CLinkSender sender(0x1234);
  uint8_t wire[zv::kReportSize];
  auto send = [&](const zv::LINKREPORT& r) {
    zv::WriteReport(r, wire);
    return sender.OnReport(wire, sizeof wire, 1000000);
  };
  using R = zv::CLinkSender::Report;
  EXPECT_EQ(sender.Stamp(0).cookie, 0u) << "no cookie before a report";
  zv::LINKREPORT challenge{};
  challenge.session = 0x1234;
  challenge.cookie = 555;
  challenge.number = 3;
  EXPECT_EQ(send(challenge), R::kChallenge);
  const zv::LINKSTAMP stamp = sender.Stamp(5);
  EXPECT_EQ(stamp.cookie, 555u);
  EXPECT_EQ(stamp.sequence, 2u);
  EXPECT_EQ(stamp.sendTimeUs, 5u);
  EXPECT_FALSE(sender.Estimator().Known());

  const struct {
    zv::LINKREPORT report;
    R expect;
    uint32_t cookieAfter;
  } steps[] = {
      {Measured(0x9999, 777, 9), R::kForeign, 555},   // another session's
      {Measured(0x1234, 555, 3), R::kStale, 555},     // a replay
      {Measured(0x1234, 555, 4), R::kMeasured, 555},
      {Measured(0x1234, 555, 4), R::kStale, 555},
      {Measured(0x1234, 888, 1), R::kMeasured, 888},  // the receiver restarted
      {Measured(0x1234, 555, 5), R::kMeasured, 555},  // ... or so a forger says
  };
  for (const auto& s : steps) {
    EXPECT_EQ(send(s.report), s.expect) << s.report.session << "/" << s.report.number;
    EXPECT_EQ(sender.Cookie(), s.cookieAfter);
  }
  EXPECT_TRUE(sender.Estimator().Known());
  EXPECT_EQ(sender.OnReport(wire, 3, 0), R::kMalformed);

  // What the sender's own socket refuses, and a peer that falls silent,
  // lower the estimate.
  zv::CRateEstimator& e = sender.Estimator();
  const double before = e.Kbps();
  e.OnSendDrops(1, 100, 2000000);
  EXPECT_EQ(e.Kbps(), before) << "one drop in a hundred is no queue";
  e.OnSendDrops(50, 100, 2000000);
  EXPECT_LT(e.Kbps(), 0.9 * before);
  const double dropped = e.Kbps();
  e.OnSilence(3000000);
  EXPECT_DOUBLE_EQ(e.Kbps(), std::max(zv::CRateEstimator::kMinKbps, dropped / 2));
}

// One report copied off the wire and numbered 0xFFFFFFFF would make every
// real one stale; a receiver that has been quiet may have lost many.
TEST(LinkSender, AReportNumberedFarAheadIsBelievedOnlyAfterTheReceiverWasQuiet) {
  zv::CLinkSender sender(0x1234);
  using R = zv::CLinkSender::Report;
  constexpr uint32_t kFar = zv::CLinkSender::kFarAheadReports;
  const struct {
    uint64_t atMs;
    uint32_t number;
    R expect;
  } steps[] = {
      {0, 1, R::kMeasured},
      {100, 0xFFFFFFFFu, R::kFarAhead},
      {200, 2, R::kMeasured},
      {300, 2 + kFar + 1, R::kFarAhead},
      {400, 2 + kFar, R::kMeasured},  // as many lost as may be
      {2300, 2 + kFar + 1, R::kMeasured},
      {2400, 5 * kFar, R::kFarAhead},
      {4500, 5 * kFar, R::kMeasured},  // 2.1 s without a report
  };
  uint8_t wire[zv::kReportSize];
  for (const auto& s : steps) {
    zv::WriteReport(Measured(0x1234, 555, s.number), wire);
    EXPECT_EQ(sender.OnReport(wire, sizeof wire, s.atMs * 1000), s.expect)
        << s.number << " at " << s.atMs << " ms";
  }
}

// A probe at two frames a second outlasts the report that closes 100 ms
// after its frame: the two reports that cut it are judged as one, over the
// time its datagrams took to arrive. Then the queue it left is not the
// path's, and a frame's burst that a narrow link spread lowers the estimate.
TEST(RateEstimate, JudgesAProbeWholeAndReadsTheBurstOfAFrame) {
  zv::CLinkSender sender(42);
  uint32_t number = 0;
  uint64_t now = 1000000;
  auto report = [&](uint32_t intervalUs, uint32_t first, uint32_t last, uint32_t lost,
                    uint32_t arrivedAtUs, uint32_t spanUs) {
    zv::LINKREPORT r{};
    r.session = 42;
    r.cookie = 7;
    r.number = ++number;
    r.intervalUs = intervalUs;
    r.expected = last - first + 1;
    r.arrived = r.expected - lost;
    r.bytes = r.arrived * 1200;
    r.highestSequence = last;
    r.firstArrivalUs = arrivedAtUs;
    r.lastArrivalUs = arrivedAtUs + spanUs;
    uint8_t wire[zv::kReportSize];
    zv::WriteReport(r, wire);
    now += intervalUs;
    return sender.OnReport(wire, sizeof wire, now);
  };
  for (uint32_t i = 1; i <= 12; ++i) sender.Stamp(now);
  // Two datagrams a frame, twice a second: 38 kbit/s.
  ASSERT_EQ(report(500000, 1, 2, 0, 0, 1000), zv::CLinkSender::Report::kMeasured);
  zv::CRateEstimator& e = sender.Estimator();
  ASSERT_NEAR(e.Kbps(), 38.4, 0.1);
  // The frame (3, 4) and eight padding datagrams (5 to 12) over 400 ms:
  // 216 kbit/s arrived; the report 100 ms after the frame has 96, the rest
  // 128, each below the 150 wanted.
  ASSERT_GT(e.ProbeBytes(now, 150, 500000, 2400), 0u);
  sender.MarkProbe(3, 4, false);
  report(400000, 3, 6, 0, 2000000, 50000);
  EXPECT_NEAR(e.Kbps(), 38.4, 0.1) << "half a probe says nothing";
  sender.MarkProbe(3, 12, true);
  report(450000, 7, 12, 0, 2100000, 300000);
  EXPECT_NEAR(e.Kbps(), 1.1 * 150, 0.1) << "lifted to 1.1 times the rate wanted";
  EXPECT_EQ(e.ProbesPassed(), 1u);

  // What the probe left queued loses half of the next frame: not counted.
  for (uint32_t i = 13; i <= 18; ++i) sender.Stamp(now);
  report(100000, 13, 14, 1, 2500000, 0);
  EXPECT_NEAR(e.Kbps(), 165, 0.1);
  report(600000, 15, 18, 2, 3100000, 0);
  EXPECT_NEAR(e.Kbps(), 0.85 * 2 * 1200 * 8000.0 / 600000, 0.1) << "the next loss is the path's";

  // From 1056 kbit/s, a frame's burst of 11 datagrams that took 400 ms:
  // 240 kbit/s at most.
  zv::LINKREPORT r{};
  r.session = 43;
  r.cookie = 7;
  r.expected = r.arrived = 11;
  r.bytes = 11 * 1200;
  const struct {
    uint32_t burstUs, maxDelayUs;
    double after;
  } bursts[] = {
      {400000, 420000, 0.85 * 10 * 1200 * 8000.0 / 400000},  // spread by the path
      {400000, 20000, 1056},  // no queue behind it: a sender that paced it
      {60000, 420000, 1056},  // too short to tell from a receiver woken late
  };
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.burstUs);
    zv::CLinkSender s(43);
    uint8_t wire[zv::kReportSize];
    r.number = 1;
    r.intervalUs = 100000;
    r.lastArrivalUs = 0;
    r.highestSequence = 11;
    r.burstBytes = r.burstUs = 0;
    r.maxDelayUs = 0;
    zv::WriteReport(r, wire);
    ASSERT_EQ(s.OnReport(wire, sizeof wire, 1000000), zv::CLinkSender::Report::kMeasured);
    ASSERT_NEAR(s.Estimator().Kbps(), 1056, 0.1);
    r.number = 2;
    r.intervalUs = 500000;
    r.lastArrivalUs = 450000;
    r.highestSequence = 22;
    r.burstBytes = 10 * 1200;
    r.burstUs = b.burstUs;
    r.maxDelayUs = b.maxDelayUs;
    zv::WriteReport(r, wire);
    ASSERT_EQ(s.OnReport(wire, sizeof wire, 1500000), zv::CLinkSender::Report::kMeasured);
    EXPECT_NEAR(s.Estimator().Kbps(), b.after, 0.1);
  }
}

TEST(PathMeter, CountsGapsDelayAboveTheLeastAndClosesOncePerFrameOrInterval) {
  zv::CPathMeter meter;
  zv::LINKREPORT r{};
  // The sender's clock is far from ours; only the difference moves.
  const uint32_t offset = 0xF0000000u;
  uint64_t now = 1000000;
  const struct {
    uint32_t sequence;
    uint64_t queueUs;
  } datagrams[] = {{1, 0}, {2, 4000}, {4, 8000}, {5, 12000}, {8, 0}};  // 3, 6, 7 lost
  for (const auto& d : datagrams) {
    now += 1000;
    meter.OnDatagram(d.sequence, static_cast<uint32_t>(now - d.queueUs) - offset, now, 1000, 1);
  }
  EXPECT_FALSE(meter.Close(now + 50000, &r)) << "young and no frame";
  meter.OnFrame();
  EXPECT_FALSE(meter.Close(now + 50000, &r)) << "a frame but young";
  ASSERT_TRUE(meter.Close(now + 200000, &r));
  EXPECT_EQ(r.expected, 8u);
  EXPECT_EQ(r.arrived, 5u);
  EXPECT_EQ(r.bytes, 5000u);
  EXPECT_EQ(r.frames, 1u);
  EXPECT_EQ(r.delayUs, 0u);
  EXPECT_EQ(r.maxDelayUs, 12000u);
  EXPECT_EQ(r.highestSequence, 8u);
  EXPECT_EQ(r.lastArrivalUs - r.firstArrivalUs, 4000u);
  EXPECT_EQ(r.burstUs, 0u) << "a burst of 4 ms measures the host, not the path";
  EXPECT_FALSE(meter.Close(now + 400000, &r)) << "nothing since";

  // A late datagram is counted as arrived, not as new numbering; a long
  // interval closes without a frame; its least delay is the standing queue.
  meter.OnDatagram(7, static_cast<uint32_t>(now) - offset, now + 300000, 1000, 1);
  meter.OnDatagram(9, static_cast<uint32_t>(now + 250000) - offset, now + 300000, 1000, 1);
  ASSERT_TRUE(meter.Close(now + 1300000, &r));
  EXPECT_EQ(r.expected, 2u);
  EXPECT_EQ(r.arrived, 2u);
  EXPECT_EQ(r.delayUs, 50000u) << "a queue stood for all of the interval";
  EXPECT_EQ(r.maxDelayUs, 300000u);
  EXPECT_EQ(r.burstUs, 0u) << "two datagrams are no burst";


  // A frame that lost its last fragment: its interval ends as the next
  // frame begins, and counts the loss, which only the next frame's first
  // datagram shows.
  now += 2000000;
  meter.OnDatagram(10, static_cast<uint32_t>(now) - offset, now, 1000, 2);
  EXPECT_FALSE(meter.Close(now + 200000, &r)) << "no frame completed";
  meter.OnDatagram(12, static_cast<uint32_t>(now + 500000) - offset, now + 500000, 1000, 3);
  ASSERT_TRUE(meter.Close(now + 500000, &r));
  EXPECT_EQ(r.expected, 2u) << "11 lost with its frame";
  EXPECT_EQ(r.arrived, 1u);
  EXPECT_EQ(r.lastArrivalUs - r.firstArrivalUs, 0u) << "one datagram";
  meter.OnFrame();
  ASSERT_TRUE(meter.Close(now + 700000, &r));
  EXPECT_EQ(r.expected, 1u) << "12 arrived";
  EXPECT_EQ(r.arrived, 1u);
  // A frame's burst that a narrow link spread over 60 ms; the slowest of
  // an interval's frames is the one reported.
  now += 2000000;
  for (uint32_t i = 0; i < 4; ++i) {
    meter.OnDatagram(20 + i, static_cast<uint32_t>(now) - offset, now + i * 20000, 1000, 5);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    meter.OnDatagram(24 + i, static_cast<uint32_t>(now) - offset, now + 70000 + i * 15000, 1000, 6);
  }
  meter.OnFrame();
  ASSERT_TRUE(meter.Close(now + 200000, &r));
  EXPECT_EQ(r.burstBytes, 3000u) << "the datagrams after the first";
  EXPECT_EQ(r.burstUs, 60000u);
}

TEST(PathMeter, AProbeHasIntervalsOfItsOwnWhateverTheFramePeriod) {
  // Frames 97 ms apart, a little under an interval: without the probe's
  // bounds its report would take in the frame before it and the one after,
  // and the quiet between them.
  zv::CPathMeter meter;
  zv::LINKREPORT r{};
  uint64_t now = 1000000;
  uint32_t sequence = 0;
  auto frame = [&](uint32_t number) {
    for (int i = 0; i < 3; ++i) meter.OnDatagram(++sequence, 0, now + i * 1000, 1200, number);
    meter.OnFrame();
  };
  frame(1);
  now += 97000;
  frame(2);  // 97 ms: the interval goes on
  EXPECT_FALSE(meter.Close(now + 2000, &r));
  now += 97000;
  meter.OnDatagram(++sequence, 0, now, 1200, 0, true);  // the probe begins
  ASSERT_TRUE(meter.Close(now, &r)) << "the probe's start closes what came before";
  EXPECT_EQ(r.expected, 6u);
  EXPECT_EQ(r.highestSequence, 6u) << "the start is the probe's";
  frame(3);
  for (int i = 0; i < 4; ++i) meter.OnDatagram(++sequence, 0, now + 10000 + i * 20000, 1200, 0);
  EXPECT_FALSE(meter.Close(now + 90000, &r)) << "young";
  now += 97000;
  frame(4);
  ASSERT_TRUE(meter.Close(now + 2000, &r)) << "the next frame ends the probe's interval";
  EXPECT_EQ(r.expected, 8u) << "the start, the frame and its padding";
  EXPECT_EQ(r.lastArrivalUs - r.firstArrivalUs, 70000u);
  // Without padding the 97 ms frames share intervals again; a probe's start
  // that finds nothing open closes nothing.
  now += 97000;
  frame(5);
  EXPECT_FALSE(meter.Close(now + 2000, &r));
  ASSERT_TRUE(meter.Close(now + 100000, &r));
  EXPECT_EQ(r.frames, 2u);
  now += 300000;
  meter.OnDatagram(++sequence, 0, now, 1200, 0, true);
  EXPECT_FALSE(meter.Close(now, &r));
}

// --- The estimate through a simulated link --------------------------------

constexpr double kRungs[] = {100, 300, 800};  // kbit/s of the low, middle and full chains
constexpr size_t kPayload = 1200;

struct Phase {
  double kbps;
  double seconds;
};

enum class Buffer { kShallow, kDeep };

struct Outcome {
  std::vector<double> fitAfter;     // s from each phase's start until the chain fits, -1 never
  std::vector<double> bestAfter;    // s until the best chain that fits is used, -1 never
  std::vector<int> switches;        // chain changes in each phase after it fits
  std::vector<double> delivered;    // share of frames whole from fitting on
  std::vector<double> estimateEnd;  // at each phase's end
};

double Need(int rung) { return kRungs[rung]; }
int Best(double kbps) {
  int best = 0;
  for (int i = 0; i < 3; ++i) {
    if (Need(i) <= kbps) best = i;
  }
  return best;
}

// A sender that uses the best chain the estimate allows and probes for the
// next with paced padding; a link that queues at most `buffer`; a receiver whose reports come
// back at once. Time runs in steps of 1 ms.
Outcome Simulate(const std::vector<Phase>& phases, Buffer buffer, int fps) {
  Outcome out;
  zv::CLinkSender sender(42);
  zv::CPathMeter meter;
  struct InFlight {
    uint64_t arriveUs;
    zv::LINKSTAMP stamp;
    uint32_t frame;
    bool start;  // the padding that begins a probe
  };
  std::deque<InFlight> wire;
  uint64_t busyUntilUs = 0;
  uint64_t now = 0;
  uint32_t frame = 0, reports = 0;
  std::vector<uint32_t> arrivedOf(1, 0), countOf(1, 0);
  int rung = 2;
  uint32_t padLeft = 0, padPerTick = 0, probeFirst = 0;
  const uint64_t runUs = 1000000 / fps;
  const uint64_t propagationUs = 10000;
  for (const Phase& phase : phases) {
    const uint64_t startUs = now, endUs = now + static_cast<uint64_t>(phase.seconds * 1e6);
    const double bytesPerUs = phase.kbps / 8000.0;
    const double limit = buffer == Buffer::kShallow ? phase.kbps * 100 / 8 + 4096  // 100 ms
                                                    : phase.kbps * 1500 / 8;      // 1.5 s
    double fitAt = -1, bestAt = -1;
    int switches = 0;
    uint32_t framesFromFit = 0, wholeFromFit = 0;
    const uint32_t firstFrame = frame + 1;
    uint32_t firstFitFrame = 0;
    auto send = [&](size_t bytes, uint32_t f, bool start) {
      const zv::LINKSTAMP stamp = sender.Stamp(now);
      const double queued = busyUntilUs > now ? static_cast<double>(busyUntilUs - now) * bytesPerUs : 0;
      if (queued + bytes > limit) return stamp.sequence;  // dropped at the narrow link
      busyUntilUs = std::max(busyUntilUs, now) + static_cast<uint64_t>(bytes / bytesPerUs);
      wire.push_back({busyUntilUs + propagationUs, stamp, f, start});
      return stamp.sequence;
    };
    for (; now < endUs; now += 1000) {
      // A host's timer runs each frame a few ms late, never the same.
      if (now % runUs == (now / runUs * 7919u) % 5u * 1000u) {
        const int before = rung;
        if (sender.Estimator().Known()) rung = Best(sender.Estimator().Kbps());
        if (rung != before && fitAt >= 0) ++switches;
        const bool fits = Need(rung) <= phase.kbps;
        if (fits && fitAt < 0) {
          fitAt = static_cast<double>(now - startUs) / 1e6;
          firstFitFrame = frame + 1;
        }
        if (!fits) fitAt = -1, firstFitFrame = 0, switches = 0;
        if (rung == Best(phase.kbps) && bestAt < 0) bestAt = static_cast<double>(now - startUs) / 1e6;
        const size_t frameBytes = static_cast<size_t>(Need(rung) * 1000 / 8 / fps);
        const uint32_t count = static_cast<uint32_t>((frameBytes + kPayload - 1) / kPayload);
        ++frame;
        arrivedOf.push_back(0);
        countOf.push_back(count);
        // As the link does: a probe begins with a padding datagram just
        // before its frame, and the rest of its padding follows paced over
        // the run's interval, a share every 50 ms.
        const double want = rung < 2 ? Need(rung + 1) : 0;
        const uint32_t pad = want > 0 ? sender.Estimator().ProbeBytes(now, want, runUs,
                                                                      static_cast<uint32_t>(frameBytes))
                                      : 0;
        if (pad > 0) probeFirst = send(kPayload, 0, true);
        uint32_t frameLast = 0;
        for (uint32_t i = 0; i < count; ++i) frameLast = send(kPayload, frame, false);
        if (pad > 0) {
          padLeft = static_cast<uint32_t>((pad + kPayload - 1) / kPayload) - 1;
          const uint64_t ticks = runUs * 9 / 10 / 50000 + 1;
          padPerTick = static_cast<uint32_t>((padLeft + ticks - 1) / ticks);
          sender.MarkProbe(probeFirst, frameLast, padLeft == 0);
        }
      }
      if (padLeft > 0 && now % 50000 == 0) {
        for (uint32_t i = 0; i < padPerTick && padLeft > 0; ++i, --padLeft) {
          const uint32_t sequence = send(kPayload, 0, false);
          sender.MarkProbe(probeFirst, sequence, padLeft == 1);
        }
      }
      while (!wire.empty() && wire.front().arriveUs <= now) {
        const InFlight d = wire.front();
        wire.pop_front();
        meter.OnDatagram(d.stamp.sequence, d.stamp.sendTimeUs, now + 777777, kPayload, d.frame,
                         d.start);
        if (d.frame != 0 && ++arrivedOf[d.frame] == countOf[d.frame]) meter.OnFrame();
      }
      zv::LINKREPORT r{};
      if (meter.Close(now + 777777, &r)) {
        r.session = 42;
        r.cookie = 1;
        r.number = ++reports;
        uint8_t bytes[zv::kReportSize];
        zv::WriteReport(r, bytes);
        EXPECT_EQ(sender.OnReport(bytes, sizeof bytes, now), zv::CLinkSender::Report::kMeasured);
      }
    }
    // Frames of the last second may still be on the way: not counted.
    const uint32_t lastCounted = frame > static_cast<uint32_t>(fps) ? frame - fps : 0;
    for (uint32_t f = std::max(firstFitFrame, firstFrame); firstFitFrame != 0 && f <= lastCounted; ++f) {
      ++framesFromFit;
      if (arrivedOf[f] == countOf[f]) ++wholeFromFit;
    }
    out.fitAfter.push_back(fitAt);
    out.bestAfter.push_back(bestAt);
    out.switches.push_back(switches);
    out.delivered.push_back(framesFromFit == 0 ? 0 : static_cast<double>(wholeFromFit) / framesFromFit);
    out.estimateEnd.push_back(sender.Estimator().Kbps());
  }
  return out;
}

TEST(RateEstimate, FollowsNarrowingsAndWideningsOfTheLink) {
  const struct Case {
    const char* name;
    Buffer buffer;
    int fps;
    std::vector<Phase> phases;
  } cases[] = {
      {"steady", Buffer::kShallow, 10, {{1000, 60}}},
      {"between two chains", Buffer::kShallow, 10, {{500, 60}}},
      {"loss step", Buffer::kShallow, 10, {{1000, 20}, {200, 30}}},
      {"delay growth", Buffer::kDeep, 10, {{1000, 20}, {200, 30}}},
      {"widening", Buffer::kShallow, 10, {{200, 20}, {1000, 30}}},
      {"capacity steps", Buffer::kShallow, 10, {{1000, 20}, {2500, 20}, {600, 20}, {1000, 20}}},
      {"capacity steps, deep", Buffer::kDeep, 10, {{1000, 20}, {2500, 20}, {600, 20}, {1000, 20}}},
      {"capacity steps, two a second", Buffer::kDeep, 2, {{1000, 20}, {2500, 20}, {600, 20}, {1000, 20}}},
      // A probe at two a second outlasts the reports that cut it.
      {"widening, two a second", Buffer::kDeep, 2, {{200, 20}, {1000, 30}}},
      {"between two chains, two a second", Buffer::kDeep, 2, {{500, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Simulate(c.phases, c.buffer, c.fps);
    for (size_t p = 0; p < c.phases.size(); ++p) {
      SCOPED_TRACE("phase at " + std::to_string(c.phases[p].kbps) + " kbit/s");
      const bool narrower = p > 0 && c.phases[p].kbps < c.phases[p - 1].kbps;
      const bool wider = p > 0 && c.phases[p].kbps > c.phases[p - 1].kbps;
      ASSERT_GE(o.fitAfter[p], 0) << "the chain never fit";
      if (narrower) {
        EXPECT_LE(o.fitAfter[p], 2.0);
      }
      if (p == 0) {
        EXPECT_LE(o.fitAfter[p], 5.0);
      }
      ASSERT_GE(o.bestAfter[p], 0) << "the best chain that fits was never used";
      if (wider) {
        EXPECT_LE(o.bestAfter[p], 10.0);
      }
      // Up one chain at a time on a widening, else at most the one down.
      EXPECT_LE(o.switches[p], wider ? 2 : 1) << "flaps";
      EXPECT_GE(o.delivered[p], 0.8);
      // What the estimate claims at the end picks a chain that fits.
      EXPECT_LE(Need(Best(o.estimateEnd[p])), c.phases[p].kbps);
      std::printf("%-30s %6.0f kbit/s: fits after %.1f s, best after %.1f s, %d switches, "
                  "%.0f%% delivered, estimate %.0f\n",
                  c.name, c.phases[p].kbps, o.fitAfter[p], o.bestAfter[p], o.switches[p],
                  100 * o.delivered[p], o.estimateEnd[p]);
    }
  }
}

}  // namespace
