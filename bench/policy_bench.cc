// Policy loading: reading a generated policy of 64 rules (256 ids) up to the
// end of StartXMLParse, beside a bare pugixml parse of the same file, in the
// same run. Ours is CZephEngine::Check, which loads the document and reads
// it exactly as Start does (sources, components through the loader, events,
// conditioners and actuators with their named events) but arms nothing; the
// engine is made and destroyed outside the timing. Both sides read the file
// from disk each time.
//
// Beside the comparison, the parts every load must make are timed alone, so
// the report shows how much of ours they take: the document load through the
// platform layer, the 320 named events of 64 rules, and the one load of the
// plug-in library the four components share.
//
// Threads: everything runs on the bench thread; no rule thread starts.
#include <pugixml.hpp>

#include <atomic>
#include <string>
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

std::atomic<int> g_boxes{0};

int CountBox(HWND, const char* text, const char* caption, UINT, void*) {
  if (g_boxes.fetch_add(1) == 0) {
    std::fprintf(stderr, "bench: unexpected message box [%s] %s\n", caption, text);
  }
  return IDOK;
}

double OursSample(const std::string& policy) {
  auto* engine = new CZephEngine(policy.c_str());
  const double t0 = zb::NowNs();
  const bool ok = engine->Check();
  const double t1 = zb::NowNs();
  if (!ok || engine->GetRuleCount() != kRules) {
    zb::Fail("the engine did not read the generated policy whole (" +
             std::to_string(engine->GetRuleCount()) + " rules)");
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

}  // namespace

int main() {
  zb::TempDir dir;
  const std::string policy = zb::WritePolicy(dir.Path(), kRules, 50, 100);
  SetMessageBoxHandler(&CountBox, nullptr);
  const zb::Placement place = zb::Place(0);
  place.PinBench();

  std::vector<zb::Round> rounds, loadRounds;
  std::vector<double> events, library;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    std::vector<double> ours, ref, load, ref2;
    zb::Interleave(
        kSamplesPerRound, [&] { return OursSample(policy); }, [&] { return RefSample(policy); },
        &ours, &ref);
    zb::Interleave(
        kSamplesPerRound, [&] { return LoadSample(policy); }, [&] { return RefSample(policy); },
        &load, &ref2);
    std::vector<double> e, l;
    for (int i = 0; i < kSamplesPerRound; ++i) {
      e.push_back(EventsSample());
      l.push_back(LibrarySample());
    }
    if (round < 0) continue;
    rounds.push_back({zb::Median(ours), zb::Median(ref)});
    loadRounds.push_back({zb::Median(load), zb::Median(ref2)});
    events.push_back(zb::Median(e));
    library.push_back(zb::Median(l));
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
  zb::Report("policy loading, 64 rules (256 ids), to end of StartXMLParse", "us", rounds,
             zb::Aim::kAtMost, 3.0, place.Label());
  return 0;
}
