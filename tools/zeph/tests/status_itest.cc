// `zeph status` as a user calls it, reading the text another process's
// engine published (each test has its own XDG_RUNTIME_DIR, so its own area).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "host_test_util.h"

using namespace hosttest;

namespace {

constexpr const char* kEnded = "zeph status: the engine that published this status has ended\n";

TEST(ZephStatus, NothingPublishedYetExitsWith1AndCreatesNothing) {
  TempDir dir;
  Zeph status(dir, "status", {"status"});
  ASSERT_EQ(status.Wait(5000), 1);
  EXPECT_EQ(status.Out(), "");
  EXPECT_THAT(status.Err(), ::testing::HasSubstr("no engine has published a status yet"));
  // It only reads: the runtime folder holds no area afterwards.
  EXPECT_NE(access((dir.Path() + "/zeph-FORMAT").c_str(), F_OK), 0);
}

// A status line of a running engine exits 0; once that engine has ended the
// same line is printed with a note, and the exit status is 3.
TEST(ZephStatus, TellsALiveStatusFromOneOfAnEngineThatHasEnded) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.05, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  Zeph run(dir, "run", {"run", policy});
  ASSERT_TRUE(run.WaitForOutput("ACTION: double\n", 5000)) << run.Err();
  const std::string line = run.Out();
  {
    Zeph status(dir, "live", {"status"});
    ASSERT_EQ(status.Wait(5000), 0) << status.Err();
    EXPECT_EQ(status.Out(), line);
    EXPECT_EQ(status.Err(), "");
  }
  run.Signal(SIGTERM);
  ASSERT_EQ(run.Wait(5000), 0);
  Zeph status(dir, "ended", {"status"});
  ASSERT_EQ(status.Wait(5000), 3);
  EXPECT_EQ(status.Out(), line);
  EXPECT_EQ(status.Err(), kEnded);
}

// Regression: truncating the area while `zeph run` and `zeph status
// --watch` ran killed both with SIGBUS, and a removed area ended sharing.
TEST(ZephStatus, AnAreaShortenedOrRemovedUnderRunAndWatchHarmsNeither) {
  TempDir dir;
  std::vector<std::pair<double, std::string>> entries;
  // A new text every 70 ms, out of step with the watch's 100 ms poll.
  for (int i = 1; i <= 50; ++i) entries.push_back({i * 0.07, i % 2 ? "50" : "700"});
  dir.Write("t.ini", Trace(entries));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  const std::string area = dir.Path() + "/zeph-FORMAT";
  Zeph run(dir, "run", {"run", policy});
  ASSERT_TRUE(run.WaitForOutput("ACTION: double\n", 5000)) << run.Err();
  Zeph watch(dir, "watch", {"status", "--watch"});
  ASSERT_TRUE(watch.WaitForOutput("ACTION: ", 3000));
  // Shortened to nothing, to a few bytes, then removed, while both run.
  const off_t sizes[] = {0, 5, 0, 12};
  for (off_t size : sizes) {
    ASSERT_EQ(truncate(area.c_str(), size), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ASSERT_EQ(unlink(area.c_str()), 0);
  // The engine publishes anew; the watch finds the new area and follows it.
  const size_t watched = Lines(watch.Out()).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(access(area.c_str(), F_OK), 0);
  EXPECT_GT(Lines(watch.Out()).size(), watched) << watch.Out() << "--- run:\n" << run.Out();
  run.Signal(SIGTERM);
  watch.Signal(SIGINT);
  EXPECT_EQ(run.Wait(5000), 0) << run.Err();
  EXPECT_EQ(watch.Wait(5000), 0) << watch.Err();
  EXPECT_EQ(run.Err(), "");
}

TEST(ZephStatus, PrintsTheLatestTextAndWatchFollowsARun) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.2, "50"}, {0.45, "700"}, {0.7, "60"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));

  Zeph watch(dir, "watch", {"status", "--watch"});
  ASSERT_TRUE(watch.Spawned());
  Zeph run(dir, "run", {"run", policy, "--for", "1.1"});
  ASSERT_EQ(run.Wait(10000), 0) << run.Err();
  const std::vector<std::string> published = Lines(run.Out());
  ASSERT_EQ(published.size(), 3u) << run.Out();

  // Each text arrives once, in order, 250 ms apart: the 100 ms poll sees all.
  ASSERT_TRUE(watch.WaitForOutput(published.back() + "\n", 3000)) << watch.Out();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(3000), 0);
  EXPECT_EQ(Lines(watch.Out()), published);

  // The run has ended: the text stays, marked as an ended engine's.
  Zeph status(dir, "status", {"status"});
  ASSERT_EQ(status.Wait(5000), 3);
  EXPECT_EQ(status.Out(), published.back() + "\n");
  EXPECT_EQ(status.Err(), kEnded);
}

}  // namespace
