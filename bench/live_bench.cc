// The live sources, each beside its reference in the same run:
//   - a value published by an awareness tool reaching the thread that waits
//     on a compare conditioner's listener: the "Component" source's relay,
//     the conditioner's worker and the listener, 3 wake-ups, against a bare
//     relay of 3 wake-ups (p50 and p99);
//   - the CPU time of one sample of a "Live" CPU source (read /proc/stat,
//     work out the share, store and announce the text) against reading and
//     parsing /proc/stat alone.
//
// Threads: the bench thread publishes and waits for the end of each sample;
// the relay, the conditioner's worker and the listener run as in the
// engine, pinned and with their cores kept awake as in hops_bench. One
// sample is in flight at a time.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CompareConditioner.h"
#include "EventSource.h"
#include "LiveAware.h"
#include "bench_util.h"
#include "harness.h"
#include "zeph/AwareTool.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/affinity.h"
#include "zeph/port/sync.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRounds = 7;  // independent rounds of a comparison
// As hops_bench's rows with a p99: many samples per round (see LatencyPlan).
constexpr zb::LatencyPlan kLatencyPlan{kRounds, 200, 20000, 5000, 2e9, 0.05, 7};

using zb::Arrival;

// An awareness tool made in the bench: publishes what the bench gives it.
class CBenchTool : public CAwareTool {
 public:
  CBenchTool() { SetName("tool"); }
  bool Start() override { return true; }
  bool Stop() override { return true; }
  void Send(double value) { Publish(&value, sizeof value); }
};

// Hop 0 is the source's relay thread, hop 1 the conditioner's worker, hop 2
// the listener; the relay's hop k runs on the same core.
void BenchToolToListener() {
  const zb::Placement place = zb::Place(3);
  place.PinBench();
  CBenchTool tool;
  CArray<CComponent*, CComponent*> components;
  CComponent* pTool = &tool;
  components.Add(pTool);

  CAwareSource source;
  source.CreateAwareness("Awareness.NetworkAware.Velbin");
  source.SetName("bw");
  source.SetDataLoc("Component");
  source.SetParam("component", "tool");
  source.SetComponents(&components);

  CSimpleEvent event;
  event.SetSource(2, &source);
  auto* conditioner = new CCompareConditioner('0');
  conditioner->SetOperator(CCompareConditioner::kBigger);
  conditioner->SetLowerBound(10);
  event.SetConditioner(conditioner);

  Arrival oursArrival;
  HANDLE hListener = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> quit{false};
  std::thread listener([&] {
    zb::PinHere(place.Hop(2));
    while (WaitForSingleObject(hListener, INFINITE) == WAIT_OBJECT_0 && !quit.load()) {
      oursArrival.Note();
    }
  });
  event.RegisterListener(hListener);
  // Started in this order: the conditioner's worker (hop 1), then the
  // source's relay (hop 0); the tool makes no thread.
  PinNewThreads(place.pinned ? std::vector<int>{place.Hop(1), place.Hop(0)} : std::vector<int>{});
  event.Start();
  PinNewThreads({});

  Arrival refArrival;
  zb::BareRelay relay(3, [&] { refArrival.Note(); }, place.hops);
  auto ours = [&] {
    const double t0 = zb::NowNs();
    tool.Send(12.0);
    return oursArrival.Await() - t0;
  };
  auto reference = [&] {
    const double t0 = zb::NowNs();
    relay.Send();
    return refArrival.Await() - t0;
  };
  std::string label;
  const zb::LatencyRounds rounds =
      zb::MeasureLatencyAwake(kLatencyPlan, place, ours, reference, &label);
  const std::string path = "tool value -> relay -> conditioner -> listener (3 wakes)";
  zb::Report(path + " p50", "ns", rounds.p50, zb::Aim::kAtMost, 1.3, label);
  zb::Report(path + " p99", "ns", rounds.p99, zb::Aim::kAtMost, 1.3, label);
  zb::ReportSamples(path, kLatencyPlan, rounds);

  event.Stop();
  quit.store(true);
  SetEvent(hListener);
  listener.join();
  CloseHandle(hListener);
}

// CPU time of the bench process per call, over a batch (the bench thread is
// the only one working while it runs).
template <class F>
double CpuNsPerCall(int calls, F&& call) {
  const std::clock_t start = std::clock();
  for (int i = 0; i < calls; ++i) call();
  return static_cast<double>(std::clock() - start) * 1e9 / CLOCKS_PER_SEC / calls;
}

void BenchCpuSample() {
  CLiveCPU cpu;
  cpu.SetDataLoc("Live");
  cpu.Sample();  // the first reading: every later sample publishes
  constexpr int kCalls = 500;
  constexpr int kBatches = 40;  // per round
  auto ours = [&] { return CpuNsPerCall(kCalls, [&] { cpu.Sample(); }); };
  auto reference = [] {
    return CpuNsPerCall(kCalls, [] {
      CpuTimes times;
      if (!ReadCpuTimes(&times)) zb::Fail("cannot read /proc/stat");
    });
  };
  ours();
  reference();
  std::vector<zb::Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<double> oursNs, refNs;
    zb::Interleave(kBatches, ours, reference, &oursNs, &refNs);
    rounds.push_back({zb::Median(oursNs), zb::Median(refNs)});
  }
  zb::Report("CPU sample (read, share, publish) vs read+parse /proc/stat", "ns", rounds,
             zb::Aim::kAtMost, 1.5, "unpinned: the bench thread alone");
}

}  // namespace

int main() {
  // A comparison records its value on the board, as in a running engine.
  g_pFormat = new CZephFormat;
  g_pMetaObject = new CAwareMetaObject;

  BenchCpuSample();  // first: the tool's row pins the bench thread
  BenchToolToListener();

  delete g_pMetaObject;
  g_pMetaObject = nullptr;
  delete g_pFormat;
  g_pFormat = nullptr;
  return 0;
}
