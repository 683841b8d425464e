/*
 * Records engine events in two forms. OnEvent writes each event to the output as one line of JSON
 * and, when keeping is on, stores a copy of all but evaluations; Timeline later replays those
 * copies, in the order they arrived, into sample series, bounds, chain spans and per-rule
 * intervals. Both forms measure time in seconds from the same start. One mutex guards the writes
 * and the stored records, so OnEvent and Timeline may be called from different threads.
 */
#include "EventLog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "zeph/Numbers.h"

CEventLog::CEventLog(COutputStream* out, bool keep, uint64_t startUs)
    : m_out(out), m_keep(keep), m_startUs(startUs) {}

double CEventLog::Seconds(uint64_t us) const {
  // The subtraction is unsigned, so a time before the start would wrap to a huge number; it
  // becomes 0 instead. With a start of 1000000, 3500000 gives 2.5.
  return us >= m_startUs ? static_cast<double>(us - m_startUs) / 1e6 : 0.0;
}

std::string ShortestNumber(double value) {
  char text[32];
  // The shortest form of a double needs at most 24 characters, so 32 are enough. to_chars writes
  // no terminating zero, hence the string is cut at result.ptr.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

namespace {
// A number as JSON writes it shortest: a whole one without ".0" (as
// std::to_chars writes it), any other in its shortest exact digits.
nlohmann::ordered_json Number(double value) {
  // Below 2^53 in size a whole double converts to int64_t exactly, and the cast cannot overflow.
  // So 3.0 is written 3, while 0.25 stays a double.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return static_cast<int64_t>(value);
  }
  return value;
}

// nlohmann's own float writer (Grisu2) round-trips but is not always the
// shortest (0.100945 came out as 0.10094499999999999): floats are written
// with std::to_chars, everything else as nlohmann writes it.
void DumpShortest(const nlohmann::ordered_json& j, std::string* out) {
  // Objects and arrays are walked by hand only to reach the floats nested in them. Keys go through
  // nlohmann for their quotes and escapes, and a NaN or infinity fails the finite test and comes
  // out as null.
  if (j.is_object()) {
    out->push_back('{');
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) out->push_back(',');
      first = false;
      *out += nlohmann::ordered_json(key).dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
      out->push_back(':');
      DumpShortest(value, out);
    }
    out->push_back('}');
  } else if (j.is_array()) {
    out->push_back('[');
    for (size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out->push_back(',');
      DumpShortest(j[i], out);
    }
    out->push_back(']');
  } else if (j.is_number_float() && std::isfinite(j.get<double>())) {
    *out += ShortestNumber(j.get<double>());
  } else {
    *out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}
}  // namespace

std::string CEventLog::Json(const EVENT& e) const {
  // Indexed by e.kind, so the names must stay in the order of the enumeration's values.
  static const char* const kNames[] = {"value",   "evaluation", "firing", "chain",
                                       "deferred", "outcome",   "bound",  "rule",
                                       "wait",     "hold",      "statistic", "measurement"};
  nlohmann::ordered_json j;
  // Whole microseconds divided once: the nearest double to the decimal
  // number, so the shortest form that reads back exactly is that number.
  j["t"] = Number(Seconds(e.timeUs));
  j["event"] = kNames[e.kind];
  if (e.kind != EV_VALUE && e.kind != EV_MEASUREMENT) {
    j["rule"] = e.rule;
    if (e.name != nullptr) j["name"] = e.name;
    if (e.line > 0) j["line"] = e.line;
  }
  auto text = [&] { return std::string(e.text != nullptr ? e.text : ""); };
  switch (e.kind) {
    case EV_VALUE:
      j["source"] = e.source != nullptr ? e.source : "";
      j["text"] = text();
      break;
    case EV_EVALUATION:
      j["held"] = e.held;
      break;
    case EV_CHAIN:
      j["chain"] = text();
      break;
    case EV_DEFERRED:
      j["holder"] = e.holder;
      break;
    case EV_OUTCOME:
      j["installed"] = e.held;
      j["outcome"] = text();
      break;
    case EV_BOUND:
      j["source"] = e.source != nullptr ? e.source : "";
      j["op"] = text();
      // A side without a finite limit is left out, where writing it would give null.
      if (std::isfinite(e.lower)) j["lower"] = Number(e.lower);
      if (std::isfinite(e.upper)) j["upper"] = Number(e.upper);
      j["place"] = e.holder;
      break;
    // The numeric fields change meaning with the kind: here lower and upper carry the two
    // durations, for a bound its limits, for a statistic its value and the latest one.
    case EV_RULE:
      j["condition"] = text();
      j["for"] = Number(e.lower);
      j["hold"] = Number(e.upper);
      break;
    case EV_WAIT:
      j["wait"] = text();
      if (e.value != nullptr) j["by"] = e.value;
      break;
    case EV_HOLD:
      j["hold"] = text();
      break;
    case EV_STATISTIC:
      j["source"] = e.source != nullptr ? e.source : "";
      j["statistic"] = text();
      j["window"] = e.windowMs;
      j["value"] = Number(e.lower);
      j["latest"] = Number(e.upper);
      j["values"] = {{"count", e.count}, {"min", Number(e.least)}, {"max", Number(e.most)}};
      j["place"] = e.holder;
      break;
    case EV_MEASUREMENT: {
      // "name=value" pairs, blank-separated: one member each.
      j["source"] = e.source != nullptr ? e.source : "";
      nlohmann::ordered_json figures = nlohmann::ordered_json::object();
      std::string all = text();
      // For "rtt=12 loss=0.5", the first blank is at 6, giving rtt 12, and at moves to 7; no blank
      // follows, so end becomes the size, 15, and at 16 ends the loop. Pieces without "=" or with
      // nothing before it are skipped, which covers the empty piece between two blanks.
      for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        const std::string pair = all.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && eq > 0) {
          figures[pair.substr(0, eq)] = Number(zeph::ReadDecimal(pair.c_str() + eq + 1));
        }
        at = end + 1;
      }
      j["figures"] = figures;
      break;
    }
    case EV_FIRING:
      break;
  }
  // Texts come from policies and traces: never let a bad byte end the run.
  std::string line;
  DumpShortest(j, &line);
  return line;
}

void CEventLog::OnEvent(const EVENT& e) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // One whole line per write, in the order the events came.
  if (m_out != nullptr) m_out->Write(Json(e) + "\n");
  // Names and texts are copied into the record, with null stored as empty, so Timeline does not
  // depend on the event's pointers. Evaluations are not kept, as Timeline has no case for them.
  if (m_keep && e.kind != EV_EVALUATION) {
    m_records.push_back(RECORD{e.kind, e.timeUs, e.rule, e.source != nullptr ? e.source : "",
                               e.text != nullptr ? e.text : "", e.lower, e.upper, e.windowMs,
                               e.name != nullptr ? e.name : ""});
  }
}

TIMELINE CEventLog::Timeline(uint64_t endUs) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  TIMELINE tl;
  tl.end = Seconds(endUs);
  std::map<std::string, int> sources;
  auto SourceIndex = [&](const std::string& name) {
    // A name's index is its position in tl.sources; emplace leaves a known name's index alone, so
    // only a new one is appended.
    auto [it, added] = sources.emplace(name, static_cast<int>(tl.sources.size()));
    if (added) tl.sources.push_back(name);
    return it->second;
  };
  // A windowed comparison's statistic is a series of its own, beside its
  // source's, with the bounds its rule puts on that source.
  std::map<int, std::pair<int, std::vector<int>>> statisticOf;  // series: source, rules
  // Open intervals by rule: a `for` wait, a hold, a deferral.
  std::map<int, size_t> waits, holds, deferrals;
  auto Close = [&](std::map<int, size_t>& open, std::vector<TIMELINE::INTERVAL>& list, int rule,
                   double t, const std::string& how) {
    auto it = open.find(rule);
    // An end with no start before it is ignored. The map holds positions in the list, not
    // pointers, since push_back may move the elements.
    if (it == open.end()) return;
    list[it->second].to = t;
    list[it->second].how = how;
    open.erase(it);
  };
  auto Open = [&](std::map<int, size_t>& open, std::vector<TIMELINE::INTERVAL>& list, int rule,
                  double t) {
    // A second start for the same rule first ends the earlier interval, with an empty reason. The
    // new one runs to the end of the timeline as "open", which stands unless a later Close
    // overwrites it.
    Close(open, list, rule, t, "");
    open[rule] = list.size();
    list.push_back({rule, t, tl.end, "open"});
  };
  for (const RECORD& r : m_records) {
    // The count is the highest rule index plus one, so an event with a negative rule does not
    // raise it.
    if (r.rule + 1 > tl.rules) tl.rules = r.rule + 1;
    if (r.rule >= 0 && !r.name.empty()) {
      if (tl.ruleNames.size() <= static_cast<size_t>(r.rule)) tl.ruleNames.resize(r.rule + 1);
      tl.ruleNames[r.rule] = r.name;
    }
    const double t = Seconds(r.timeUs);
    switch (r.kind) {
      case EV_WAIT:
        if (r.text == "start") {
          Open(waits, tl.waits, r.rule, t);
        } else {
          Close(waits, tl.waits, r.rule, t, r.text);
        }
        break;
      case EV_HOLD:
        if (r.text == "start") {
          Open(holds, tl.holds, r.rule, t);
        } else {
          Close(holds, tl.holds, r.rule, t, r.text);
        }
        break;
      case EV_DEFERRED:
        Open(deferrals, tl.deferrals, r.rule, t);
        break;
      case EV_OUTCOME:
        Close(deferrals, tl.deferrals, r.rule, t, r.text);
        break;
      case EV_VALUE:
        tl.samples.push_back({SourceIndex(r.source), t, zeph::ReadDecimal(r.text.c_str())});
        break;
      case EV_BOUND: {
        const int s = SourceIndex(r.source);
        // SMALLER uses just the upper limit and BIGGER just the lower; with any other operator
        // both count.
        const bool lower = r.text != "SMALLER";
        const bool upper = r.text != "BIGGER";
        if (lower && std::isfinite(r.lower)) tl.bounds.push_back({s, r.rule, r.lower, "lower"});
        if (upper && std::isfinite(r.upper)) tl.bounds.push_back({s, r.rule, r.upper, "upper"});
        break;
      }
      case EV_CHAIN:
        // Spans follow without a gap: each chain ends where the next begins, and the last runs to
        // the end.
        if (!tl.spans.empty()) tl.spans.back().to = t;
        tl.spans.push_back({r.rule, t, tl.end, r.text});
        break;
      case EV_FIRING:
        tl.ticks.push_back({r.rule, t});
        break;
      case EV_STATISTIC: {
        const int source = SourceIndex(r.source);
        const int s = SourceIndex(r.source + " (" + r.text + " over " +
                                  std::to_string(r.windowMs) + " ms)");
        auto& [base, rules] = statisticOf[s];
        base = source;
        if (std::find(rules.begin(), rules.end(), r.rule) == rules.end()) rules.push_back(r.rule);
        // Several comparisons of one window give the same point.
        if (!tl.samples.empty() && tl.samples.back().source == s && tl.samples.back().t == t) {
          tl.samples.back().value = r.lower;
        } else {
          tl.samples.push_back({s, t, r.lower});
        }
        break;
      }
      default:
        break;
    }
  }
  // Done after the replay, so a bound counts even when it was recorded after the statistic. The
  // size is taken first because the loop appends to the same list, and b is a copy because
  // push_back may move the elements. If rule 0 has an upper bound of 100 on source 0 and its
  // statistic is series 1, {1, 0, 100, "upper"} is added.
  const size_t bounds = tl.bounds.size();
  for (const auto& [series, of] : statisticOf) {
    for (size_t i = 0; i < bounds; ++i) {
      const TIMELINE::BOUND b = tl.bounds[i];
      if (b.source == of.first &&
          std::find(of.second.begin(), of.second.end(), b.rule) != of.second.end()) {
        tl.bounds.push_back({series, b.rule, b.value, b.label});
      }
    }
  }
  return tl;
}
