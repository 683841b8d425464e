// `zeph status` as a user calls it, reading the text another process's
// engine published (each test has its own XDG_RUNTIME_DIR, so its own area).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_test_util.h"

using namespace hosttest;

namespace {

TEST(ZephStatus, NothingPublishedYetExitsWith1) {
  TempDir dir;
  Zeph status(dir, "status", {"status"});
  ASSERT_EQ(status.Wait(5000), 1);
  EXPECT_EQ(status.Out(), "");
  EXPECT_THAT(status.Err(), ::testing::HasSubstr("no engine has published a status yet"));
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

  Zeph status(dir, "status", {"status"});
  ASSERT_EQ(status.Wait(5000), 0);
  EXPECT_EQ(status.Out(), published.back() + "\n");
}

}  // namespace
