// The virtual clock: how fast a policy runs against its trace. A three-rule
// policy (two comparisons, an AND, a hold and a `for` among them) on one
// bandwidth trace of entries a second apart, run by an engine in this
// process on the virtual clock from Start until nothing is left to wait for
// (zeph run --clock virtual without --for), with an observer counting the
// events, as a test of a policy runs it.
//
// Rows: an hour of trace (3600 entries) against the aim of 2 s; and the time
// per entry of that hour against the time per entry of one minute (60
// entries), which a clock that scans its past or its waiters would make
// grow.
//
// Threads: the bench thread is the host of the clock; the engine's threads
// run one at a time on it (pinned like the others: nothing to place).
#include <atomic>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "zeph/EngineObserver.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/vclock.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRounds = 5;
constexpr int kHour = 3600;
constexpr int kMinute = 60;

class Counter : public CEngineObserver {
 public:
  void OnEvent(const EVENT&) override { m_events.fetch_add(1, std::memory_order_relaxed); }
  long Events() const { return m_events.load(); }

 private:
  std::atomic<long> m_events{0};
};

std::string Policy(const std::string& dir, int entries) {
  const std::string trace = "trace" + std::to_string(entries) + ".ini";
  // 1 s apart: a low, two medium, a high, and again.
  zb::WriteFile(dir + "/" + trace, zb::MakeTrace("bw", entries, 1000, [](int i) {
                  static const char* const kValues[] = {"80", "300", "450", "900"};
                  return std::string(kValues[i % 4]);
                }));
  const std::string step = "<step name=\"stage\"><param name=\"level\">1</param></step>";
  const std::string x =
      "<?xml version=\"1.0\"?>\n<policy><Awareness><source name=\"bw\"><category>"
      "Awareness.NetworkAware.Velbin</category><dataloc>File</dataloc><param name=\"fileDir\">" +
      trace +
      "</param><param name=\"fileArea\">bw</param></source></Awareness><Components>"
      "<component name=\"stage\"><location>" + zb::NoopPluginPath() +
      "</location></component></Components><Rules>"
      "<rule hold=\"1500\"><condition><comparison op=\"SMALLER\"><awareness>bw</awareness>"
      "<upperbound>100</upperbound></comparison></condition><Action>" + step + "</Action></rule>"
      "<rule for=\"600\"><condition><boolean op=\"AND\"><left><comparison op=\"BIGGER\">"
      "<awareness>bw</awareness><lowerbound>100</lowerbound></comparison></left><right>"
      "<comparison op=\"SMALLER\"><awareness>bw</awareness><upperbound>600</upperbound>"
      "</comparison></right></boolean></condition><Action>" + step + step + "</Action></rule>"
      "<rule><condition><comparison op=\"BIGGER\"><awareness>bw</awareness><lowerbound>600"
      "</lowerbound></comparison></condition><Action>" + step + "</Action></rule>"
      "</Rules></policy>\n";
  const std::string path = dir + "/p" + std::to_string(entries) + ".xml";
  zb::WriteFile(path, x);
  return path;
}

// Wall-clock ms of one whole run on the virtual clock.
double RunMs(const std::string& policy, int entries) {
  const double start = zb::NowNs();
  if (!BeginVirtualClock()) zb::Fail("the virtual clock is in use");
  Counter counter;
  {
    CZephEngine engine(policy.c_str());
    engine.SetObserver(&counter);
    if (!engine.Start()) zb::Fail("the policy did not start");
    BOOL idle = FALSE;
    while (!idle) WaitForSingleObjectOrIdle(nullptr, -1, &idle);
    if (GetClockMs() < static_cast<uint64_t>(entries) * 1000u) {
      zb::Fail("the run ended before its trace");
    }
    engine.Stop();
  }
  EndVirtualClock();
  if (counter.Events() < entries) zb::Fail("fewer events than entries");
  return (zb::NowNs() - start) / 1e6;
}

}  // namespace

int main() {
  zb::TempDir dir;
  const std::string hour = Policy(dir.Path(), kHour);
  const std::string minute = Policy(dir.Path(), kMinute);
  RunMs(minute, kMinute);  // warm-up: the plug-in loaded once, caches filled

  std::vector<zb::Round> hourRounds, perEntry;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<double> hourMs, minuteMs;
    zb::Interleave(1, [&] { return RunMs(hour, kHour); }, [&] { return RunMs(minute, kMinute); },
                   &hourMs, &minuteMs);
    const double h = zb::Median(hourMs);
    const double m = zb::Median(minuteMs);
    hourRounds.push_back(zb::Round{h, 2000.0});
    perEntry.push_back(zb::Round{h * 1000.0 / kHour, m * 1000.0 / kMinute});
  }
  const std::string placement = "not pinned: one thread runs at a time";
  zb::ReportJudged("virtual clock: an hour of trace (3600 entries, 3 rules) vs 2 s", "ms",
                   hourRounds, "< 2000 ms",
                   [](const zb::RoundFigures& f) { return f.ours < 2000.0; }, placement);
  zb::Report("virtual clock: time per entry, an hour vs a minute of trace", "us/entry", perEntry,
             zb::Aim::kAtMost, 1.25, placement);
  return 0;
}
