/*
 * Supplies the pieces that stand between a component's raw inputs and its picture output. Frame
 * bytes pass through a parser that checks them and hands back a view pointing into the same
 * memory, while text and flag parameters are read strictly and refused if malformed. A picture to
 * be shown goes through the window target, which either hands it on as it is or first scales it
 * into memory kept from call to call. Window and display size must therefore be set before
 * presenting.
 */
#include "VideoCommon.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zeph/port/clock.h"
#include "zeph/port/picture.h"

namespace zeph::video {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year. For 1970-01-01 y
  // becomes 1969, giving era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool RowsFit(uint32_t width, uint32_t height, uint32_t stride, size_t available) {
  if (!FitsFrameLimit(width, height)) return false;
  if (static_cast<uint64_t>(stride) < static_cast<uint64_t>(width) * 3) return false;
  // The last row counts with its full stride, padding included. The product is taken in 64 bits,
  // since stride comes from the input and could overflow 32.
  return static_cast<uint64_t>(stride) * height <= available;
}

}  // namespace

uint64_t NowUtcMs() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  return static_cast<uint64_t>(((days * 24 + st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) *
             1000u +
         st.wMilliseconds;
}

bool ParseRawFrame(const void* data, size_t size, RawFrameView* view) {
  if (data == nullptr || size < sizeof(VIDEOFRAMEHEADER)) return false;
  // Copied out because the input need not be aligned for the header type. The view is thus already
  // written when a later check fails, so its contents count only after a true result.
  std::memcpy(&view->header, data, sizeof view->header);
  const VIDEOFRAMEHEADER& h = view->header;
  if (h.magic != kVideoFrameMagic) return false;
  if (!RowsFit(h.width, h.height, h.stride, size - sizeof h)) return false;
  view->pixels = static_cast<const uint8_t*>(data) + sizeof h;
  return true;
}

bool ParseCodedFrame(const void* data, size_t size, CodedFrameView* view) {
  if (data == nullptr || size < sizeof(CODEDFRAMEHEADER)) return false;
  std::memcpy(&view->header, data, sizeof view->header);
  const CODEDFRAMEHEADER& h = view->header;
  if (h.magic != kCodedFrameMagic || h.jpegSize == 0) return false;
  // Subtracting from size, already known to cover the header, cannot wrap, whereas adding the
  // header to a huge jpegSize could.
  if (h.jpegSize > size - sizeof h) return false;
  view->jpeg = static_cast<const uint8_t*>(data) + sizeof h;
  return true;
}

bool ReadInteger(const char* text, long lo, long hi, long* value) {
  if (text == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '\0') return false;
  char* end = nullptr;
  // strtol reports overflow through errno but doesn't clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || parsed < lo || parsed > hi) return false;
  *value = parsed;
  return true;
}

bool ReadFlag(const void* value, bool* flag) {
  if (value == nullptr) return false;
  unsigned char byte;
  // Read as a plain byte, because loading a bool that holds anything but 0 or 1 is undefined.
  std::memcpy(&byte, value, 1);
  if (byte > 1) return false;
  *flag = byte == 1;
  return true;
}

void ScaleRgb(const uint8_t* src, int width, int height, int stride, uint8_t* dst, int dstWidth,
              int dstHeight, std::vector<size_t>* scratch) {
  // Source column of every destination column, as a byte offset.
  std::vector<size_t>& columns = *scratch;
  columns.resize(static_cast<size_t>(dstWidth));
  for (int x = 0; x < dstWidth; ++x) {
    // Rounds down, so the column stays below width: from 4 columns to 8, x = 5 takes column 2,
    // offset 6.
    columns[static_cast<size_t>(x)] =
        static_cast<size_t>(static_cast<int64_t>(x) * width / dstWidth) * 3;
  }
  for (int y = 0; y < dstHeight; ++y) {
    const uint8_t* row = src + static_cast<size_t>(static_cast<int64_t>(y) * height / dstHeight) *
                                   static_cast<size_t>(stride);
    uint8_t* out = dst + static_cast<size_t>(y) * static_cast<size_t>(dstWidth) * 3;
    for (int x = 0; x < dstWidth; ++x) {
      const uint8_t* p = row + columns[static_cast<size_t>(x)];
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out += 3;
    }
  }
}

bool CWindowTarget::SetAppParam(const char* name, void* value, bool* handled) {
  *handled = true;
  if (std::strcmp(name, "MainWindowParam") == 0) {
    if (value == nullptr) return false;
    HWND hWnd;
    std::memcpy(&hWnd, value, sizeof hWnd);
    // A null handle passes and clears the target; presenting then returns false.
    if (hWnd != nullptr && !IsWindow(hWnd)) return false;
    m_hWnd = hWnd;
    return true;
  }
  const bool width = std::strcmp(name, "DisplayWidth") == 0;
  if (width || std::strcmp(name, "DisplayHeight") == 0) {
    if (value == nullptr) return false;
    int32_t size;
    std::memcpy(&size, value, sizeof size);
    if (size < 0 || size > kMaxPictureSide) return false;
    int& field = width ? m_width : m_height;
    // Setting the size already in force doesn't raise the flag, so it causes no needless repeat.
    if (field != size) m_sizeChanged = true;
    field = size;
    return true;
  }
  *handled = false;
  return false;
}

bool CWindowTarget::Present(const uint8_t* rgb, int width, int height, int stride) {
  if (m_hWnd == nullptr) return false;
  // Each side falls back on its own: a 320x240 picture with only the width set to 640 shows at
  // 640x240.
  const int w = m_width > 0 ? m_width : width;
  const int h = m_height > 0 ? m_height : height;
  if (w == width && h == height) return PresentPicture(m_hWnd, rgb, width, height, stride) != FALSE;
  if (static_cast<size_t>(w) * static_cast<size_t>(h) * 3 > kMaxPictureBytes) return false;
  uint8_t* scaled = Reserve(&m_scaled, static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  ScaleRgb(rgb, width, height, stride, scaled, w, h, &m_columns);
  return PresentPicture(m_hWnd, scaled, w, h, w * 3) != FALSE;
}

bool CWindowTarget::Present(const CPictureMemory& memory, size_t offset, int width, int height,
                            int stride) {
  if (m_hWnd == nullptr || memory.data() == nullptr) return false;
  const bool ownSize = (m_width <= 0 || m_width == width) && (m_height <= 0 || m_height == height);
  // This call takes no stride, so padded rows go through the pointer overload below, as do
  // pictures that need scaling.
  if (ownSize && stride == width * 3) {
    return PresentPicture(m_hWnd, memory, offset, width, height) != FALSE;
  }
  return Present(memory.data() + offset, width, height, stride);
}

bool CWindowTarget::TakeSizeChange() {
  const bool changed = m_sizeChanged;
  m_sizeChanged = false;
  return changed;
}

int CCounters::Add(const char* name) {
  // The index returned is also the counter's place in m_values, which lets Find go from name to
  // value.
  m_names[m_count] = name;
  return m_count++;
}

bool CCounters::Find(const char* name, uint64_t* value) const {
  if (name == nullptr || value == nullptr) return false;
  for (int i = 0; i < m_count; ++i) {
    if (std::strcmp(m_names[i], name) == 0) {
      *value = Get(i);
      return true;
    }
  }
  return false;
}

}  // namespace zeph::video
