// The capture component's test pattern (private to video/): a picture that
// moves visibly from frame to frame and shows, in large characters, the
// frame number, the host name and the capture time (UTC, to the tenth of a
// second), so that a picture seen on the far side is recognised and its age
// read.
#pragma once

#include <cstdint>
#include <vector>

namespace zeph::video {

// Draws frame `frame` into rgb (width x height, rows stride bytes apart).
// host: the text of the second line (upper-cased; characters the font lacks
// show as blanks). timeMs: UTC milliseconds since 1970. scratch: memory
// the caller keeps between calls.
void DrawTestPattern(uint8_t* rgb, int width, int height, int stride, uint64_t frame,
                     const char* host, uint64_t timeMs, std::vector<uint8_t>* scratch);

}  // namespace zeph::video
