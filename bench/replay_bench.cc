// Trace replay lateness: a 2000-entry trace at 1 ms spacing replayed by the
// engine's trace awareness, beside a reference thread that sleeps to each
// entry's absolute deadline with clock_nanosleep(TIMER_ABSTIME) and stores
// the same values into an awareness of its own, in the same run.
//
// Both sides publish the same way (SetValue, then the listener handle), and
// one listener thread per side notes when each entry's value arrives, so the
// only difference is how each waits. Lateness of entry i = its arrival -
// (replay start + t_i). Both wait for each entry's own deadline, so neither
// lateness adds up along the trace. Per round (one replay of each side),
// p50 and p99 over its entries and the drift (the median lateness of the
// last 100 entries).
//
// Threads: the bench thread starts and stops each replay; the replay and
// reference threads publish, both on one core; the listener threads note
// arrivals, both on a second core.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Aware.h"
#include "bench_util.h"
#include "harness.h"
#include "zeph/port/affinity.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

namespace zb = zeph::bench;

namespace {

constexpr int kEntries = 2000;
constexpr int kSpacingMs = 1;
constexpr int kRounds = 11;  // rounds, one replay per side each (about 2 s a replay)

// Notes the arrival time of each entry (its value is its number). Entries
// whose signals coalesced with a later one keep no arrival.
class ArrivalLog {
 public:
  ArrivalLog(CAware* aware, int core) : m_pAware(aware), m_at(kEntries + 1, -1.0) {
    m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hEvent == nullptr) zb::Fail("CreateEventA failed");
    aware->AddListener(m_hEvent);
    m_thread = std::thread([this, core] {
      zb::PinHere(core);
      Run();
    });
  }
  ~ArrivalLog() {
    m_quit.store(true);
    SetEvent(m_hEvent);
    m_thread.join();
    CloseHandle(m_hEvent);
  }
  // Lateness in ms of every entry that arrived; in *drift where the replay
  // stands at the end: the median lateness of the last 100 entries that
  // arrived (one entry's alone is one wake-up, at the mercy of the machine).
  std::vector<double> Lateness(double startNs, double* drift, int* missed) {
    std::vector<double> out, tail;
    *missed = 0;
    *drift = 0;
    for (int i = 1; i <= kEntries; ++i) {
      const double at = m_at[static_cast<size_t>(i)];
      if (at < 0) {
        ++*missed;
        continue;
      }
      const double late = (at - (startNs + i * kSpacingMs * 1e6)) / 1e6;
      out.push_back(late);
      if (i > kEntries - 100) tail.push_back(late);
    }
    *drift = zb::Median(tail);
    return out;
  }
  bool Complete() const { return m_at[kEntries] >= 0; }
  void Reset() { std::fill(m_at.begin(), m_at.end(), -1.0); }

 private:
  void Run() {
    char buffer[CAware::kMaxValue + 1];
    while (WaitForSingleObject(m_hEvent, INFINITE) == WAIT_OBJECT_0) {
      const double now = zb::NowNs();
      if (m_quit.load()) return;
      int length = 0;
      if (!m_pAware->GetValue(buffer, &length)) continue;
      const int i = std::atoi(buffer);
      if (i >= 1 && i <= kEntries && m_at[static_cast<size_t>(i)] < 0) {
        m_at[static_cast<size_t>(i)] = now;
        if (i == kEntries) m_done.store(true);
      }
    }
  }

 public:
  std::atomic<bool> m_done{false};

 private:
  CAware* m_pAware;
  std::vector<double> m_at;  // written by the listener thread until m_done
  HANDLE m_hEvent;
  std::atomic<bool> m_quit{false};
  std::thread m_thread;
};

void AwaitDone(ArrivalLog& log) {
  // The trace takes about 2 s; allow a loaded machine ten times that.
  for (int i = 0; i < 2000 && !log.m_done.load(); ++i) Sleep(10);
  if (!log.m_done.load()) zb::Fail("the last entry of the trace never arrived");
}

// One replay's figures: lateness p50 and p99 and the drift, in ms.
struct Figures {
  double p50 = 0, p99 = 0, drift = 0;
  int missed = 0;
};

Figures Collect(ArrivalLog& log, double startNs) {
  Figures fig;
  const std::vector<double> late = log.Lateness(startNs, &fig.drift, &fig.missed);
  fig.p50 = zb::Median(late);
  fig.p99 = zb::Quantile(late, 0.99);
  return fig;
}

}  // namespace

int main() {
  const zb::Placement place = zb::Place(2);
  place.PinBench();
  zb::TempDir dir;
  const std::string trace = dir.Path() + "/replay.ini";
  zb::WriteFile(trace, zb::MakeTrace("replay", kEntries, kSpacingMs,
                                     [](int i) { return std::to_string(i); }));

  CVelbin engineAware;
  engineAware.SetDataLoc("File");
  engineAware.SetParam("fileDir", trace.c_str());
  engineAware.SetParam("fileArea", "replay");
  CNetworkAware refAware;
  ArrivalLog oursLog(&engineAware, place.Hop(1));
  ArrivalLog refLog(&refAware, place.Hop(1));

  auto runOurs = [&] {
    oursLog.Reset();
    oursLog.m_done.store(false);
    PinNewThreads(place.pinned ? std::vector<int>{place.Hop(0)} : std::vector<int>{});
    const double start = zb::NowNs();
    engineAware.Start();
    PinNewThreads({});
    AwaitDone(oursLog);
    engineAware.Stop();
    return Collect(oursLog, start);
  };
  auto runRef = [&] {
    refLog.Reset();
    refLog.m_done.store(false);
    const double start = zb::NowNs();
    std::thread sleeper([&] {
      zb::PinHere(place.Hop(0));
      char value[16];
      for (int i = 1; i <= kEntries; ++i) {
        const long long deadline = static_cast<long long>(start) + i * kSpacingMs * 1000000LL;
        timespec ts{static_cast<time_t>(deadline / 1000000000LL),
                    static_cast<long>(deadline % 1000000000LL)};
        // steady_clock is CLOCK_MONOTONIC, so start and deadlines agree.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        std::snprintf(value, sizeof value, "%d", i);
        refAware.SetValue(value, static_cast<int>(std::strlen(value)));
        refAware.NotifyListeners();
      }
    });
    AwaitDone(refLog);
    sleeper.join();
    return Collect(refLog, start);
  };
  std::vector<zb::Round> p50, p99, drift;
  int missedOurs = 0, missedRef = 0;
  for (int round = 0; round < kRounds; ++round) {
    Figures a, b;
    if (round % 2 == 0) {
      a = runOurs();
      b = runRef();
    } else {
      b = runRef();
      a = runOurs();
    }
    p50.push_back({a.p50, b.p50});
    p99.push_back({a.p99, b.p99});
    drift.push_back({a.drift, b.drift});
    missedOurs += a.missed;
    missedRef += b.missed;
  }

  std::printf("  entries without an arrival of their own (signals coalesced): ours %d, ref %d\n",
              missedOurs, missedRef);
  zb::Report("trace replay lateness per entry p50", "ms", p50, zb::Aim::kAtMost, 1.5,
             place.Label());
  zb::Report("trace replay lateness per entry p99", "ms", p99, zb::Aim::kAtMost, 1.5,
             place.Label());
  // Drift is judged as a difference: at most 2 ms more than the reference's.
  std::vector<double> extra;
  for (const zb::Round& r : drift) extra.push_back(r.ours - r.ref);
  const double extraMs = zb::Median(extra);
  std::printf("  drift beyond the reference's: median %.3f ms\n", extraMs);
  zb::ReportJudged("trace replay drift after 2000 entries at 1 ms", "ms", drift, "<= ref + 2 ms",
                   [extraMs](const zb::RoundFigures&) { return extraMs <= 2.0; }, place.Label());
  return 0;
}
