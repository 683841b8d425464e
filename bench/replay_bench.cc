// Trace replay lateness: a 2000-entry trace at 1 ms spacing replayed by the
// engine's trace awareness, beside a reference thread that sleeps to each
// entry's absolute deadline with clock_nanosleep(TIMER_ABSTIME) and stores
// the same values into an awareness of its own, in the same run.
//
// Both sides publish the same way (SetValue, then the listener handle), and
// one listener thread per side notes when each entry's value arrives, so the
// only difference is how each waits. Lateness of entry i = its arrival -
// (replay start + t_i). The engine waits the relative delay between
// consecutive entries (t_i - t_(i-1), in whole milliseconds), so its
// lateness grows entry by entry; the reference's does not. Reported: p50
// and p99 over all entries, and the drift (lateness of the last entry).
// No aim was set for these figures.
//
// Threads: the bench thread starts and stops each replay; the replay and
// reference threads publish; the listener threads note arrivals.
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
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

namespace zb = zeph::bench;

namespace {

constexpr int kEntries = 2000;
constexpr int kSpacingMs = 1;
constexpr int kRounds = 4;  // replays per side (each takes about 2 s)

// Notes the arrival time of each entry (its value is its number). Entries
// whose signals coalesced with a later one keep no arrival.
class ArrivalLog {
 public:
  explicit ArrivalLog(CAware* aware) : m_pAware(aware), m_at(kEntries + 1, -1.0) {
    m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hEvent == nullptr) zb::Fail("CreateEventA failed");
    aware->AddListener(m_hEvent);
    m_thread = std::thread([this] { Run(); });
  }
  ~ArrivalLog() {
    m_quit.store(true);
    SetEvent(m_hEvent);
    m_thread.join();
    CloseHandle(m_hEvent);
  }
  // Lateness in ms of every entry that arrived; the last entry's in *drift.
  std::vector<double> Lateness(double startNs, double* drift, int* missed) {
    std::vector<double> out;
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
      if (i == kEntries) *drift = late;
    }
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

struct Figures {
  std::vector<double> lateness;
  std::vector<double> drift;
  int missed = 0;
};

void Collect(ArrivalLog& log, double startNs, Figures* fig) {
  double drift = 0;
  int missed = 0;
  std::vector<double> late = log.Lateness(startNs, &drift, &missed);
  fig->lateness.insert(fig->lateness.end(), late.begin(), late.end());
  fig->drift.push_back(drift);
  fig->missed += missed;
}

}  // namespace

int main() {
  zb::TempDir dir;
  const std::string trace = dir.Path() + "/replay.ini";
  zb::WriteFile(trace, zb::MakeTrace("replay", kEntries, kSpacingMs,
                                     [](int i) { return std::to_string(i); }));

  CVelbin engineAware;
  engineAware.SetDataLoc("File");
  engineAware.SetParam("fileDir", trace.c_str());
  engineAware.SetParam("fileArea", "replay");
  CNetworkAware refAware;
  ArrivalLog oursLog(&engineAware);
  ArrivalLog refLog(&refAware);

  Figures ours, ref;
  auto runOurs = [&] {
    oursLog.Reset();
    oursLog.m_done.store(false);
    const double start = zb::NowNs();
    engineAware.Start();
    AwaitDone(oursLog);
    engineAware.Stop();
    Collect(oursLog, start, &ours);
  };
  auto runRef = [&] {
    refLog.Reset();
    refLog.m_done.store(false);
    const double start = zb::NowNs();
    std::thread sleeper([&] {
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
    Collect(refLog, start, &ref);
  };
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      runOurs();
      runRef();
    } else {
      runRef();
      runOurs();
    }
  }

  std::printf("  entries without an arrival of their own (signals coalesced): ours %d, ref %d\n",
              ours.missed, ref.missed);
  zb::ReportInfo("trace replay lateness per entry p50", "ms", zb::Median(ours.lateness),
                 zb::Median(ref.lateness));
  zb::ReportInfo("trace replay lateness per entry p99", "ms", zb::Quantile(ours.lateness, 0.99),
                 zb::Quantile(ref.lateness, 0.99));
  zb::ReportInfo("trace replay drift after 2000 entries at 1 ms", "ms", zb::Median(ours.drift),
                 zb::Median(ref.drift));
  return 0;
}
