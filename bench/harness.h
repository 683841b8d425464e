// A small harness for benchmarks that compare a path of ours with a
// reference measured in the same run. Repetitions of the two are
// interleaved (ours, reference, reference, ours, ...) so that drift in the
// machine's state (frequency, other load) falls on both alike; figures are
// medians over the repetitions.
//
// Each result is printed twice: a readable line, and a tab-separated line
// starting with "ZEPH-BENCH" that scripts/bench-report collects:
//   ZEPH-BENCH <path> <unit> <ours> <reference> <ratio> <aim> <met: yes|no>
#pragma once

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zeph::bench {

inline double NowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// The q-quantile (0..1) of samples, by nearest rank. Empty gives 0.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

inline double Median(const std::vector<double>& samples) { return Quantile(samples, 0.5); }

// Runs ours() and reference() rounds times each, interleaved ABBA, and
// appends what each returns (one figure per call) to the two vectors.
inline void Interleave(int rounds, const std::function<double()>& ours,
                       const std::function<double()>& reference, std::vector<double>* oursOut,
                       std::vector<double>* refOut) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      oursOut->push_back(ours());
      refOut->push_back(reference());
    } else {
      refOut->push_back(reference());
      oursOut->push_back(ours());
    }
  }
}

// Same, for callables that each return a batch of samples (latencies of one
// run); all samples of a side are pooled.
inline void InterleaveBatches(int rounds, const std::function<std::vector<double>()>& ours,
                              const std::function<std::vector<double>()>& reference,
                              std::vector<double>* oursOut, std::vector<double>* refOut) {
  auto append = [](std::vector<double>* out, const std::vector<double>& in) {
    out->insert(out->end(), in.begin(), in.end());
  };
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      append(oursOut, ours());
      append(refOut, reference());
    } else {
      append(refOut, reference());
      append(oursOut, ours());
    }
  }
}

enum class Aim { kAtMost, kAtLeast };

// Prints one result. The ratio is ours / reference; the aim is met when the
// ratio is at most (or at least) aimRatio.
inline void Report(const std::string& path, const std::string& unit, double ours,
                   double reference, Aim aim, double aimRatio) {
  double ratio = reference > 0 ? ours / reference : 0.0;
  bool met = aim == Aim::kAtMost ? ratio <= aimRatio : ratio >= aimRatio;
  char aimText[32];
  std::snprintf(aimText, sizeof aimText, "%s %.2fx", aim == Aim::kAtMost ? "<=" : ">=", aimRatio);
  std::printf("%-58s ours %12.1f %-6s ref %12.1f  ratio %6.3f  aim %-8s %s\n", path.c_str(), ours,
              unit.c_str(), reference, ratio, aimText, met ? "met" : "NOT MET");
  std::printf("ZEPH-BENCH\t%s\t%s\t%.1f\t%.1f\t%.3f\t%s\t%s\n", path.c_str(), unit.c_str(), ours,
              reference, ratio, aimText, met ? "yes" : "no");
  std::fflush(stdout);
}

// A figure with no reference ratio (memory, drift): printed with its aim
// as text.
inline void ReportValue(const std::string& path, const std::string& unit, double value,
                        double reference, const std::string& aimText, bool met) {
  double ratio = reference > 0 ? value / reference : 0.0;
  std::printf("%-58s ours %12.1f %-6s ref %12.1f  ratio %6.3f  aim %-8s %s\n", path.c_str(), value,
              unit.c_str(), reference, ratio, aimText.c_str(), met ? "met" : "NOT MET");
  std::printf("ZEPH-BENCH\t%s\t%s\t%.1f\t%.1f\t%.3f\t%s\t%s\n", path.c_str(), unit.c_str(), value,
              reference, ratio, aimText.c_str(), met ? "yes" : "no");
  std::fflush(stdout);
}

// A figure that the issues set no aim for (replay lateness): printed beside
// its reference with "-" as the aim and "n/a" as met.
inline void ReportInfo(const std::string& path, const std::string& unit, double ours,
                       double reference) {
  double ratio = reference > 0 ? ours / reference : 0.0;
  std::printf("%-58s ours %12.1f %-6s ref %12.1f  ratio %6.3f  aim %-8s %s\n", path.c_str(), ours,
              unit.c_str(), reference, ratio, "-", "n/a");
  std::printf("ZEPH-BENCH\t%s\t%s\t%.1f\t%.1f\t%.3f\t%s\t%s\n", path.c_str(), unit.c_str(), ours,
              reference, ratio, "-", "n/a");
  std::fflush(stdout);
}

// Least-squares line through (x, y): y = intercept + slope * x.
struct LineFit {
  double slope;
  double intercept;
};

inline LineFit FitLine(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 2) return {0.0, n == 1 ? y[0] : 0.0};
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double dn = static_cast<double>(n);
  const double den = dn * sxx - sx * sx;
  if (den == 0) return {0.0, sy / dn};
  const double slope = (dn * sxy - sx * sy) / den;
  return {slope, (sy - slope * sx) / dn};
}

// Ends a benchmark that cannot measure what it names (a path that fails,
// a setup error): the report script then fails instead of printing a
// figure that means nothing.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(2);
}

}  // namespace zeph::bench
