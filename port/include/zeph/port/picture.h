// Pictures in host windows. A component that was handed a window (see
// window.h) presents RGB pictures into it from any thread; the host takes
// them when it paints, on whatever thread it likes (normally the window's
// owner). No GUI toolkit is involved: a host without a GUI reads pictures
// the same way.
//
// Per window at most one picture waits, the newest: presenting again before
// the host has taken the last one replaces it, reusing its memory. The
// window's owner thread is told by one posted message, the registered
// message "PictureHasBeenPresented" (wParam and lParam 0), when a picture
// starts to wait; further presents before the host takes it post nothing.
// So memory and queue length stay bounded however fast pictures come and
// however slowly the host paints.
//
// A window destroyed (or whose owner thread ends) with a picture waiting
// lets go of it. A picture's memory is freed by whoever holds it last.
//
// Thread contract: every function may be called from any thread. Locks: the
// store's lock may be held while the window registry's is taken, never the
// other way round; no lock is held while posting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeph/port/types.h"
#include "zeph/port/window.h"

// The name of the message that tells a window's thread a picture waits.
constexpr const char* kPictureMessageName = "PictureHasBeenPresented";

// Largest picture accepted: sides and total bytes.
constexpr int kMaxPictureSide = 8192;
constexpr size_t kMaxPictureBytes = 64u << 20;

// Pixel memory shared between the one who wrote a picture into it and
// whoever holds the picture since: a window's slot, hosts that took it. A
// block is freed when its last holder lets go, and written only by the
// CPictureMemory it came from, only while no one else holds it, so a
// picture once presented never changes under its readers.
struct CPictureBlock;

// Read-only bytes of a picture: a hold on (part of) a block. Copies share
// the block. Any thread may let go of a hold.
class CPicturePixels {
 public:
  CPicturePixels() = default;
  CPicturePixels(const CPicturePixels& other);
  CPicturePixels(CPicturePixels&& other) noexcept;
  CPicturePixels& operator=(const CPicturePixels& other);
  CPicturePixels& operator=(CPicturePixels&& other) noexcept;
  ~CPicturePixels();

  const unsigned char* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const unsigned char& operator[](size_t i) const { return m_data[i]; }
  const unsigned char* begin() const { return m_data; }
  const unsigned char* end() const { return m_data + m_size; }
  // Lets go of the block.
  void Release();

 private:
  friend class CPictureMemory;
  friend struct CPictureStoreAccess;  // the store's count of what it holds
  CPictureBlock* m_block = nullptr;
  const unsigned char* m_data = nullptr;
  size_t m_size = 0;
};

// The memory one writer (a component, the store's copying presents) writes
// its pictures into: a few blocks it keeps, each written again once no one
// else holds it. One thread at a time uses an object; the pictures it
// hands out may go to any thread.
class CPictureMemory {
 public:
  CPictureMemory() = default;
  CPictureMemory(const CPictureMemory&) = delete;
  CPictureMemory& operator=(const CPictureMemory&) = delete;
  ~CPictureMemory();

  // At least bytes of memory to write the next picture into, which no one
  // else holds (what it held before is not kept): the current block when
  // it is free, else another of this object's, else a new one. Null when
  // the memory cannot be had. data() is the same pointer until the next
  // Prepare.
  unsigned char* Prepare(size_t bytes);
  unsigned char* data() const;
  // The bytes of the last Prepare.
  size_t size() const { return m_size; }
  // A hold on bytes [offset, offset + length) of the current block; empty
  // when they lie outside the last Prepare.
  CPicturePixels Share(size_t offset, size_t length) const;
  // Whether pixels lie in one of this object's blocks.
  bool Holds(const CPicturePixels& pixels) const;
  // Bytes of the blocks this object keeps.
  size_t HeldBytes() const;

 private:
  static constexpr int kBlocks = 3;  // being written, waiting in a slot, held by a host
  CPictureBlock* m_blocks[kBlocks] = {};
  int m_current = -1;
  size_t m_size = 0;
};

// A picture taken from a window: RGB, 3 bytes per pixel, rows m_stride bytes
// apart (always m_width * 3: pictures are packed). m_sequence counts the
// pictures presented into that window, this one included, so a host sees
// how many it missed. m_pixels holds the presenter's memory, read-only,
// until the picture is taken into again or destroyed.
struct CPicture {
  int m_width = 0;
  int m_height = 0;
  int m_stride = 0;
  uint64_t m_sequence = 0;
  CPicturePixels m_pixels;
};

// Copies the picture (width x height RGB pixels, rows stride bytes apart)
// into the window's slot, replacing one that waits. FALSE, and nothing kept,
// for a null or destroyed window, null pixels, a side outside
// 1..kMaxPictureSide, a stride below width * 3 or a picture over
// kMaxPictureBytes.
BOOL PresentPicture(HWND hWnd, const void* pixels, int width, int height, int stride);

// The same without a copy: the window's slot holds the picture at offset of
// memory's last Prepare (packed rows of width * 3 bytes), which its writer
// must then leave as it is; the next Prepare gives other memory while the
// picture is held. FALSE, as above, also when the picture does not lie
// within the last Prepare.
BOOL PresentPicture(HWND hWnd, const CPictureMemory& memory, size_t offset, int width,
                    int height);

// Takes the picture that waits for the window into *picture, which lets go
// of what it held: a host that takes into the same object each time hands
// the memory back to be written again, so steady state makes no
// allocation. TRUE when one waited; FALSE (picture unchanged) when none
// did.
BOOL TakePicture(HWND hWnd, CPicture* picture);

// Bytes of pixel memory the store holds for all windows, its own and the
// pictures waiting (for tests and diagnostics).
size_t GetHeldPictureBytes();
