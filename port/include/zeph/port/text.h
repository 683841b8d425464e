// Bounded text copies for fixed-size buffers.
#pragma once

#include <cstddef>
#include <string_view>

// Copies src into dst (dstSize bytes, terminator included). Never overflows
// and never cuts a UTF-8 character in half: a cut falls before the lead byte
// of the character that does not fit. dst is always terminated when dstSize
// > 0. src null copies the empty text. Returns the bytes copied.
size_t CopyText(char* dst, size_t dstSize, const char* src);

// Same, for at most srcLen bytes of src, up to its first NUL (src need not
// be terminated).
size_t CopyTextN(char* dst, size_t dstSize, const char* src, size_t srcLen);

// Length of the longest prefix of s[0..len) that ends on a character
// boundary.
size_t Utf8Prefix(const char* s, size_t len);

template <size_t N>
inline size_t CopyText(char (&dst)[N], const char* src) {
  return CopyText(dst, N, src);
}
// Same, for a view (which need not be terminated).
template <size_t N>
inline size_t CopyText(char (&dst)[N], std::string_view src) {
  return CopyTextN(dst, N, src.data(), src.size());
}
