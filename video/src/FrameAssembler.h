// The link's wire format and its reassembly of frames (private to video/).
//
// A frame of 1 to kMaxFrameBytes bytes travels as `count` datagrams of at
// most kMaxDatagram bytes, each a LINKHEADER and a fragment: every fragment
// but the last carries exactly kMaxFragment bytes, the last the rest. A
// datagram is taken only when everything its header says agrees with its
// own size and with the other fragments of its frame; nothing read from the
// wire sizes an allocation beyond kMaxFrameBytes.
//
// Frames are numbered by the sender from 1 within a session (a random
// number the sender draws when it starts). Every datagram of a session,
// padding included, also carries a sequence number (from 1), the sender's
// clock when it left (microseconds, wrapping) and the cookie the receiver
// last reported to the sender (0 before any report): the receiver measures
// the path from the first two (LinkRate.h) and knows its peer by the third.
//
// Whom the assembler believes:
// - The first session it hears is taken. Another session replaces it when
//   it carries the receiver's cookie (a peer that restarted and read the
//   receiver's challenge), when the current one has been quiet for
//   kQuietUs, or, while no datagram has yet carried the cookie, when it
//   proves itself with kProveFrames consecutive frame numbers. Once the peer
//   has carried the cookie, every datagram without it is forged: a stranger
//   off the path never sees a report and cannot guess 32 random bits.
// - A frame number more than kFarAhead past the highest of the session is
//   not believed while the session is alive: real frames advance by one per
//   run, and an outage long enough for such a jump is a quiet session.
// The assembler keeps at most kSlots frames in progress and one complete
// frame, so it holds at most (kSlots + 1) * kMaxFrameBytes bytes of frames,
// plus what TakeFrame's caller swaps in.
//
// Thread contract: not thread-safe; the link calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LinkRate.h"

namespace zeph::video {

constexpr uint32_t kLinkMagic = 0x4B4C565A;     // "ZVLK", a fragment of a frame
constexpr uint32_t kPaddingMagic = 0x504C565A;  // "ZVLP", padding to probe the path
constexpr size_t kMaxDatagram = 1200;
constexpr uint16_t kProbeStart = 1;
constexpr uint32_t kMaxFrameBytes = 1u << 20;

// Little-endian, no padding. Padding has frame, count and total 0, index
// kProbeStart on the datagram that begins a probe (sent just before the
// probe's frame) and 0 on the rest, and any bytes after the header.
struct LINKHEADER {
  uint32_t magic;
  uint32_t session;
  uint32_t frame;
  uint16_t index;
  uint16_t count;
  uint32_t total;
  uint32_t cookie = 0;
  uint32_t sequence = 0;
  uint32_t sendTimeUs = 0;
};
static_assert(sizeof(LINKHEADER) == 32, "no padding");


constexpr size_t kMaxFragment = kMaxDatagram - sizeof(LINKHEADER);

// Datagrams a frame of `total` bytes travels in.
inline uint32_t FragmentCount(uint32_t total) {
  return static_cast<uint32_t>((total + kMaxFragment - 1) / kMaxFragment);
}

// Writes datagram `index` of a frame into out (kMaxDatagram bytes of room);
// returns its size.
size_t MakeDatagram(uint32_t session, uint32_t frame, const uint8_t* data, uint32_t total,
                    uint32_t index, uint8_t* out, const LINKSTAMP& stamp = {});
// Writes a padding datagram of `size` bytes (sizeof(LINKHEADER) to
// kMaxDatagram) into out; returns its size, clamped to those bounds.
// index: kProbeStart on the datagram that begins a probe, else 0.
size_t MakePadding(uint32_t session, const LINKSTAMP& stamp, size_t size, uint8_t* out,
                   uint16_t index = 0);

struct ASSEMBLYSTATS {
  uint64_t datagrams = 0;           // taken from the peer, whatever became of them
  uint64_t malformed = 0;           // a header that lies or disagrees
  uint64_t duplicateFragments = 0;  // a fragment already held
  uint64_t framesCompleted = 0;
  uint64_t incompleteFrames = 0;  // dropped before all their fragments came
  uint64_t staleFrames = 0;       // older than the newest complete frame
  uint64_t duplicateFrames = 0;   // the newest complete frame again
  uint64_t oversizedFrames = 0;   // claimed over kMaxFrameBytes
  uint64_t supersededFrames = 0;  // complete, replaced by a newer before taken
  uint64_t paddingDatagrams = 0;  // padding of the current session, counted and dropped
  uint64_t forgedDatagrams = 0;   // without the cookie once the peer has carried it
  uint64_t unprovenDatagrams = 0; // of a session not (yet) believed
  uint64_t farAheadFrames = 0;    // numbered too far past the session's highest
  uint64_t sessionChanges = 0;    // a new session taken after the first
};

class CFrameAssembler {
 public:
  static constexpr int kSlots = 4;
  static constexpr uint32_t kFarAhead = 1024;
  static constexpr int kProveFrames = 3;
  static constexpr uint64_t kQuietUs = 2000000;
  // Challenges (reports for a session not believed) at most this often.
  static constexpr uint64_t kChallengeUs = 100000;

  // The receiver's cookie, carried by its reports (0: none, every session
  // is taken on the rules above without it).
  explicit CFrameAssembler(uint32_t cookie = 0) : m_cookie(cookie) {}

  // One datagram from the peer, arrived at nowUs on the receiver's
  // monotonic clock (the two-argument form reads that clock).
  void Accept(const uint8_t* data, size_t size, uint64_t nowUs);
  void Accept(const uint8_t* data, size_t size);
  // The report due at nowUs, if any: a challenge for a session not
  // believed (so a restarted peer learns the cookie), else the current
  // session's measurement once its interval is over.
  bool TakeReport(uint64_t nowUs, LINKREPORT* report);
  // Swaps the newest complete frame not yet taken into *frame (its size is
  // the frame's). False, *frame unchanged, when none came since the last take.
  bool TakeFrame(std::vector<uint8_t>* frame);
  // Forgets every frame in progress (counted as incomplete) and the
  // session; with dropReady also a complete frame not yet taken and that the
  // peer carried the cookie (a new peer).
  void Reset(bool dropReady);

  const ASSEMBLYSTATS& Stats() const { return m_stats; }
  // Bytes of frame memory held.
  size_t HeldBytes() const;

 private:
  struct Slot {
    bool used = false;
    uint32_t frame = 0;
    uint32_t total = 0;
    uint32_t count = 0;
    uint32_t received = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> have;  // one flag per fragment
  };

  bool Admit(const LINKHEADER& h, bool padding, uint64_t nowUs);
  void TakeSession(uint32_t session, uint64_t nowUs);
  Slot* SlotFor(uint32_t frame, uint32_t total, uint32_t count);
  void Complete(Slot* slot);
  void DropOlderThan(uint32_t frame);
  void CountRefused(uint32_t frame, uint64_t* counter);

  Slot m_slots[kSlots];
  bool m_haveSession = false;
  uint32_t m_session = 0;
  uint32_t m_newest = 0;  // newest complete frame of the session, 0 none
  uint32_t m_highest = 0; // highest frame number admitted in the session
  uint64_t m_lastAdmitUs = 0;
  const uint32_t m_cookie;
  bool m_cookieSeen = false;  // the peer has carried m_cookie
  // A session heard but not believed, and its run of consecutive frames.
  uint32_t m_candidate = 0;
  uint32_t m_candidateFrame = 0;
  int m_candidateRun = 0;
  bool m_challenge = false;
  uint32_t m_challengeSession = 0;
  uint64_t m_lastChallengeUs = 0;
  bool m_challenged = false;  // a challenge was ever sent
  uint32_t m_reportNumber = 0;
  CPathMeter m_meter;
  std::vector<uint8_t> m_ready;
  bool m_readyWaiting = false;
  // A refused frame is counted once, however many of its fragments come.
  uint32_t m_lastRefused = 0;
  ASSEMBLYSTATS m_stats;
};

}  // namespace zeph::video
