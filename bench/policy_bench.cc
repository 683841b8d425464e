// Policy loading and the engine's Start.
//
// Loading: reading a generated policy of 64 rules (256 ids) up to the end of
// StartXMLParse, beside a bare pugixml parse of the same file, in the same
// run. Ours is CZephEngine::Check, which loads the document and reads it
// exactly as Start does (sources, components through the loader, events,
// conditioners and actuators with their named events) but arms nothing; the
// engine is made and destroyed outside the timing. Both sides read the file
// from disk each time. Two rows: a load while another engine of the process
// holds the component library (a host that tests or checks one policy after
// another beside its running engine: the library is not mapped again), and
// a load with no engine holding it, so the library is mapped afresh every
// time, as for a process's first load.
//
// Beside the comparison, the parts every load must make are timed alone, so
// the report shows how much of ours they take: the document load through the
// platform layer, the 320 named events of 64 rules, and the one load of the
// plug-in library the four components share.
//
// Cost per rule: policies of 16 to 128 rules of one comparison each (128
// such rules take all 256 ids, the most a policy builds), read as above with
// the library held; a rule's cost is (load of N rules - load of none) / N.
//
// Start: CZephEngine::Start of the 64-rule policy (the load, then 258
// threads: 192 conditioners, 64 actuators, 2 trace replays), the engine made
// before and stopped and destroyed after the timing, against starting as
// many bare threads as the thread library makes them by default (what the
// engine's threads were made as before they had stacks of their own), each
// waiting until the sample is over, then joined.
//
// Threads: the loading runs on the bench thread; no rule thread starts but
// in the Start comparison.
#include <pugixml.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/xml.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRules = 64;
constexpr int kRounds = 7;             // independent rounds
constexpr int kSamplesPerRound = 40;   // samples per side and round
constexpr int kStartSamples = 4;       // Start samples per side and round
const int kSizes[] = {16, 32, 64, 128};  // rules of one comparison

std::atomic<int> g_boxes{0};

int CountBox(HWND, const char* text, const char* caption, UINT, void*) {
  if (g_boxes.fetch_add(1) == 0) {
    std::fprintf(stderr, "bench: unexpected message box [%s] %s\n", caption, text);
  }
  return IDOK;
}

double OursSample(const std::string& policy, int rules) {
  auto* engine = new CZephEngine(policy.c_str());
  const double t0 = zb::NowNs();
  const bool ok = engine->Check();
  const double t1 = zb::NowNs();
  if (!ok || engine->GetRuleCount() != rules) {
    zb::Fail("the engine did not read " + policy + " whole (" +
             std::to_string(engine->GetRuleCount()) + " rules of " + std::to_string(rules) + ")");
  }
  delete engine;
  return (t1 - t0) / 1000.0;
}

double RefSample(const std::string& policy) {
  pugi::xml_document doc;
  const double t0 = zb::NowNs();
  pugi::xml_parse_result result = doc.load_file(policy.c_str());
  const double t1 = zb::NowNs();
  if (!result) zb::Fail(std::string("pugixml: ") + result.description());
  return (t1 - t0) / 1000.0;
}

// The document load alone, through the platform layer's wrapper (what
// InitializeXML does before StartXMLParse reads the tree).
double LoadSample(const std::string& policy) {
  IXMLDOMDocument document;
  const double t0 = zb::NowNs();
  const bool ok = document.load(policy.c_str());
  const double t1 = zb::NowNs();
  if (!ok) zb::Fail("the platform layer could not load " + policy);
  return (t1 - t0) / 1000.0;
}

// The named events 64 rules make, named as the engine names them: each
// object takes the next id, from '0' on (a comparison one, a boolean two, an
// actuator one); closed outside the timing.
double EventsSample() {
  struct Made {
    const char* prefix;
    bool nextId;  // false: the same id as the name before
  };
  static const Made kPerRule[] = {{"CompareConditionerEvent", true},
                                  {"CompareConditionerEvent", true},
                                  {"LBooleanConditionerEvent", true},
                                  {"RBooleanConditionerEvent", false},
                                  {"AwareActuator", true}};
  static char names[kRules * 5][40];
  static bool named = false;
  if (!named) {
    int n = 0;
    char id = '0' - 1;
    for (int rule = 0; rule < kRules; ++rule) {
      for (const Made& made : kPerRule) {
        if (made.nextId) id = static_cast<char>(id + 1);
        std::snprintf(names[n++], sizeof names[0], "%s%c", made.prefix, id);
      }
    }
    named = true;
  }
  HANDLE handles[kRules * 5];
  const double t0 = zb::NowNs();
  for (int i = 0; i < kRules * 5; ++i) handles[i] = CreateEventA(nullptr, FALSE, FALSE, names[i]);
  const double t1 = zb::NowNs();
  for (HANDLE h : handles) CloseHandle(h);
  return (t1 - t0) / 1000.0;
}

// The plug-in library's load and the look-up of its entry; unloaded outside
// the timing, as the engine unloads it on destruction.
double LibrarySample() {
  const std::string path = zb::NoopPluginPath();
  const double t0 = zb::NowNs();
  HMODULE module = LoadLibraryA(path.c_str());
  const bool found = module != nullptr && GetProcAddress(module, "GetThisComponent") != nullptr;
  const double t1 = zb::NowNs();
  if (!found) zb::Fail("the plug-in library did not load: " + path);
  FreeLibrary(module);
  return (t1 - t0) / 1000.0;
}

// A policy of `rules` rules, each one comparison on the bandwidth trace of
// WritePolicy's folder with a one-step action, beside that policy.
std::string WriteSizedPolicy(const std::string& dir, int rules) {
  std::string x = "<?xml version=\"1.0\"?>\n<policy>\n <Awareness>\n";
  x += "  <source name=\"bw\">\n   <category>Awareness.NetworkAware.Velbin</category>\n"
       "   <dataloc>File</dataloc>\n   <param name=\"fileDir\">bw.ini</param>\n"
       "   <param name=\"fileArea\">bandwidth</param>\n  </source>\n";
  x += " </Awareness>\n <Components>\n";
  for (int c = 0; c < 4; ++c) {
    x += "  <component name=\"stage" + std::to_string(c) + "\">\n   <location>" +
         zb::NoopPluginPath() + "</location>\n  </component>\n";
  }
  x += " </Components>\n <Rules>\n";
  for (int r = 0; r < rules; ++r) {
    x += "  <rule>\n   <condition><comparison op=\"BIGGER\"><awareness>bw</awareness>"
         "<lowerbound>" +
         std::to_string(100 + 10 * r) + "</lowerbound></comparison></condition>\n   <Action>\n";
    x += "    <step name=\"stage" + std::to_string(r % 4) + "\"><param name=\"level\">" +
         std::to_string(r) + "</param></step>\n   </Action>\n  </rule>\n";
  }
  x += " </Rules>\n</policy>\n";
  const std::string path = dir + "/sized" + std::to_string(rules) + ".xml";
  std::ofstream(path) << x;
  return path;
}

int CountThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Start alone: made before and destroyed after the timing. *threads gets
// how many threads Start left running.
double StartSample(const std::string& policy, int* threads) {
  auto* engine = new CZephEngine(policy.c_str());
  const int before = CountThreads();
  const double t0 = zb::NowNs();
  const bool ok = engine->Start();
  const double t1 = zb::NowNs();
  *threads = CountThreads() - before;
  if (!ok || engine->GetRuleCount() != kRules) zb::Fail("the engine did not start the policy");
  delete engine;
  return (t1 - t0) / 1000.0;
}

// `count` threads started as the thread library makes them by default, each
// waiting until all are started; joined outside the timing.
double BareThreadsSample(int count) {
  std::mutex m;
  std::condition_variable cv;
  bool over = false;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  const double t0 = zb::NowNs();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return over; });
    });
  }
  const double t1 = zb::NowNs();
  {
    std::lock_guard<std::mutex> lock(m);
    over = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  return (t1 - t0) / 1000.0;
}

}  // namespace

int main() {
  zb::TempDir dir;
  const std::string policy = zb::WritePolicy(dir.Path(), kRules, 50, 100);
  std::vector<std::string> sized;
  for (int n : kSizes) sized.push_back(WriteSizedPolicy(dir.Path(), n));
  const std::string empty = WriteSizedPolicy(dir.Path(), 0);
  SetMessageBoxHandler(&CountBox, nullptr);

  // Start first, unpinned: threads made by a pinned thread would all share
  // its core.
  std::vector<zb::Round> starts;
  int startThreads = 0;
  for (int round = -1; round < kRounds; ++round) {
    std::vector<double> start, bare;
    zb::Interleave(
        kStartSamples, [&] { return StartSample(policy, &startThreads); },
        [&] { return BareThreadsSample(startThreads > 0 ? startThreads : 258); }, &start, &bare);
    if (round >= 0) starts.push_back({zb::Median(start), zb::Median(bare)});
  }

  const zb::Placement place = zb::Place(0);
  place.PinBench();

  std::vector<zb::Round> first, repeated, loadRounds, perRule;
  std::vector<double> events, library, perRuleAt[std::size(kSizes)];
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    std::vector<double> oursFirst, refFirst, oursRepeated, refRepeated, load, ref2;
    zb::Interleave(
        kSamplesPerRound, [&] { return OursSample(policy, kRules); },
        [&] { return RefSample(policy); }, &oursFirst, &refFirst);
    zb::Interleave(
        kSamplesPerRound, [&] { return LoadSample(policy); }, [&] { return RefSample(policy); },
        &load, &ref2);
    std::vector<double> e, l;
    for (int i = 0; i < kSamplesPerRound; ++i) {
      e.push_back(EventsSample());
      l.push_back(LibrarySample());
    }
    // The library held by another engine from here on in this round.
    auto holder = std::make_unique<CZephEngine>(policy.c_str());
    if (!holder->Check()) zb::Fail("the holding engine did not read the policy");
    zb::Interleave(
        kSamplesPerRound, [&] { return OursSample(policy, kRules); },
        [&] { return RefSample(policy); }, &oursRepeated, &refRepeated);
    std::vector<double> bySize[std::size(kSizes)], none;
    for (int i = 0; i < kSamplesPerRound; ++i) {
      none.push_back(OursSample(empty, 0));
      for (size_t k = 0; k < std::size(kSizes); ++k) {
        bySize[k].push_back(OursSample(sized[k], kSizes[k]));
      }
    }
    holder.reset();
    if (round < 0) continue;
    first.push_back({zb::Median(oursFirst), zb::Median(refFirst)});
    repeated.push_back({zb::Median(oursRepeated), zb::Median(refRepeated)});
    loadRounds.push_back({zb::Median(load), zb::Median(ref2)});
    events.push_back(zb::Median(e));
    library.push_back(zb::Median(l));
    const double base = zb::Median(none);
    double at[std::size(kSizes)];
    for (size_t k = 0; k < std::size(kSizes); ++k) {
      at[k] = (zb::Median(bySize[k]) - base) / kSizes[k];
      perRuleAt[k].push_back(at[k]);
    }
    perRule.push_back({at[std::size(kSizes) - 1], at[2]});
  }
  SetMessageBoxHandler(nullptr, nullptr);
  if (g_boxes.load() != 0) zb::Fail(std::to_string(g_boxes.load()) + " message boxes shown");

  const zb::RoundFigures loadFig = zb::Summarise(loadRounds);
  const double parts = loadFig.ours + zb::Median(events) + zb::Median(library);
  std::printf("  parts timed alone: the document load %.1f us (bare parse %.1f us), 320 named\n"
              "  events %.1f us, the plug-in library's load %.1f us: together %.2fx the bare\n"
              "  parse; the rest reads the tree into the model and builds 2 sources, 4\n"
              "  components, 192 conditioners, 64 actuators\n",
              loadFig.ours, loadFig.ref, zb::Median(events), zb::Median(library),
              parts / loadFig.ref);
  std::printf("  cost per rule of one comparison (median of rounds):\n ");
  for (size_t k = 0; k < std::size(kSizes); ++k) {
    std::printf(" %d rules %.2f us%s", kSizes[k], zb::Median(perRuleAt[k]),
                k + 1 < std::size(kSizes) ? "," : "\n");
  }
  std::printf("  Start left %d threads running; the reference starts as many\n", startThreads);
  zb::Report("policy loading, 64 rules (256 ids), another engine holding the library", "us",
             repeated, zb::Aim::kAtMost, 3.5, place.Label());
  zb::Report("policy loading, 64 rules (256 ids), the library loaded afresh", "us", first,
             zb::Aim::kAtMost, 4.5, place.Label());
  zb::Report("policy loading: cost per rule, 128 rules against 64", "us", perRule,
             zb::Aim::kAtMost, 1.10, place.Label());
  zb::Report("engine Start, 64 rules, against as many bare threads", "us", starts,
             zb::Aim::kAtMost, 0.70, "unpinned: the engine's threads go where the system puts them");
  return 0;
}
