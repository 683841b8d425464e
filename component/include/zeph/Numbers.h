// Numbers read from text the same way in every locale: the policy's bounds,
// trace times and values, awareness values, component parameters and
// command-line numbers. atof and strtod follow LC_NUMERIC, and a host that
// calls setlocale(LC_ALL, "") (every Qt program does) would read "0.5" as 0
// under a locale with a decimal comma. Self-contained, like Component.h:
// a plug-in may read its parameters with it.
//
// Any thread; no state.
#pragma once

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

namespace zeph {

// As atof reads it, in the "C" locale: leading white space, one optional
// sign, the longest decimal prefix that is a number (fractions and an
// exponent included, "inf" and "nan" too); 0.0 without digits; plus or
// minus infinity past the range of a double, 0.0 below it. *end, when not
// null, receives where the number stopped (text itself when there was none).
inline double ReadDecimal(const char* text, const char** end = nullptr) {
  if (end != nullptr) *end = text;
  if (text == nullptr) return 0.0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A second sign is no number: from_chars would take "-5" after "+".
  if (*p == '+' || *p == '-') return 0.0;
  double value = 0.0;
  const std::from_chars_result r =
      std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small when the exponent is negative, too large otherwise.
    const char* e = p;
    while (e < r.ptr && *e != 'e' && *e != 'E') ++e;
    value = (e < r.ptr && e[1] == '-') ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return 0.0;
  }
  if (end != nullptr) *end = r.ptr;
  return negative ? -value : value;
}

// The whole text as a decimal number (blanks around it allowed): false,
// with *out unchanged, for an empty text, trailing characters, or a value
// that is not finite.
inline bool ReadWholeDecimal(const char* text, double* out) {
  const char* end = nullptr;
  const double value = ReadDecimal(text, &end);
  if (end == text || !std::isfinite(value)) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  *out = value;
  return true;
}

// As atoi reads it (leading white space, one optional sign, the digits up to
// the first other character, none giving 0), clamped to the range of long
// long rather than overflowing.
inline long long ReadLeadingInteger(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (LLONG_MAX - (*p - '0')) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

// The whole text as a decimal integer within [min, max] (blanks around it
// allowed): false, with *out unchanged, for anything else.
inline bool ReadWholeInteger(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr) return false;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' && p[1] != '-') ++p;
  long long value = 0;
  const std::from_chars_result r = std::from_chars(p, p + std::strlen(p), value, 10);
  if (r.ec != std::errc() || value < min || value > max) return false;
  const char* end = r.ptr;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace zeph
