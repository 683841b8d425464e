// Live sources in a running engine: the CPU sampler's values, timing and
// stop, and the messages of a "Component" source whose tool is missing or
// is no awareness tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveAware.h"
#include "engine_test_util.h"
#include "zeph/port/affinity.h"
#include "zeph/port/msgbox_recorder.h"

using namespace enginetest;
using ::testing::HasSubstr;

namespace {

std::string CpuSource(const std::string& interval) {
  return "<src name=\"cpu\"><category>Awareness.DeviceAware.AvailableCPU</category>"
         "<dataloc>Live</dataloc><param name=\"Interval\">" + interval + "</param></src>";
}

// One rule that holds for every value, so each value becomes a status line.
std::string CpuPolicy(const std::string& interval) {
  return Policy("<Awareness>" + CpuSource(interval) + "</Awareness><Components>" +
                ScaleComponent("double", "<param name=\"factor\">2</param>") +
                "</Components><Rules><r><condition><comparison op=\"BIGGER\">"
                "<awareness>cpu</awareness></comparison></condition>"
                "<Action><s c=\"double\"/></Action></r></Rules>");
}

// The cpu value of a status line ("...cpu: 87; ..."), -1 without one.
int CpuOf(const std::string& line) {
  const size_t at = line.find("cpu: ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5);
}

// The cores /proc/stat counts (its cpuN lines).
size_t CoresInProcStat() {
  std::ifstream in("/proc/stat");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9') ++n;
  }
  return n;
}

TEST(LiveCpu, ValuesAreWholePercentagesThatDropWhileEveryCoreIsBusy) {
  // The source reports the whole machine; a process held to fewer cores
  // (taskset, a cpuset) cannot keep the others busy.
  const size_t allowed = GetAllowedCores().size();
  const size_t machine = CoresInProcStat();
  if (allowed < machine) {
    GTEST_SKIP() << "this process may run on " << allowed << " of the machine's " << machine
                 << " cores, so it cannot keep every core busy";
  }
  TempDir dir;
  std::string policy = dir.Write("p.xml", CpuPolicy("100"));
  CMessageBoxRecorder boxes;
  HostWindow host;
  CZephEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(host.WaitForLines(3, 5000));

  // Before the load: the values follow the machine's own idle share over
  // the same stretch, read here from /proc/stat (other programs may be
  // busy, so the values need not be high; a sampler stuck at one value
  // strays from it once the machine is not saturated).
  CpuTimes before{};
  CpuTimes after{};
  ASSERT_TRUE(ReadCpuTimes(&before));
  const size_t idleFrom = host.Lines().size();
  ASSERT_TRUE(host.WaitForLines(idleFrom + 8, 5000));
  ASSERT_TRUE(ReadCpuTimes(&after));
  const uint64_t ticks = after.total - before.total;
  const int reference =
      ticks == 0 ? 100 : static_cast<int>((after.idle - before.idle) * 100 / ticks);
  int idleSum = 0;
  const size_t idleTo = host.Lines().size();
  for (size_t i = idleFrom; i < idleTo; ++i) idleSum += CpuOf(host.Lines()[i]);
  const int idleMean = idleSum / static_cast<int>(idleTo - idleFrom);
  EXPECT_NEAR(idleMean, reference, 20) << "values " << idleMean << ", /proc/stat " << reference;

  std::atomic<bool> spin{true};
  std::vector<std::thread> busy;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    busy.emplace_back([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  host.PumpFor(250);  // samples that straddle the start of the load
  const size_t from = host.Lines().size();
  const bool enough = host.WaitForLines(from + 5, 5000);
  spin.store(false);
  for (std::thread& t : busy) t.join();
  engine.Stop();
  ASSERT_TRUE(enough);

  for (const std::string& line : host.Lines()) {
    const int cpu = CpuOf(line);
    EXPECT_GE(cpu, 0) << line;
    EXPECT_LE(cpu, 100) << line;
    EXPECT_EQ(line.find("cpu: " + std::to_string(cpu) + "; "), line.find("cpu: ")) << line;
  }
  std::vector<int> loaded;
  for (size_t i = from; i < host.Lines().size(); ++i) loaded.push_back(CpuOf(host.Lines()[i]));
  std::sort(loaded.begin(), loaded.end());
  // Every core spins: whatever else the machine runs, little stays idle.
  EXPECT_LE(loaded[loaded.size() / 2], 25);
  // Where the machine had room before the load, the values show it leave.
  if (reference >= 50) {
    EXPECT_GE(idleMean, loaded[loaded.size() / 2] + 20);
  }
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(LiveCpu, FirstValueComesOneIntervalAfterStartAndStopEndsTheWaitAtOnce) {
  TempDir dir;
  HostWindow host;
  {
    CZephEngine engine(dir.Write("p.xml", CpuPolicy("300")).c_str());
    const uint64_t t0 = GetMonotonicMs();
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(host.WaitForLines(1, 5000));
    EXPECT_GE(GetMonotonicMs() - t0, 290u);  // waits never end early
  }
  CZephEngine engine(dir.Write("q.xml", CpuPolicy("60000")).c_str());
  ASSERT_TRUE(engine.Start());
  const uint64_t t0 = GetMonotonicMs();
  engine.Stop();
  EXPECT_LT(GetMonotonicMs() - t0, 1000u);
}

std::string ToolPolicy(const std::string& tool) {
  return Policy("<Awareness><src name=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
                "<dataloc>Component</dataloc><param name=\"component\">" + tool +
                "</param></src></Awareness><Components>" + ScaleComponent("scale") +
                "</Components><Rules><r><condition><comparison op=\"BIGGER\">"
                "<awareness>bw</awareness></comparison></condition>"
                "<Action><s c=\"scale\"/></Action></r></Rules>");
}

TEST(LiveTool, AMissingOrWrongToolGetsOneBoxAndTheSourceNeverPublishes) {
  struct Case {
    const char* tool;
    const char* message;
  } cases[] = {
      {"nothere", "The component \"nothere\" of a \"Component\" source is not defined"},
      {"scale", "The component \"scale\" of a \"Component\" source is not an awareness tool"},
      {"Scale", "The component \"Scale\" of a \"Component\" source is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir dir;
    CMessageBoxRecorder boxes;
    HostWindow host;
    CZephEngine engine(dir.Write("p.xml", ToolPolicy(c.tool)).c_str());
    engine.Initialize();
    EXPECT_EQ(boxes.Count(), 0u);  // looked up when the source starts
    engine.SetAdaptation(true);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_THAT(boxes.Boxes()[0].text, HasSubstr(c.message));
    engine.SetAdaptation(false);
    engine.SetAdaptation(true);  // started again: no second box
    host.PumpFor(200);
    engine.SetAdaptation(false);
    host.PumpFor(100);
    EXPECT_EQ(boxes.Count(), 1u);
    // Only the baseline's lines (Initialize and each switch off): the rule
    // never fired.
    EXPECT_EQ(host.Lines().size(), 3u);
  }
}

}  // namespace
