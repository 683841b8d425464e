// Two hosts in network namespaces of their own, joined by a veth pair, each
// running the demo's policy (examples/nimbrel/zephRules.xml) with its echo
// service, as two Nimbrels do. Host A's sending side is narrowed with tc
// tbf in the shapes a real network gives; what A chooses and what B
// receives are compared with what fits. Skips, saying why, where namespaces
// or tc cannot be had (not root, no veth).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"

extern char** environ;

namespace {

// What each chain of the demo's policy needs on the wire at 320x240 and
// 2 frames a second, in kbit/s (its comment says how it was measured).
struct Rung {
  const char* chain;
  double kbps;
};
const Rung kRungs[] = {{"GRAB-->HQ-->LINK-->DISPLAY", 194},
                       {"GRAB-->MQ-->LINK-->DISPLAY", 117},
                       {"GRAB-->LQ-->LINK-->DISPLAY", 36}};
constexpr double kWideKbps = 10000;

// At `scale` times the frame rate, each chain needs scale times as much.
double Need(const std::string& chain, double scale) {
  for (const Rung& r : kRungs) {
    if (chain == r.chain) return r.kbps * scale;
  }
  return 1e9;  // no chain sends nothing that fits
}
// The best chain for a link of kbps.
std::string Best(double kbps, double scale) {
  for (const Rung& r : kRungs) {
    if (r.kbps * scale <= kbps) return r.chain;
  }
  return kRungs[2].chain;
}

// The demo's policy for scale times its frame rate, into dir: the bounds on
// "rate" and the rates LINK probes for, scale times as high.
std::string ScaledPolicy(const std::string& dir, double scale) {
  const std::string source = std::string(ZEPH_SOURCE_DIR) + "/examples/nimbrel/zephRules.xml";
  if (scale == 1) return source;
  std::ifstream in(source);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  // A bound of a comparison on "rate": the last awareness before it is
  // "rate" and its comparison has not ended between them.
  auto onRate = [&](size_t at) {
    const size_t awareness = text.rfind("<awareness>", at);
    return awareness != std::string::npos &&
           text.compare(awareness, 27, "<awareness>rate</awareness>") == 0 &&
           text.find("</comparison>", awareness) > at;
  };
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    size_t start = std::string::npos;
    for (const char* tag : {"<lowerbound>", "<upperbound>", "<param name=\"probeKbps\">"}) {
      const size_t length = std::strlen(tag);
      if (text.compare(at, length, tag) != 0) continue;
      if (tag[1] == 'p' || onRate(at)) start = at + length;
    }
    if (start == std::string::npos) continue;
    size_t stop = start;
    while (stop < text.size() && (std::isdigit(static_cast<unsigned char>(text[stop])) ||
                                  text[stop] == '.')) {
      ++stop;
    }
    if (stop == start) continue;
    char value[32];
    std::snprintf(value, sizeof value, "%g", std::stod(text.substr(start, stop - start)) * scale);
    out.append(text, copied, start - copied);
    out += value;
    copied = stop;
  }
  out.append(text, copied);
  const std::string path = dir + "/zephRules.xml";
  std::ofstream(path) << out;
  return path;
}

struct Step {
  double kbps;
  int latencyMs;
  double seconds;
};

struct Sample {
  uint64_t ms;
  std::string chain;
  double estimate;
  uint64_t sent, received;
};

std::vector<Sample> ReadSamples(const std::string& path) {
  std::vector<Sample> samples;
  std::ifstream in(path);
  Sample s;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> s.ms >> s.chain >> s.estimate >> s.sent >> s.received) samples.push_back(s);
  }
  return samples;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Shape(const Step& s) {
  char text[160];
  std::snprintf(text, sizeof text, "tc qdisc replace dev va root tbf rate %.0fkbit burst 4kb latency %dms",
                s.kbps, s.latencyMs);
  return text;
}

// The world of one run, in a child process: A in a new namespace, B in one
// more, a veth pair between (A 10.77.0.1, B 10.77.0.2). Writes each step's
// start (monotonic ms) to steps; the hosts write a.txt and b.txt. Exit 77:
// no namespace; 78: no veth or tc.
[[noreturn]] void World(const std::string& dir, const std::vector<Step>& steps, int intervalMs,
                        const std::string& policy) {
  if (unshare(CLONE_NEWNET) != 0) _exit(77);
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) _exit(78);
  double total = 0;
  for (const Step& s : steps) total += s.seconds;
  const std::string seconds = std::to_string(static_cast<int>(total) + 2);
  const std::string zeph = std::string(ZEPH_BIN_DIR) + "/zeph";
  const pid_t b = fork();
  if (b == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(78);
    if (!Sh("ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up")) _exit(78);
    const pid_t echo = Spawn({zeph, "echo"});
    const pid_t host = Spawn({ZEPH_ADAPT_HOST, policy, "10.77.0.1", seconds,
                              std::to_string(intervalMs), dir + "/b.txt"});
    int status = 0;
    if (host > 0) waitpid(host, &status, 0);
    if (echo > 0) kill(echo, SIGTERM), waitpid(echo, nullptr, 0);
    _exit(host > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 79);
  }
  char c = 0;
  if (b < 0 || read(ready[0], &c, 1) != 1) _exit(78);
  if (!Sh("ip link set lo up && ip link add va type veth peer name vb netns " + std::to_string(b) +
          " && ip addr add 10.77.0.1/24 dev va && ip link set va up && " + Shape(steps[0]))) {
    kill(b, SIGKILL);
    _exit(78);
  }
  c = 'g';
  if (write(go[1], &c, 1) != 1) _exit(78);
  Sleep(300);  // B's address is up
  const pid_t echo = Spawn({zeph, "echo"});
  const pid_t host = Spawn({ZEPH_ADAPT_HOST, policy, "10.77.0.2", seconds,
                            std::to_string(intervalMs), dir + "/a.txt"});
  FILE* marks = std::fopen((dir + "/steps.txt").c_str(), "w");
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) Sh(Shape(steps[i]));
    if (marks != nullptr) std::fprintf(marks, "%llu\n", static_cast<unsigned long long>(GetMonotonicMs())), std::fflush(marks);
    Sleep(static_cast<DWORD>(steps[i].seconds * 1000));
  }
  if (marks != nullptr) std::fclose(marks);
  int status = 0, statusB = 0;
  if (host > 0) waitpid(host, &status, 0);
  waitpid(b, &statusB, 0);
  if (echo > 0) kill(echo, SIGTERM), waitpid(echo, nullptr, 0);
  _exit(host > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && WIFEXITED(statusB) &&
                WEXITSTATUS(statusB) == 0
            ? 0
            : 79);
}

struct Figures {
  double down = -1;      // s from a narrowing to a chain that fits
  double up = -1;        // s from a widening to the best chain
  double delivered = -1; // share of A's pictures B received once a chain fit
  double switchesPerMinute = 0;
  double estimateRatio = 0;  // mean estimate over the step's last 5 s / configured
};

// The value of a counter at time ms (the last sample at or before it).
const Sample* At(const std::vector<Sample>& s, uint64_t ms) {
  const Sample* found = nullptr;
  for (const Sample& x : s) {
    if (x.ms > ms) break;
    found = &x;
  }
  return found;
}

std::vector<Figures> Measure(const std::vector<Step>& steps, const std::vector<uint64_t>& starts,
                             const std::vector<Sample>& a, const std::vector<Sample>& b,
                             double scale) {
  std::vector<Figures> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    Figures f;
    const uint64_t from = starts[i];
    const uint64_t to = i + 1 < starts.size() ? starts[i + 1]
                                              : from + static_cast<uint64_t>(steps[i].seconds * 1000);
    const double rate = steps[i].kbps;
    uint64_t fitAt = 0;
    std::string last;
    int switches = 0;
    double sum = 0;
    int n = 0;
    for (const Sample& s : a) {
      if (s.ms < from || s.ms >= to) continue;
      const bool fits = Need(s.chain, scale) <= rate;
      if (fits && fitAt == 0) fitAt = s.ms;
      if (!fits) fitAt = 0;
      if (f.up < 0 && s.chain == Best(rate, scale)) f.up = (s.ms - from) / 1000.0;
      // The first chain installed is no switch.
      if (!last.empty() && last != "-" && s.chain != last) ++switches;
      last = s.chain;
      if (s.ms + 5000 >= to) sum += s.estimate, ++n;
    }
    if (fitAt != 0) {
      f.down = (fitAt - from) / 1000.0;
      // Pictures still on their way at the end are not counted.
      const Sample* a0 = At(a, fitAt);
      const Sample* a1 = At(a, to - 1500);
      const Sample* b0 = At(b, fitAt + 500);
      const Sample* b1 = At(b, to);
      if (a0 && a1 && b0 && b1 && a1->sent > a0->sent) {
        f.delivered = std::min(1.0, static_cast<double>(b1->received - b0->received) /
                                        static_cast<double>(a1->sent - a0->sent));
      }
    }
    f.switchesPerMinute = switches * 60000.0 / static_cast<double>(to - from);
    f.estimateRatio = n > 0 ? sum / n / rate : 0;
    out.push_back(f);
  }
  return out;
}

struct ShapeCase {
  const char* name;
  int intervalMs;
  std::vector<Step> steps;
};

TEST(TwoHosts, TheDemoFollowsTheLinkTcGives) {
  const ShapeCase cases[] = {
      {"shallow narrowing", 500, {{kWideKbps, 50, 15}, {64, 50, 20}, {kWideKbps, 50, 20}}},
      {"deep narrowing", 500, {{kWideKbps, 50, 15}, {64, 1500, 20}, {kWideKbps, 50, 20}}},
      // The standard test's drop-tail queue of 300 ms: a burst of a whole
      // frame passes it at these rates, as it does not a 50 ms one.
      {"capacity steps", 500, {{300, 300, 20}, {750, 300, 20}, {180, 300, 20}, {300, 300, 20}}},
      {"constant between chains", 500, {{160, 300, 60}}},
      // At 10 frames a second every chain needs five times as much: so do
      // the bounds of the policy (a copy) and the link.
      {"capacity steps, 10 frames a second", 100,
       {{1500, 300, 20}, {3750, 300, 20}, {900, 300, 20}, {1500, 300, 20}}},
  };
  // All shapes at once, each world in namespaces of its own.
  std::vector<zephtest::TempDir> dirs(std::size(cases));
  std::vector<pid_t> worlds;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const pid_t w = fork();
    ASSERT_GE(w, 0);
    if (w == 0) {
      World(dirs[i].Path(), cases[i].steps, cases[i].intervalMs,
            ScaledPolicy(dirs[i].Path(), 500.0 / cases[i].intervalMs));
    }
    worlds.push_back(w);
  }
  std::vector<int> statuses;
  for (pid_t w : worlds) {
    int status = 0;
    waitpid(w, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
  }
  for (int s : statuses) {
    if (s == 77) GTEST_SKIP() << "no network namespace can be made here (needs root)";
    if (s == 78) GTEST_SKIP() << "no veth pair or tc tbf here";
  }
  std::printf("| shape | step | kbit/s | to a chain that fits (s) | to the best chain (s) | "
              "pictures delivered | switches/min | estimate / rate at the end |\n"
              "|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ShapeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // ZEPH_SHAPES_KEEP=DIR keeps each shape's lines (DIR/N-{a,b,steps}.txt)
    // for a closer look.
    if (const char* keep = std::getenv("ZEPH_SHAPES_KEEP")) {
      for (const char* f : {"a", "b", "steps"}) {
        Sh("cp " + dirs[i].Path() + "/" + f + ".txt " + keep + "/" + std::to_string(i) + "-" + f +
           ".txt");
      }
    }
    ASSERT_EQ(statuses[i], 0) << "a host failed";
    std::vector<uint64_t> starts;
    std::ifstream marks(dirs[i].Path() + "/steps.txt");
    for (uint64_t t; marks >> t;) starts.push_back(t);
    ASSERT_EQ(starts.size(), c.steps.size());
    const std::vector<Sample> a = ReadSamples(dirs[i].Path() + "/a.txt");
    const std::vector<Sample> b = ReadSamples(dirs[i].Path() + "/b.txt");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::vector<Figures> f = Measure(c.steps, starts, a, b, 500.0 / c.intervalMs);
    for (size_t s = 0; s < c.steps.size(); ++s) {
      std::printf("| %s | %zu | %.0f | %.1f | %.1f | %.0f%% | %.1f | %.2f |\n", c.name, s + 1,
                  c.steps[s].kbps, f[s].down, f[s].up, 100 * f[s].delivered,
                  f[s].switchesPerMinute, f[s].estimateRatio);
      const bool narrower = s > 0 && c.steps[s].kbps < c.steps[s - 1].kbps;
      const bool wider = s > 0 && c.steps[s].kbps > c.steps[s - 1].kbps;
      if (narrower) {
        EXPECT_GE(f[s].down, 0) << "step " << s + 1 << ": no chain that fits";
        EXPECT_LE(f[s].down, 2.0) << "step " << s + 1;
        EXPECT_GE(f[s].delivered, 0.8) << "step " << s + 1;
      }
      if (wider) {
        EXPECT_GE(f[s].up, 0) << "step " << s + 1 << ": the best chain never came back";
        EXPECT_LE(f[s].up, 10.0) << "step " << s + 1;
      }
    }
    if (c.steps.size() == 1) {
      // At most one switch in the minute once the start's climb is over.
      EXPECT_LE(f[0].switchesPerMinute, 1.0);
    }
  }
}

}  // namespace
