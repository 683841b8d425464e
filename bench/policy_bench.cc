// Policy loading: reading a generated policy of 64 rules (256 ids) up to the
// end of StartXMLParse, beside a bare pugixml parse of the same file, in the
// same run. Ours is CZephEngine::Check, which loads the document and reads
// it exactly as Start does (sources, components through the loader, events,
// conditioners and actuators with their named events) but arms nothing; the
// engine is made and destroyed outside the timing. Both sides read the file
// from disk each time.
//
// Threads: everything runs on the bench thread; no rule thread starts.
#include <pugixml.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"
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

}  // namespace

int main() {
  zb::TempDir dir;
  const std::string policy = zb::WritePolicy(dir.Path(), kRules, 50, 100);
  SetMessageBoxHandler(&CountBox, nullptr);
  const zb::Placement place = zb::Place(0);
  place.PinBench();

  std::vector<zb::Round> rounds, loadRounds;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    std::vector<double> ours, ref, load, ref2;
    zb::Interleave(
        kSamplesPerRound, [&] { return OursSample(policy); }, [&] { return RefSample(policy); },
        &ours, &ref);
    zb::Interleave(
        kSamplesPerRound, [&] { return LoadSample(policy); }, [&] { return RefSample(policy); },
        &load, &ref2);
    if (round < 0) continue;
    rounds.push_back({zb::Median(ours), zb::Median(ref)});
    loadRounds.push_back({zb::Median(load), zb::Median(ref2)});
  }
  SetMessageBoxHandler(nullptr, nullptr);
  if (g_boxes.load() != 0) zb::Fail(std::to_string(g_boxes.load()) + " message boxes shown");

  const zb::RoundFigures loadFig = zb::Summarise(loadRounds);
  std::printf("  of which the document load alone: %.1f us (bare parse %.1f us); the rest builds\n"
              "  2 sources, 4 components, 64 rules: 192 conditioners and 64 actuators with\n"
              "  256 named events\n",
              loadFig.ours, loadFig.ref);
  zb::Report("policy loading, 64 rules (256 ids), to end of StartXMLParse", "us", rounds,
             zb::Aim::kAtMost, 3.0, place.Label());
  return 0;
}
