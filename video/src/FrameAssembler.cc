/*
 * Cuts a frame into datagrams for sending and rebuilds frames from the datagrams that arrive.
 * Accept checks a datagram's header, lets Admit judge its session, feeds the meter, then copies
 * the fragment into a slot; a full slot goes through Complete into m_ready, where TakeFrame picks
 * it up. TakeReport turns the meter's figures, or a session Admit turned away, into a report
 * carrying the cookie. Nothing here takes a lock, so callers must serialise their calls.
 */
#include "FrameAssembler.h"

#include <cstring>

#include "zeph/port/clock.h"

namespace zeph::video {

namespace {
uint64_t MonotonicUs() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart) / 1000;
}
}  // namespace

// The index must be below the fragment count, or total - offset wraps around; out needs room for
// the header and the fragment. Accept works out the same length and refuses any other.
size_t MakeDatagram(uint32_t session, uint32_t frame, const uint8_t* data, uint32_t total,
                    uint32_t index, uint8_t* out, const LINKSTAMP& stamp) {
  const uint32_t count = FragmentCount(total);
  const size_t offset = static_cast<size_t>(index) * kMaxFragment;
  const size_t length = index + 1 < count ? kMaxFragment : total - offset;
  LINKHEADER header{kLinkMagic,      session,      frame,           static_cast<uint16_t>(index),
                    static_cast<uint16_t>(count), total, stamp.cookie, stamp.sequence,
                    stamp.sendTimeUs};
  std::memcpy(out, &header, sizeof header);
  std::memcpy(out + sizeof header, data + offset, length);
  return sizeof header + length;
}

// Frame, count and total stay 0 because Accept refuses padding where they are not. The size is
// clamped, so the result can differ from the size asked for.
size_t MakePadding(uint32_t session, const LINKSTAMP& stamp, size_t size, uint8_t* out,
                   uint16_t index) {
  LINKHEADER header{kPaddingMagic, session, 0, index, 0, 0,
                    stamp.cookie,  stamp.sequence, stamp.sendTimeUs};
  if (size < sizeof header) size = sizeof header;
  if (size > kMaxDatagram) size = kMaxDatagram;
  std::memcpy(out, &header, sizeof header);
  std::memset(out + sizeof header, 0, size - sizeof header);
  return size;
}

void CFrameAssembler::Accept(const uint8_t* data, size_t size) { Accept(data, size, MonotonicUs()); }

void CFrameAssembler::Accept(const uint8_t* data, size_t size, uint64_t nowUs) {
  ++m_stats.datagrams;
  LINKHEADER h;
  if (data == nullptr || size < sizeof h || size > kMaxDatagram) {
    ++m_stats.malformed;
    return;
  }
  std::memcpy(&h, data, sizeof h);
  if (h.magic == kPaddingMagic) {
    if (h.frame != 0 || h.index > kProbeStart || h.count != 0 || h.total != 0) {
      ++m_stats.malformed;
    } else if (Admit(h, true, nowUs)) {
      ++m_stats.paddingDatagrams;
      m_meter.OnDatagram(h.sequence, h.sendTimeUs, nowUs, size, 0, h.index == kProbeStart);
    }
    return;
  }
  if (h.magic != kLinkMagic || h.frame == 0 || h.total == 0) {
    ++m_stats.malformed;
    return;
  }
  // Tested before Admit, so an oversized frame can neither open a session nor make a slot grow.
  if (h.total > kMaxFrameBytes) {
    CountRefused(h.frame, &m_stats.oversizedFrames);
    return;
  }
  const uint32_t count = FragmentCount(h.total);
  if (h.count != count || h.index >= count) {
    ++m_stats.malformed;
    return;
  }
  const size_t length = size - sizeof h;
  const size_t expected =
      h.index + 1u < count ? kMaxFragment : h.total - static_cast<size_t>(h.index) * kMaxFragment;
  if (length != expected) {
    ++m_stats.malformed;
    return;
  }
  // Only a datagram whose shape is right gets this far, so a malformed one never changes the
  // session state. The meter runs before the stale and duplicate checks, because a late datagram
  // still tells about the link.
  if (!Admit(h, false, nowUs)) return;
  m_meter.OnDatagram(h.sequence, h.sendTimeUs, nowUs, size, h.frame);
  if (h.frame <= m_newest) {
    CountRefused(h.frame, h.frame == m_newest ? &m_stats.duplicateFrames : &m_stats.staleFrames);
    return;
  }
  Slot* slot = SlotFor(h.frame, h.total, count);
  if (slot == nullptr) return;
  // The slot's buffers were sized by the first fragment's total; a fragment with another total
  // could land outside them.
  if (slot->total != h.total) {
    ++m_stats.malformed;
    return;
  }
  if (slot->have[h.index] != 0) {
    ++m_stats.duplicateFragments;
    return;
  }
  std::memcpy(slot->data.data() + static_cast<size_t>(h.index) * kMaxFragment, data + sizeof h,
              length);
  slot->have[h.index] = 1;
  if (++slot->received == slot->count) {
    m_meter.OnFrame();
    Complete(slot);
  }
}

// Decides whether a datagram belongs to the sender being followed. Once a cookie has come back,
// only datagrams carrying it pass; before that, a new session can also prove itself by a quiet
// spell or a run of frame numbers.
bool CFrameAssembler::Admit(const LINKHEADER& h, bool padding, uint64_t nowUs) {
  const bool withCookie = m_cookie != 0 && h.cookie == m_cookie;
  if (!m_haveSession) {
    TakeSession(h.session, nowUs);
  } else if (h.session != m_session) {
    const bool quiet = nowUs - m_lastAdmitUs >= kQuietUs;
    bool proven = withCookie || (!m_cookieSeen && quiet);
    if (!proven && !m_cookieSeen && !padding) {
      // Consecutive frame numbers of one session, as only a live sender
      // makes them; a stranger's random sessions never string together.
      if (h.session != m_candidate) {
        m_candidate = h.session;
        m_candidateRun = 0;
      }
      // Further fragments of the same frame leave the run as it is: frames 7, 7, 8 give runs 1, 1,
      // 2, and a jump to 12 starts again at 1.
      if (m_candidateRun == 0 || h.frame == m_candidateFrame + 1) {
        ++m_candidateRun;
      } else if (h.frame != m_candidateFrame) {
        m_candidateRun = 1;
      }
      m_candidateFrame = h.frame;
      proven = m_candidateRun >= kProveFrames;
    }
    if (!proven) {
      ++(m_cookieSeen ? m_stats.forgedDatagrams : m_stats.unprovenDatagrams);
      // Lets TakeReport send the cookie to this session, so a live sender can return it and be
      // admitted.
      m_challenge = true;
      m_challengeSession = h.session;
      return false;
    }
    ++m_stats.sessionChanges;
    // The finished frame and m_cookieSeen survive; only the old session's partial frames and
    // numbering go.
    Reset(false);
    TakeSession(h.session, nowUs);
  } else if (m_cookieSeen && !withCookie) {
    ++m_stats.forgedDatagrams;
    return false;
  } else if (!padding && m_highest != 0 && h.frame > m_highest &&
             h.frame - m_highest > kFarAhead && nowUs - m_lastAdmitUs < kQuietUs) {
    // Completing such a frame would make the real ones that follow stale. A refusal does not
    // refresh m_lastAdmitUs, so a genuine jump gets through after kQuietUs without an admitted
    // datagram.
    CountRefused(h.frame, &m_stats.farAheadFrames);
    return false;
  }
  if (withCookie) m_cookieSeen = true;
  if (!padding && h.frame > m_highest) m_highest = h.frame;
  m_lastAdmitUs = nowUs;
  return true;
}

void CFrameAssembler::TakeSession(uint32_t session, uint64_t nowUs) {
  m_haveSession = true;
  m_session = session;
  m_highest = 0;
  m_lastAdmitUs = nowUs;
  m_candidateRun = 0;
  m_meter.Reset();
}

// A pending challenge goes before the meter's report, at most once per kChallengeUs; one that
// comes too soon stays pending. Both kinds share one numbering.
bool CFrameAssembler::TakeReport(uint64_t nowUs, LINKREPORT* report) {
  *report = LINKREPORT{};
  report->magic = kReportMagic;
  report->cookie = m_cookie;
  if (m_cookie == 0) return false;
  if (m_challenge && (!m_challenged || nowUs - m_lastChallengeUs >= kChallengeUs)) {
    m_challenge = false;
    m_challenged = true;
    m_lastChallengeUs = nowUs;
    report->session = m_challengeSession;
    report->number = ++m_reportNumber;
    return true;
  }
  if (!m_haveSession || !m_meter.Close(nowUs, report)) return false;
  report->magic = kReportMagic;
  report->cookie = m_cookie;
  report->session = m_session;
  report->number = ++m_reportNumber;
  return true;
}

CFrameAssembler::Slot* CFrameAssembler::SlotFor(uint32_t frame, uint32_t total, uint32_t count) {
  Slot* oldest = nullptr;
  for (Slot& s : m_slots) {
    if (s.used && s.frame == frame) return &s;
  }
  for (Slot& s : m_slots) {
    if (!s.used) {
      oldest = &s;
      break;
    }
    if (oldest == nullptr || s.frame < oldest->frame) oldest = &s;
  }
  // With all slots busy and 5 the oldest frame, frame 7 evicts 5, while frame 4 is refused.
  if (oldest->used) {
    // Every slot busy: the oldest frame in progress gives way, unless the
    // newcomer is older still.
    if (frame < oldest->frame) {
      CountRefused(frame, &m_stats.incompleteFrames);
      return nullptr;
    }
    ++m_stats.incompleteFrames;
  }
  oldest->used = true;
  oldest->frame = frame;
  oldest->total = total;
  oldest->count = count;
  oldest->received = 0;
  // Old bytes may remain here, but a frame completes only after each fragment has overwritten its
  // part.
  oldest->data.resize(total);
  oldest->have.assign(count, 0);
  return oldest;
}

void CFrameAssembler::Complete(Slot* slot) {
  ++m_stats.framesCompleted;
  if (m_readyWaiting) ++m_stats.supersededFrames;
  // Swapping gives the slot the previous buffer, so memory is reused and nothing is copied.
  m_ready.swap(slot->data);
  m_readyWaiting = true;
  m_newest = slot->frame;
  slot->used = false;
  DropOlderThan(m_newest);
}

void CFrameAssembler::DropOlderThan(uint32_t frame) {
  for (Slot& s : m_slots) {
    if (s.used && s.frame < frame) {
      s.used = false;
      ++m_stats.incompleteFrames;
    }
  }
}

// Counts frames rather than fragments, but remembers just the last one refused: 4, 4, 5, 4 counts
// three.
void CFrameAssembler::CountRefused(uint32_t frame, uint64_t* counter) {
  if (frame == m_lastRefused) return;
  m_lastRefused = frame;
  ++*counter;
}

// The caller's old buffer is kept for reuse; when nothing waits, *frame is left alone.
bool CFrameAssembler::TakeFrame(std::vector<uint8_t>* frame) {
  if (!m_readyWaiting) return false;
  frame->swap(m_ready);
  m_readyWaiting = false;
  return true;
}

void CFrameAssembler::Reset(bool dropReady) {
  if (dropReady) {
    // A new peer: it has yet to learn the cookie.
    m_readyWaiting = false;
    m_cookieSeen = false;
    m_challenge = false;
  }
  for (Slot& s : m_slots) {
    if (s.used) ++m_stats.incompleteFrames;
    s.used = false;
  }
  m_haveSession = false;
  m_newest = 0;
  m_highest = 0;
  m_lastRefused = 0;
}

// Counts capacity, not size, because idle slots keep their memory.
size_t CFrameAssembler::HeldBytes() const {
  size_t bytes = m_ready.capacity();
  for (const Slot& s : m_slots) bytes += s.data.capacity() + s.have.capacity();
  return bytes;
}

}  // namespace zeph::video
