// The virtual clock as a user meets it: `zeph run --clock virtual`, its
// determinism and its agreement with a real-time run, `for` and `hold`
// across a jump of the clock, live sources, and `zeph test`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "host_test_util.h"

using namespace hosttest;
using ::testing::HasSubstr;

namespace {

// Runs policies on the virtual clock and reads back the event stream, the timeline and the test
// reports they leave. Helpers build one-line policies around a single source bw and turn the
// stream into records that tests filter by kind. Because virtual time does not depend on the
// machine, times are compared exactly; the one comparison with a real-time run allows a tolerance
// taken from the traces. The later tests cover comparisons over a time window, whose statistic is
// worked out from how long each value stood.
const std::string kExamples = std::string(ZEPH_SOURCE_DIR) + "/examples";

struct EVENTLINE {
  double t;
  std::string event;
  // -1 when the event names no rule.
  int rule;
  std::string text;  // chain or outcome
};

// Each line of the file is one JSON object. The time and the event kind have to be there; the
// rule, the chain and the outcome are optional, and an outcome would replace a chain if one event
// had both.
std::vector<EVENTLINE> ReadEvents(const std::string& path) {
  std::vector<EVENTLINE> events;
  for (const std::string& line : Lines(ReadFile(path))) {
    const auto j = nlohmann::json::parse(line);
    EVENTLINE e{j["t"].get<double>(), j["event"].get<std::string>(), j.value("rule", -1), ""};
    if (j.contains("chain")) e.text = j["chain"].get<std::string>();
    if (j.contains("outcome")) e.text = j["outcome"].get<std::string>();
    events.push_back(e);
  }
  return events;
}

// Keeps the order of the stream, so indexes into the result follow time.
std::vector<EVENTLINE> Only(const std::vector<EVENTLINE>& events, const std::string& kind) {
  std::vector<EVENTLINE> out;
  for (const EVENTLINE& e : events) {
    if (e.event == kind) out.push_back(e);
  }
  return out;
}

// A bandwidth source "bw" with the trace, then the rules.
std::string Policy(const std::string& trace, const std::string& rules) {
  const std::string scale = Plugin("engine_scale");
  return "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
         "<dataloc>File</dataloc><param k=\"fileDir\">" + trace +
         "</param><param k=\"fileArea\">trace</param></s></Awareness><Components>"
         "<c n=\"double\"><location>" + scale + "</location><param k=\"factor\">2</param></c>"
         "<c n=\"inc\"><location>" + scale + "</location><param k=\"offset\">1</param></c>"
         "</Components><Rules>" + rules + "</Rules></policy>\n";
}

// The bound argument is the name of the element, "upperbound" or "lowerbound", and not a number.
// std::to_string writes the value with six decimals, so 100 becomes 100.000000 in the policy.
std::string Rule(const std::string& attributes, const std::string& op, const char* bound,
                 double value, const std::string& steps) {
  return "<rule " + attributes + "><condition><comparison operation=\"" + op +
         "\"><awareness>bw</awareness><" + bound + ">" + std::to_string(value) + "</" + bound +
         "></comparison></condition><Action>" + steps + "</Action></rule>";
}

TEST(VirtualClock, ForAndHoldAcrossAnHourLongJumpCompleteOnceAtTheirOwnTime) {
  TempDir dir;
  // 50 at 0.1 s installs rule 0 with a hold of 2 s; 700 at 0.2 s starts
  // rule 1's wait of 1 s; the next value comes an hour later.
  dir.Write("t.ini", Trace({{0.1, "50"}, {0.2, "700"}, {3600.0, "60"}}));
  // Rule 0 holds below 100 and rule 1 above 500, so no value of the trace satisfies both, and each
  // chain in the stream can be traced to one entry.
  const std::string policy = dir.Write(
      "p.xml", Policy("t.ini", Rule("hold=\"2000\"", "SMALLER", "upperbound", 100,
                                    "<s c=\"double\"/>") +
                                   Rule("for=\"1000\"", "BIGGER", "lowerbound", 500,
                                        "<s c=\"inc\"/><s c=\"double\"/>")));
  const std::string events = dir.Path() + "/e.jsonl";
  // No --for is given: the virtual run ends by itself after the trace, and the ten seconds of the
  // wait are far less than the hour it covers.
  Zeph zeph(dir, "run", {"run", policy, "--clock", "virtual", "--events", events});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  const std::vector<EVENTLINE> all = ReadEvents(events);

  // The wait ends at 1.2 s, once; the hold defers its firing until 2.1 s,
  // once; an hour later the first rule takes over again.
  const auto firings1 = Only(all, "firing");
  std::vector<double> ruleOne;
  for (const EVENTLINE& e : firings1) {
    if (e.rule == 1) ruleOne.push_back(e.t);
  }
  // 0.2 s plus the wait of 1 s. The whole list is compared, so a second firing during the long
  // jump would fail here.
  EXPECT_EQ(ruleOne, std::vector<double>({1.2}));
  const auto deferred = Only(all, "deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].t, 1.2);
  const auto outcomes = Only(all, "outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  // Rule 0 was installed at 0.1 s and holds for 2 s, so the chain of rule 1, ready since 1.2 s,
  // goes in at 2.1 s and not when the next value arrives.
  EXPECT_EQ(outcomes[0].t, 2.1);
  EXPECT_EQ(outcomes[0].text, "installed");
  const auto chains = Only(all, "chain");
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[0].t, 0.1);
  EXPECT_EQ(chains[0].rule, 0);
  EXPECT_EQ(chains[1].t, 2.1);
  EXPECT_EQ(chains[1].rule, 1);
  EXPECT_EQ(chains[2].t, 3600.0);
  // The value 60 at 3600 s is below 100, which brings rule 0 back.
  EXPECT_EQ(chains[2].rule, 0);
}

// The smallest gap between two entries of the example's traces: a real-time
// run may see an entry's effect up to that much later or earlier.
double TraceStep() {
  // Starts above any gap expected in the traces, so that the first one found replaces it.
  double step = 1e9;
  for (const char* name : {"bandwidth.ini", "cpu.ini"}) {
    // Reset for each file, so the last time of one trace is not measured against the first of the
    // next.
    double previous = -1;
    for (const std::string& line : Lines(ReadFile(kExamples + "/traces/" + name))) {
      // Picks the entries' time lines, a t followed somewhere by an equals sign, and passes over
      // section headers, values and blank lines.
      if (line.size() < 2 || line[0] != 't' || line.find('=') == std::string::npos) continue;
      const double t = std::atof(line.c_str() + line.find('=') + 1);
      // Two entries at the same time are skipped, as a gap of 0 would leave no tolerance at all.
      if (previous >= 0 && t > previous) step = std::min(step, t - previous);
      previous = t;
    }
  }
  return step;
}

// One firing per rule per trace step: a real-time worker may see two
// signals of one value (two comparisons of the same source) as two.
std::map<int, std::vector<double>> FiringsByRule(const std::vector<EVENTLINE>& events,
                                                 double step) {
  std::map<int, std::vector<double>> out;
  for (const EVENTLINE& e : Only(events, "firing")) {
    auto& times = out[e.rule];
    // Measures from the last firing kept, not the last one seen. With a step of 0.5 s, firings at
    // 1.00, 1.02 and 1.50 s become 1.00 and 1.50, since 0.02 is under the half step of 0.25 and
    // 0.50 is over it. The events have to be in order of time.
    if (times.empty() || e.t - times.back() >= step / 2) times.push_back(e.t);
  }
  return out;
}

// Two virtual runs have to give the same stream byte for byte. One real-time run then has to give
// the same chains in the same order, with times that may differ by up to one trace step.
TEST(VirtualClock, ExampleRunsTheSameEveryTimeAndAsInRealTime) {
  TempDir dir;
  const std::string policy = kExamples + "/zeph.xml";
  std::string streams[2];
  for (int i = 0; i < 2; ++i) {
    const std::string events = dir.Path() + "/v" + std::to_string(i) + ".jsonl";
    Zeph zeph(dir, "v" + std::to_string(i), {"run", policy, "--clock", "virtual", "--events",
                                              events});
    ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
    streams[i] = ReadFile(events);
  }
  // Two empty files would be equal too, so this has to come before the comparison.
  ASSERT_FALSE(streams[0].empty());
  EXPECT_EQ(streams[0], streams[1]);

  const std::string real = dir.Path() + "/r.jsonl";
  Zeph zeph(dir, "r", {"run", policy, "--for", "16", "--events", real});
  ASSERT_EQ(zeph.Wait(30000), 0) << zeph.Err();
  const double step = TraceStep();
  // The step is the tolerance below, and also sets which firings are merged; this stops the test
  // if the traces ever get too dense for a real-time run to be judged by it.
  ASSERT_GT(step, 0.05);
  const auto virtualEvents = ReadEvents(dir.Path() + "/v0.jsonl");
  const auto realEvents = ReadEvents(real);

  const auto virtualChains = Only(virtualEvents, "chain");
  const auto realChains = Only(realEvents, "chain");
  // The loop indexes both lists by the same number, so unequal lengths have to end the test here.
  ASSERT_EQ(virtualChains.size(), realChains.size());
  for (size_t i = 0; i < realChains.size(); ++i) {
    EXPECT_EQ(virtualChains[i].rule, realChains[i].rule) << i;
    EXPECT_EQ(virtualChains[i].text, realChains[i].text) << i;
    EXPECT_NEAR(virtualChains[i].t, realChains[i].t, step) << i;
  }
  // The virtual firings are merged by the same rule as the real ones, or the counts could not be
  // compared.
  const auto virtualFirings = FiringsByRule(virtualEvents, step);
  const auto realFirings = FiringsByRule(realEvents, step);
  ASSERT_EQ(virtualFirings.size(), realFirings.size());
  for (const auto& [rule, times] : realFirings) {
    // Throws if the virtual run had no firing of this rule: equal map sizes do not prove equal
    // keys.
    const auto& mine = virtualFirings.at(rule);
    ASSERT_EQ(mine.size(), times.size()) << "rule " << rule;
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(mine[i], times[i], step) << rule;
  }
}

TEST(VirtualClock, LiveSourcesAreRefusedUnlessATraceStandsIn) {
  TempDir dir;
  // The cases give trace files to the live sources one after the other: with none, bandwidth is
  // refused; with one for bandwidth, cpu is refused; with both, the run goes through. A trace for
  // a name that no source has is an error as well.
  struct Case {
    std::vector<std::string> traces;
    int status;
    const char* err;
  } cases[] = {
      {{}, 1, "[Clock Error] The source \"bandwidth\" is live (\"Component\")"},
      {{"--trace", "bandwidth=" + kExamples + "/traces/live-probe.ini"}, 1,
       "[Clock Error] The source \"cpu\" is live (\"Live\")"},
      {{"--trace", "bandwidth=" + kExamples + "/traces/live-probe.ini", "--trace",
        "cpu=" + kExamples + "/traces/live-cpu.ini"},
       0, ""},
      {{"--trace", "nosuch=" + kExamples + "/traces/live-cpu.ini"}, 1,
       "[Trace Error] No source is named \"nosuch\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", kExamples + "/live.xml", "--clock", "virtual"};
    args.insert(args.end(), c.traces.begin(), c.traces.end());
    Zeph zeph(dir, "live", args);
    ASSERT_EQ(zeph.Wait(10000), c.status) << zeph.Err();
    if (c.status != 0) {
      EXPECT_THAT(zeph.Err(), HasSubstr(c.err));
    } else {
      // With both traces in place the run has to do more than start: a chain has to be put in
      // place from their values.
      EXPECT_THAT(zeph.Out(), HasSubstr("ACTION: scale-->offset")) << zeph.Err();
    }
  }
}

TEST(ZephTest, ExamplePassesAndAWrongExpectationFailsWithTheRuleExplained) {
  TempDir dir;
  const std::string junit = dir.Path() + "/ok.xml";
  Zeph ok(dir, "ok", {"test", kExamples + "/zeph.xml", kExamples + "/zeph.expect", "--junit",
                      junit});
  ASSERT_EQ(ok.Wait(10000), 0) << ok.Out() << ok.Err();
  EXPECT_THAT(ok.Out(), HasSubstr(" expectations, 0 failed\n"));
  pugi::xml_document okDoc;
  ASSERT_TRUE(okDoc.load_file(junit.c_str()));
  // Kept for the second run, which changes the text of one expectation and so has to report the
  // same number of cases.
  const int cases = static_cast<int>(okDoc.select_nodes("//testcase").size());
  EXPECT_GT(cases, 5);
  EXPECT_TRUE(okDoc.select_nodes("//failure").empty());

  // The example's chain at 7.5 s is "scale" (rule 0); expect rule 1's.
  std::string wrong = ReadFile(kExamples + "/zeph.expect");
  // The line break belongs to the search text: it keeps this from matching a line that goes on
  // with another step after scale.
  const std::string right = "at 7.5 s the chain is scale\n";
  // Without this a changed example would make the replace below throw instead of failing with a
  // clear message.
  ASSERT_NE(wrong.find(right), std::string::npos);
  wrong.replace(wrong.find(right), right.size(), "at 7.5 s the chain is scale-->offset\n");
  const std::string expect = dir.Write("wrong.expect", wrong);
  const std::string badJunit = dir.Path() + "/bad.xml";
  Zeph bad(dir, "bad", {"test", kExamples + "/zeph.xml", expect, "--junit", badJunit});
  ASSERT_EQ(bad.Wait(10000), 1) << bad.Err();
  EXPECT_THAT(bad.Out(), HasSubstr("FAIL "));
  // The failure gives the expectation, then what was in place, then why the expected rule did not
  // take over. The rule is found from the chain that was expected.
  EXPECT_THAT(bad.Out(), HasSubstr(": at 7.5 s the chain is scale-->offset\n"
                                   "    the chain at 7.5 s is scale (rule 0)\n"
                                   "    rule 1 \"medium bandwidth\" (line 62) at 7.5 s: "
                                   "does not hold: "));
  // Rule 1 needs bandwidth above 100; at 7.5 s the trace is below it.
  EXPECT_THAT(bad.Out(), HasSubstr("\n      condition: AND false: bandwidth = "));
  EXPECT_THAT(bad.Out(), HasSubstr(" BIGGER 100 false; bandwidth = "));
  EXPECT_THAT(bad.Out(), HasSubstr("\n      chain in place: \"scale\" (rule 0)\n"));
  EXPECT_THAT(bad.Out(), HasSubstr(" expectations, 1 failed\n"));
  pugi::xml_document badDoc;
  ASSERT_TRUE(badDoc.load_file(badJunit.c_str()));
  EXPECT_EQ(static_cast<int>(badDoc.select_nodes("//testcase").size()), cases);
  const auto failures = badDoc.select_nodes("//testcase/failure");
  // One wrong expectation gives one failure; the others still pass and do not depend on it.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_STREQ(failures.first().node().attribute("message").value(),
               "at 7.5 s the chain is scale-->offset");
  EXPECT_THAT(failures.first().node().text().get(), HasSubstr("rule 1 \"medium bandwidth\" (line 62) at 7.5 s"));
  EXPECT_STREQ(badDoc.child("testsuites").attribute("failures").value(), "1");
}

}  // namespace

namespace {

// The attributes follow the operation, which has to stay the first attribute, and have to begin
// with a space. The rule holds while the statistic, or the plain value without a window, is above
// 50.
std::string WindowedRule(const std::string& attributes) {
  return "<rule><condition><comparison operation=\"BIGGER\"" + attributes +
         "><awareness>bw</awareness><lowerbound>50</lowerbound></comparison></condition>"
         "<Action><s c=\"double\"/></Action></rule>";
}

TEST(WindowedComparison, TestsTheStatisticAndShowsItInTheStream) {
  TempDir dir;
  // 100 for 900 ms, then 0: the mean of the last second stays above 50
  // until 0 has stood for half of it.
  dir.Write("t.ini", Trace({{0.1, "100"}, {1.0, "0"}, {1.4, "0"}, {1.6, "0"}}));
  const std::string policy =
      dir.Write("p.xml", Policy("t.ini", WindowedRule(" window=\"1000\" statistic=\"mean\"")));
  const std::string events = dir.Path() + "/e.jsonl";
  const std::string svg = dir.Path() + "/t.svg";
  Zeph zeph(dir, "run",
            {"run", policy, "--clock", "virtual", "--events", events, "--timeline", svg});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  // The timeline draws the statistic as a strip of its own with the rule's
  // bound, over the run's virtual 1.6 s.
  pugi::xml_document picture;
  ASSERT_TRUE(picture.load_file(svg.c_str()));
  const auto strip = picture.select_node("//g[@data-source='bw (mean over 1000 ms)']");
  ASSERT_TRUE(strip);
  EXPECT_TRUE(strip.node().select_node("line[@class='bound']"));
  double lastTick = -1;
  for (const auto& tick : picture.select_nodes("//text[@text-anchor='middle']")) {
    // A label that is not a number reads as 0 in atof and cannot raise the maximum.
    lastTick = std::max(lastTick, std::atof(tick.node().text().get()));
  }
  EXPECT_GE(lastTick, 1.0);
  EXPECT_LE(lastTick, 1.6);
  std::vector<double> firings;
  std::vector<nlohmann::json> statistics;
  for (const std::string& line : Lines(ReadFile(events))) {
    const auto j = nlohmann::json::parse(line);
    if (j["event"] == "firing") firings.push_back(j["t"].get<double>());
    if (j["event"] == "statistic") statistics.push_back(j);
  }
  // 0 at 1.0 s: mean 100 (the 0 has not stood yet); at 1.4 s: 60; at
  // 1.6 s: 40, no firing.
  EXPECT_EQ(firings, std::vector<double>({0.1, 1.0, 1.4}));
  // One statistic for each of the four trace entries, so index 2 is the one at 1.4 s and index 3
  // the one at 1.6 s.
  ASSERT_EQ(statistics.size(), 4u);
  EXPECT_EQ(statistics[2]["statistic"], "mean");
  EXPECT_EQ(statistics[2]["window"], 1000);
  EXPECT_DOUBLE_EQ(statistics[2]["value"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(statistics[2]["latest"].get<double>(), 0.0);
  EXPECT_EQ(statistics[2]["values"]["count"], 3);  // 100, 0 and 0
  EXPECT_DOUBLE_EQ(statistics[2]["values"]["min"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(statistics[2]["values"]["max"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(statistics[3]["value"].get<double>(), 40.0);
}

TEST(WindowedComparison, AWaitCancelledOnTheStatisticNamesIt) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.1, "100"}, {1.0, "0"}, {1.4, "0"}, {1.6, "0"}}));
  // No statistic is named here, and the expected text below shows that the mean is then used.
  std::string rule = WindowedRule(" window=\"1000\"");
  rule.replace(0, 5, "<rule for=\"2000\">");
  const std::string policy = dir.Write("p.xml", Policy("t.ini", rule));
  const std::string events = dir.Path() + "/e.jsonl";
  Zeph zeph(dir, "run", {"run", policy, "--clock", "virtual", "--events", events});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  // The wait of 0.1 s ends at 1.6 s, where the mean is 40 and the value 0.
  std::vector<std::string> cancels;
  for (const std::string& line : Lines(ReadFile(events))) {
    const auto j = nlohmann::json::parse(line);
    if (j["event"] == "wait" && j["wait"] == "cancel") {
      // A cancel without a reason would leave the text after the time empty and fail the
      // comparison.
      cancels.push_back(j["t"].dump() + " " + j.value("by", ""));
    }
  }
  // The wait of 2 s would have ended at 2.1 s. The latest value is 0 from 1.0 s on, yet the wait
  // lasts until the mean drops below 50, so the text names the mean and not the value.
  EXPECT_EQ(cancels, std::vector<std::string>({"1.6 bw mean over 1000 ms = 40"}));
}

TEST(WindowedComparison, CheckNamesEveryBadWindowAndStatistic) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.1, "100"}}));
  // The limits are tried from both sides: a window of 3600000 is taken and 3600001 is not, p99 is
  // taken and p100 is not.
  struct Case {
    const char* attributes;
    const char* message;  // "" for none
  } cases[] = {
      {" window=\"1000\"", ""},
      {" window=\"3600000\" statistic=\"p99\"", ""},
      {" window=\"0\"", "[Parse Error] XML Window Error"},
      {" window=\"3600001\"", "[Parse Error] XML Window Error"},
      {" window=\"1.5\"", "[Parse Error] XML Window Error"},
      {" window=\"500\" statistic=\"median\"", "[Parse Error] XML Statistic Error"},
      {" window=\"500\" statistic=\"p100\"", "[Parse Error] XML Statistic Error"},
      {" statistic=\"max\"", "warning: a statistic needs a window"},
  };
  for (const Case& c : cases) {
    const std::string policy = dir.Write("p.xml", Policy("t.ini", WindowedRule(c.attributes)));
    Zeph check(dir, "check", {"check", policy});
    const bool clean = std::string(c.message).empty();
    // The last case gives only a warning and still expects status 1, like the parse errors.
    ASSERT_EQ(check.Wait(10000), clean ? 0 : 1) << c.attributes << check.Out();
    if (!clean) {
      EXPECT_THAT(check.Out(), HasSubstr(std::string(":1: ") + c.message)) << c.attributes;
    }
  }
}

}  // namespace
