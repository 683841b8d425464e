// INI files through inih. Sections and keys are matched without regard to
// case; values have surrounding white space removed. Not thread-safe: one
// object per thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>

class CIniFile {
 public:
  CIniFile() = default;
  ~CIniFile() = default;

  // Reads the whole file. False (and an empty object) when the file cannot
  // be read or does not parse; lines before a syntax error are kept.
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

 private:
  std::map<std::string, std::string> m_values;  // "section\nkey", lower case
};
