// Whom the frame assembler believes: scripted datagrams from the peer and
// from a stranger who forges the peer's address (the socket has already
// checked the address; these are what passes that check).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FrameAssembler.h"

namespace {

namespace zv = zeph::video;

constexpr uint32_t kCookie = 0x5EC12E7;
constexpr uint32_t S = 0x1111, T = 0x2222;

// A frame of two datagrams whose bytes name its session and number.
std::vector<uint8_t> FrameBytes(uint32_t session, uint32_t frame) {
  std::vector<uint8_t> bytes(zv::kMaxFragment + 10, 0xA5);
  std::memcpy(bytes.data(), &session, 4);
  std::memcpy(bytes.data() + 4, &frame, 4);
  return bytes;
}

struct Step {
  uint32_t session, frame, cookie;
  uint64_t atMs;
  uint32_t takenSession, takenFrame;  // 0, 0: nothing to take after it
  int fragments = 2;                  // a stranger's frame may be one datagram
};

void Feed(zv::CFrameAssembler* a, const Step& s, uint32_t* sequence) {
  uint8_t datagram[zv::kMaxDatagram];
  if (s.fragments == 1) {
    // One fragment that is a whole frame at once.
    const std::vector<uint8_t> one = FrameBytes(s.session, s.frame);
    const uint32_t total = 10;
    zv::LINKSTAMP stamp{s.cookie, ++*sequence, 0};
    a->Accept(datagram, zv::MakeDatagram(s.session, s.frame, one.data(), total, 0, datagram, stamp),
              s.atMs * 1000);
    return;
  }
  const std::vector<uint8_t> bytes = FrameBytes(s.session, s.frame);
  const uint32_t total = static_cast<uint32_t>(bytes.size());
  for (uint32_t i = 0; i < zv::FragmentCount(total); ++i) {
    zv::LINKSTAMP stamp{s.cookie, ++*sequence, static_cast<uint32_t>(s.atMs * 1000)};
    a->Accept(datagram, zv::MakeDatagram(s.session, s.frame, bytes.data(), total, i, datagram, stamp),
              s.atMs * 1000);
  }
}

TEST(FrameAssembler, BelievesThePeerAndNotAStrangerWhoForgesItsAddress) {
  const uint32_t kFar = 0xFFFFFFFFu;
  const struct Case {
    const char* name;
    uint32_t cookie;  // the receiver's
    std::vector<Step> steps;
  } cases[] = {
      {"a frame number far ahead does not freeze the session", 0,
       {{S, 1, 0, 0, S, 1}, {S, 2, 0, 100, S, 2}, {S, kFar, 0, 150, 0, 0, 1}, {S, 3, 0, 200, S, 3},
        {S, kFar - 1, 0, 250, 0, 0}, {S, 4, 0, 300, S, 4}}},
      {"... unless the session was quiet (an outage)", 0,
       {{S, 1, 0, 0, S, 1}, {S, 90000, 0, 3000, S, 90000}, {S, 90001, 0, 3100, S, 90001}}},
      {"strangers' random sessions of one datagram each", 0,
       {{S, 1, 0, 0, S, 1}, {0xBAD1, 1, 0, 50, 0, 0, 1}, {S, 2, 0, 100, S, 2},
        {0xBAD2, 7, 0, 120, 0, 0, 1}, {0xBAD3, 9, 0, 140, 0, 0, 1}, {S, 3, 0, 200, S, 3}}},
      {"a new session proves itself over consecutive frames", 0,
       {{S, 1, 0, 0, S, 1}, {T, 1, 0, 100, 0, 0}, {T, 2, 0, 200, 0, 0}, {T, 3, 0, 300, T, 3},
        {S, 2, 0, 400, 0, 0}, {T, 4, 0, 500, T, 4}}},
      {"a broken run proves nothing", 0,
       {{S, 1, 0, 0, S, 1}, {T, 1, 0, 100, 0, 0}, {T, 5, 0, 200, 0, 0}, {T, 9, 0, 300, 0, 0},
        {S, 2, 0, 400, S, 2}}},
      {"a quiet session gives way at once", 0,
       {{S, 1, 0, 0, S, 1}, {T, 1, 0, 2500, T, 1}}},
      {"once the peer carried the cookie, nothing without it counts", kCookie,
       {{S, 1, 0, 0, S, 1}, {S, 2, kCookie, 100, S, 2}, {S, 3, 0, 200, 0, 0},
        {S, kFar, kCookie, 250, 0, 0}, {T, 1, 0, 300, 0, 0}, {T, 2, 0, 400, 0, 0},
        {T, 3, 0, 500, 0, 0}, {S, 4, kCookie, 600, S, 4}, {T, 4, 0, 5000, 0, 0},
        {S, 5, kCookie, 5100, S, 5}}},
      {"a restarted peer that carries the cookie is taken at once", kCookie,
       {{S, 7, kCookie, 0, S, 7}, {T, 1, kCookie, 100, T, 1}, {S, 8, kCookie, 200, S, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::CFrameAssembler a(c.cookie);
    uint32_t sequence = 0;
    for (const Step& s : c.steps) {
      Feed(&a, s, &sequence);
      std::vector<uint8_t> frame;
      const bool took = a.TakeFrame(&frame);
      uint32_t session = 0, number = 0;
      if (took) {
        ASSERT_GE(frame.size(), 8u);
        std::memcpy(&session, frame.data(), 4);
        std::memcpy(&number, frame.data() + 4, 4);
      }
      EXPECT_EQ(session, s.takenSession) << "after frame " << s.frame << " of " << s.session;
      EXPECT_EQ(number, s.takenFrame) << "after frame " << s.frame << " of " << s.session;
    }
  }
}

TEST(FrameAssembler, ChallengesASessionItDoesNotBelieveAndReportsItsOwn) {
  zv::CFrameAssembler a(kCookie);
  uint32_t sequence = 0;
  zv::LINKREPORT r{};
  EXPECT_FALSE(a.TakeReport(0, &r)) << "nothing heard";
  Feed(&a, {S, 1, kCookie, 0, 0, 0}, &sequence);
  Feed(&a, {S, 2, kCookie, 150, 0, 0}, &sequence);
  // Frame 2 began a new interval: the report is frame 1's.
  ASSERT_TRUE(a.TakeReport(160000, &r));
  EXPECT_EQ(r.session, S);
  EXPECT_EQ(r.cookie, kCookie);
  EXPECT_EQ(r.expected, 2u);
  EXPECT_EQ(r.arrived, 2u);
  EXPECT_EQ(r.frames, 1u);
  EXPECT_GT(r.intervalUs, 0u);
  const uint32_t number = r.number;

  // A restarted peer (no cookie yet) is refused and challenged, once per
  // challenge interval however much it sends.
  Feed(&a, {T, 1, 0, 200, 0, 0}, &sequence);
  Feed(&a, {T, 2, 0, 210, 0, 0}, &sequence);
  ASSERT_TRUE(a.TakeReport(210000, &r));
  EXPECT_EQ(r.session, T);
  EXPECT_EQ(r.cookie, kCookie);
  EXPECT_EQ(r.intervalUs, 0u);
  EXPECT_EQ(r.number, number + 1);
  Feed(&a, {T, 3, 0, 220, 0, 0}, &sequence);
  EXPECT_FALSE(a.TakeReport(220000, &r)) << "a challenge again too soon";
  uint8_t wire[zv::kReportSize];
  Feed(&a, {T, 4, 0, 400, 0, 0}, &sequence);
  ASSERT_TRUE(a.TakeReport(400000, &r));
  // What the restarted peer makes of it: the cookie, carried from then on.
  zv::CLinkSender peer(T);
  zv::WriteReport(r, wire);
  EXPECT_EQ(peer.OnReport(wire, sizeof wire, 0), zv::CLinkSender::Report::kChallenge);
  EXPECT_EQ(peer.Stamp(0).cookie, kCookie);
  EXPECT_GE(a.Stats().forgedDatagrams, 8u);

  // Padding of the current session is counted and dropped.
  uint8_t pad[zv::kMaxDatagram];
  a.Accept(pad, zv::MakePadding(S, {kCookie, ++sequence, 0}, 900, pad), 500000);
  a.Accept(pad, zv::MakePadding(S, {0, ++sequence, 0}, 900, pad), 500000);
  EXPECT_EQ(a.Stats().paddingDatagrams, 1u);
  // A probe's start is padding too; no other index is.
  const uint64_t malformed = a.Stats().malformed;
  a.Accept(pad, zv::MakePadding(S, {kCookie, ++sequence, 0}, 32, pad, zv::kProbeStart), 500000);
  a.Accept(pad, zv::MakePadding(S, {kCookie, ++sequence, 0}, 32, pad, 2), 500000);
  EXPECT_EQ(a.Stats().paddingDatagrams, 2u);
  EXPECT_EQ(a.Stats().malformed, malformed + 1);
  std::vector<uint8_t> frame;
  a.TakeFrame(&frame);
  EXPECT_FALSE(a.TakeFrame(&frame));
}

}  // namespace
