// Wake-ups of an idle engine: the context switches (voluntary and
// involuntary, summed over every thread of the process from
// /proc/self/task/*/status) over 10 s of a host running an engine on the
// generated 64-rule policy whose traces have ended, beside the same host
// with no engine. Both hosts are this program, run as children: a message
// window pumped with GetMessageA and a 100 ms window timer, so the
// reference's switches are the host timer's own. The aim is judged on the
// switches of the engine child's threads other than the host thread (whose
// count moves with the machine's load by a switch or two). The children of
// a round run at the same time, so a busy spell of the machine falls on both.
//
// Threads: each child's main thread pumps its queue; the engine's threads
// run as in any host.
//
// A third child, beside them, is the host with kLiveSources live CPU sources
// sampling at 500 ms and no engine: its threads' switches other than the
// host's, per second and per source, against the samples a source takes in
// a second.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "idle_host.h"
#include "LiveAware.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRules = 64;
constexpr int kRounds = 5;
constexpr UINT kTickMs = 100;
constexpr int kMeasureTicks = 100;  // 10 s
constexpr DWORD kSettleMs = 1000;   // traces of 50 ms have ended by then
constexpr int kLiveSources = 4;
constexpr int kLiveIntervalMs = 500;

int g_ticks = 0;
std::map<std::string, long long> g_atStart;
long long g_switches = 0;     // all threads over the measured time
long long g_mainSwitches = 0;  // of them, the host thread's
int g_threadsWoken = 0;        // threads besides the host's that switched at all

LRESULT HostProc(HWND hWnd, UINT uMsg, WPARAM, LPARAM) {
  if (uMsg == WM_TIMER) {
    if (g_ticks == 0) g_atStart = zb::ThreadSwitches();
    if (++g_ticks > kMeasureTicks) {
      const std::string self = std::to_string(getpid());
      for (const auto& [tid, count] : zb::ThreadSwitches()) {
        auto it = g_atStart.find(tid);
        const long long delta = count - (it == g_atStart.end() ? 0 : it->second);
        g_switches += delta;
        if (tid == self) {
          g_mainSwitches = delta;
        } else if (delta > 0) {
          ++g_threadsWoken;
        }
      }
      KillTimer(hWnd, 1);
      PostQuitMessage(0);
    }
  }
  return 0;
}

// The host: pumps its window for the measured ticks; prints the switches.
// With live set, no engine: kLiveSources live CPU sources sample meanwhile.
int ChildHost(const char* policy, bool live) {
  CWnd wnd;
  wnd.m_hWnd = CreateMessageWindow(&HostProc);
  CZephEngine* engine = nullptr;
  std::vector<CLiveCPU*> sources;
  if (live) {
    const std::string interval = std::to_string(kLiveIntervalMs);
    for (int i = 0; i < kLiveSources; ++i) {
      auto* source = new CLiveCPU;
      source->SetDataLoc("Live");
      source->SetParam("Interval", interval.c_str());
      if (source->GetInterval() != kLiveIntervalMs) {
        std::fprintf(stderr, "bench: the live CPU source did not take its interval\n");
        return 1;
      }
      source->Start();
      sources.push_back(source);
    }
  } else if (policy != nullptr) {
    engine = new CZephEngine(policy);
    CZephEngine::SetHWnd(&wnd);
    if (!engine->Start() || engine->GetRuleCount() != kRules) {
      std::fprintf(stderr, "bench: the engine did not start the generated policy\n");
      return 1;
    }
  }
  zb::RunIdleHost(wnd.m_hWnd, kSettleMs, kTickMs, engine);
  for (CLiveCPU* source : sources) {
    source->Stop();
    delete source;
  }
  DestroyWindow(wnd.m_hWnd);
  std::printf("%lld %lld %d\n", g_switches, g_mainSwitches, g_threadsWoken);
  return 0;
}

struct Switches {
  double total = 0, host = 0, threadsWoken = 0;
};

Switches Collect(const zb::ChildProcess& c) {
  int status = 0;
  long maxrss = 0;
  const std::string out = zb::AwaitChild(c, &status, &maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    zb::Fail("a host child failed: " + out);
  }
  Switches sw;
  if (std::sscanf(out.c_str(), "%lf %lf %lf", &sw.total, &sw.host, &sw.threadsWoken) != 3) {
    zb::Fail("a host child printed no figures: " + out);
  }
  return sw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child-host") == 0) {
    return ChildHost(argc >= 3 ? argv[2] : nullptr, false);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--child-live") == 0) return ChildHost(nullptr, true);
  zb::TempDir dir;
  const std::string policy = zb::WritePolicy(dir.Path(), kRules, 5, 10);
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) zb::Fail("cannot find this program's path");
  exe[len] = '\0';

  std::vector<zb::Round> rounds;
  std::vector<zb::Round> liveRounds;
  std::vector<double> beyond;
  const double samplesPerSecond = 1000.0 / kLiveIntervalMs;
  for (int round = 0; round < kRounds; ++round) {
    const zb::ChildProcess ours = zb::SpawnChild({exe, "--child-host", policy});
    const zb::ChildProcess ref = zb::SpawnChild({exe, "--child-host"});
    const zb::ChildProcess live = zb::SpawnChild({exe, "--child-live"});
    const Switches a = Collect(ours);
    const Switches b = Collect(ref);
    const Switches l = Collect(live);
    const double perSource = (l.total - l.host) / 10.0 / kLiveSources;
    liveRounds.push_back({perSource, samplesPerSecond});
    std::printf("  round %d: %d live CPU sources at %d ms: %.0f context switches of their "
                "threads in 10 s (%.2f per s per source)\n",
                round + 1, kLiveSources, kLiveIntervalMs, l.total - l.host, perSource);
    rounds.push_back({a.total, b.total});
    // Beyond the host timer's: the switches of every thread but the host's.
    beyond.push_back(a.total - a.host);
    std::printf("  round %d: engine host %.0f (host thread %.0f, %.0f other threads woke), "
                "host alone %.0f (host thread %.0f) context switches in 10 s\n",
                round + 1, a.total, a.host, a.threadsWoken, b.total, b.host);
  }
  const double extra = zb::Median(beyond);
  std::printf("  engine threads (all but the host's): median %.0f context switches in 10 s "
              "(%.2f per s)\n",
              extra, extra / 10.0);
  zb::ReportJudged("idle engine, 64 rules, traces ended: context switches in 10 s",
                   "switches", rounds, "0 beyond host",
                   [extra](const zb::RoundFigures&) { return extra <= 0.0; },
                   "unpinned: whole processes, side by side");
  zb::ReportInfo("live CPU source at 500 ms: wake-ups per s per source (ref: its samples per s)",
                 "wakes/s", liveRounds, "unpinned: whole processes, side by side");
  return 0;
}
