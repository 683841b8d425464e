// One pipeline run (SetMetaObjectInput, StartMetaObject, GetMetaObjectOutput)
// over chains of 1 to 64 no-op components, beside a bare loop that makes
// the same three calls per component (SetInput, the virtual Start,
// GetOutput) under one uncontended std::mutex. A line through the medians
// gives each side's cost per component (slope) and fixed cost (intercept).
//
// The components come from the bench plug-in through the engine's loader,
// so neither side can see their type. The pipeline posts
// "ActionHasBeenDone" after each run to the host's window, here a message
// window of the bench thread, whose queue is drained between batches
// outside the timing.
//
// Threads: everything runs on the bench thread.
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
constexpr int kRounds = 200;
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
  return (t1 - t0) / kRunsPerSample;
}

}  // namespace

int main() {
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
  // Rounds go over every chain length in turn, so a slow spell of the
  // machine spreads over all lengths instead of bending the line.
  const size_t lengths = std::size(kChainLengths);
  std::vector<CArray<ACTCOMPNT, ACTCOMPNT&>> records(lengths);
  std::vector<BareChain> bare(lengths);
  for (size_t k = 0; k < lengths; ++k) {
    for (int i = 0; i < kChainLengths[k]; ++i) {
      ACTCOMPNT record;
      record.pCompn = components[static_cast<size_t>(i)];
      records[k].Add(record);
      bare[k].chain.push_back(components[static_cast<size_t>(i)]);
    }
  }
  std::vector<std::vector<double>> ours(lengths), ref(lengths);
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    for (size_t k = 0; k < lengths; ++k) {
      g_pMetaObject->SetCompnArray(&records[k]);
      double a, b;
      if (round % 2 == 0) {
        a = OursSample();
        b = RefSample(bare[k]);
      } else {
        b = RefSample(bare[k]);
        a = OursSample();
      }
      if (round >= 0) {
        ours[k].push_back(a);
        ref[k].push_back(b);
      }
    }
  }
  std::vector<double> xs, oursMedians, refMedians;
  for (size_t k = 0; k < lengths; ++k) {
    xs.push_back(kChainLengths[k]);
    oursMedians.push_back(zb::Median(ours[k]));
    refMedians.push_back(zb::Median(ref[k]));
    std::printf("  chain of %2d: ours %8.1f ns/run, bare loop %8.1f ns/run\n", kChainLengths[k],
                oursMedians.back(), refMedians.back());
  }
  g_pMetaObject->SetCompnArray(nullptr);
  delete g_pMetaObject;
  g_pMetaObject = nullptr;

  // What the fixed cost holds beyond the bare loop's: the post of
  // "ActionHasBeenDone" that every run makes, timed alone.
  {
    const UINT done = RegisterWindowMessageA("ActionHasBeenDone");
    std::vector<double> posts;
    for (int round = 0; round < kRounds; ++round) {
      const double t0 = zb::NowNs();
      for (int i = 0; i < kRunsPerSample; ++i) PostMessageA(host.m_hWnd, done, 0, 0);
      posts.push_back((zb::NowNs() - t0) / kRunsPerSample);
      DrainQueue();
    }
    std::printf("  of the fixed cost, PostMessageA(\"ActionHasBeenDone\") alone: %.1f ns\n",
                zb::Median(posts));
  }

  const zb::LineFit oursFit = zb::FitLine(xs, oursMedians);
  const zb::LineFit refFit = zb::FitLine(xs, refMedians);
  zb::Report("pipeline run: cost per component (slope)", "ns", oursFit.slope, refFit.slope,
             zb::Aim::kAtMost, 1.5);
  zb::Report("pipeline run: fixed cost (intercept)", "ns", oursFit.intercept, refFit.intercept,
             zb::Aim::kAtMost, 2.0);

  for (CComponent* c : components) {
    HMODULE module = c->GetHModule();
    delete c;
    FreeLibrary(module);
  }
  CAwareMetaObject::SetHWnd(nullptr);
  DestroyWindow(host.m_hWnd);
  return 0;
}
