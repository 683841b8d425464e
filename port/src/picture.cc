#include "zeph/port/picture.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "picture_store.h"
#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"

namespace {

struct Slot {
  CPicture picture;      // the waiting picture, or a spare buffer
  bool waiting = false;  // a picture waits to be taken
  uint64_t presented = 0;
};

struct Store {
  CMutex mutex;
  std::unordered_map<uintptr_t, Slot> slots ZEPH_GUARDED_BY(mutex);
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

}  // namespace

BOOL PresentPicture(HWND hWnd, const void* pixels, int width, int height, int stride) {
  if (hWnd == nullptr || pixels == nullptr) return FALSE;
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) return FALSE;
  const size_t row = static_cast<size_t>(width) * 3;
  if (stride < 0 || static_cast<size_t>(stride) < row) return FALSE;
  const size_t bytes = row * static_cast<size_t>(height);
  if (bytes > kMaxPictureBytes) return FALSE;
  const UINT message = PictureMessage();
  bool notify = false;
  {
    Store& store = GetStore();
    CMutexLock lock(&store.mutex);
    // Checked under the store's lock: a window destroyed after this point
    // has its slot released only after the lock is given up, so nothing is
    // left behind for a dead handle.
    if (!IsWindow(hWnd)) return FALSE;
    Slot& slot = store.slots[reinterpret_cast<uintptr_t>(hWnd)];
    CPicture& p = slot.picture;
    p.m_pixels.resize(bytes);
    const auto* src = static_cast<const unsigned char*>(pixels);
    if (static_cast<size_t>(stride) == row) {
      std::memcpy(p.m_pixels.data(), src, bytes);
    } else {
      for (int y = 0; y < height; ++y) {
        std::memcpy(p.m_pixels.data() + row * static_cast<size_t>(y),
                    src + static_cast<size_t>(stride) * static_cast<size_t>(y), row);
      }
    }
    p.m_width = width;
    p.m_height = height;
    p.m_stride = static_cast<int>(row);
    p.m_sequence = ++slot.presented;
    notify = !slot.waiting;
    slot.waiting = true;
  }
  // One message per waiting picture; a window destroyed meanwhile makes the
  // post fail quietly, and its slot is gone already.
  if (notify) PostMessageA(hWnd, message, 0, 0);
  return TRUE;
}

BOOL TakePicture(HWND hWnd, CPicture* picture) {
  if (hWnd == nullptr || picture == nullptr) return FALSE;
  Store& store = GetStore();
  CMutexLock lock(&store.mutex);
  auto it = store.slots.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == store.slots.end() || !it->second.waiting) return FALSE;
  Slot& slot = it->second;
  picture->m_width = slot.picture.m_width;
  picture->m_height = slot.picture.m_height;
  picture->m_stride = slot.picture.m_stride;
  picture->m_sequence = slot.picture.m_sequence;
  picture->m_pixels.swap(slot.picture.m_pixels);
  slot.waiting = false;
  return TRUE;
}

size_t GetHeldPictureBytes() {
  Store& store = GetStore();
  CMutexLock lock(&store.mutex);
  size_t bytes = 0;
  for (const auto& entry : store.slots) bytes += entry.second.picture.m_pixels.capacity();
  return bytes;
}

void ReleaseWindowPictures(HWND hWnd) {
  Slot released;  // freed outside the lock
  Store& store = GetStore();
  CMutexLock lock(&store.mutex);
  auto it = store.slots.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == store.slots.end()) return;
  released = std::move(it->second);
  store.slots.erase(it);
}
