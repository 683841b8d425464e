/*
 * Walks a JPEG's marker segments up to its scan and stops at the first thing outside the accepted
 * kind, decoding nothing. CheckCoderJpeg finds each marker, proves that its segment lies within
 * the input and hands the body to the reader for that marker; JR_NONE from a reader means go on.
 * ReadFrame leaves the component ids in a FRAME local to the call, and ReadScanHeader matches the
 * scan against them, so the frame must precede the scan. Once the scan header passes, ReadScanData
 * gives the final verdict.
 */
#include "JpegCheck.h"

#include <cstring>

#include "VideoCommon.h"

namespace zeph::video {

namespace {

constexpr uint8_t kSOF0 = 0xC0, kDHT = 0xC4, kDAC = 0xCC, kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA,
                  kDQT = 0xDB, kDNL = 0xDC, kDRI = 0xDD, kCOM = 0xFE;

unsigned Be16(const uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// 0xC4, 0xC8 and 0xCC lie inside the range but start no frame.
bool IsFrameMarker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != kDHT && m != kDAC && m != 0xC8;
}

struct FRAME {
  bool seen = false;
  uint8_t ids[3] = {};
};

// As in the other segment readers, length counts its own two bytes but seg starts after them, so
// seg holds length - 2 bytes.
JPEGREFUSAL ReadFrame(const uint8_t* seg, unsigned length, FRAME* frame, JPEGSHAPE* shape) {
  if (frame->seen) return JR_CODING;  // a second frame: hierarchical
  if (length < 8) return JR_HEADER;
  if (seg[0] != 8) return JR_CODING;
  const unsigned height = Be16(seg + 1), width = Be16(seg + 3), count = seg[5];
  // Three components need 8 + 9 = 17, so the loop below stays within seg[6] to seg[14].
  if (length != 8 + 3 * count) return JR_HEADER;
  if (count != 3) return JR_SAMPLING;
  for (unsigned c = 0; c < 3; ++c) {
    const uint8_t* comp = seg + 6 + 3 * c;
    for (unsigned d = 0; d < c; ++d)
      if (frame->ids[d] == comp[0]) return JR_HEADER;
    frame->ids[c] = comp[0];
    // Luma 1x1 (4:4:4) or 2x2 (4:2:0); both chroma planes 1x1.
    const bool fits = c == 0 ? comp[1] == 0x11 || comp[1] == 0x22 : comp[1] == 0x11;
    if (!fits) return JR_SAMPLING;
    if (comp[2] > 3) return JR_HEADER;
  }
  if (width == 0 || height == 0 || !FitsFrameLimit(width, height)) return JR_SIZE;
  // Set only after every check has passed. A later segment can still be refused, so the shape
  // counts only with a final JR_NONE.
  frame->seen = true;
  shape->width = static_cast<int>(width);
  shape->height = static_cast<int>(height);
  return JR_NONE;
}

// Each table takes 65 bytes, one for precision and id and 64 entries: a length of 132 leaves a
// body of 130, two tables. The caller's minimum length of 2 keeps the subtraction from wrapping.
JPEGREFUSAL ReadQuantTables(const uint8_t* seg, unsigned length) {
  unsigned at = 0;
  const unsigned body = length - 2;
  while (at < body) {
    const unsigned precision = seg[at] >> 4;
    if (precision != 0) return JR_CODING;  // 16-bit tables are not baseline
    if ((seg[at] & 0x0F) > 3 || body - at < 65) return JR_HEADER;
    at += 65;
  }
  return JR_NONE;
}

JPEGREFUSAL ReadScanHeader(const uint8_t* seg, unsigned length, const FRAME& frame) {
  if (!frame.seen) return JR_HEADER;
  if (length < 6 || length != 6 + 2u * seg[0]) return JR_HEADER;
  if (seg[0] != 3) return JR_SCANS;  // the coder interleaves all three in one scan
  bool used[3] = {};
  for (unsigned c = 0; c < 3; ++c) {
    const uint8_t id = seg[1 + 2 * c];
    int index = -1;
    for (int d = 0; d < 3; ++d)
      if (frame.ids[d] == id) index = d;
    // Three distinct matches among three distinct ids mean that each frame component is in the
    // scan exactly once.
    if (index < 0 || used[index]) return JR_HEADER;
    used[index] = true;
  }
  const uint8_t* tail = seg + 7;  // Ss, Se, Ah/Al
  // Baseline codes all coefficients, 0 to 63, in one pass at full precision; other values belong
  // to progressive scans.
  if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return JR_CODING;
  return JR_NONE;
}

// The entropy-coded data from at on: only stuffed bytes and restart markers
// until the end of the picture.
JPEGREFUSAL ReadScanData(const uint8_t* data, size_t size, size_t at) {
  for (; at + 1 < size; ++at) {
    // Only the bytes after a 0xFF matter: memchr finds the next far faster
    // than a loop over every byte.
    const void* ff = std::memchr(data + at, 0xFF, size - 1 - at);
    if (ff == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
    const uint8_t next = data[at + 1];
    // After FF FF only one byte is skipped, so the second FF can still begin a marker: FF FF D9
    // ends the picture.
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) continue;
    return next == kEOI ? JR_NONE : JR_SCANS;
  }
  return JR_HEADER;  // cut short: no end marker
}

}  // namespace

const char* RefusalCounterName(JPEGREFUSAL reason) {
  switch (reason) {
    case JR_HEADER:
      return "refusedHeader";
    case JR_CODING:
      return "refusedCoding";
    case JR_SAMPLING:
      return "refusedSampling";
    case JR_SIZE:
      return "refusedSize";
    case JR_SCANS:
      return "refusedScans";
    case JR_NONE:
      break;
  }
  return nullptr;
}

JPEGREFUSAL CheckCoderJpeg(const uint8_t* data, size_t size, JPEGSHAPE* shape) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != kSOI) return JR_HEADER;
  FRAME frame;
  size_t at = 2;
  for (;;) {
    if (at >= size || data[at] != 0xFF) return JR_HEADER;
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= size) return JR_HEADER;
    const uint8_t marker = data[at++];
    // Only segments with a length may come before the scan.
    if (marker == kSOI || marker == kEOI || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) ||
        marker == 0x00)
      return JR_HEADER;
    if (size - at < 2) return JR_HEADER;
    const unsigned length = Be16(data + at);
    // Keeps every reader inside the input and lets at += length reach at most size.
    if (length < 2 || length > size - at) return JR_HEADER;
    const uint8_t* seg = data + at + 2;
    JPEGREFUSAL verdict = JR_NONE;
    if (marker == kSOF0) {
      verdict = ReadFrame(seg, length, &frame, shape);
    } else if (IsFrameMarker(marker) || marker == kDAC || marker == 0xDE || marker == 0xDF) {
      verdict = JR_CODING;  // other processes, arithmetic conditioning, hierarchical
    } else if (marker == kDQT) {
      verdict = ReadQuantTables(seg, length);
    } else if (marker == kSOS) {
      verdict = ReadScanHeader(seg, length, frame);
      if (verdict == JR_NONE) return ReadScanData(data, size, at + length);
    } else if (marker == kDNL) {
      verdict = JR_SIZE;
    } else if (marker == kDHT || marker == kDRI || marker == kCOM ||
               (marker >= 0xE0 && marker <= 0xEF)) {
      verdict = JR_NONE;
    } else {
      verdict = JR_HEADER;  // reserved markers
    }
    if (verdict != JR_NONE) return verdict;
    at += length;
  }
}

}  // namespace zeph::video
