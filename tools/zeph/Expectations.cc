/*
 * Turns the lines of an expectations text into typed expectations and decides whether one of them
 * holds for the events a run recorded. Parsing trims each line, sets trace lines aside, and splits
 * the rest into words matched against fixed sentence forms. Judging is a separate pass over the
 * records, which must be in time order because the search for the state at an instant stops at the
 * first later record. A rule given by name leaves the parser with number -1, so the number must be
 * filled in before judging.
 */
#include "Expectations.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "zeph/Numbers.h"

namespace zephtest {
namespace {

// The two ends close in on each other and meet in an all-blank text, which gives "". The casts
// matter because std::isspace is undefined for negative char values.
std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Words, a double-quoted text being one word (its quotes kept, so a name
// tells itself from a number).
std::vector<std::string> Words(const std::string& line, bool* ok) {
  std::vector<std::string> words;
  *ok = true;
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    // Blanks inside the quotes stay in the word: `rule "cpu busy" never fires` gives four words. A
    // quote counts only at the start of a word.
    if (line[i] == '"') {
      j = line.find('"', i + 1);
      if (j == std::string::npos) {
        *ok = false;
        return words;
      }
      ++j;
    } else {
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    }
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// "7.5" or "7.5s" at words[*at], and an "s" after a bare number.
bool ReadTime(const std::vector<std::string>& w, size_t* at, int64_t* ms) {
  if (*at >= w.size()) return false;
  std::string text = w[*at];
  bool unit = false;
  // The size test keeps a lone "s" from being read as a number without digits.
  if (text.size() > 1 && text.back() == 's') {
    text.pop_back();
    unit = true;
  }
  double seconds = 0.0;
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
      !zeph::ReadWholeDecimal(text.c_str(), &seconds) || seconds < 0 || seconds > 1e7) {
    return false;
  }
  // The position moves only after the number is accepted: by two words for "7.5 s", by one for
  // "7.5s" or "7.5".
  ++*at;
  if (!unit && *at < w.size() && w[*at] == "s") ++*at;
  *ms = static_cast<int64_t>(std::llround(seconds * 1000.0));
  return true;
}

// The limits are those of long, so the cast loses nothing. *value is left alone on failure.
bool ReadWhole(const std::string& text, long* value) {
  long long v = 0;
  if (text.empty() || !zeph::ReadWholeInteger(text.c_str(), LONG_MIN, LONG_MAX, &v)) return false;
  *value = static_cast<long>(v);
  return true;
}

// Words only yields a quoted word with both quotes, so one character is cut from each end. An
// empty name is refused.
bool ReadRule(const std::string& word, EXPECTATION* e) {
  if (word.size() >= 2 && word.front() == '"') {
    e->ruleName = word.substr(1, word.size() - 2);
    return !e->ruleName.empty();
  }
  long n = 0;
  if (!ReadWhole(word, &n) || n < 0 || n > 100000) return false;
  e->rule = static_cast<int>(n);
  return true;
}

// A position past the end is simply no match, so callers need no size check first.
bool Is(const std::vector<std::string>& w, size_t at, const char* word) {
  return at < w.size() && w[at] == word;
}

// On false, *e may be partly filled and must be dropped. "at most" is tested before "at", since
// both start with the same word.
bool ParseLine(const std::string& line, EXPECTATION* e) {
  bool ok = true;
  const std::vector<std::string> w = Words(line, &ok);
  if (!ok || w.empty()) return false;
  size_t at = 0;
  if (Is(w, 0, "at") && Is(w, 1, "most")) {
    // at most N switches
    e->kind = EXPECTATION::AT_MOST_SWITCHES;
    return w.size() == 4 && ReadWhole(w[2], &e->count) && e->count >= 0 &&
           (w[3] == "switches" || w[3] == "switch");
  }
  if (Is(w, 0, "at")) {
    // at T s the chain is CHAIN
    at = 1;
    if (!ReadTime(w, &at, &e->fromMs)) return false;
    if (!Is(w, at, "the") || !Is(w, at + 1, "chain") || !Is(w, at + 2, "is")) return false;
    at += 3;
    // The chain must be the last word. One with blanks needs double quotes, as backquotes do not
    // join words.
    if (at + 1 != w.size()) return false;
    std::string chain = w[at];
    if (chain.size() >= 2 && (chain.front() == '`' || chain.front() == '"') &&
        chain.back() == chain.front()) {
      chain = chain.substr(1, chain.size() - 2);
    }
    e->kind = EXPECTATION::CHAIN_AT;
    // The empty text is also what Judge starts from before any chain is installed, so "none"
    // compares equal to it.
    e->chain = chain == "none" ? "" : chain;
    return true;
  }
  if (Is(w, 0, "rule")) {
    if (w.size() < 3 || !ReadRule(w[1], e)) return false;
    if (w.size() == 4 && w[2] == "never" && w[3] == "fires") {
      e->kind = EXPECTATION::NEVER_FIRES;
      return true;
    }
    if (!Is(w, 2, "fires") || !Is(w, 3, "between")) return false;
    // From here positions are counted through `at`, because a time takes one or two words.
    at = 4;
    if (!ReadTime(w, &at, &e->fromMs) || !Is(w, at, "and")) return false;
    ++at;
    if (!ReadTime(w, &at, &e->toMs) || at != w.size()) return false;
    e->kind = EXPECTATION::FIRES_BETWEEN;
    return e->fromMs <= e->toMs;
  }
  // the pipeline's answer to N is M at T s
  if (Is(w, 0, "the") && Is(w, 1, "pipeline's") && Is(w, 2, "answer") && Is(w, 3, "to")) {
    long input = 0;
    // long can be wider than int, so the range is checked before the cast further down.
    if (w.size() < 8 || !ReadWhole(w[4], &input) || input < -2147483647L - 1 ||
        input > 2147483647L || !Is(w, 5, "is")) {
      return false;
    }
    // The answer is one word, or "(no action)" / "(no output)".
    at = 6;
    std::string output = w[at++];
    // "(no" and "action)" arrive as two words and are joined again with one blank.
    if (output.front() == '(' && output.back() != ')') {
      if (at >= w.size()) return false;
      output += " " + w[at++];
    }
    if (!Is(w, at, "at")) return false;
    ++at;
    if (!ReadTime(w, &at, &e->fromMs) || at != w.size()) return false;
    e->kind = EXPECTATION::PIPELINE_AT;
    e->input = static_cast<int>(input);
    e->output = output;
    return true;
  }
  return false;
}

std::string Seconds(int64_t ms) {
  std::ostringstream out;
  out << static_cast<double>(ms) / 1000.0 << " s";
  return out.str();
}

}  // namespace

// Items and traces are appended to *out, and those read before a bad line stay there on failure.
bool ParseExpectations(const std::string& content, EXPECTATIONS* out, std::string* error) {
  std::istringstream in(content);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    const std::string text = Trim(raw);
    if (text.empty() || text[0] == '#') continue;
    if (text.rfind("trace ", 0) == 0) {
      const std::string value = Trim(text.substr(6));
      const size_t eq = value.find('=');
      // Both sides of the first '=' must be non-empty; a later '=' belongs to the file part.
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) {
        *error = std::to_string(line) + ": not trace SOURCE=FILE: " + text;
        return false;
      }
      out->traces.push_back(value);
      continue;
    }
    EXPECTATION e;
    e.line = line;
    e.text = text;
    if (!ParseLine(text, &e)) {
      *error = std::to_string(line) + ": not an expectation: " + text;
      return false;
    }
    out->items.push_back(std::move(e));
  }
  return true;
}

// `answers` matters only to PIPELINE_AT. explainRule is set only on a failure, and can still be -1
// then.
VERDICT Judge(const EXPECTATION& e, const std::vector<RECORD>& records,
              const std::map<std::pair<int64_t, int>, std::string>& answers) {
  VERDICT v;
  switch (e.kind) {
    case EXPECTATION::CHAIN_AT: {
      std::string chain;
      int rule = -1;
      for (const RECORD& r : records) {
        // A record at the instant itself still counts: with chains at 1000 and 3000 ms, asking at
        // 3000 finds the second.
        if (r.ms > e.fromMs) break;
        if (r.kind == CEngineObserver::EV_CHAIN) {
          chain = r.text;
          rule = r.rule;
        }
      }
      v.pass = chain == e.chain;
      v.detail = "the chain at " + Seconds(e.fromMs) + " is " + (chain.empty() ? "none" : chain) +
                 (rule >= 0 ? " (rule " + std::to_string(rule) + ")" : "");
      // The rule that should have installed it, else the one that did.
      if (!v.pass) {
        // The whole run is searched, so a rule that installs the wanted chain too late is still
        // the one explained.
        for (const RECORD& r : records) {
          if (r.kind == CEngineObserver::EV_CHAIN && r.text == e.chain) {
            rule = r.rule;
            break;
          }
        }
        v.explainRule = rule;
        v.explainMs = e.fromMs;
      }
      return v;
    }
    case EXPECTATION::FIRES_BETWEEN:
    case EXPECTATION::NEVER_FIRES: {
      int64_t first = -1;
      int64_t inside = -1;
      int firings = 0;
      for (const RECORD& r : records) {
        if (r.kind != CEngineObserver::EV_FIRING || r.rule != e.rule) continue;
        ++firings;
        if (first < 0) first = r.ms;
        // Both ends of the interval count. NEVER_FIRES ignores this value and looks at the number
        // of firings.
        if (inside < 0 && r.ms >= e.fromMs && r.ms <= e.toMs) inside = r.ms;
      }
      if (e.kind == EXPECTATION::NEVER_FIRES) {
        v.pass = firings == 0;
        v.detail = firings == 0 ? "no firing" : std::to_string(firings) + " firings, the first at " +
                                                    Seconds(first);
        v.explainMs = first;
      } else {
        v.pass = inside >= 0;
        v.detail = inside >= 0 ? "fires at " + Seconds(inside)
                   : firings == 0
                       ? "no firing in the run"
                       : "no firing between; " + std::to_string(firings) + " firings, the first at " +
                             Seconds(first);
        // A missing firing is explained at the end of the interval, the last moment it could have
        // come.
        v.explainMs = e.toMs;
      }
      if (!v.pass) v.explainRule = e.rule;
      return v;
    }
    case EXPECTATION::AT_MOST_SWITCHES: {
      long switches = 0;
      std::string list;
      for (const RECORD& r : records) {
        if (r.kind != CEngineObserver::EV_CHAIN) continue;
        ++switches;
        // Only the first twelve switches are listed, but all are counted for the verdict.
        if (switches <= 12) list += (list.empty() ? "" : ", ") + Seconds(r.ms) + " " + r.text;
      }
      v.pass = switches <= e.count;
      v.detail = std::to_string(switches) + " switches" + (list.empty() ? "" : ": " + list) +
                 (switches > 12 ? ", ..." : "");
      return v;
    }
    case EXPECTATION::PIPELINE_AT: {
      // The key must match the parsed instant and input exactly; without an entry the answer reads
      // "(not run)".
      auto it = answers.find({e.fromMs, e.input});
      const std::string answer = it == answers.end() ? "(not run)" : it->second;
      v.pass = answer == e.output;
      v.detail = "the answer to " + std::to_string(e.input) + " at " + Seconds(e.fromMs) + " is " +
                 answer;
      if (!v.pass) {
        int rule = -1;
        for (const RECORD& r : records) {
          if (r.ms > e.fromMs) break;
          // The last chain by the instant is the one that gave the answer, so its rule is
          // explained.
          if (r.kind == CEngineObserver::EV_CHAIN) rule = r.rule;
        }
        v.explainRule = rule;
        v.explainMs = e.fromMs;
      }
      return v;
    }
  }
  return v;
}

}  // namespace zephtest
