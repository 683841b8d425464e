// Memory: the peak resident size (VmHWM) of a process running an engine on
// the generated 64-rule policy, beside an idle process that is the same
// program with the same libraries loaded and a message window pumped, but no
// engine. Each runs as a child of this program so neither inherits the
// other's pages. The engine child also counts its thread stacks' resident
// pages from /proc/self/smaps, so the bytes per rule beyond the stacks can
// be given. Last, the peak resident size of `zeph run examples/zeph.xml
// --for 3` as its parent sees it (wait4's ru_maxrss).
//
// Threads: each child pumps its main thread's queue; the engine's threads
// run as in any host.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRules = 64;
constexpr DWORD kRunMs = 2000;

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// Resident KiB of the mappings that are thread stacks as glibc makes them:
// a private read-write mapping directly above a one-page PROT_NONE guard
// mapping that ends where it starts. Also reports how many such stacks it found.
long StackResidentKiB(int* stacks) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  unsigned long prevEnd = 0;
  bool prevGuard = false;
  bool inStack = false;
  long total = 0;
  *stacks = 0;
  while (std::getline(in, line)) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                        dash != std::string::npos && dash < space;
    if (header) {
      // start-end perms offset dev inode [path]
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode >> path;
      const unsigned long start = std::strtoul(range.c_str(), nullptr, 16);
      const unsigned long end = std::strtoul(range.c_str() + dash + 1, nullptr, 16);
      const bool anonymous = path.empty();
      inStack = anonymous && perms == "rw-p" && prevGuard && prevEnd == start;
      if (inStack) ++*stacks;
      // A stack's guard is one page; the PROT_NONE tails of malloc's
      // per-thread heaps, which can sit just below another heap, are larger.
      prevGuard = anonymous && perms == "---p" && end - start == 4096;
      prevEnd = end;
    } else if (inStack && line.compare(0, 4, "Rss:") == 0) {
      total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

LRESULT HostProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Pumps the calling thread's queue for ms milliseconds.
void Pump(DWORD ms) {
  const uint64_t end = GetMonotonicMs() + ms;
  MSG msg;
  while (GetMonotonicMs() < end) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(5);
  }
}

int ChildIdle() {
  CWnd wnd;
  wnd.m_hWnd = CreateMessageWindow(&HostProc);
  Pump(kRunMs);
  int stacks = 0;
  const long stackKiB = StackResidentKiB(&stacks);
  std::printf("%ld %ld %d %ld\n", StatusKiB("VmHWM"), stackKiB, stacks, StatusKiB("Threads"));
  DestroyWindow(wnd.m_hWnd);
  return 0;
}

int ChildEngine(const char* policy) {
  CWnd wnd;
  wnd.m_hWnd = CreateMessageWindow(&HostProc);
  auto* engine = new CZephEngine(policy);
  CZephEngine::SetHWnd(&wnd);
  if (!engine->Start() || engine->GetRuleCount() != kRules) {
    std::fprintf(stderr, "bench: the engine did not start the generated policy\n");
    return 1;
  }
  Pump(kRunMs);
  int stacks = 0;
  const long stackKiB = StackResidentKiB(&stacks);
  const long threads = StatusKiB("Threads");
  const long hwm = StatusKiB("VmHWM");
  engine->Stop();
  delete engine;
  DestroyWindow(wnd.m_hWnd);
  std::printf("%ld %ld %d %ld\n", hwm, stackKiB, stacks, threads);
  return 0;
}

// Runs argv, returns its stdout; *maxrssKiB from wait4.
std::string RunChild(const std::vector<std::string>& args, long* maxrssKiB, int* status) {
  return zb::AwaitChild(zb::SpawnChild(args), status, maxrssKiB);
}

struct ChildFigures {
  long hwmKiB = 0, stackKiB = 0, threads = 0;
  int stacks = 0;
};

ChildFigures Measure(const std::vector<std::string>& args) {
  long maxrss = 0;
  int status = 0;
  const std::string out = RunChild(args, &maxrss, &status);
  ChildFigures f;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%ld %ld %d %ld", &f.hwmKiB, &f.stackKiB, &f.stacks, &f.threads) !=
          4) {
    zb::Fail("child " + args[1] + " failed: " + out);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child-idle") == 0) return ChildIdle();
  if (argc >= 3 && std::strcmp(argv[1], "--child-engine") == 0) return ChildEngine(argv[2]);

  zb::TempDir dir;
  // Traces of 10 ms spacing keep every rule evaluating and firing while the
  // peak is taken.
  const std::string policy = zb::WritePolicy(dir.Path(), kRules, 300, 10);
  const std::string self = "/proc/self/exe";
  char exe[4096];
  const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
  if (len <= 0) zb::Fail("cannot find this program's path");
  exe[len] = '\0';

  // Rounds of one idle and one engine child each; the rows give medians.
  constexpr int kRounds = 5;
  const std::string placement = "unpinned: whole processes";
  std::vector<zb::Round> hwm, perRule;
  std::vector<double> engineStack;
  ChildFigures last;
  for (int round = 0; round < kRounds; ++round) {
    const ChildFigures idle = Measure({exe, "--child-idle"});
    const ChildFigures engine = Measure({exe, "--child-engine", policy});
    hwm.push_back({static_cast<double>(engine.hwmKiB), static_cast<double>(idle.hwmKiB)});
    engineStack.push_back(static_cast<double>(engine.stackKiB));
    // No reference: the figure stands alone (ref 0).
    perRule.push_back(
        {static_cast<double>(engine.hwmKiB - idle.hwmKiB - engine.stackKiB) * 1024.0 / kRules,
         0.0});
    last = engine;
  }
  std::printf("  engine child: %ld threads, %d thread stacks found, %.0f KiB resident in them\n",
              last.threads, last.stacks, zb::Median(engineStack));
  zb::ReportInfo("peak resident, engine with the 64-rule policy (vs idle)", "KiB", hwm, placement);
  zb::ReportJudged("memory per rule beyond thread stacks' resident pages", "B/rule", perRule,
                   "< 65536 B", [](const zb::RoundFigures& f) { return f.ours < 65536.0; },
                   placement);

  const std::string zeph = std::string(ZEPH_BIN_DIR) + "/zeph";
  const std::string example = std::string(ZEPH_SOURCE_DIR) + "/examples/zeph.xml";
  if (access(zeph.c_str(), X_OK) == 0 && access(example.c_str(), R_OK) == 0) {
    std::vector<zb::Round> run;
    for (int round = 0; round < kRounds; ++round) {
      long maxrss = 0;
      int status = 0;
      RunChild({zeph, "run", example, "--for", "3"}, &maxrss, &status);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        zb::Fail("zeph run examples/zeph.xml --for 3 did not exit 0");
      }
      run.push_back({static_cast<double>(maxrss), hwm[static_cast<size_t>(round)].ref});
    }
    zb::ReportInfo("peak resident, zeph run examples/zeph.xml --for 3 (vs idle)", "KiB", run,
                   placement);
  } else {
    std::printf("  zeph run examples/zeph.xml: skipped (%s or %s missing)\n", zeph.c_str(),
                example.c_str());
  }
  return 0;
}
