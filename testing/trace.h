// A replay trace as the INI text the trace reader takes: section [SECTION]
// (default "trace"), Len, then t<i> (seconds) and v<i> (the value's text)
// for entry i, counted from 1. A time given as a number is written with
// three decimals (whole milliseconds, what the reader keeps); a time given
// as text is written as given, so a test can feed the reader any spelling.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zephtest {

namespace detail {
inline std::string TraceTime(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}
inline const std::string& TraceTime(const std::string& text) { return text; }

template <class Time>
std::string TraceOf(const std::vector<std::pair<Time, std::string>>& entries,
                    const std::string& section) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "literal" + std::string.
  std::string s = "[";
  s.append(section).append("]\nLen=").append(std::to_string(entries.size())).append("\n");
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    s.append("t").append(n).append("=").append(TraceTime(entries[i].first)).append("\n");
    s.append("v").append(n).append("=").append(entries[i].second).append("\n");
  }
  return s;
}
}  // namespace detail

inline std::string Trace(const std::vector<std::pair<double, std::string>>& entries,
                         const std::string& section = "trace") {
  return detail::TraceOf(entries, section);
}
inline std::string Trace(const std::vector<std::pair<std::string, std::string>>& entries,
                         const std::string& section = "trace") {
  return detail::TraceOf(entries, section);
}

}  // namespace zephtest
