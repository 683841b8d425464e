// What DISPLAY takes from the peer: only JPEGs of the kind the coder makes,
// read from their markers before any decoding. The coder (libturbojpeg)
// makes baseline, Huffman-coded pictures of 8-bit samples with one
// interleaved scan of three components, sampled 4:4:4 or 4:2:0, within the
// frame limits of VideoCommon.h. Anything else is refused here: a
// progressive or arithmetic-coded picture of a few kilobytes may ask the
// decoder for hundreds of passes over a full-size frame.
//
// Thread contract: a pure function of its input; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeph::video {

enum JPEGREFUSAL {
  JR_NONE = 0,  // the coder's kind: decode it
  JR_HEADER,    // not a JPEG, or its markers are malformed or cut short
  JR_CODING,    // not baseline Huffman (progressive, arithmetic, lossless,
                // hierarchical, extended, 12-bit)
  JR_SAMPLING,  // components or sampling factors the coder never makes
  JR_SIZE,      // a side of 0, or over kMaxSide, or over kMaxPixels
  JR_SCANS,     // more than the one scan, or markers after it
};

// The counter each refusal is counted under in DISPLAY.
const char* RefusalCounterName(JPEGREFUSAL reason);

struct JPEGSHAPE {
  int width = 0;
  int height = 0;
};

// Checks the whole picture (size bytes at data); the shape is filled when
// the result is JR_NONE.
JPEGREFUSAL CheckCoderJpeg(const uint8_t* data, size_t size, JPEGSHAPE* shape);

}  // namespace zeph::video
