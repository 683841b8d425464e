// Pieces the benchmarks share: the bare relay that is the reference of every
// signal path, a scratch folder, and the generated policy and traces.
//
// Thread contract: a BareRelay is built, sent through and destroyed on one
// thread (the benchmark's); its hop threads only wait and pass on. The other
// helpers are plain functions of the calling thread.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "temp_dir.h"
#include "trace.h"

extern char** environ;

namespace zeph::bench {

// A chain of `hops` threads joined by mutex + condition variable: Send sets
// the first slot, each thread wakes, clears its slot and sets the next; the
// last runs atEnd. So one Send costs exactly `hops` thread wake-ups. The
// setter notifies after it has let go of the mutex, so the woken thread
// never finds the mutex still held.
// Hop thread k is pinned to cores[k] when cores has that many entries.
class BareRelay {
 public:
  BareRelay(int hops, std::function<void()> atEnd, const std::vector<int>& cores = {})
      : m_slots(hops), m_atEnd(std::move(atEnd)) {
    for (auto& slot : m_slots) slot = std::make_unique<Slot>();
    for (int i = 0; i < hops; ++i) {
      const int core = static_cast<size_t>(i) < cores.size() ? cores[static_cast<size_t>(i)] : -1;
      m_threads.emplace_back([this, i, core] {
        PinHere(core);
        Run(i);
      });
    }
  }
  ~BareRelay() {
    for (auto& slot : m_slots) {
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->quit = true;
      }
      slot->cv.notify_one();
    }
    for (auto& t : m_threads) t.join();
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  void Send() { Set(0); }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    bool quit = false;
  };

  void Set(size_t i) {
    Slot& slot = *m_slots[i];
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.set = true;
    }
    slot.cv.notify_one();
  }

  void Run(int i) {
    Slot& slot = *m_slots[static_cast<size_t>(i)];
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.cv.wait(lock, [&] { return slot.set || slot.quit; });
        if (slot.quit) return;
        slot.set = false;
      }
      if (static_cast<size_t>(i) + 1 < m_slots.size()) {
        Set(static_cast<size_t>(i) + 1);
      } else {
        m_atEnd();
      }
    }
  }

  std::vector<std::unique_ptr<Slot>> m_slots;
  std::function<void()> m_atEnd;
  std::vector<std::thread> m_threads;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
using TempDir = zephtest::TempDir;

// A child process of the bench whose stdout comes back through a pipe.
struct ChildProcess {
  pid_t pid = 0;
  int out = -1;  // read end of its stdout
};

// Starts args[0] with args (the bench's environment), its stdout piped.
inline ChildProcess SpawnChild(const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildProcess c;
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    Fail("cannot run " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  c.out = pipefd[0];
  return c;
}

// Reads the child's stdout to its end and reaps it: its wait status in
// *status, its peak resident size (wait4's ru_maxrss) in *maxrssKiB.
inline std::string AwaitChild(const ChildProcess& c, int* status, long* maxrssKiB) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(c.out);
  rusage usage{};
  if (wait4(c.pid, status, 0, &usage) != c.pid) Fail("wait4 failed");
  *maxrssKiB = usage.ru_maxrss;
  return out;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Fail("cannot write " + path);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) Fail("cannot write " + path);
}

// An INI trace: entries 1..count at t = i * spacingMs, value = valueOf(i).
inline std::string MakeTrace(const std::string& section, int count, int spacingMs,
                             const std::function<std::string(int)>& valueOf) {
  std::vector<std::pair<double, std::string>> entries;
  for (int i = 1; i <= count; ++i) entries.emplace_back(i * spacingMs / 1000.0, valueOf(i));
  return zephtest::Trace(entries, section);
}

inline std::string NoopPluginPath() {
  return std::string(ZEPH_BENCH_PLUGIN_DIR) + "/libbench_noop.so";
}

// The policy of `rules` rules that the loading and memory benchmarks read:
// two trace sources (bandwidth, CPU), four components of the no-op plug-in
// (by full path), and per rule an AND of two comparisons with a two-step
// action. Each rule takes four ids (two compare conditioners, one boolean,
// one actuator), so 64 rules use all 256. Traces go beside the policy, and
// the policy names them relatively, as a user's policy would. Returns the
// policy's path.
inline std::string WritePolicy(const std::string& dir, int rules, int traceEntries,
                               int traceSpacingMs) {
  WriteFile(dir + "/bw.ini", MakeTrace("bandwidth", traceEntries, traceSpacingMs, [](int i) {
              return std::to_string(i % 2 == 0 ? 120 : 620);
            }));
  WriteFile(dir + "/cpu.ini", MakeTrace("cpu", traceEntries, traceSpacingMs, [](int i) {
              return std::to_string(i % 3 == 0 ? 15 : 70);
            }));
  std::string x = "<?xml version=\"1.0\"?>\n<policy>\n <Awareness>\n";
  const char* sources[2][3] = {{"bw", "Awareness.NetworkAware.Velbin", "bw.ini"},
                               {"cpu", "Awareness.DeviceAware.AvailableCPU", "cpu.ini"}};
  const char* areas[2] = {"bandwidth", "cpu"};
  for (int s = 0; s < 2; ++s) {
    x += std::string("  <source name=\"") + sources[s][0] + "\">\n   <category>" + sources[s][1] +
         "</category>\n   <dataloc>File</dataloc>\n   <param name=\"fileDir\">" + sources[s][2] +
         "</param>\n   <param name=\"fileArea\">" + areas[s] + "</param>\n  </source>\n";
  }
  x += " </Awareness>\n <Components>\n";
  for (int c = 0; c < 4; ++c) {
    x += "  <component name=\"stage" + std::to_string(c) + "\">\n   <location>" +
         NoopPluginPath() + "</location>\n   <param name=\"level\">" + std::to_string(c) +
         "</param>\n  </component>\n";
  }
  x += " </Components>\n <Rules>\n";
  for (int r = 0; r < rules; ++r) {
    const double lo = 100 + 10 * r;
    x += "  <rule>\n   <condition><boolean op=\"AND\">";
    x += "<left><comparison op=\"BIGGER\"><awareness>bw</awareness><lowerbound>" +
         std::to_string(lo) + "</lowerbound></comparison></left>";
    x += "<right><comparison op=\"BETWEEN\"><awareness>cpu</awareness><lowerbound>10</lowerbound>"
         "<upperbound>" +
         std::to_string(50 + r) + "</upperbound></comparison></right>";
    x += "</boolean></condition>\n   <Action>\n";
    for (int step = 0; step < 2; ++step) {
      x += "    <step name=\"stage" + std::to_string((r + step) % 4) +
           "\"><param name=\"level\">" + std::to_string(r) + "</param></step>\n";
    }
    x += "   </Action>\n  </rule>\n";
  }
  x += " </Rules>\n</policy>\n";
  const std::string path = dir + "/policy64.xml";
  WriteFile(path, x);
  return path;
}

}  // namespace zeph::bench
