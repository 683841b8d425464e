// `zeph run` as a user calls it: status lines and pipeline lines on stdout,
// message boxes on stderr, the exit statuses, and SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "host_test_util.h"

using namespace hosttest;
using ::testing::HasSubstr;

namespace {

TEST(ZephRun, PrintsStatusLinesAndPipelineOutputsInOrder) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.2, "50"}, {0.5, "700"}, {0.8, "60"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  // Run from another folder: the trace is found beside the policy.
  Zeph zeph(dir, "run", {"run", policy, "--for", "1.3", "--feed", "7", "--every", "20"}, "/");
  ASSERT_TRUE(zeph.Spawned());
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  EXPECT_EQ(zeph.Err(), "");

  std::vector<std::string> status, pipeline;
  for (const std::string& l : Lines(zeph.Out())) {
    (l.rfind("pipeline: ", 0) == 0 ? pipeline : status).push_back(l);
  }
  ASSERT_EQ(status.size(), 3u) << zeph.Out();
  EXPECT_THAT(status[0], ::testing::MatchesRegex("time: [0-9]+\tbw: 50; \tACTION: double"));
  EXPECT_THAT(status[1], ::testing::MatchesRegex("time: [0-9]+\tbw: 700; \tACTION: inc-->double"));
  EXPECT_THAT(status[2], ::testing::MatchesRegex("time: [0-9]+\tbw: 60; \tACTION: double"));
  // Only changes are printed: none, 7*2, (7+1)*2, 7*2.
  EXPECT_EQ(pipeline, (std::vector<std::string>{"pipeline: 7 -> (no action)", "pipeline: 7 -> 14",
                                                "pipeline: 7 -> 16", "pipeline: 7 -> 14"}));
}

TEST(ZephRun, FailedStartExitsWithStatus1AndShowsTheBox) {
  TempDir dir;
  Zeph zeph(dir, "run", {"run", dir.Path() + "/missing.xml", "--for", "5"});
  ASSERT_EQ(zeph.Wait(10000), 1);
  EXPECT_EQ(zeph.Out(), "");
  EXPECT_THAT(zeph.Err(), ::testing::StartsWith("[Parse Error] At line 0\n"));
}

TEST(ZephRun, ComponentThatCannotBeLoadedIsACriticalErrorWithStatus1) {
  TempDir dir;
  std::string policy = dir.Write(
      "p.xml", "<policy><Components><c n=\"x\"><location>./libnothing.so</location></c>"
               "</Components></policy>");
  Zeph zeph(dir, "run", {"run", policy, "--for", "5"});
  ASSERT_EQ(zeph.Wait(10000), 1);
  EXPECT_THAT(zeph.Err(), ::testing::StartsWith("[zeph] dll fail"));
  EXPECT_THAT(zeph.Err(), HasSubstr("\n[Critical Error] Create Component Error!\n"));
}

TEST(ZephRun, SigtermEndsARunWithoutTimeLimitWithStatus0) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.05, "50"}, {60, "700"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  Zeph zeph(dir, "run", {"run", policy});
  ASSERT_TRUE(zeph.WaitForOutput("ACTION: double\n", 5000)) << zeph.Err();
  zeph.Signal(SIGTERM);
  EXPECT_EQ(zeph.Wait(3000), 0);
}

TEST(ZephRun, EventsAreJsonLinesAndTheTimelineDrawsThem) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.1, "50"}, {0.3, "700"}, {0.5, "60"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  const std::string events = dir.Path() + "/events.jsonl";
  const std::string svg = dir.Path() + "/run.svg";
  Zeph zeph(dir, "run", {"run", policy, "--for", "0.9", "--events", events, "--timeline=" + svg});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  EXPECT_EQ(Lines(zeph.Out()).size(), 3u);

  std::vector<nlohmann::json> stream;
  for (const std::string& line : Lines(ReadFile(events))) {
    stream.push_back(nlohmann::json::parse(line));  // throws (fails) on a bad line
    // Every number in its shortest exact form, as std::to_chars writes it.
    for (const auto& [key, value] : stream.back().items()) {
      if (!value.is_number()) continue;
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, value.get<double>()).ptr;
      EXPECT_THAT(line, HasSubstr("\"" + key + "\":" + std::string(text, end))) << key;
    }
    // Times are whole microseconds: at most six decimals.
    const std::string t = line.substr(5, line.find(',') - 5);
    const size_t point = t.find('.');
    EXPECT_TRUE(point == std::string::npos || t.size() - point - 1 <= 6) << line;
  }
  std::vector<std::string> values, chains;
  size_t firings = 0;
  double last = 0;
  for (const nlohmann::json& e : stream) {
    ASSERT_TRUE(e["t"].is_number()) << e;
    EXPECT_GE(e["t"].get<double>(), 0.0);
    const std::string kind = e["event"];
    if (kind == "value") {
      EXPECT_EQ(e["source"], "bw");
      values.push_back(e["text"]);
      // Values come in trace order, each after the one before.
      EXPECT_GT(e["t"].get<double>(), last);
      last = e["t"].get<double>();
    } else if (kind == "chain") {
      chains.push_back(e["chain"]);
    } else if (kind == "firing") {
      ++firings;
    }
  }
  EXPECT_EQ(values, (std::vector<std::string>{"50", "700", "60"}));
  EXPECT_EQ(chains, (std::vector<std::string>{"double", "inc-->double", "double"}));
  EXPECT_EQ(firings, 3u);
  EXPECT_EQ(stream.front()["event"], "rule");
  EXPECT_EQ(stream[1]["event"], "bound");
  EXPECT_EQ(stream[1]["upper"], 100.0);

  pugi::xml_document picture;
  ASSERT_TRUE(picture.load_file(svg.c_str()));
  EXPECT_EQ(picture.select_nodes("//g[@class='strip']").size(), 1u);
  EXPECT_EQ(picture.select_nodes("//g[@data-source='bw']/line[@class='bound']").size(), 2u);
  EXPECT_EQ(picture.select_nodes("//rect[@class='span']").size(), chains.size());
  EXPECT_EQ(picture.select_nodes("//line[@class='tick']").size(), firings);
}

TEST(ZephRun, AnEventsFileThatCannotBeWrittenFailsBeforeTheRun) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.1, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  Zeph zeph(dir, "run", {"run", policy, "--for", "5", "--events", dir.Path() + "/no/such.jsonl"});
  ASSERT_EQ(zeph.Wait(5000), 1);
  EXPECT_THAT(zeph.Err(), ::testing::StartsWith("zeph run: cannot write " + dir.Path()));
  EXPECT_EQ(zeph.Out(), "");
}

// A policy whose trace gives a value every millisecond for n ms: hundreds
// of kilobytes of events, more than a pipe or a small file system holds.
std::string BusyPolicy(TempDir& dir, int n) {
  std::vector<std::pair<double, std::string>> values;
  for (int i = 0; i < n; ++i) values.push_back({0.001 * (i + 1), i % 2 == 0 ? "50" : "700"});
  dir.Write("t.ini", Trace(values));
  return dir.Write("p.xml", TwoRulePolicy("t.ini"));
}

// Every line of the events file is a whole JSON object, the last included.
void ExpectWholeLines(const std::string& path) {
  const std::string text = ReadFile(path);
  if (text.empty()) return;
  EXPECT_EQ(text.back(), '\n') << "the file ends inside a line";
  for (const std::string& line : Lines(text)) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// An events FIFO that nobody reads, or whose reader stops reading: the run
// still ends at --for and on SIGINT/SIGTERM, within the outputs' bound of
// 3 s, with exit 1 and a line that names the output. It used to block in
// the open (before the run, with the signals already taken) or in a flush
// on an engine thread, and only SIGKILL ended it.
TEST(ZephRun, AStuckEventsFifoNeverHoldsTheEndOfTheRun) {
  const struct {
    const char* name;
    bool reader;        // a reader that opens the FIFO and never reads
    const char* forSeconds;
    int signal;         // sent once the run is under way; 0 for none
    const char* said;
  } cases[] = {
      {"no reader, --for", false, "0.5", 0, "had no reader for 3 s"},
      {"no reader, SIGINT", false, nullptr, SIGINT, "had no reader for 3 s"},
      {"reader stops, SIGTERM", true, nullptr, SIGTERM, "took nothing for 3 s"},
      {"reader stops, by itself", true, nullptr, 0, "took nothing for 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string policy = BusyPolicy(dir, 4000);
    const std::string fifo = dir.Path() + "/events";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before zeph, so zeph's open finds a reader; never read.
    const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    std::vector<std::string> args = {"run", policy, "--events", fifo};
    if (c.forSeconds != nullptr) args.insert(args.end(), {"--for", c.forSeconds});
    const auto start = std::chrono::steady_clock::now();
    Zeph zeph(dir, "run", args);
    ASSERT_TRUE(zeph.Spawned());
    if (c.signal != 0) {
      ASSERT_TRUE(zeph.WaitForOutput("ACTION", 5000)) << zeph.Err();
      // By now the events fill the pipe many times over.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      zeph.Signal(c.signal);
    }
    EXPECT_EQ(zeph.Wait(15000), 1) << zeph.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(zeph.Err(), "zeph run: cannot write the event stream to " + fifo + ": " + c.said +
                              "; the run ends\n");
    if (reader >= 0) close(reader);
  }
}

// Write errors of --events end the run with exit 1 and a line, and the file
// keeps only whole lines: /dev/full, and a 64 KiB file system that fills
// (made when this process may mount one in a mount namespace of its own).
TEST(ZephRun, WriteErrorsOfTheEventStreamEndTheRunWithWholeLines) {
  TempDir dir;
  const std::string policy = BusyPolicy(dir, 3000);
  std::vector<std::string> targets = {"/dev/full"};
  const std::string small = dir.Path() + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0) {
    targets.push_back(small + "/events.jsonl");
  } else {
    std::printf("no 64 KiB tmpfs (not root, or no mount namespace): /dev/full only\n");
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    Zeph zeph(dir, "run", {"run", policy, "--for", "10", "--events", target});
    EXPECT_EQ(zeph.Wait(15000), 1) << zeph.Err();
    EXPECT_EQ(zeph.Err(), "zeph run: cannot write the event stream to " + target +
                              ": No space left on device; the run ends\n");
    if (target != "/dev/full") {
      EXPECT_GT(ReadFile(target).size(), 40000u);
      ExpectWholeLines(target);
    }
  }
  if (targets.size() > 1) (void)umount(small.c_str());
}

// One rule that holds at once, whose chain is the unruly component with
// the given parameter.
std::string UnrulyPolicy(TempDir& dir, const std::string& key, const std::string& value) {
  dir.Write("t.ini", Trace({{0.0, "1"}}));
  return dir.Write(
      "p.xml",
      "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
      "<dataloc>File</dataloc><param k=\"fileDir\">t.ini</param><param k=\"fileArea\">trace"
      "</param></s></Awareness><Components><c n=\"unruly\"><location>" +
          Plugin("zeph_unruly") + "</location><param k=\"" + key + "\">" + value +
          "</param></c></Components><Rules><r><condition><comparison op=\"BIGGER\">"
          "<awareness>bw</awareness></comparison></condition><Action><s c=\"unruly\"/>"
          "</Action></r></Rules></policy>\n");
}

// Regression: with every run longer than --every, the loop fed again and
// again without looking at the signals; only SIGKILL ended it.
TEST(ZephRun, SignalsEndAFeedWhoseRunsTakeLongerThanEvery) {
  const int signals[] = {SIGINT, SIGTERM};
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    TempDir dir;
    std::string policy = UnrulyPolicy(dir, "sleepMs", "300");
    Zeph zeph(dir, "run", {"run", policy, "--feed", "7", "--every", "20"});
    ASSERT_TRUE(zeph.WaitForOutput("pipeline: 7 -> 7\n", 5000)) << zeph.Out() << zeph.Err();
    zeph.Signal(sig);
    EXPECT_EQ(zeph.Wait(3000), 0);
  }
}

// A plug-in's Start that throws is reported and the run goes on, whatever it
// throws; an int used to end zeph through std::terminate.
TEST(ZephRun, AThrowingStartIsReportedAndTheRunGoesOn) {
  struct Case {
    const char* thrown;
    const char* report;
  } cases[] = {
      {"runtime", "zeph run: the pipeline failed: unruly ran out of patience\n"},
      {"int", "zeph run: the pipeline failed: an exception that is not a std::exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    TempDir dir;
    std::string policy = UnrulyPolicy(dir, "throw", c.thrown);
    Zeph zeph(dir, "run", {"run", policy, "--for", "0.8", "--feed", "7", "--every", "50"});
    ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
    EXPECT_THAT(zeph.Err(), HasSubstr(c.report));
    EXPECT_THAT(zeph.Out(), HasSubstr("pipeline: 7 -> (failed)\n"));
  }
}

// A step whose component throws while it is configured: the chain is not
// installed, one box says why, and the run goes to its end (it used to end
// zeph through std::terminate, exit 134).
TEST(ZephRun, AComponentThrowingFromSetConfParamIsOneMessageAndTheRunEnds) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.0, "1"}, {0.2, "2"}}));
  const std::string policy = dir.Write(
      "p.xml",
      "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
      "<dataloc>File</dataloc><param k=\"fileDir\">t.ini</param><param k=\"fileArea\">trace"
      "</param></s></Awareness><Components><c n=\"unruly\"><location>" +
          Plugin("zeph_unruly") + "</location><param k=\"throw\">config</param></c>"
          "</Components><Rules><r><condition><comparison op=\"BIGGER\"><awareness>bw"
          "</awareness></comparison></condition><Action><s c=\"unruly\"><p n=\"level\">3</p>"
          "</s></Action></r></Rules></policy>\n");
  Zeph zeph(dir, "run", {"run", policy, "--for", "0.8", "--feed", "7", "--every", "50"});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  EXPECT_EQ(zeph.Err(), "[zeph] the pipeline failed: unruly will not be configured\n");
  EXPECT_THAT(zeph.Out(), HasSubstr("pipeline: 7 -> (no action)\n"));
}

TEST(ZephRun, BadCommandLinesExitWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--for"}, {"run", "--for", "0"}, {"run", "--feed", "x"},
      {"run", "--every", "0"}, {"run", "a.xml", "b.xml"}, {"run", "--colour"}, {"run", "--peer"}};
  for (const auto& args : cases) {
    TempDir dir;
    Zeph zeph(dir, "run", args);
    EXPECT_EQ(zeph.Wait(5000), 2) << args.back();
    EXPECT_THAT(zeph.Err(), HasSubstr("usage: zeph run")) << args.back();
  }
}

// Two engines in one status area print each other's lines: each run says so
// once, naming the other's process; a run in its own runtime directory
// does not.
TEST(ZephRun, AnotherEngineInTheSameStatusAreaIsNamedOnce) {
  std::vector<std::pair<double, std::string>> trace;
  for (int i = 1; i <= 30; ++i) trace.push_back({0.1 * i, i % 2 == 0 ? "50" : "700"});
  TempDir shared, own;
  const std::string policy = shared.Write("p.xml", TwoRulePolicy(shared.Write("t.ini", Trace(trace))));
  Zeph first(shared, "first", {"run", policy, "--for", "3"});
  ASSERT_TRUE(first.WaitForOutput("ACTION", 5000)) << first.Err();
  Zeph second(shared, "second", {"run", policy, "--for", "1.5"});
  Zeph apart(own, "apart", {"run", policy, "--for", "1.5"});
  ASSERT_EQ(second.Wait(10000), 0);
  ASSERT_EQ(apart.Wait(10000), 0);
  ASSERT_EQ(first.Wait(10000), 0);
  const std::string said = "another engine (process ";
  EXPECT_THAT(second.Err(), HasSubstr(said + std::to_string(first.Pid()) + ")")) << second.Err();
  EXPECT_THAT(first.Err(), HasSubstr(said + std::to_string(second.Pid()) + ")")) << first.Err();
  for (Zeph* run : {&first, &second}) {
    const std::string err = run->Err();
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;  // once
  }
  EXPECT_EQ(apart.Err(), "");
}

}  // namespace
