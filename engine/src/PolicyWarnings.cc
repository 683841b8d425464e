#include "PolicyWarnings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "DesktopAware.h"
#include "PolicySink.h"
#include "zeph/Numbers.h"
#include "zeph/port/ini.h"

namespace policywarnings {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Whether the INI text names the section, matched as the reader matches it
// (without regard to case, surrounding blanks removed).
bool HasSection(const std::string& path, const std::string& area) {
  std::ifstream in(path);
  const std::string wanted = Lower(Trim(area));
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
        Lower(Trim(line.substr(1, line.size() - 2))) == wanted) {
      return true;
    }
  }
  return false;
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

void CheckTrace(const CPolicySink& sink, const std::string& path, const std::string& area) {
  if (!sink.Checking()) return;
  CIniFile ini;
  if (!ini.IniOpen(path.c_str())) {
    sink.Warn("the trace file \"" + path + "\" cannot be read; this source will have no values");
    return;
  }
  if (!HasSection(path, area)) {
    sink.Warn("the trace file \"" + path + "\" has no section [" + area +
              "] (\"fileArea\"); this source will have no values");
    return;
  }
  char length[20] = {};
  ini.ReadIni(area.c_str(), "Len", length);
  if (zeph::ReadLeadingInteger(length) <= 0) {
    sink.Warn("the section [" + area + "] of \"" + path +
              "\" has no entries (\"Len\" missing or 0); this source will have no values");
  }
}

void UnknownCategory(const CPolicySink& sink, const std::string& category) {
  sink.Warn("the category \"" + category +
            "\" is none of Awareness.ApplicationAware, Awareness.NetworkAware.Velbin, "
            "Awareness.DeviceAware.AvailableCPU and the desktop categories (" +
            DesktopCategoryList() + "); this source will have no values");
}

void NoSource(const CPolicySink& sink, const std::string& name) {
  sink.Warn("the comparison names no source \"" + name +
            "\" (sources must be defined before the rules); it can never hold");
}

void BoundsNeverHold(const CPolicySink& sink, double lower, double upper) {
  sink.Warn("BETWEEN with the lower bound " + Number(lower) + " above the upper bound " +
            Number(upper) + " can never hold");
}

void IdLimit(const CPolicySink& sink, int limit, bool* said) {
  if (*said) return;
  *said = true;
  sink.Warn("this rule and those after it that do not fit are dropped: a policy's conditions "
            "and actions take at most " + std::to_string(limit) + " ids");
}

void Refused(const CPolicySink& sink, const char* component, const char* key, const char* value,
             bool step) {
  sink.Warn(std::string("the component \"") + component + "\" refuses the parameter " + key +
            " = \"" + value + "\"" + (step ? " (it would be dropped when the chain is installed)"
                                           : " (dropped)"));
}

void StatisticWithoutWindow(const CPolicySink& sink) {
  sink.Warn("a statistic needs a window (window=\"MS\", 1 to 3600000); this comparison tests "
            "the latest value");
}

void Missing(const CPolicySink& sink, const std::string& what) {
  sink.Warn("missing " + what + ", which the format requires; reading stopped here");
}

}  // namespace policywarnings
