#include "EventLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "zeph/Numbers.h"

CEventLog::CEventLog(COutputStream* out, bool keep, uint64_t startUs)
    : m_out(out), m_keep(keep), m_startUs(startUs) {}

double CEventLog::Seconds(uint64_t us) const {
  return us >= m_startUs ? static_cast<double>(us - m_startUs) / 1e6 : 0.0;
}

std::string CEventLog::Json(const EVENT& e) const {
  static const char* const kNames[] = {"value",    "evaluation", "firing", "chain",
                                       "deferred", "outcome",    "bound",  "statistic"};
  nlohmann::ordered_json j;
  // Milliseconds are as fine as the clock the rules run on.
  j["t"] = std::round(Seconds(e.timeUs) * 1e6) / 1e6;
  j["event"] = kNames[e.kind];
  if (e.kind != EV_VALUE) j["rule"] = e.rule;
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
      if (std::isfinite(e.lower)) j["lower"] = e.lower;
      if (std::isfinite(e.upper)) j["upper"] = e.upper;
      break;
    case EV_STATISTIC:
      j["source"] = e.source != nullptr ? e.source : "";
      j["statistic"] = text();
      j["window"] = e.windowMs;
      j["value"] = e.lower;
      j["latest"] = e.upper;
      j["values"] = {{"count", e.count}, {"min", e.least}, {"max", e.most}};
      break;
    case EV_FIRING:
      break;
  }
  // Texts come from policies and traces: never let a bad byte end the run.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CEventLog::OnEvent(const EVENT& e) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // One whole line per write, in the order the events came.
  if (m_out != nullptr) m_out->Write(Json(e) + "\n");
  if (m_keep && e.kind != EV_EVALUATION) {
    m_records.push_back(RECORD{e.kind, e.timeUs, e.rule, e.source != nullptr ? e.source : "",
                               e.text != nullptr ? e.text : "", e.lower, e.upper, e.windowMs});
  }
}

TIMELINE CEventLog::Timeline(uint64_t endUs) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  TIMELINE tl;
  tl.end = Seconds(endUs);
  std::map<std::string, int> sources;
  auto SourceIndex = [&](const std::string& name) {
    auto [it, added] = sources.emplace(name, static_cast<int>(tl.sources.size()));
    if (added) tl.sources.push_back(name);
    return it->second;
  };
  // A windowed comparison's statistic is a series of its own, beside its
  // source's, with the bounds its rule puts on that source.
  std::map<int, std::pair<int, std::vector<int>>> statisticOf;  // series: source, rules
  for (const RECORD& r : m_records) {
    if (r.rule + 1 > tl.rules) tl.rules = r.rule + 1;
    const double t = Seconds(r.timeUs);
    switch (r.kind) {
      case EV_VALUE:
        tl.samples.push_back({SourceIndex(r.source), t, zeph::ReadDecimal(r.text.c_str())});
        break;
      case EV_BOUND: {
        const int s = SourceIndex(r.source);
        const bool lower = r.text != "SMALLER";
        const bool upper = r.text != "BIGGER";
        if (lower && std::isfinite(r.lower)) tl.bounds.push_back({s, r.rule, r.lower, "lower"});
        if (upper && std::isfinite(r.upper)) tl.bounds.push_back({s, r.rule, r.upper, "upper"});
        break;
      }
      case EV_CHAIN:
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
