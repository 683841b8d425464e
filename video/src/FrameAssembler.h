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
// number the sender draws when it starts); a new session from the peer
// starts the numbering afresh. The assembler keeps at most kSlots frames in
// progress and one complete frame, so it holds at most
// (kSlots + 1) * kMaxFrameBytes bytes of frames, plus what TakeFrame's
// caller swaps in.
//
// Thread contract: not thread-safe; the link calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeph::video {

constexpr uint32_t kLinkMagic = 0x4B4C565A;  // "ZVLK"
constexpr size_t kMaxDatagram = 1200;
constexpr uint32_t kMaxFrameBytes = 1u << 20;

// Little-endian, no padding.
struct LINKHEADER {
  uint32_t magic;
  uint32_t session;
  uint32_t frame;
  uint16_t index;
  uint16_t count;
  uint32_t total;
};
static_assert(sizeof(LINKHEADER) == 20, "no padding");

constexpr size_t kMaxFragment = kMaxDatagram - sizeof(LINKHEADER);

// Datagrams a frame of `total` bytes travels in.
inline uint32_t FragmentCount(uint32_t total) {
  return static_cast<uint32_t>((total + kMaxFragment - 1) / kMaxFragment);
}

// Writes datagram `index` of a frame into out (kMaxDatagram bytes of room);
// returns its size.
size_t MakeDatagram(uint32_t session, uint32_t frame, const uint8_t* data, uint32_t total,
                    uint32_t index, uint8_t* out);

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
};

class CFrameAssembler {
 public:
  static constexpr int kSlots = 4;

  // One datagram from the peer.
  void Accept(const uint8_t* data, size_t size);
  // Swaps the newest complete frame not yet taken into *frame (its size is
  // the frame's). False, *frame unchanged, when none came since the last take.
  bool TakeFrame(std::vector<uint8_t>* frame);
  // Forgets every frame in progress (counted as incomplete) and the
  // session; with dropReady also a complete frame not yet taken (a new peer).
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

  Slot* SlotFor(uint32_t frame, uint32_t total, uint32_t count);
  void Complete(Slot* slot);
  void DropOlderThan(uint32_t frame);
  void CountRefused(uint32_t frame, uint64_t* counter);

  Slot m_slots[kSlots];
  bool m_haveSession = false;
  uint32_t m_session = 0;
  uint32_t m_newest = 0;  // newest complete frame of the session, 0 none
  std::vector<uint8_t> m_ready;
  bool m_readyWaiting = false;
  // A refused frame is counted once, however many of its fragments come.
  uint32_t m_lastRefused = 0;
  ASSEMBLYSTATS m_stats;
};

}  // namespace zeph::video
