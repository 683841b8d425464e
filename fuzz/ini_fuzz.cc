// Fuzzes the INI trace reader as the trace replay uses it: the input is
// written as a trace file, opened with CIniFile::IniOpen and read key by key
// into the replay's buffers ("Len" into 20 bytes, t1..tN and v1..vN into 64),
// in the section the file names first and in "bandwidth".
//
// Checks beyond the sanitizers': every read leaves a terminated text inside
// its buffer that is a prefix of the whole value (read into a large buffer),
// cut only where the large read was too long for it; a cut never splits a
// UTF-8 character of a value that is valid UTF-8; a key that is not there
// reads as the empty text; keys match without regard to case.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "zeph/port/ini.h"

namespace {

zephfuzz::ScratchDir* g_scratch = nullptr;

// The longest value the reader could hand back, with room to spare: a value
// lives on one line of the file.
constexpr size_t kLarge = 1 << 16;

bool ValidUtf8(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t need;
    if (c < 0x80) {
      need = 0;
    } else if (c >= 0xC2 && c < 0xE0) {
      need = 1;
    } else if (c >= 0xE0 && c < 0xF0) {
      need = 2;
    } else if (c >= 0xF0 && c < 0xF5) {
      need = 3;
    } else {
      return false;
    }
    if (need > n - i - 1) return false;
    for (size_t k = 1; k <= need; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

// Reads one key into an N-byte buffer and checks it against the whole value.
template <size_t N>
void ReadChecked(CIniFile& ini, const char* section, const char* key, char (&out)[N],
                 std::string& large) {
  std::memset(out, 'x', N);
  const bool found = ini.ReadIni(section, key, out);
  const size_t len = strnlen(out, N);
  if (len == N) zephfuzz::Fail("ReadIni(%s, %s) left no terminator in %zu bytes", section, key, N);

  large.assign(kLarge, '\0');
  const bool foundLarge = ini.ReadIni(section, key, large.data(), large.size());
  large.resize(std::strlen(large.c_str()));
  if (found != foundLarge) zephfuzz::Fail("ReadIni(%s, %s) found depends on buffer size", section, key);
  if (!found && len != 0) zephfuzz::Fail("missing key %s read as \"%s\"", key, out);
  if (large.compare(0, len, out, len) != 0) {
    zephfuzz::Fail("ReadIni(%s, %s) gave \"%s\", not a prefix of \"%s\"", section, key, out,
                   large.c_str());
  }
  if (len < large.size()) {
    // Cut: only when the value did not fit, and at most one character back.
    if (large.size() <= N - 1) zephfuzz::Fail("value of %s cut though it fits", key);
    // A character has at most four bytes: at most three of one are dropped.
    if (len + 4 < N) zephfuzz::Fail("value of %s cut %zu bytes short", key, N - 1 - len);
    if (ValidUtf8(large.data(), large.size()) && !ValidUtf8(out, len)) {
      zephfuzz::Fail("value of %s cut inside a character", key);
    }
  }

  // Keys are matched without regard to case.
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char again[N];
  ini.ReadIni(section, upper.c_str(), again);
  if (std::strcmp(again, out) != 0) zephfuzz::Fail("key %s and %s differ", key, upper.c_str());
}

// The name in the first "[...]" header of the text, if any.
std::string FirstSection(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t i = 0;
  while (i < size) {
    size_t end = i;
    while (end < size && text[end] != '\n') ++end;
    size_t b = i;
    while (b < end && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    if (b < end && text[b] == '[') {
      size_t close = b + 1;
      while (close < end && text[close] != ']') ++close;
      if (close < end) return std::string(text + b + 1, close - b - 1);
    }
    i = end + 1;
  }
  return std::string();
}

void ReadTrace(const std::string& path, const char* section) {
  CIniFile ini;
  ini.IniOpen(path.c_str());
  std::string large;
  char lenText[20];
  ReadChecked(ini, section, "Len", lenText, large);
  int count = std::atoi(lenText);
  if (count > 9999) count = 9999;
  // Past the keys a file of this size can hold, every read is a miss.
  int misses = 0;
  for (int i = 1; i <= count && misses < 64; ++i) {
    char key[16];
    char timeText[64];
    char value[64];
    std::snprintf(key, sizeof key, "t%d", i);
    ReadChecked(ini, section, key, timeText, large);
    std::snprintf(key, sizeof key, "v%d", i);
    ReadChecked(ini, section, key, value, large);
    misses = timeText[0] == '\0' && value[0] == '\0' ? misses + 1 : 0;
  }
  ini.IniClose();
  char after[64];
  ini.ReadIni(section, "Len", after);
  if (after[0] != '\0') zephfuzz::Fail("IniClose kept \"%s\"", after);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static zephfuzz::ScratchDir scratch;
  g_scratch = &scratch;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = g_scratch->Write("trace.ini", data, size);
  const std::string first = FirstSection(data, size);
  if (!first.empty() && first.size() < 255) ReadTrace(path, first.c_str());
  ReadTrace(path, "bandwidth");
  return 0;
}
