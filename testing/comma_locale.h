// A real locale with a decimal comma (German, de_DE.UTF-8), compiled for the
// test into a temporary folder with localedef (Debian's "locales" package
// holds the definitions) and found through LOCPATH, so the test needs
// nothing generated on the machine. While the object lives the process runs
// under it, as a host does after setlocale(LC_ALL, ""); the destructor
// returns to the "C" locale.
//
// Test thread only: the locale is process-wide.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace zephtest {

class CCommaLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  CCommaLocale() {
    const std::string command = "localedef -i de_DE -f UTF-8 '" + m_dir.Path() + "/" + kName +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      m_error = "localedef could not compile " + std::string(kName) +
                " (scripts/install-deps installs the \"locales\" package)";
      return;
    }
    setenv("LOCPATH", m_dir.Path().c_str(), 1);
    setenv("LC_ALL", kName, 1);
    // What QCoreApplication and any host that honours the user's locale do.
    if (std::setlocale(LC_ALL, "") == nullptr) {
      m_error = "setlocale refused " + std::string(kName);
      return;
    }
    const std::lconv* conv = std::localeconv();
    if (conv == nullptr || std::string(conv->decimal_point) != ",") {
      m_error = std::string(kName) + " has no decimal comma";
      return;
    }
    m_active = true;
  }
  ~CCommaLocale() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
  }
  CCommaLocale(const CCommaLocale&) = delete;
  CCommaLocale& operator=(const CCommaLocale&) = delete;

  // True when the process runs under the comma locale; otherwise Error()
  // says why.
  bool Active() const { return m_active; }
  const std::string& Error() const { return m_error; }

 private:
  TempDir m_dir;
  bool m_active = false;
  std::string m_error;
};

}  // namespace zephtest
