#include "zeph/port/text.h"

#include <cstring>

size_t Utf8Prefix(const char* s, size_t len) {
  if (len == 0) return 0;
  // Walk back from the end to the lead byte of the last character and keep
  // it only if all of its bytes are there.
  size_t i = len;
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return len;  // only continuation bytes: not UTF-8, keep as is
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = 1;
  if (lead >= 0xF0 && lead < 0xF8) {
    need = 4;
  } else if (lead >= 0xE0) {
    need = 3;
  } else if (lead >= 0xC0) {
    need = 2;
  } else {
    return len;  // ASCII lead (or stray continuation bytes after it): complete
  }
  return (back + 1 >= need) ? len : i - 1;
}

size_t CopyTextN(char* dst, size_t dstSize, const char* src, size_t srcLen) {
  if (dst == nullptr || dstSize == 0) return 0;
  // The copy is a C string: it ends at the first NUL within srcLen.
  srcLen = src == nullptr ? 0 : strnlen(src, srcLen);
  size_t n = srcLen;
  if (n > dstSize - 1) n = Utf8Prefix(src, dstSize - 1);
  if (n > 0) std::memmove(dst, src, n);
  dst[n] = '\0';
  return n;
}

size_t CopyText(char* dst, size_t dstSize, const char* src) {
  return CopyTextN(dst, dstSize, src, src ? std::strlen(src) : 0);
}

