// Gives a test process its own "FORMAT" area. The status text is shared by
// all of the user's processes, so test programs running side by side would
// read each other's texts; this points XDG_RUNTIME_DIR at a fresh directory
// during static initialisation, before anything maps the area. A child the
// test starts with ZEPH_TEST_FORMAT_CHILD set inherits the directory, and so
// reads the parent's area.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class PrivateFormatArea {
 public:
  PrivateFormatArea() {
    if (std::getenv("ZEPH_TEST_FORMAT_CHILD") != nullptr) return;
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "zeph-e2-XXXXXX").string();
    if (error) pattern = "/tmp/zeph-e2-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    m_dir = pattern;
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  ~PrivateFormatArea() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  PrivateFormatArea(const PrivateFormatArea&) = delete;
  PrivateFormatArea& operator=(const PrivateFormatArea&) = delete;

 private:
  std::string m_dir;
};

inline PrivateFormatArea g_privateFormatArea;
