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
// frees it.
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

// A picture taken from a window: RGB, 3 bytes per pixel, rows m_stride bytes
// apart (always m_width * 3: stored pictures are packed). m_sequence counts
// the pictures presented into that window, this one included, so a host
// sees how many it missed.
struct CPicture {
  int m_width = 0;
  int m_height = 0;
  int m_stride = 0;
  uint64_t m_sequence = 0;
  std::vector<unsigned char> m_pixels;
};

// Copies the picture (width x height RGB pixels, rows stride bytes apart)
// into the window's slot, replacing one that waits. FALSE, and nothing kept,
// for a null or destroyed window, null pixels, a side outside
// 1..kMaxPictureSide, a stride below width * 3 or a picture over
// kMaxPictureBytes.
BOOL PresentPicture(HWND hWnd, const void* pixels, int width, int height, int stride);

// Takes the picture that waits for the window into *picture. Its pixel
// buffer is swapped with the one *picture held, so a host that takes into
// the same object each time makes no allocation in steady state. TRUE when
// one waited; FALSE (picture unchanged) when none did.
BOOL TakePicture(HWND hWnd, CPicture* picture);

// Bytes of pixel memory the store holds for all windows (for tests and
// diagnostics).
size_t GetHeldPictureBytes();
