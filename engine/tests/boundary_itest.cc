// Every call into a component ends at one boundary: whatever a component
// throws, from whichever call, becomes one application box with the text of
// a failed pipeline, and the engine goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Actuator.h"
#include "engine_test_util.h"
#include "zeph/MetaObject.h"
#include "zeph/port/msgbox_recorder.h"

using namespace enginetest;

namespace {

// bw: 50 at once, then 700. Rule 0 (bw at most 100) installs the faulty
// component with a step parameter; rule 1 (bw at least 500) installs
// "double"; rule 2 watches the faulty tool as a "Component" source and
// installs "double" too. So a healthy engine ends with "double" installed.
std::string FaultyPolicy(TempDir& dir, const std::string& throwIn, const std::string& throwAs) {
  const std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}, {0.3, "700"}}));
  return dir.Write(
      "p.xml",
      Policy("<Awareness>" + TraceSource("bw", trace) +
             "<src name=\"probe\"><category>Awareness.NetworkAware.Velbin</category>"
             "<dataloc>Component</dataloc><param name=\"component\">faulty</param></src>"
             "</Awareness><Components><c name=\"faulty\"><location>" +
             PluginPath("engine_faulty") + "</location><param name=\"throwIn\">" + throwIn +
             "</param><param name=\"throwAs\">" + throwAs + "</param></c>" +
             ScaleComponent("double", "<param name=\"factor\">2</param>") +
             "</Components><Rules>"
             "<r><condition><comparison op=\"SMALLER\"><awareness>bw</awareness>"
             "<upperbound>100</upperbound></comparison></condition>"
             "<Action><s c=\"faulty\"><p name=\"quality\">low</p></s></Action></r>"
             "<r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness>"
             "<lowerbound>500</lowerbound></comparison></condition>"
             "<Action><s c=\"double\"/></Action></r>"
             "<r><condition><comparison op=\"BIGGER\"><awareness>probe</awareness>"
             "<lowerbound>1</lowerbound></comparison></condition>"
             "<Action><s c=\"double\"/></Action></r></Rules>"));
}

TEST(ComponentBoundary, AnExceptionFromAnyCallIsOneBoxAndTheEngineGoesOn) {
  const char* calls[] = {"SetConfParam", "SetAppParam", "Start", "Stop", "GetInterface"};
  const struct {
    const char* as;
    const char* reason;  // empty: "faulty threw from CALL"
  } kinds[] = {{"runtime", ""}, {"int", "an exception that is not a std::exception"}};
  for (const char* call : calls) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(call) + " " + kind.as);
      const std::string text =
          std::string("the pipeline failed: ") +
          (kind.reason[0] != '\0' ? kind.reason : std::string("faulty threw from ") + call);
      TempDir dir;
      const std::string policy = FaultyPolicy(dir, call, kind.as);
      CMessageBoxRecorder boxes;
      {
        HostWindow host;
        CZephEngine engine(policy.c_str());
        ASSERT_TRUE(engine.Start());
        // The trace's second value still fires its rule after the fault.
        EXPECT_TRUE(host.PumpUntil(
            [&] {
              const auto& lines = host.Lines();
              return !lines.empty() && lines.back().find("bw: 700") != std::string::npos &&
                     ActionOf(lines.back()) == "double";
            },
            5000));
        char peer[] = "peer";
        engine.SetAppParam("faulty", "anything", peer);
        host.PumpFor(100);
        EXPECT_EQ(Feed(7), 14);
        engine.Stop();
      }
      ASSERT_EQ(boxes.Count(), 1u);
      EXPECT_EQ(boxes.Boxes()[0].text, text);
    }
  }
}

// A configuration that throws installs nothing: the chain before stays in
// place. The rule tries again when it fires again, and its fault is told
// once.
TEST(ComponentBoundary, AChainWhoseComponentThrowsWhileConfiguredIsNotInstalled) {
  TempDir dir;
  CMessageBoxRecorder boxes;
  HostWindow host;
  TestEngine engine(FaultyPolicy(dir, "SetConfParam", "runtime").c_str());
  engine.Initialize();  // installs rule 0's chain: the faulty component throws
  EXPECT_EQ(Feed(7), std::nullopt);  // nothing installed
  ASSERT_EQ(boxes.Count(), 1u);
  // The board named the chain, then, once it failed, what is in place.
  ASSERT_TRUE(host.WaitForLines(2, 2000));
  EXPECT_EQ(host.Actions().back(), "");

  ACTCOMPNT step;
  step.pCompn = engine.Components()[1];  // "double"
  CArray<ACTCOMPNT, ACTCOMPNT&> good;
  good.Add(step);
  g_pMetaObject->SetCompnArray(&good);
  EXPECT_EQ(Feed(7), 14);
  engine.Actuators()[0]->CarryOut();  // the faulty chain again: told once
  EXPECT_EQ(Feed(7), 14);
  EXPECT_EQ(boxes.Count(), 1u);
  ASSERT_TRUE(host.WaitForLines(4, 2000));
  EXPECT_EQ(host.Actions().back(), "double");
}

// The host's own pass raises one type for whatever the component threw, so a
// host that catches std::exception sees every failed run.
TEST(ComponentBoundary, AFailedRunReachesTheHostAsAStdException) {
  TempDir dir;
  const std::string policy = FaultyPolicy(dir, "Start", "int");
  CMessageBoxRecorder boxes;
  CZephEngine engine(policy.c_str());
  engine.Initialize();
  int input = 7;
  CZephEngine::SetMetaObjectInput(&input, sizeof input);
  try {
    CZephEngine::StartMetaObject();
    ADD_FAILURE() << "the run did not fail";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "an exception that is not a std::exception");
  }
  EXPECT_EQ(boxes.Count(), 0u);  // the host reports it
}

}  // namespace
