#include "zeph/port/picture.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "picture_store.h"
#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"

// One allocation: this header, then the bytes at kDataOffset, 16 bytes past
// a 32-byte boundary as the C library's large blocks are. A frame's pixels
// follow its 32-byte header, so they start there too: libjpeg-turbo decodes
// into rows that start on a 32-byte boundary with stores that bypass the
// cache, which took 5% to 9% longer here (1280x720 to 320x240) than the
// cached stores it uses for other rows. holds counts
// the CPictureMemory that made it and every CPicturePixels on it. A new
// hold is only ever made from an existing one, so a block whose count its
// writer reads as 1 (acquire: every reader's release is seen) has no reader
// and gets none until the writer shares it again.
struct CPictureBlock {
  std::atomic<int> holds{1};
  size_t capacity = 0;
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(this) + kDataOffset; }
  static constexpr size_t kDataOffset = 48;
  static constexpr std::align_val_t kAlign{64};
};

namespace {

CPictureBlock* NewBlock(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* memory = ::operator new(CPictureBlock::kDataOffset + bytes, CPictureBlock::kAlign,
                                std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* block = new (memory) CPictureBlock;
  block->capacity = bytes;
  return block;
}

void Unhold(CPictureBlock* block) {
  if (block == nullptr || block->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~CPictureBlock();
  ::operator delete(block, CPictureBlock::kAlign);
}

bool IsFree(const CPictureBlock* block) {
  return block->holds.load(std::memory_order_acquire) == 1;
}

}  // namespace

struct CPictureStoreAccess {
  static size_t BlockBytes(const CPicturePixels& pixels) {
    return pixels.m_block != nullptr ? pixels.m_block->capacity : 0;
  }
};

// --- CPicturePixels ----------------------------------------------------------

CPicturePixels::CPicturePixels(const CPicturePixels& other)
    : m_block(other.m_block), m_data(other.m_data), m_size(other.m_size) {
  if (m_block != nullptr) m_block->holds.fetch_add(1, std::memory_order_relaxed);
}

CPicturePixels::CPicturePixels(CPicturePixels&& other) noexcept
    : m_block(std::exchange(other.m_block, nullptr)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

CPicturePixels& CPicturePixels::operator=(const CPicturePixels& other) {
  if (this != &other) *this = CPicturePixels(other);
  return *this;
}

CPicturePixels& CPicturePixels::operator=(CPicturePixels&& other) noexcept {
  if (this != &other) {
    Release();
    m_block = std::exchange(other.m_block, nullptr);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

CPicturePixels::~CPicturePixels() { Release(); }

void CPicturePixels::Release() {
  Unhold(std::exchange(m_block, nullptr));
  m_data = nullptr;
  m_size = 0;
}

// --- CPictureMemory ----------------------------------------------------------

CPictureMemory::~CPictureMemory() {
  for (CPictureBlock* block : m_blocks) Unhold(block);
}

unsigned char* CPictureMemory::Prepare(size_t bytes) {
  // A free block, the current one first; else an empty place; else a place
  // whose block others still hold, left to them.
  int pick = -1;
  const int from = m_current < 0 ? 0 : m_current;
  for (int k = 0; k < kBlocks && pick < 0; ++k) {
    const int i = (from + k) % kBlocks;
    if (m_blocks[i] != nullptr && IsFree(m_blocks[i])) pick = i;
  }
  for (int i = 0; i < kBlocks && pick < 0; ++i) {
    if (m_blocks[i] == nullptr) pick = i;
  }
  if (pick < 0) pick = (from + 1) % kBlocks;
  CPictureBlock*& block = m_blocks[pick];
  if (block != nullptr && (!IsFree(block) || block->capacity < bytes)) {
    Unhold(block);
    block = nullptr;
  }
  if (block == nullptr) block = NewBlock(bytes);
  if (block == nullptr) {
    m_current = -1;
    m_size = 0;
    return nullptr;
  }
  m_current = pick;
  m_size = bytes;
  return block->Data();
}

unsigned char* CPictureMemory::data() const {
  return m_current < 0 ? nullptr : m_blocks[m_current]->Data();
}

CPicturePixels CPictureMemory::Share(size_t offset, size_t length) const {
  CPicturePixels pixels;
  if (m_current < 0 || offset > m_size || length > m_size - offset) return pixels;
  CPictureBlock* block = m_blocks[m_current];
  block->holds.fetch_add(1, std::memory_order_relaxed);
  pixels.m_block = block;
  pixels.m_data = block->Data() + offset;
  pixels.m_size = length;
  return pixels;
}

bool CPictureMemory::Holds(const CPicturePixels& pixels) const {
  if (pixels.m_block == nullptr) return false;
  for (const CPictureBlock* block : m_blocks) {
    if (block == pixels.m_block) return true;
  }
  return false;
}

size_t CPictureMemory::HeldBytes() const {
  size_t bytes = 0;
  for (const CPictureBlock* block : m_blocks) bytes += block != nullptr ? block->capacity : 0;
  return bytes;
}

// --- the store ---------------------------------------------------------------

namespace {

struct Slot {
  CPictureMemory own;       // what copying presents write into
  CPicturePixels waiting;   // the picture that waits, if bWaiting
  bool bWaiting = false;
  int width = 0;
  int height = 0;
  uint64_t presented = 0;
};

using Slots = std::unordered_map<uintptr_t, Slot>;

struct Store {
  CMutex mutex;
  Slots slots ZEPH_GUARDED_BY(mutex);
};

// Never destroyed: components may present while the process exits.
Store& GetStore() {
  static NoDestructor<Store> store;
  return *store;
}

UINT PictureMessage() {
  static const UINT message = RegisterWindowMessageA(kPictureMessageName);
  return message;
}

// The checks every present makes; the packed size in *bytes.
bool Acceptable(HWND hWnd, int width, int height, size_t* bytes) {
  if (hWnd == nullptr) return false;
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) return false;
  *bytes = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
  return *bytes <= kMaxPictureBytes;
}

// The picture waits in the slot from now on; whether to tell the window.
bool SetWaiting(Slot* slot, int width, int height) {
  slot->width = width;
  slot->height = height;
  ++slot->presented;
  const bool notify = !slot->bWaiting;
  slot->bWaiting = true;
  return notify;
}

}  // namespace

BOOL PresentPicture(HWND hWnd, const void* pixels, int width, int height, int stride) {
  size_t bytes = 0;
  if (pixels == nullptr || !Acceptable(hWnd, width, height, &bytes)) return FALSE;
  const size_t row = static_cast<size_t>(width) * 3;
  if (stride < 0 || static_cast<size_t>(stride) < row) return FALSE;
  const UINT message = PictureMessage();
  bool notify = false;
  CPicturePixels replaced;  // let go of after the lock
  {
    Store& store = GetStore();
    CMutexLock lock(&store.mutex);
    // Checked under the store's lock: a window destroyed after this point
    // has its slot released only after the lock is given up, so nothing is
    // left behind for a dead handle.
    if (!IsWindow(hWnd)) return FALSE;
    Slot& slot = store.slots[reinterpret_cast<uintptr_t>(hWnd)];
    // The picture that waits is replaced: its memory, when the slot's own,
    // is written again.
    if (slot.own.Holds(slot.waiting)) {
      slot.waiting.Release();
    } else {
      replaced = std::move(slot.waiting);
    }
    unsigned char* to = slot.own.Prepare(bytes);
    if (to == nullptr) {
      slot.bWaiting = false;  // what waited is gone
      return FALSE;
    }
    const auto* src = static_cast<const unsigned char*>(pixels);
    if (static_cast<size_t>(stride) == row) {
      std::memcpy(to, src, bytes);
    } else {
      for (int y = 0; y < height; ++y) {
        std::memcpy(to + row * static_cast<size_t>(y),
                    src + static_cast<size_t>(stride) * static_cast<size_t>(y), row);
      }
    }
    slot.waiting = slot.own.Share(0, bytes);
    notify = SetWaiting(&slot, width, height);
  }
  // One message per waiting picture; a window destroyed meanwhile makes the
  // post fail quietly, and its slot is gone already.
  if (notify) PostMessageA(hWnd, message, 0, 0);
  return TRUE;
}

BOOL PresentPicture(HWND hWnd, const CPictureMemory& memory, size_t offset, int width,
                    int height) {
  size_t bytes = 0;
  if (!Acceptable(hWnd, width, height, &bytes)) return FALSE;
  CPicturePixels pixels = memory.Share(offset, bytes);
  if (pixels.empty()) return FALSE;
  const UINT message = PictureMessage();
  bool notify = false;
  {
    Store& store = GetStore();
    CMutexLock lock(&store.mutex);
    if (!IsWindow(hWnd)) return FALSE;  // see above
    Slot& slot = store.slots[reinterpret_cast<uintptr_t>(hWnd)];
    std::swap(slot.waiting, pixels);  // the one replaced goes with pixels, after the lock
    notify = SetWaiting(&slot, width, height);
  }
  if (notify) PostMessageA(hWnd, message, 0, 0);
  return TRUE;
}

BOOL TakePicture(HWND hWnd, CPicture* picture) {
  if (hWnd == nullptr || picture == nullptr) return FALSE;
  CPicturePixels before;  // what *picture held, let go of after the lock
  Store& store = GetStore();
  CMutexLock lock(&store.mutex);
  auto it = store.slots.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == store.slots.end() || !it->second.bWaiting) return FALSE;
  Slot& slot = it->second;
  picture->m_width = slot.width;
  picture->m_height = slot.height;
  picture->m_stride = slot.width * 3;
  picture->m_sequence = slot.presented;
  before = std::move(picture->m_pixels);
  picture->m_pixels = std::move(slot.waiting);
  slot.bWaiting = false;
  return TRUE;
}

size_t GetHeldPictureBytes() {
  Store& store = GetStore();
  CMutexLock lock(&store.mutex);
  size_t bytes = 0;
  for (const auto& entry : store.slots) {
    const Slot& slot = entry.second;
    bytes += slot.own.HeldBytes();
    if (!slot.own.Holds(slot.waiting)) bytes += CPictureStoreAccess::BlockBytes(slot.waiting);
  }
  return bytes;
}

void ReleaseWindowPictures(HWND hWnd) {
  Store& store = GetStore();
  Slots::node_type released;  // let go of outside the lock
  CMutexLock lock(&store.mutex);
  auto it = store.slots.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == store.slots.end()) return;
  released = store.slots.extract(it);
}
