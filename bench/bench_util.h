// Pieces the benchmarks share: the bare relay that is the reference of every
// signal path (and the condition-variable relay it is measured against), a
// scratch folder, and the generated policy and traces.
//
// Thread contract: a relay is built, sent through and destroyed on one
// thread (the benchmark's); its hop threads only wait and pass on. The other
// helpers are plain functions of the calling thread.
#pragma once

#include <dirent.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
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

// One link of a relay joined by a futex word: a setter makes a system call
// only when the thread is asleep on the word, a waiter none when the word is
// already set, and no lock is taken on either side.
class FutexLink {
 public:
  void Set() { Post(kSet); }
  void Quit() { Post(kQuit); }
  // Waits for a Set (taking it) or Quit; false on Quit.
  bool Take() {
    for (;;) {
      uint32_t v = m_word.load(std::memory_order_acquire);
      if (v == kQuit) return false;
      if (v == kSet) {
        if (m_word.compare_exchange_weak(v, kClear, std::memory_order_acquire)) return true;
        continue;
      }
      if (v == kClear && !m_word.compare_exchange_weak(v, kAsleep, std::memory_order_relaxed)) {
        continue;
      }
      syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
    }
  }

 private:
  enum : uint32_t { kClear, kSet, kAsleep, kQuit };
  void Post(uint32_t what) {
    if (m_word.exchange(what, std::memory_order_release) == kAsleep) {
      syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
  alignas(64) std::atomic<uint32_t> m_word{kClear};
};

// One link joined by mutex + condition variable, the setter notifying after
// it has let go of the mutex, so the woken thread never finds the mutex
// still held.
class CondVarLink {
 public:
  void Set() { Post(&m_set); }
  void Quit() { Post(&m_quit); }
  bool Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_set || m_quit; });
    if (m_quit) return false;
    m_set = false;
    return true;
  }

 private:
  void Post(bool* flag) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      *flag = true;
    }
    m_cv.notify_one();
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
  bool m_quit = false;
};

// A chain of `hops` threads: Send sets the first link, each thread wakes,
// takes its link and sets the next; the last runs atEnd. So one Send costs
// exactly `hops` thread wake-ups.
// Hop thread k is pinned to cores[k] when cores has that many entries.
template <class Link>
class Relay {
 public:
  Relay(int hops, std::function<void()> atEnd, const std::vector<int>& cores = {})
      : m_links(hops), m_atEnd(std::move(atEnd)) {
    for (auto& link : m_links) link = std::make_unique<Link>();
    for (int i = 0; i < hops; ++i) {
      const int core = static_cast<size_t>(i) < cores.size() ? cores[static_cast<size_t>(i)] : -1;
      m_threads.emplace_back([this, i, core] {
        PinHere(core);
        Run(static_cast<size_t>(i));
      });
    }
  }
  ~Relay() {
    for (auto& link : m_links) link->Quit();
    for (auto& t : m_threads) t.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Send() { m_links[0]->Set(); }

 private:
  void Run(size_t i) {
    while (m_links[i]->Take()) {
      if (i + 1 < m_links.size()) {
        m_links[i + 1]->Set();
      } else {
        m_atEnd();
      }
    }
  }

  std::vector<std::unique_ptr<Link>> m_links;
  std::function<void()> m_atEnd;
  std::vector<std::thread> m_threads;
};

// The reference of every signal path: the futex relay, the faster of the
// two; hops_bench measures it against the condition-variable one, so the
// report shows it is the limit.
using BareRelay = Relay<FutexLink>;
using CondVarRelay = Relay<CondVarLink>;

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

// Context switches of every thread of this process so far, by thread id.
inline std::map<std::string, long long> ThreadSwitches() {
  std::map<std::string, long long> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) Fail("cannot read /proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    long long total = 0;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
    out[e->d_name] = total;
  }
  closedir(dir);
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

inline std::string NoopPluginPath() { return ZEPH_NOOP_PLUGIN; }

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
