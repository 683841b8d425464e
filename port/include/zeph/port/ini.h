// INI files through inih. Sections and keys are matched without regard to
// case; values have surrounding white space removed. Not thread-safe: one
// object per thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class CIniFile {
 public:
  // The most of a file that is read (8 MiB). What lies beyond is ignored,
  // and so is the line that the limit cuts.
  static constexpr size_t kMaxFileBytes = size_t{8} << 20;

  CIniFile() = default;
  ~CIniFile() = default;

  // Reads the file (a regular file only; its first kMaxFileBytes). False
  // (and an empty object) when the file cannot be read or does not parse;
  // lines before a syntax error are kept. A NUL byte reads as a blank.
  // Never throws: a file that memory cannot hold reads as unreadable.
  bool IniOpen(const char* path);
  // Copies the value into out (outSize bytes, terminator included, cut on a
  // character boundary). A missing section or key copies the empty text and
  // returns false.
  bool ReadIni(const char* section, const char* key, char* out, size_t outSize);
  template <size_t N>
  bool ReadIni(const char* section, const char* key, char (&out)[N]) {
    return ReadIni(section, key, out, N);
  }
  bool IniClose();
  // The names of the sections read (in lower case), each once.
  std::vector<std::string> Sections() const;

 private:
  std::map<std::string, std::string> m_values;  // "section\nkey", lower case
};
