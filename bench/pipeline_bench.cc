// One pipeline run (SetMetaObjectInput, StartMetaObject, GetMetaObjectOutput)
// over chains of 1 to 64 no-op components, beside a bare loop that makes
// the same three calls per component (SetInput, the virtual Start,
// GetOutput) under one uncontended std::mutex and, as every run of ours
// must, posts one "ActionHasBeenDone" to the host's queue per run. Per
// round, a line through the medians gives each side's cost per component
// (slope) and fixed cost (intercept); the rows give the median of the
// rounds.
//
// The components come from the bench plug-in through the engine's loader,
// so neither side can see their type. Both sides post to the host's window,
// here a message window of the bench thread, whose queue is drained between
// batches outside the timing.
//
// Threads: everything runs on the bench thread, pinned to one core.
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "zeph/ComponentLoader.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/module.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

constexpr int kMaxChain = 64;
constexpr int kRunsPerSample = 1000;
constexpr int kRounds = 7;             // independent rounds
constexpr int kSamplesPerRound = 40;   // samples per chain length and side in a round
const int kChainLengths[] = {1, 2, 4, 8, 16, 32, 64};

void DrainQueue() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// ns per run of the engine's pipeline over the installed chain.
double OursSample() {
  int input = 7;
  void* out = nullptr;
  unsigned int size = 0;
  const double t0 = zb::NowNs();
  for (int i = 0; i < kRunsPerSample; ++i) {
    CZephEngine::SetMetaObjectInput(&input, sizeof input);
    CZephEngine::StartMetaObject();
    CZephEngine::GetMetaObjectOutput(&out, &size);
  }
  const double t1 = zb::NowNs();
  if (out != &input || size != sizeof input) zb::Fail("the pipeline did not pass the input on");
  DrainQueue();
  return (t1 - t0) / kRunsPerSample;
}

struct BareChain {
  HWND hHost = nullptr;
  UINT nDone = 0;
  std::mutex mutex;
  std::vector<CComponent*> chain;
  void* pInput = nullptr;
  unsigned int nInput = 0;
  void* pOutput = nullptr;
  unsigned int nOutput = 0;

  void Run() {
    std::lock_guard<std::mutex> lock(mutex);
    void* data = pInput;
    unsigned int size = nInput;
    for (CComponent* c : chain) {
      c->SetInput(data, size);
      c->Start();
      c->GetOutput(&data, &size);
    }
    pOutput = data;
    nOutput = size;
    PostMessageA(hHost, nDone, 0, 0);
  }
};

double RefSample(BareChain& bare) {
  int input = 7;
  const double t0 = zb::NowNs();
  for (int i = 0; i < kRunsPerSample; ++i) {
    bare.pInput = &input;
    bare.nInput = sizeof input;
    bare.Run();
  }
  const double t1 = zb::NowNs();
  if (bare.pOutput != &input) zb::Fail("the bare chain did not pass the input on");
  DrainQueue();
  return (t1 - t0) / kRunsPerSample;
}

}  // namespace

int main() {
  const zb::Placement place = zb::Place(0);
  place.PinBench();
  const std::string plugin = zb::NoopPluginPath();
  std::vector<CComponent*> components;
  for (int i = 0; i < kMaxChain; ++i) {
    CComponent* c = CreateComponent(plugin.c_str());
    if (c == nullptr) zb::Fail("cannot load " + plugin);
    c->SetName(("noop" + std::to_string(i)).c_str());
    components.push_back(c);
  }

  CWnd host;
  host.m_hWnd = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  if (host.m_hWnd == nullptr) zb::Fail("cannot create the host window");
  CAwareMetaObject::SetHWnd(&host);
  g_pMetaObject = new CAwareMetaObject;
  const size_t lengths = std::size(kChainLengths);
  std::vector<CArray<ACTCOMPNT, ACTCOMPNT&>> records(lengths);
  std::vector<BareChain> bare(lengths);
  for (size_t k = 0; k < lengths; ++k) {
    bare[k].hHost = host.m_hWnd;
    bare[k].nDone = RegisterWindowMessageA("ActionHasBeenDone");
    for (int i = 0; i < kChainLengths[k]; ++i) {
      ACTCOMPNT record;
      record.pCompn = components[static_cast<size_t>(i)];
      records[k].Add(record);
      bare[k].chain.push_back(components[static_cast<size_t>(i)]);
    }
  }
  std::vector<double> xs;
  for (int len : kChainLengths) xs.push_back(len);
  std::vector<std::vector<double>> oursAll(lengths), refAll(lengths);
  // One round: samples go over every chain length in turn, so a slow spell
  // of the machine spreads over all lengths instead of bending the line.
  auto oneRound = [&](zb::Round* slope, zb::Round* intercept) {
    std::vector<std::vector<double>> ours(lengths), ref(lengths);
    for (int sample = 0; sample < kSamplesPerRound; ++sample) {
      for (size_t k = 0; k < lengths; ++k) {
        g_pMetaObject->SetCompnArray(&records[k]);
        if (sample % 2 == 0) {
          ours[k].push_back(OursSample());
          ref[k].push_back(RefSample(bare[k]));
        } else {
          ref[k].push_back(RefSample(bare[k]));
          ours[k].push_back(OursSample());
        }
      }
    }
    std::vector<double> oursMedians, refMedians;
    for (size_t k = 0; k < lengths; ++k) {
      oursMedians.push_back(zb::Median(ours[k]));
      refMedians.push_back(zb::Median(ref[k]));
      oursAll[k].push_back(oursMedians.back());
      refAll[k].push_back(refMedians.back());
    }
    const zb::LineFit o = zb::FitLine(xs, oursMedians);
    const zb::LineFit r = zb::FitLine(xs, refMedians);
    *slope = {o.slope, r.slope};
    *intercept = {o.intercept, r.intercept};
  };
  std::vector<zb::Round> slopes, intercepts;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    zb::Round slope{}, intercept{};
    oneRound(&slope, &intercept);
    if (round < 0) {
      for (size_t k = 0; k < lengths; ++k) {
        oursAll[k].clear();
        refAll[k].clear();
      }
      continue;
    }
    slopes.push_back(slope);
    intercepts.push_back(intercept);
  }
  for (size_t k = 0; k < lengths; ++k) {
    std::printf("  chain of %2d: ours %8.1f ns/run, bare loop %8.1f ns/run\n", kChainLengths[k],
                zb::Median(oursAll[k]), zb::Median(refAll[k]));
  }
  g_pMetaObject->SetCompnArray(nullptr);
  delete g_pMetaObject;
  g_pMetaObject = nullptr;

  // Of both fixed costs, the post of "ActionHasBeenDone" alone.
  {
    const UINT done = RegisterWindowMessageA("ActionHasBeenDone");
    std::vector<double> posts;
    for (int round = 0; round < 50; ++round) {
      const double t0 = zb::NowNs();
      for (int i = 0; i < kRunsPerSample; ++i) PostMessageA(host.m_hWnd, done, 0, 0);
      posts.push_back((zb::NowNs() - t0) / kRunsPerSample);
      DrainQueue();
    }
    std::printf("  of each fixed cost, PostMessageA(\"ActionHasBeenDone\") alone: %.1f ns\n",
                zb::Median(posts));
  }

  zb::Report("pipeline run: cost per component (slope)", "ns", slopes, zb::Aim::kAtMost, 1.5,
             place.Label());
  zb::Report("pipeline run: fixed cost (intercept)", "ns", intercepts, zb::Aim::kAtMost, 1.5,
             place.Label());

  for (CComponent* c : components) {
    HMODULE module = c->GetHModule();
    delete c;
    FreeLibrary(module);
  }
  CAwareMetaObject::SetHWnd(nullptr);
  DestroyWindow(host.m_hWnd);
  return 0;
}
