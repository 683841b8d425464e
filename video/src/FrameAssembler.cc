#include "FrameAssembler.h"

#include <cstring>

namespace zeph::video {

size_t MakeDatagram(uint32_t session, uint32_t frame, const uint8_t* data, uint32_t total,
                    uint32_t index, uint8_t* out) {
  const uint32_t count = FragmentCount(total);
  const size_t offset = static_cast<size_t>(index) * kMaxFragment;
  const size_t length = index + 1 < count ? kMaxFragment : total - offset;
  LINKHEADER header{kLinkMagic, session, frame, static_cast<uint16_t>(index),
                    static_cast<uint16_t>(count), total};
  std::memcpy(out, &header, sizeof header);
  std::memcpy(out + sizeof header, data + offset, length);
  return sizeof header + length;
}

void CFrameAssembler::Accept(const uint8_t* data, size_t size) {
  ++m_stats.datagrams;
  LINKHEADER h;
  if (data == nullptr || size < sizeof h || size > kMaxDatagram) {
    ++m_stats.malformed;
    return;
  }
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kLinkMagic || h.frame == 0 || h.total == 0) {
    ++m_stats.malformed;
    return;
  }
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
  if (!m_haveSession || h.session != m_session) {
    Reset(false);
    m_haveSession = true;
    m_session = h.session;
  }
  if (h.frame <= m_newest) {
    CountRefused(h.frame, h.frame == m_newest ? &m_stats.duplicateFrames : &m_stats.staleFrames);
    return;
  }
  Slot* slot = SlotFor(h.frame, h.total, count);
  if (slot == nullptr) return;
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
  if (++slot->received == slot->count) Complete(slot);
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
  oldest->data.resize(total);
  oldest->have.assign(count, 0);
  return oldest;
}

void CFrameAssembler::Complete(Slot* slot) {
  ++m_stats.framesCompleted;
  if (m_readyWaiting) ++m_stats.supersededFrames;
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

void CFrameAssembler::CountRefused(uint32_t frame, uint64_t* counter) {
  if (frame == m_lastRefused) return;
  m_lastRefused = frame;
  ++*counter;
}

bool CFrameAssembler::TakeFrame(std::vector<uint8_t>* frame) {
  if (!m_readyWaiting) return false;
  frame->swap(m_ready);
  m_readyWaiting = false;
  return true;
}

void CFrameAssembler::Reset(bool dropReady) {
  if (dropReady) m_readyWaiting = false;
  for (Slot& s : m_slots) {
    if (s.used) ++m_stats.incompleteFrames;
    s.used = false;
  }
  m_haveSession = false;
  m_newest = 0;
  m_lastRefused = 0;
}

size_t CFrameAssembler::HeldBytes() const {
  size_t bytes = m_ready.capacity();
  for (const Slot& s : m_slots) bytes += s.data.capacity() + s.have.capacity();
  return bytes;
}

}  // namespace zeph::video
