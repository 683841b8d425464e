// `zeph run --peer` on examples/live.xml, as the README shows it: against
// `zeph echo` on this machine the probe's 12 reaches the status lines;
// without a peer the probe has no destination and only 8 comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>

#include "host_test_util.h"
#include "probe_echo_support.h"

using namespace hosttest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kLivePolicy = std::string(ZEPH_SOURCE_DIR) + "/examples/live.xml";

TEST(ZephRunLive, PeerGivesTheProbeItsDestinationAndTwelveArrives) {
  ChildProcess echo({ZephPath(), "echo"});
  ASSERT_TRUE(echo.Started());
  std::string line;
  ASSERT_TRUE(echo.ReadLine(&line, 5000)) << echo.Stderr();
  ASSERT_EQ(line, "zeph echo: listening on UDP port 5602");

  TempDir dir;
  Zeph zeph(dir, "run", {"run", kLivePolicy, "--peer", "127.0.0.1", "--for", "10"});
  ASSERT_TRUE(zeph.Spawned());
  EXPECT_TRUE(zeph.WaitForOutput("bandwidth: 12; ", 8000)) << zeph.Out() << zeph.Err();
  zeph.Signal(SIGTERM);
  EXPECT_EQ(zeph.Wait(10000), 0);
  EXPECT_EQ(zeph.Err(), "");
  echo.Signal(SIGINT);
  EXPECT_EQ(echo.Wait(8000), 0);
}

TEST(ZephRunLive, WithoutAPeerTheProbeOnlyReportsEight) {
  TempDir dir;
  // packetNum x Interval = 1 s without an echo: 8 once a second.
  const std::string events = dir.Path() + "/e.jsonl";
  const std::string svg = dir.Path() + "/t.svg";
  Zeph zeph(dir, "run",
            {"run", kLivePolicy, "--for", "2.5", "--events", events, "--timeline", svg});
  ASSERT_TRUE(zeph.Spawned());
  ASSERT_EQ(zeph.Wait(15000), 0) << zeph.Err();
  EXPECT_THAT(zeph.Out(), HasSubstr("bandwidth: 8; ")) << zeph.Err();
  EXPECT_THAT(zeph.Out(), Not(HasSubstr("bandwidth: 12")));

  // Each live value is named by its source, and the picture has one strip
  // for each of the two.
  std::set<std::string> named;
  for (const std::string& line : Lines(ReadFile(events))) {
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["event"] == "value") named.insert(e["source"].get<std::string>());
  }
  EXPECT_EQ(named, (std::set<std::string>{"bandwidth", "cpu"}));
  pugi::xml_document picture;
  ASSERT_TRUE(picture.load_file(svg.c_str()));
  const auto strips = picture.select_nodes("//g[@class='strip']");
  ASSERT_EQ(strips.size(), 2u);
  std::set<std::string> drawn;
  for (const auto& strip : strips) drawn.insert(strip.node().attribute("data-source").value());
  EXPECT_EQ(drawn, named);
}

}  // namespace
