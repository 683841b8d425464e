/*
 * Summarizes recent values weighted by how long each one lasted: a sample stands until the next
 * one, the last until the moment of asking. Add keeps the samples in time order and drops those
 * that ended before the window; Summarize relies on that order when it clips each span to the
 * window. The two parsers leave their output untouched when they return false.
 */
#include "ValueWindow.h"

#include <algorithm>
#include <cstdio>
#include <vector>

// Percentiles run from p1 to p99: "p95" gives 9 * 10 + 5 = 95, while "p0", "p05" and "p100" are
// refused.
bool CValueWindow::ParseStatistic(std::string_view text, int* statistic) {
  if (text == "mean") {
    *statistic = kMean;
  } else if (text == "min") {
    *statistic = kMin;
  } else if (text == "max") {
    *statistic = kMax;
  } else if (text.size() >= 2 && text.size() <= 3 && text[0] == 'p' && text[1] >= '1' &&
             text[1] <= '9' && (text.size() == 2 || (text[2] >= '0' && text[2] <= '9'))) {
    *statistic = text.size() == 2 ? text[1] - '0' : (text[1] - '0') * 10 + (text[2] - '0');
  } else {
    return false;
  }
  return true;
}

std::string CValueWindow::StatisticName(int statistic) {
  if (statistic == kMean) return "mean";
  if (statistic == kMin) return "min";
  if (statistic == kMax) return "max";
  char name[8];
  std::snprintf(name, sizeof name, "p%d", statistic);
  return name;
}

bool CValueWindow::ParseWindow(std::string_view text, uint32_t* ms) {
  // Seven digits reach at most 9999999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 7) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > kMaxWindowMs) return false;
  *ms = value;
  return true;
}

void CValueWindow::Add(int64_t nowUs, double value) {
  // A time that runs backwards is raised to the last sample's, which keeps the order and makes the
  // new value replace that sample's.
  if (!m_samples.empty() && nowUs < m_samples.back().us) nowUs = m_samples.back().us;
  if (!m_samples.empty() && m_samples.back().us == nowUs) {
    m_samples.back().value = value;  // the earlier one stood for no time
  } else {
    m_samples.push_back(SAMPLE{nowUs, value});
  }
  // Only the last value that began before the window still counts.
  const int64_t start = nowUs - m_windowUs;
  while (m_samples.size() >= 2 && m_samples[1].us <= start) m_samples.pop_front();
}

bool CValueWindow::Summarize(int64_t nowUs, SUMMARY* out) const {
  if (m_samples.empty()) return false;
  const int64_t start = nowUs - m_windowUs;
  struct PIECE {
    double value;
    int64_t us;
  };
  std::vector<PIECE> pieces;
  pieces.reserve(m_samples.size());
  SUMMARY s;
  s.least = s.most = m_samples.back().value;
  double weighted = 0.0;
  int64_t total = 0;
  for (size_t i = 0; i < m_samples.size(); ++i) {
    const int64_t from = std::max(m_samples[i].us, start);
    const int64_t to = i + 1 < m_samples.size() ? m_samples[i + 1].us : nowUs;
    const double v = m_samples[i].value;
    // The last sample is never skipped: even with no duration yet it counts towards count, least
    // and most, but adds no weight.
    if (to <= from && i + 1 < m_samples.size()) continue;  // ended before the window
    ++s.count;
    s.least = std::min(s.least, v);
    s.most = std::max(s.most, v);
    if (to > from) {
      pieces.push_back(PIECE{v, to - from});
      weighted += v * static_cast<double>(to - from);
      total += to - from;
    }
  }
  // No time has passed, as when asked at the only sample's own time; this also avoids dividing by
  // zero.
  if (total == 0) {
    s.value = m_samples.back().value;
  } else if (m_statistic == kMean) {
    s.value = weighted / static_cast<double>(total);
  } else if (m_statistic == kMin) {
    s.value = s.least;
  } else if (m_statistic == kMax) {
    s.value = s.most;
  } else {
    // For values 10, 20 and 50 lasting 300, 600 and 100 us, p90 needs 900: the sums 300 and 900
    // stop at 20. For p95 the need is 950, giving 50.
    std::sort(pieces.begin(), pieces.end(),
              [](const PIECE& a, const PIECE& b) { return a.value < b.value; });
    // The least value whose share, with every smaller one, reaches p%.
    const double need = static_cast<double>(total) * m_statistic / 100.0;
    double sum = 0.0;
    // The largest value stands if rounding keeps the sum below the need.
    s.value = pieces.back().value;
    for (const PIECE& p : pieces) {
      sum += static_cast<double>(p.us);
      if (sum >= need) {
        s.value = p.value;
        break;
      }
    }
  }
  *out = s;
  return true;
}
