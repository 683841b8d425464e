// What the four video components share (private to video/): frame views,
// strict parameter reading, the window a component presents into, scaling
// and named counters.
//
// Thread contract: everything here runs on the thread that configures and
// runs the component (under the engine's pipeline lock), except CCounters,
// whose counts any thread may add to and read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeph/Component.h"
#include "zeph/VideoFrame.h"
#include "zeph/port/picture.h"
#include "zeph/port/window.h"

namespace zeph::video {

// The one frame limit of the chain: GRAB captures, the coder codes and
// DISPLAY decodes nothing beyond it, so whatever one end makes the other
// takes. Largest side of any frame, and largest frame in pixels (4096 x
// 2304); the pixel bound also caps what a decoder allocates for a picture
// whose header claims more.
constexpr uint32_t kMaxSide = 4096;
constexpr uint64_t kMaxPixels = 4096ull * 2304ull;

// Whether a width x height frame is within the limit (sides from 1).
constexpr bool FitsFrameLimit(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         width * height <= kMaxPixels;
}

// UTC milliseconds since 1970, from the system time.
uint64_t NowUtcMs();

// A raw frame within a component's input, checked: its rows lie inside the
// input. Pixels point into the input.
struct RawFrameView {
  VIDEOFRAMEHEADER header;
  const uint8_t* pixels;
};
bool ParseRawFrame(const void* data, size_t size, RawFrameView* view);

// A coded frame, checked likewise; jpeg points into the input.
struct CodedFrameView {
  CODEDFRAMEHEADER header;
  const uint8_t* jpeg;
};
bool ParseCodedFrame(const void* data, size_t size, CodedFrameView* view);

// The whole text as a decimal integer within lo..hi (surrounding blanks
// allowed); false for anything else.
bool ReadInteger(const char* text, long lo, long hi, long* value);
// One byte that must be 0 or 1 (a C++ bool), at a non-null address.
bool ReadFlag(const void* value, bool* flag);

// Nearest-neighbour scaling of RGB pixels; columns is scratch memory the
// caller keeps between calls.
void ScaleRgb(const uint8_t* src, int width, int height, int stride, uint8_t* dst, int dstWidth,
              int dstHeight, std::vector<size_t>* columns);

// The window a component presents into and the size to present at, from the
// application parameters "MainWindowParam" (address of an HWND: a live
// window, or null for none), "DisplayWidth" and "DisplayHeight" (address of
// an int32_t in 0..8192; 0 presents at the picture's own size).
class CWindowTarget {
 public:
  // *handled tells whether name is one of the three; the result whether the
  // value was taken (a bad one changes nothing).
  bool SetAppParam(const char* name, void* value, bool* handled);
  // Presents the picture scaled to the display size. False, with nothing
  // presented, when there is no window or the window refused it.
  bool Present(const uint8_t* rgb, int width, int height, int stride);
  // The same for a picture at offset of memory's last Prepare: presented
  // without a copy when it shows at its own size in packed rows, and then
  // held by the window (the writer leaves it as it is).
  bool Present(const CPictureMemory& memory, size_t offset, int width, int height, int stride);
  // True once after the display size changed (to present again).
  bool TakeSizeChange();

 private:
  HWND m_hWnd = nullptr;
  int m_width = 0;
  int m_height = 0;
  bool m_sizeChanged = false;
  std::vector<uint8_t> m_scaled;
  std::vector<size_t> m_columns;
};

// Named statistics. Names are string literals fixed at construction.
class CCounters {
 public:
  static constexpr int kMax = 16;
  // Returns the index of a new counter.
  int Add(const char* name);
  void Increment(int index, uint64_t by = 1) {
    m_values[index].fetch_add(by, std::memory_order_relaxed);
  }
  void Set(int index, uint64_t value) { m_values[index].store(value, std::memory_order_relaxed); }
  uint64_t Get(int index) const { return m_values[index].load(std::memory_order_relaxed); }
  bool Find(const char* name, uint64_t* value) const;

 private:
  const char* m_names[kMax] = {};
  std::atomic<uint64_t> m_values[kMax] = {};
  int m_count = 0;
};

// A video component whose statistics live in m_counters.
class CCountedComponent : public CVideoComponent {
 public:
  bool GetCounter(const char* name, uint64_t* value) override {
    return m_counters.Find(name, value);
  }

 protected:
  CCounters m_counters;
};

// Output memory of a component: a byte buffer reused across runs.
inline uint8_t* Reserve(std::vector<uint8_t>* buffer, size_t size) {
  if (buffer->size() < size) buffer->resize(size);
  return buffer->data();
}

}  // namespace zeph::video
