#include "TestPattern.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zeph::video {

namespace {

// A 5 x 7 font: each glyph is 7 rows of 5 bits, the leftmost pixel in bit 4.
struct Glyph {
  char c;
  uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
};

// The glyph of every character (upper-cased), null where the font has
// none: looked up once per character and font row as text is drawn.
const uint8_t* GlyphOf(char c) {
  static const std::array<const uint8_t*, 256> kTable = [] {
    std::array<const uint8_t*, 256> table{};
    for (int i = 0; i < 256; ++i) {
      const char upper = static_cast<char>(std::toupper(i));
      for (const Glyph& g : kFont) {
        if (g.c == upper) table[static_cast<size_t>(i)] = g.rows;
      }
    }
    return table;
  }();
  return kTable[static_cast<unsigned char>(c)];
}

struct Canvas {
  uint8_t* rgb;
  int width;
  int height;
  int stride;

  // Fills the clipped rectangle: its first row pixel by pixel, the others
  // copied from it.
  void Fill(int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    const int x1 = x0 + w < width ? x0 + w : width;
    const int y1 = y0 + h < height ? y0 + h : height;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x0 >= x1 || y0 >= y1) return;
    uint8_t* first = Row(y0) + static_cast<size_t>(x0) * 3;
    uint8_t* p = first;
    for (int x = x0; x < x1; ++x, p += 3) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
    const size_t bytes = static_cast<size_t>(x1 - x0) * 3;
    for (int y = y0 + 1; y < y1; ++y) {
      std::memcpy(Row(y) + static_cast<size_t>(x0) * 3, first, bytes);
    }
  }

  uint8_t* Row(int y) const { return rgb + static_cast<size_t>(y) * static_cast<size_t>(stride); }

  // One line of text, each font pixel a scale x scale square; clipped. A
  // font row is drawn into the first image row it covers, then that row's
  // span is copied to the scale - 1 rows below: the text lies within the
  // box, so those rows are the box's colour there too.
  void Text(int x, int y, int scale, const char* text) {
    const size_t chars = std::strlen(text);
    const int x0 = x < 0 ? 0 : x;
    const long end = static_cast<long>(x) + static_cast<long>(chars) * 6 * scale;
    const int x1 = end < width ? static_cast<int>(end) : width;
    if (x0 >= x1) return;
    for (int row = 0; row < 7; ++row) {
      const int top = y + row * scale;
      const int bottom = top + scale < height ? top + scale : height;
      const int first = top < 0 ? 0 : top;
      if (first >= bottom) continue;
      uint8_t* line = Row(first);
      bool lit = false;
      for (size_t i = 0; i < chars; ++i) {
        const uint8_t* rows = GlyphOf(text[i]);
        if (rows == nullptr || rows[row] == 0) continue;
        for (int col = 0; col < 5; ++col) {
          if (((rows[row] >> (4 - col)) & 1) == 0) continue;
          const long left = static_cast<long>(x) + static_cast<long>(i) * 6 * scale + col * scale;
          const long right = left + scale < x1 ? left + scale : x1;
          for (long px = left < x0 ? x0 : left; px < right; ++px) {
            uint8_t* p = line + static_cast<size_t>(px) * 3;
            p[0] = p[1] = p[2] = 255;
          }
          lit = true;
        }
      }
      if (!lit) continue;  // the rows below are the box's already
      const size_t offset = static_cast<size_t>(x0) * 3, bytes = static_cast<size_t>(x1 - x0) * 3;
      for (int yy = first + 1; yy < bottom; ++yy) std::memcpy(Row(yy) + offset, line + offset, bytes);
    }
  }
};

// The largest scale at which `chars` characters fit in `width` pixels
// (at least 1).
int ScaleFor(int width, size_t chars, int most) {
  if (chars == 0) return most;
  int scale = static_cast<int>(static_cast<size_t>(width) / (chars * 6));
  if (scale > most) scale = most;
  return scale < 1 ? 1 : scale;
}

}  // namespace

void DrawTestPattern(uint8_t* rgb, int width, int height, int stride, uint64_t frame,
                     const char* host, uint64_t timeMs, std::vector<uint8_t>* scratch) {
  Canvas canvas{rgb, width, height, stride};
  char number[24];
  std::snprintf(number, sizeof number, "#%llu", static_cast<unsigned long long>(frame));
  char name[32];
  std::snprintf(name, sizeof name, "%s", host != nullptr ? host : "");
  const uint64_t day = timeMs % 86400000u;
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u.%u", static_cast<unsigned>(day / 3600000u),
                static_cast<unsigned>(day / 60000u % 60u), static_cast<unsigned>(day / 1000u % 60u),
                static_cast<unsigned>(day / 100u % 10u));

  // The text takes about half the height, the moving picture the rest.
  const int margin = height / 40 + 1;
  const int usable = width - 2 * margin;
  const int big = ScaleFor(usable, std::strlen(number), height / 28);
  const int small = ScaleFor(usable, std::strlen(name) > std::strlen(clock) ? std::strlen(name)
                                                                            : std::strlen(clock),
                             height / 84);
  const int boxHeight = 7 * big + 2 * 7 * small + 4 * margin;
  const int top = (height - boxHeight) / 2;

  // Smooth colour ramps that slide with the frame number, and a bright bar
  // that sweeps across: motion is plain at a glance. Red and blue depend on
  // the column only, green on the row only: one row of red and blue is made
  // per frame, and each row is that row with its green laid in, a loop the
  // compiler turns into vector operations. Rows the text box covers whole
  // are left to the box.
  const unsigned shift = static_cast<unsigned>(frame * 4);
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  std::vector<uint8_t>& work = *scratch;
  work.resize(2 * rowBytes);
  uint8_t* redBlue = work.data();           // r, 0, b per pixel
  uint8_t* greenMask = redBlue + rowBytes;  // 0, 0xff, 0 per pixel
  for (int x = 0; x < width; ++x) {
    const unsigned ramp = static_cast<unsigned>(x * 255 / (width > 1 ? width - 1 : 1));
    const unsigned r = (ramp + shift) & 511;
    uint8_t* px = redBlue + static_cast<size_t>(x) * 3;
    px[0] = static_cast<uint8_t>(r < 256 ? r : 511 - r);
    px[1] = 0;
    px[2] = static_cast<uint8_t>(255 - ramp / 2);
    uint8_t* mx = greenMask + static_cast<size_t>(x) * 3;
    mx[0] = 0;
    mx[1] = 0xff;
    mx[2] = 0;
  }
  // The bar is laid into the template: its pixels take no green from the
  // row.
  const int bar = width / 12 > 0 ? width / 12 : 1;
  const int travel = width + bar;
  const int barLeft = static_cast<int>((frame * 8) % static_cast<uint64_t>(travel)) - bar;
  for (int x = barLeft < 0 ? 0 : barLeft; x < barLeft + bar && x < width; ++x) {
    uint8_t* px = redBlue + static_cast<size_t>(x) * 3;
    px[0] = 250;
    px[1] = 250;
    px[2] = 120;
    std::memset(greenMask + static_cast<size_t>(x) * 3, 0, 3);
  }
  for (int y = 0; y < height; ++y) {
    if (y >= top && y < top + boxHeight) continue;
    uint8_t* p = canvas.Row(y);
    const uint8_t g = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
    for (size_t i = 0; i < rowBytes; ++i) p[i] = redBlue[i] | (g & greenMask[i]);
  }

  canvas.Fill(0, top, width, boxHeight, 24, 24, 48);
  canvas.Text(margin, top + margin, big, number);
  canvas.Text(margin, top + 2 * margin + 7 * big, small, name);
  canvas.Text(margin, top + 3 * margin + 7 * big + 7 * small, small, clock);
}

}  // namespace zeph::video
