// Soak: the 64-rule policy under load for ZEPH_SOAK_SECONDS (default 60).
//
// Four bandwidth traces with one entry every millisecond feed 64 rules
// (comparisons, AND, OR, and OR of an AND, taking all 256 ids). Each rule's
// chain is 2 to 4 steps over 8 scaling components, and step j of chain k
// adds (k + 1) << 8j to the data, so the result of a run from 0 names the
// chain that ran and shows whether it ran whole: byte j is k + 1 for each of
// its steps and 0 above. The test's thread is the host: it runs the pipeline
// as fast as it can, reads the status text, pumps its window, and every few
// seconds stops the engine and makes a fresh one.
//
// Checks: every run returns (a run with no chain yet raises
// std::invalid_argument, counted); every result is one policy chain, whole;
// every status text read (directly and at each "FormatValueHasBeenUpdated")
// starts with "time: ", has the "\tACTION: " label and names one of the
// policy's chains; Stop returns within one wait (1000 ms) per threaded
// object; resident memory does not grow from the third engine to the last.
//
// The status text lives in an area shared by the user's processes; the test
// points it at a folder of its own so no other engine writes the text it
// checks.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/window.h"

namespace {

using enginetest::TempDir;

constexpr int kRules = 64;
constexpr int kSources = 4;
constexpr int kComponents = 8;
constexpr int kEntries = 9999;  // one a millisecond: longer than an engine lives
constexpr int kEngineMs = 3000;

// One malloc arena: with one per thread (hundreds of threads per engine)
// each keeps the memory it once held, and resident size then shows the
// arenas' high-water marks rather than what the engines keep. Set before
// any test runs and before any rule thread exists. (The runtime folder of
// the status area is private to this program already: see
// testing/private_runtime_dir.cc.)
const int g_oneArena = mallopt(M_ARENA_MAX, 1);

struct Chain {
  std::vector<int> components;
  std::string text;  // the actuator's "c1-->c4-->c0"
};

std::vector<Chain> MakeChains() {
  std::vector<Chain> chains;
  std::set<std::string> texts;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  while (static_cast<int>(chains.size()) < kRules) {
    Chain c;
    const int length = 2 + static_cast<int>(chains.size()) % 3;
    while (static_cast<int>(c.components.size()) < length) {
      const int pick = static_cast<int>(next() % kComponents);
      if (std::find(c.components.begin(), c.components.end(), pick) == c.components.end()) {
        c.components.push_back(pick);
      }
    }
    for (size_t j = 0; j < c.components.size(); ++j) {
      c.text += (j == 0 ? "" : "-->") + std::string("c") + std::to_string(c.components[j]);
    }
    if (texts.insert(c.text).second) chains.push_back(c);
  }
  return chains;
}

std::string Comparison(int rule, int part) {
  static const char* const kOps[] = {"BIGGER", "SMALLER", "BETWEEN", "BESIDE"};
  const int op = (rule + part) % 4;
  const int source = (rule + part) % kSources;
  std::string s = std::string("<comparison operation=\"") + kOps[op] + "\"><awareness>s" +
                  std::to_string(source) + "</awareness>";
  // Uniform values in 0..999: each comparison holds about half the time.
  if (op == 0) s += "<lowerbound>500</lowerbound>";
  if (op == 1) s += "<upperbound>500</upperbound>";
  if (op >= 2) s += "<lowerbound>250</lowerbound><upperbound>750</upperbound>";
  return s + "</comparison>";
}

std::string Boolean(const char* op, const std::string& left, const std::string& right) {
  return std::string("<boolean operation=\"") + op + "\"><l>" + left + "</l><r>" + right +
         "</r></boolean>";
}

// The policy; *ids receives the number of ids (threaded objects) it takes.
std::string MakePolicy(const TempDir& dir, const std::vector<Chain>& chains, int* ids) {
  std::string body = "<Awareness>";
  for (int s = 0; s < kSources; ++s) {
    std::vector<std::pair<double, std::string>> entries;
    uint32_t seed = 7919u * static_cast<uint32_t>(s + 1);
    for (int i = 1; i <= kEntries; ++i) {
      seed = seed * 1664525u + 1013904223u;
      entries.emplace_back(i * 0.001, std::to_string((seed >> 8) % 1000));
    }
    const std::string name = "s" + std::to_string(s);
    body += enginetest::TraceSource(name, dir.Write(name + ".ini", enginetest::Trace(entries)));
  }
  body += "</Awareness><Components>";
  for (int c = 0; c < kComponents; ++c) {
    body += enginetest::ScaleComponent("c" + std::to_string(c), "<param name=\"factor\">1</param>");
  }
  body += "</Components><Rules>";
  *ids = 0;
  for (int k = 0; k < kRules; ++k) {
    std::string condition;
    switch (k % 4) {
      case 0:
        condition = Comparison(k, 0);
        *ids += 1;
        break;
      case 1:
        condition = Boolean("AND", Comparison(k, 0), Comparison(k, 1));
        *ids += 3;
        break;
      case 2:
        condition = Boolean("OR", Comparison(k, 0), Comparison(k, 1));
        *ids += 3;
        break;
      default:
        condition = Boolean("OR", Boolean("AND", Comparison(k, 0), Comparison(k, 1)),
                            Comparison(k, 2));
        *ids += 5;
        break;
    }
    std::string action;
    for (size_t j = 0; j < chains[k].components.size(); ++j) {
      action += "<step c=\"c" + std::to_string(chains[k].components[j]) +
                "\"><p n=\"factor\">1</p><p n=\"offset\">" +
                std::to_string((k + 1) << (8 * j)) + "</p></step>";
    }
    body += "<rule><condition>" + condition + "</condition><Action>" + action + "</Action></rule>";
    *ids += 1;  // the actuator
  }
  body += "</Rules>";
  return dir.Write("soak.xml", enginetest::Policy(body));
}

long HeapInUseKiB() { return static_cast<long>(mallinfo2().uordblks / 1024); }

// The median of v[from, to), clamped to v.
[[maybe_unused]] long Median(const std::vector<long>& v, size_t from, size_t to) {
  to = std::min(to, v.size());
  std::vector<long> part(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
  std::sort(part.begin(), part.end());
  return part[part.size() / 2];
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int SoakSeconds() {
  const char* text = std::getenv("ZEPH_SOAK_SECONDS");
  if (text == nullptr || *text == '\0') return 60;
  const int s = std::atoi(text);
  return s > 0 ? s : 60;
}

// The host: checks every status text it sees and keeps the first faults.
class SoakHost {
 public:
  explicit SoakHost(const std::vector<Chain>& chains) {
    for (const Chain& c : chains) m_texts.insert(c.text);
  }
  SoakHost(const SoakHost&) = delete;
  SoakHost& operator=(const SoakHost&) = delete;

  void Pump() { m_window.Drain(); }

  void CheckStatus(const char* text) {
    ++m_statusChecked;
    const std::string line = text;
    // Only before this process's first published line is the area empty.
    if (line.empty() && !m_sawLine) return;
    m_sawLine = true;
    const std::string label = "\tACTION: ";
    const size_t at = line.find(label);
    if (line.rfind("time: ", 0) != 0 || at == std::string::npos ||
        m_texts.count(line.substr(at + label.size())) == 0) {
      Fault("status text not whole: \"" + line + "\"");
    }
  }

  void Fault(const std::string& what) {
    if (m_faults.size() < 20) m_faults.push_back(what);
    ++m_faultCount;
  }

  const std::vector<std::string>& Faults() const { return m_faults; }
  long FaultCount() const { return m_faultCount; }
  long StatusChecked() const { return m_statusChecked; }
  long Updates() const { return m_updates; }

 private:
  void OnMessage(UINT message) {
    if (message != m_formatMessage) return;
    ++m_updates;
    CheckStatus(CZephEngine::GetFormatValue());
  }

  const UINT m_formatMessage = RegisterWindowMessageA("FormatValueHasBeenUpdated");
  std::set<std::string> m_texts;
  bool m_sawLine = false;
  std::vector<std::string> m_faults;
  long m_faultCount = 0;
  long m_statusChecked = 0;
  long m_updates = 0;
  // Last, so it goes first: what it still dispatches finds the rest alive.
  enginetest::EngineWindow m_window{[this](UINT message) { OnMessage(message); }};
};

// The chain whose tags a result from input 0 carries, or -1 when it is no
// policy chain run whole.
int ChainOf(int result, const std::vector<Chain>& chains) {
  const auto bytes = static_cast<uint32_t>(result);
  const int k = static_cast<int>(bytes & 0xFF) - 1;
  if (k < 0 || k >= static_cast<int>(chains.size())) return -1;
  const size_t length = chains[k].components.size();
  for (size_t j = 0; j < 4; ++j) {
    const uint32_t b = (bytes >> (8 * j)) & 0xFF;
    if (b != (j < length ? static_cast<uint32_t>(k + 1) : 0u)) return -1;
  }
  return k;
}

TEST(Soak, SixtyFourRulesUnderLoadWithFreshEngines) {
  ASSERT_EQ(g_oneArena, 1) << "mallopt(M_ARENA_MAX, 1) failed";
  TempDir dir;
  const std::vector<Chain> chains = MakeChains();
  int objects = 0;
  const std::string policy = MakePolicy(dir, chains, &objects);
  ASSERT_LE(objects, 256);

  SoakHost host(chains);
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(SoakSeconds()) * 1000;
  long runs = 0;
  long noChain = 0;
  std::vector<long> perChain(chains.size(), 0);
  std::vector<uint64_t> stopMs;
  std::vector<long> rssKiB;
  std::vector<long> heapKiB;
  int engines = 0;

  do {
    auto engine = std::make_unique<CZephEngine>(policy.c_str());
    ASSERT_TRUE(engine->Start()) << "engine " << engines;
    ASSERT_EQ(engine->GetRuleCount(), kRules);
    const uint64_t until = std::min(end, GetMonotonicMs() + kEngineMs);
    while (GetMonotonicMs() < until) {
      for (int i = 0; i < 64; ++i) {
        const std::optional<int> out = enginetest::Feed(0);
        ++runs;
        if (!out) {
          ++noChain;
          continue;
        }
        const int k = ChainOf(*out, chains);
        if (k < 0) {
          char text[64];
          std::snprintf(text, sizeof text, "run gave 0x%08x: no chain whole", *out);
          host.Fault(text);
        } else {
          ++perChain[k];
        }
      }
      host.CheckStatus(CZephEngine::GetFormatValue());
      host.Pump();
    }
    const uint64_t stopStart = GetMonotonicMs();
    ASSERT_TRUE(engine->Stop());
    stopMs.push_back(GetMonotonicMs() - stopStart);
    engine.reset();
    host.Pump();
    rssKiB.push_back(ResidentKiB());
    heapKiB.push_back(HeapInUseKiB());
    ++engines;
  } while (GetMonotonicMs() < end);

  for (const std::string& f : host.Faults()) ADD_FAILURE() << f;
  EXPECT_EQ(host.FaultCount(), 0);

  int chainsSeen = 0;
  for (long n : perChain) chainsSeen += n > 0 ? 1 : 0;
  std::vector<uint64_t> sorted = stopMs;
  std::sort(sorted.begin(), sorted.end());
  std::printf("soak: %d engines, %ld runs (%ld before any chain), %d of %d chains seen, "
              "%ld status texts checked (%ld updates); Stop median %llu ms, max %llu ms "
              "(bound %d ms); VmRSS KiB after each engine:",
              engines, runs, noChain, chainsSeen, kRules, host.StatusChecked(), host.Updates(),
              static_cast<unsigned long long>(sorted[sorted.size() / 2]),
              static_cast<unsigned long long>(sorted.back()), objects * 1000);
  for (long r : rssKiB) std::printf(" %ld", r);
  std::printf("; heap in use KiB:");
  for (long h : heapKiB) std::printf(" %ld", h);
  std::printf("\n");

  EXPECT_GT(runs - noChain, 0) << "no run ever went through a chain";
  EXPECT_GT(host.Updates(), 0) << "no status update reached the host";
  EXPECT_GT(chainsSeen, 1) << "the chain never changed";
  for (uint64_t ms : stopMs) EXPECT_LE(ms, static_cast<uint64_t>(objects) * 1000);

  // From the third engine on, caches and pools have settled; what grows
  // after that is kept per engine. Resident size moves by a few MiB from one
  // sample to the next (the C library's cache of thread stacks), so medians
  // of three engines are compared: engines 3 to 5 against the last three.
  // Under a sanitizer the runtime's own shadow and per-thread caches make
  // resident size say nothing about the engine: the figures are printed, and
  // LeakSanitizer (ASan builds) answers for leaks there.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  if (rssKiB.size() >= 6) {
    const size_t n = rssKiB.size();
    EXPECT_LE(Median(rssKiB, n - 3, n) - Median(rssKiB, 2, 5), 8 * 1024)
        << "resident memory grew from engines 3-5 to the last three of " << n;
    // Bytes the heap holds are exact: a leak of a few KiB per engine shows.
    EXPECT_LE(Median(heapKiB, n - 3, n) - Median(heapKiB, 2, 5), 1024)
        << "heap in use grew from engines 3-5 to the last three of " << n;
  }
#endif
}

}  // namespace
