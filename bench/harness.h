// A small harness for benchmarks that compare a path of ours with a
// reference measured in the same run. A comparison runs as independent
// rounds; within a round the repetitions of the two are interleaved (ours,
// reference, reference, ours, ...) so that drift in the machine's state
// (frequency, other load) falls on both alike. A row reports the median of
// the rounds' ratios with the lowest and highest, and where its threads ran
// (Placement): pinned to fixed distinct cores, the same for both sides,
// when the process may use enough cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeph/port/affinity.h"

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

// The end of a sample: the thread that sees the hop arrive notes the time
// and lets the bench thread go on. (A plain mutex and condition variable:
// std::binary_semaphore of g++ 12 was seen to miss a release here.)
struct Arrival {
  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false;
  double at = 0;
  void Note() {
    const double now = NowNs();
    {
      std::lock_guard<std::mutex> lock(mutex);
      at = now;
      arrived = true;
    }
    cv.notify_one();
  }
  double Await() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return arrived; });
    arrived = false;
    return at;
  }
};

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

enum class Aim { kAtMost, kAtLeast };

// One independent round of a comparison: our figure and the reference's,
// measured together (their samples interleaved) under one placement.
struct Round {
  double ours;
  double ref;
};

// How many latency samples a round takes. A round's p99 is set by its
// slowest hundredth: at 3000 samples per side that is 30 samples, few enough
// that a handful of stalls of the machine landing on one side rather than
// the other moves it by a third. A round ends after `samples` per side, or
// once it has run for budgetNs with at least minSamples per side, so that a
// loaded machine lengthens the run only so far.
//
// A round during which the hypervisor took more than maxSteal of its cores'
// time (steal: the cores wanted to run and the host ran something else) is
// measured again, up to `retries` times per comparison: its slow samples
// are the host's stalls, the same for both sides, not either path's work.
struct LatencyPlan {
  int rounds;
  int warmup;  // untimed samples per side before each round
  int samples;
  int minSamples;
  double budgetNs;
  double maxSteal;  // share of the cores' time, 0..1
  int retries;
};

// The time the hypervisor took from some cores ("steal" in /proc/stat) and
// their whole time, in ticks; -1 when unreadable or no cores are given.
struct CoreTicks {
  long long steal = -1, total = -1;
};

inline CoreTicks ReadCoreTicks(const std::vector<int>& cores) {
  CoreTicks t;
  if (cores.empty()) return t;
  FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return t;
  t = {0, 0};
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int cpu = -1;
    long long v[8] = {};
    if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9 ||
        std::find(cores.begin(), cores.end(), cpu) == cores.end()) {
      continue;
    }
    t.steal += v[7];
    for (long long x : v) t.total += x;
  }
  std::fclose(f);
  return t;
}

// Each round's p50 and p99 of two one-sample-at-a-time paths, sampled
// interleaved ABBA after a warm-up round that is thrown away. fewest is the
// smallest number of samples per side a kept round took; steal the share of
// the cores' time the hypervisor took in the kept rounds (-1 unknown);
// repeated the rounds measured again, stolen the rounds kept although over
// maxSteal (the retries ran out).
struct LatencyRounds {
  std::vector<Round> p50, p99;
  size_t fewest = 0;
  double steal = -1;
  int repeated = 0, stolen = 0;
};

// cores: where the two paths' threads and the bench thread run (empty when
// not pinned: steal is then not looked at).
inline LatencyRounds MeasureLatency(const LatencyPlan& plan, const std::vector<int>& cores,
                                    const std::function<double()>& ours,
                                    const std::function<double()>& reference) {
  constexpr int kChunk = 500;  // even, so each chunk keeps the ABBA order
  LatencyRounds out;
  CoreTicks kept{0, 0};
  int retries = plan.retries;
  for (int round = -1; round < plan.rounds; ++round) {
    for (int i = 0; i < plan.warmup; ++i) {
      ours();
      reference();
    }
    std::vector<double> o, r;
    o.reserve(static_cast<size_t>(plan.samples));
    r.reserve(static_cast<size_t>(plan.samples));
    const CoreTicks before = ReadCoreTicks(cores);
    const double deadline = NowNs() + plan.budgetNs;
    while (static_cast<int>(o.size()) < plan.samples &&
           (static_cast<int>(o.size()) < plan.minSamples || NowNs() < deadline)) {
      Interleave(std::min(kChunk, plan.samples - static_cast<int>(o.size())), ours, reference, &o,
                 &r);
    }
    const CoreTicks after = ReadCoreTicks(cores);
    if (round < 0) continue;
    const bool known = before.total >= 0 && after.total > before.total;
    if (known && static_cast<double>(after.steal - before.steal) >
                     plan.maxSteal * static_cast<double>(after.total - before.total)) {
      if (retries > 0) {
        --retries;
        ++out.repeated;
        --round;
        continue;
      }
      ++out.stolen;
    }
    if (known) {
      kept.steal += after.steal - before.steal;
      kept.total += after.total - before.total;
    }
    out.p50.push_back({Median(o), Median(r)});
    out.p99.push_back({Quantile(o, 0.99), Quantile(r, 0.99)});
    out.fewest = out.fewest == 0 ? o.size() : std::min(out.fewest, o.size());
  }
  if (kept.total > 0) out.steal = static_cast<double>(kept.steal) / static_cast<double>(kept.total);
  return out;
}

// A detail line under the table: how many samples the rounds of a row took,
// the share of its cores' time the hypervisor took in them, and the rounds
// measured again for it.
inline void ReportSamples(const std::string& path, const LatencyPlan& plan,
                          const LatencyRounds& rounds) {
  std::printf("  %s: %zu..%d samples per side in each of %d rounds", path.c_str(), rounds.fewest,
              plan.samples, plan.rounds);
  if (rounds.steal >= 0) std::printf("; steal on its cores %.1f%%", 100.0 * rounds.steal);
  if (rounds.repeated > 0) {
    std::printf("; %d rounds measured again for steal over %.0f%%", rounds.repeated,
                100.0 * plan.maxSteal);
  }
  if (rounds.stolen > 0) std::printf(", %d kept over it", rounds.stolen);
  std::printf("\n");
}

// What a row reports of its rounds: the medians of each side's figures, and
// the median, lowest and highest of the rounds' ratios. The aim is judged on
// the median ratio.
struct RoundFigures {
  double ours = 0, ref = 0, ratio = 0, lowest = 0, highest = 0;
  size_t rounds = 0;
};

inline RoundFigures Summarise(const std::vector<Round>& rounds) {
  std::vector<double> ours, ref, ratios;
  for (const Round& r : rounds) {
    ours.push_back(r.ours);
    ref.push_back(r.ref);
    ratios.push_back(r.ref > 0 ? r.ours / r.ref : 0.0);
  }
  RoundFigures f;
  f.rounds = rounds.size();
  if (rounds.empty()) return f;
  f.ours = Median(ours);
  f.ref = Median(ref);
  f.ratio = Median(ratios);
  f.lowest = *std::min_element(ratios.begin(), ratios.end());
  f.highest = *std::max_element(ratios.begin(), ratios.end());
  return f;
}

// Prints one row twice: a readable line, and the tab-separated line that
// scripts/bench-report collects:
//   ZEPH-BENCH path unit ours ref ratio aim met rounds lowest highest placement
// met is yes, no or n/a (no aim); placement says whether threads were pinned.
inline std::string Figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text, v >= 100 || v <= -100 ? "%.1f" : "%.3f", v);
  return text;
}

inline void Emit(const std::string& path, const std::string& unit, const RoundFigures& f,
                 const std::string& aimText, const char* met, const std::string& placement) {
  std::printf("%-58s ours %10s %-7s ref %10s  ratio %6.3f [%.3f..%.3f] x%zu  aim %-8s %s  "
              "(%s)\n",
              path.c_str(), Figure(f.ours).c_str(), unit.c_str(), Figure(f.ref).c_str(), f.ratio,
              f.lowest, f.highest, f.rounds, aimText.c_str(), met, placement.c_str());
  std::printf("ZEPH-BENCH\t%s\t%s\t%s\t%s\t%.3f\t%s\t%s\t%zu\t%.3f\t%.3f\t%s\n", path.c_str(),
              unit.c_str(), Figure(f.ours).c_str(), Figure(f.ref).c_str(), f.ratio,
              aimText.c_str(), met, f.rounds, f.lowest, f.highest, placement.c_str());
  std::fflush(stdout);
}

// A row with a ratio aim: met when the median ratio is at most (or at
// least) aimRatio.
inline void Report(const std::string& path, const std::string& unit,
                   const std::vector<Round>& rounds, Aim aim, double aimRatio,
                   const std::string& placement) {
  const RoundFigures f = Summarise(rounds);
  const bool met = aim == Aim::kAtMost ? f.ratio <= aimRatio : f.ratio >= aimRatio;
  char aimText[32];
  std::snprintf(aimText, sizeof aimText, "%s %.2fx", aim == Aim::kAtMost ? "<=" : ">=", aimRatio);
  Emit(path, unit, f, aimText, met ? "yes" : "no", placement);
}

// A row whose aim is not a plain ratio bound (a range, an absolute figure):
// the caller judges it on the summarised figures.
inline void ReportJudged(const std::string& path, const std::string& unit,
                         const std::vector<Round>& rounds, const std::string& aimText,
                         const std::function<bool(const RoundFigures&)>& met,
                         const std::string& placement) {
  const RoundFigures f = Summarise(rounds);
  Emit(path, unit, f, aimText, met(f) ? "yes" : "no", placement);
}

// A row with no aim, for information.
inline void ReportInfo(const std::string& path, const std::string& unit,
                       const std::vector<Round>& rounds, const std::string& placement) {
  Emit(path, unit, Summarise(rounds), "-", "n/a", placement);
}

// Where the threads of a comparison run. With enough allowed cores the bench
// thread and each hop thread get a core of their own, the same cores for our
// path and its reference (hop k of both on hops[k]); otherwise nothing is
// pinned and Label() says so.
struct Placement {
  bool pinned = false;
  int bench = -1;
  std::vector<int> hops;
  std::string why;  // when not pinned

  // Pins the calling (bench) thread; nothing when not pinned.
  void PinBench() const {
    if (pinned) PinCurrentThread(bench);
  }
  // The bench's core and the hops', or none when not pinned.
  std::vector<int> Cores() const {
    std::vector<int> cores;
    if (!pinned) return cores;
    cores = hops;
    cores.push_back(bench);
    return cores;
  }
  // The core of hop k, or -1 when not pinned.
  int Hop(size_t k) const { return pinned && k < hops.size() ? hops[k] : -1; }
  std::string Label() const {
    // Built with append: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // literal + std::string chains here.
    std::string text(pinned ? "pinned: bench " : "unpinned: ");
    if (!pinned) return text.append(why);
    text.append(std::to_string(bench));
    if (!hops.empty()) text.append(", hops");
    for (int c : hops) text.append(" ").append(std::to_string(c));
    return text;
  }
};

// Takes hops + 1 distinct cores from the top of the cores this process may
// use (the low ones are where a `taskset -c 0,1` CI run and the first of a
// parallel build land). ZEPH_BENCH_NO_PIN=1 leaves everything unpinned.
inline Placement Place(int hops) {
  Placement p;
  const char* off = std::getenv("ZEPH_BENCH_NO_PIN");
  if (off != nullptr && off[0] == '1') {
    p.why = "ZEPH_BENCH_NO_PIN set";
    return p;
  }
  // Read once, before any thread of the bench is pinned.
  static const std::vector<int> allowed = GetAllowedCores();
  const size_t need = static_cast<size_t>(hops) + 1;
  if (allowed.size() < need) {
    p.why.append(std::to_string(allowed.size())).append(" cores allowed, ");
    p.why.append(std::to_string(need)).append(" needed");
    return p;
  }
  p.pinned = true;
  p.bench = allowed[allowed.size() - 1];
  for (size_t k = 0; k < static_cast<size_t>(hops); ++k) {
    p.hops.push_back(allowed[allowed.size() - 2 - k]);
  }
  return p;
}

// Pins the calling thread to a core, or nothing for -1 (a placement that is
// not pinned).
inline void PinHere(int core) {
  if (core >= 0) PinCurrentThread(core);
}

// Keeps the cores of a pinned placement from going idle while it lives. A
// core with nothing to run halts, and on a virtual machine a halted core
// goes back to the hypervisor: a thread woken there waits until the host
// runs that core again, a few microseconds when the host is quiet and
// milliseconds when it is busy (it shows as steal). Every hop of a sample
// wakes a thread on a core idle since the previous sample, so that wait,
// and how busy the host happened to be, would set the p99 of both sides.
// One spinning thread of the idle scheduling class per core keeps it awake;
// any other thread runnable there takes the core from it at once, so the
// paths run as before, on awake cores. Nothing is started when the
// placement is not pinned; Active() is false when nothing keeps the cores.
//
// Thread contract: made and destroyed on one thread; the spinners only spin.
class AwakeCores {
 public:
  explicit AwakeCores(const Placement& place) {
    const std::vector<int> cores = place.Cores();
    for (int core : cores) {
      m_threads.emplace_back([this, core] {
        // Spinning at the normal class would take time from the paths.
        const bool idle = PinCurrentThread(core) && SetCurrentThreadIdleClass();
        if (!idle) m_refused.store(true);
        m_started.fetch_add(1);
        while (idle && !m_stop.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      });
    }
    while (m_started.load() < static_cast<int>(cores.size())) std::this_thread::yield();
  }
  ~AwakeCores() {
    m_stop.store(true);
    for (auto& t : m_threads) t.join();
  }
  AwakeCores(const AwakeCores&) = delete;
  AwakeCores& operator=(const AwakeCores&) = delete;

  bool Active() const { return !m_threads.empty() && !m_refused.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_refused{false};
  std::atomic<int> m_started{0};
  std::vector<std::thread> m_threads;
};

// The threads column of a row: the placement, and whether its cores were
// kept awake.
inline std::string ThreadsLabel(const Placement& place, const AwakeCores& awake) {
  std::string label = place.Label();
  if (place.pinned) label.append(awake.Active() ? ", cores kept awake" : ", cores not kept awake");
  return label;
}

// MeasureLatency on the placement's cores, kept awake while it runs; label
// gets the row's threads column.
inline LatencyRounds MeasureLatencyAwake(const LatencyPlan& plan, const Placement& place,
                                         const std::function<double()>& ours,
                                         const std::function<double()>& reference,
                                         std::string* label) {
  AwakeCores awake(place);
  LatencyRounds rounds = MeasureLatency(plan, place.Cores(), ours, reference);
  *label = ThreadsLabel(place, awake);
  return rounds;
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
