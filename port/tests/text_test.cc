/*
 * Checks bounded copying of UTF-8 text: the result must fit its buffer with the terminator, and a
 * character that does not fit whole is dropped. A table drives the size limits, comparing text,
 * returned byte count and the untouched rest of the buffer. The other tests cover null and zero
 * arguments, the array overload, counted sources and the bare prefix calculation.
 */
#include "zeph/port/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CopyCase {
  const char* what;
  // Counts the terminator. Keep it from 1 to 16: the test's buffer has 16 bytes, and at 0 it would
  // hold no terminator for the string comparison.
  size_t dstSize;
  const char* src;
  const char* expected;
};

// "\xC3\xA9" is a 2-byte character, "\xE2\x82\xAC" 3 bytes, "\xF0\x9F\x98\x80" 4 bytes.
const CopyCase kCopyCases[] = {
    {"exact fit", 4, "abc", "abc"},
    {"one over", 4, "abcd", "abc"},
    {"size one", 1, "abc", ""},
    {"empty source", 8, "", ""},
    {"2-byte fits exactly", 5, "ab\xC3\xA9", "ab\xC3\xA9"},
    {"2-byte straddles", 4, "ab\xC3\xA9", "ab"},
    {"3-byte fits exactly", 5, "a\xE2\x82\xAC", "a\xE2\x82\xAC"},
    {"3-byte lead only fits", 3, "a\xE2\x82\xAC", "a"},
    {"3-byte two of three fit", 4, "a\xE2\x82\xAC", "a"},
    {"4-byte fits exactly", 6, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
    {"4-byte three of four fit", 5, "a\xF0\x9F\x98\x80", "a"},
    {"4-byte lead only fits", 3, "a\xF0\x9F\x98\x80", "a"},
    {"whole characters before the cut kept", 6, "\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
};

TEST(CopyText, CutsAtLimitsWithoutSplittingCharacters) {
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(c.what);
    char buf[16];
    // The fill exposes a missing terminator as well as a write beyond dstSize.
    std::memset(buf, 'X', sizeof buf);
    size_t n = CopyText(buf, c.dstSize, c.src);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(n, std::strlen(c.expected));
    // Nothing written past the limit.
    for (size_t i = c.dstSize; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'X') << "byte " << i;
  }
}

TEST(CopyText, DegenerateArguments) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(CopyText(buf, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], 'X');  // size 0: not even a terminator
  EXPECT_EQ(CopyText(buf, sizeof buf, nullptr), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(CopyText(nullptr, 8, "abc"), 0u);
}

TEST(CopyText, ArrayOverloadUsesArraySize) {
  char buf[6];
  EXPECT_EQ(CopyText(buf, "abcdefgh"), 5u);
  EXPECT_STREQ(buf, "abcde");
}

TEST(CopyTextN, CopiesFromUnterminatedSource) {
  const char src[4] = {'w', 'x', 'y', 'z'};  // no terminator
  char buf[8];
  EXPECT_EQ(CopyTextN(buf, sizeof buf, src, 3), 3u);
  EXPECT_STREQ(buf, "wxy");
  // Room for two bytes plus the terminator; the count of 4 is what keeps reads inside src.
  EXPECT_EQ(CopyTextN(buf, 3, src, 4), 2u);
  EXPECT_STREQ(buf, "wx");
  // The result counts bytes, not characters: one 2-byte character gives 2.
  EXPECT_EQ(CopyTextN(buf, 3, "\xC3\xA9\xC3\xA9", 4), 2u);
  EXPECT_STREQ(buf, "\xC3\xA9");
}

TEST(CopyTextN, EndsAtEmbeddedNul) {
  char dst[8];
  EXPECT_EQ(CopyTextN(dst, sizeof dst, "ab\0cd", 5), 2u);
  EXPECT_STREQ(dst, "ab");
}

TEST(Utf8Prefix, EndsOnCharacterBoundary) {
  struct Case {
    const char* s;
    size_t len;
    // Bytes kept, at most len: "a\xC3\xA9" cut at 2 loses its half character and gives 1.
    size_t expected;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\xC3\xA9", 2, 1},
      {"a\xC3\xA9", 3, 3},
      {"\xE2\x82\xAC", 2, 0},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"\xF0\x9F\x98\x80", 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Prefix(c.s, c.len), c.expected) << '"' << c.s << "\" len " << c.len;
  }
}

}  // namespace
