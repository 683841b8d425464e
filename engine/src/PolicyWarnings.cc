/*
 * Words the warnings for policies that read without error yet cannot work as written, and runs the
 * few tests needed to find such cases. Each function builds one sentence and passes it to
 * CPolicySink::Warn, which adds the line and rule, and drops the text when no report is captured.
 * Callers can therefore call in either mode, and nothing here stops the reading. No state is kept
 * between calls; the once-only flag of IdLimit belongs to its caller.
 */
#include "PolicyWarnings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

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

// Carriage return counts as a blank, so lines from a CRLF file compare equal. For "  a b " first
// is 2 and the last non-blank is 4, giving 4 - 2 + 1 = 3 characters.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Whether the INI text names the section, matched as the reader matches it
// (without regard to case, surrounding blanks removed).
bool HasSection(const std::string& path, const std::string& area) {
  // A file that does not open yields no lines, so the answer is then false.
  std::ifstream in(path);
  const std::string wanted = Lower(Trim(area));
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    // The size test comes first: it keeps front and back off an empty line and size() - 2 from
    // wrapping around.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
        Lower(Trim(line.substr(1, line.size() - 2))) == wanted) {
      return true;
    }
  }
  return false;
}

// %g keeps six significant digits and drops trailing zeros: 12.0 prints as 12, 1234567 as
// 1.23457e+06.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

// The tests run from file to section to length and stop at the first failure, so one source gets
// at most one warning here. Without a report it returns before touching the disk.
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
  // A negative length is reported too, with the same words as a missing one.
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

// The caller owns the flag and must start it at false; it is set even when Warn drops the text.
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

namespace {
// Edits between two names, letter case aside.
size_t Distance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
  // first i characters of a into the first j of b. For "ab" and "b" the row goes from 0 1 to 1 1
  // to 2 1, so the distance is 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous round's value as
      // its diagonal.
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}
}  // namespace

void UnknownAttribute(const CPolicySink& sink, const std::string& element, std::string_view name,
                      std::initializer_list<const char*> known, const std::string& hint) {
  const char* nearest = nullptr;
  size_t best = 0;
  for (const char* candidate : known) {
    const size_t d = Distance(name, candidate);
    // The first candidate is taken whatever its distance; after that only a strictly smaller one
    // replaces it, so a tie goes to the name listed first. An empty list leaves nearest null and
    // the suggestion out.
    if (nearest == nullptr || d < best) nearest = candidate, best = d;
  }
  std::string text = "the " + element + " has no attribute \"" + std::string(name) +
                     "\"; it is ignored";
  if (nearest != nullptr) text += " (the nearest known is \"" + std::string(nearest) + "\")";
  // The hint is appended as it is, so it must bring its own leading space or punctuation.
  sink.Warn(text + hint);
}

void CheckDataLoc(const CPolicySink& sink, const std::string& category, const std::string& dataLoc) {
  // Null marks a category with no fixed choice of locations, which passes without a warning.
  const char* allowed = category == "Awareness.NetworkAware.Velbin"         ? "File or Component"
                        : category == "Awareness.DeviceAware.AvailableCPU" ? "File or Live"
                                                                           : nullptr;
  if (allowed == nullptr) return;
  // The comparison is exact, letter case included: "file" is reported, and so is "Live" under the
  // Velbin category.
  const bool ok = dataLoc == "File" || (category == "Awareness.NetworkAware.Velbin"
                                            ? dataLoc == "Component"
                                            : dataLoc == "Live");
  if (ok) return;
  sink.Warn("the data location \"" + dataLoc + "\" is none that " + category + " reads (" +
            allowed + "); this source will have no values");
}

void ToolMissing(const CPolicySink& sink, const char* source, const char* tool, bool notTool) {
  sink.Warn("the source \"" + std::string(source) + "\" names the component \"" + tool + "\", " +
            (notTool ? "which is not an awareness tool" : "which is not defined") +
            "; this source will have no values");
}

void ProbeBounds(const CPolicySink& sink, const char* source, const char* tool, const char* op,
                 double lower, double upper, bool always) {
  std::string bounds;
  // An infinite bound means that side is open and is left out. Bounds 9 and 11 give " lower bound
  // 9, upper bound 11"; 9 and infinity give only the first half. The verdict in always comes from
  // the caller and is not recomputed here.
  if (std::isfinite(lower)) bounds += " lower bound " + Number(lower);
  if (std::isfinite(upper)) bounds += std::string(bounds.empty() ? "" : ",") + " upper bound " +
                                      Number(upper);
  sink.Warn("the source \"" + std::string(source) + "\" is fed by the probe \"" + tool +
            "\", which publishes only 8 (no echo in time) and 12 (echoes in time): " + op +
            " with" + bounds + (always ? " always holds" : " can never hold"));
}

void Undeclared(const CPolicySink& sink, const char* component, const char* key,
                const std::vector<std::string>& declared) {
  std::string text = std::string("the component \"") + component +
                     "\" declares no parameter \"" + key + "\"";
  if (declared.empty()) {
    text += " (it declares none)";
  } else {
    // The list is known to be non-empty here, so front is valid; on a tie the earlier declared
    // name stays.
    const std::string* nearest = &declared.front();
    for (const std::string& name : declared) {
      if (Distance(key, name) < Distance(key, *nearest)) nearest = &name;
    }
    text += " (the nearest it declares is \"" + *nearest + "\")";
  }
  sink.Warn(text);
}

void StatisticWithoutWindow(const CPolicySink& sink) {
  sink.Warn("a statistic needs a window (window=\"MS\", 1 to 3600000); this comparison tests "
            "the latest value");
}

// ReadPolicy calls this after catching CPolicyNodeMissing and showing the error box, so the sink
// still holds the line of the last node the builder reached.
void Missing(const CPolicySink& sink, const std::string& what) {
  sink.Warn("missing " + what + ", which the format requires; reading stopped here");
}

}  // namespace policywarnings
