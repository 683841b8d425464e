// The two-host demo, end to end: scripts/demo-two-hosts with two Nimbrels
// offscreen in two network namespaces, connected, started, adaptation on;
// the link from the first host narrows for a while and widens again. Needs
// root (namespaces) and the GUI build (bin/nimbrel); skips otherwise.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLowQuality = "ACTION: GRAB-->LQ-->LINK-->DISPLAY";
constexpr const char* kFullQuality = "ACTION: GRAB-->HQ-->LINK-->DISPLAY";

struct Line {
  double at;  // seconds after the demo started
  std::string text;
};

// Whether this process may make network namespaces: makes and removes one.
bool CanMakeNamespaces(std::string* pWhy) {
  if (geteuid() != 0) {
    *pWhy = "not root";
    return false;
  }
  const std::string name = "nimbrel-probe-" + std::to_string(getpid());
  if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) {
    *pWhy = "ip netns add failed";
    return false;
  }
  (void)std::system(("ip netns del " + name).c_str());
  return true;
}

// The frame numbers in a host's "peer picture N WxH" lines within [from, to).
std::vector<unsigned long long> PeerFrames(const std::vector<Line>& lines, const std::string& host,
                                           double from, double to) {
  std::vector<unsigned long long> frames;
  const std::string prefix = host + ": peer picture ";
  for (const Line& line : lines) {
    if (line.at < from || line.at >= to || line.text.rfind(prefix, 0) != 0) continue;
    frames.push_back(std::strtoull(line.text.c_str() + prefix.size(), nullptr, 10));
  }
  return frames;
}

// Seconds after from at which a status line of host first contains part; -1
// when none does before to.
double FirstStatus(const std::vector<Line>& lines, const std::string& host, const char* part,
                   double from, double to) {
  const std::string prefix = host + ": status: ";
  for (const Line& line : lines)
    if (line.at >= from && line.at < to && line.text.rfind(prefix, 0) == 0 &&
        line.text.find(part) != std::string::npos)
      return line.at - from;
  return -1;
}

double StepAt(const std::vector<Line>& lines, const char* step) {
  for (const Line& line : lines)
    if (line.text.rfind(step, 0) == 0) return line.at;
  return -1;
}

void ExpectIncreasing(const std::vector<unsigned long long>& frames, const char* what) {
  ASSERT_GE(frames.size(), 3u) << what;
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i], frames[i - 1]) << what;
  EXPECT_GT(frames.back(), frames.front()) << what;
}

TEST(TwoHosts, PicturesBothWaysAndQualityFollowsTheLink) {
  const std::string nimbrel = ZEPH_BIN_DIR "/nimbrel";
  if (!std::filesystem::exists(nimbrel)) GTEST_SKIP() << "no " << nimbrel << " (GUI not built)";
  std::string why;
  if (!CanMakeNamespaces(&why)) GTEST_SKIP() << "cannot make network namespaces: " << why;

  // 6 s at full width, 12 s narrowed, 8 s widened; the whole run is bounded
  // by timeout(1) whatever happens. Host A records its timeline.
  zephtest::TempDir dir;
  const std::string timeline = dir.Path() + "/a.svg";
  zephtest::ChildProcess demo(
      {"timeout", "-s", "INT", "90", ZEPH_SOURCE_DIR "/scripts/demo-two-hosts", "--build",
       ZEPH_BIN_DIR "/..", "--offscreen", "--before", "6", "--narrow", "12", "--after", "8",
       "--timeline", timeline},
      zephtest::ChildOptions().Cwd(ZEPH_SOURCE_DIR "/examples/nimbrel").MergeErr());
  ASSERT_TRUE(demo.Started());
  const auto start = Clock::now();
  std::vector<Line> lines;
  std::string text;
  while (lines.size() < 100000 && demo.ReadLine(&text, 120000)) {
    lines.push_back({std::chrono::duration<double>(Clock::now() - start).count(), text});
  }
  const int status = demo.Wait(30000);
  std::string all;
  for (const Line& line : lines)
    if (line.text.find("peer picture") == std::string::npos) all += line.text + "\n";
  ASSERT_EQ(status, 0) << all;

  const double narrowed = StepAt(lines, "[demo] narrowing");
  const double widened = StepAt(lines, "[demo] widening");
  const double done = StepAt(lines, "[demo] done");
  ASSERT_GT(narrowed, 0) << all;
  ASSERT_GT(widened, narrowed) << all;
  ASSERT_GT(done, widened) << all;

  // Each remote pane shows the peer's pictures, newer and newer.
  ExpectIncreasing(PeerFrames(lines, "A", 0, narrowed), "A before narrowing");
  ExpectIncreasing(PeerFrames(lines, "B", 0, narrowed), "B before narrowing");
  EXPECT_GE(FirstStatus(lines, "A", kFullQuality, 0, narrowed), 0) << all;

  // Narrowed: the first host goes to low quality within a few seconds, and
  // the second host still receives pictures.
  const double toLow = FirstStatus(lines, "A", kLowQuality, narrowed, widened);
  EXPECT_GE(toLow, 0) << all;
  EXPECT_LE(toLow, 6.0) << all;
  ExpectIncreasing(PeerFrames(lines, "B", narrowed + toLow, widened), "B while narrowed");

  // Widened: full quality comes back, and pictures keep coming.
  const double toFull = FirstStatus(lines, "A", kFullQuality, widened, done);
  EXPECT_GE(toFull, 0) << all;
  EXPECT_LE(toFull, 6.0) << all;
  ExpectIncreasing(PeerFrames(lines, "B", widened, done + 1), "B after widening");
  EXPECT_NE(StepAt(lines, "[demo] cleaned up"), -1) << all;

  // Host A's picture of the run shows both chains it had.
  EXPECT_GT(StepAt(lines, "[demo] host A's timeline: "), done) << all;
  const std::string svg = zephtest::ReadFile(timeline);
  EXPECT_NE(svg.find("</svg>"), std::string::npos) << "no whole picture in " << timeline;
  EXPECT_NE(svg.find("GRAB--&gt;LQ"), std::string::npos);
  EXPECT_NE(svg.find("GRAB--&gt;HQ"), std::string::npos);
}

// A Nimbrel that cannot start (here: a display nobody serves) fails the
// demo at once, with what it said, before any step of the link.
TEST(TwoHosts, ANimbrelThatEndsEarlyFailsTheDemoWithItsMessage) {
  const std::string nimbrel = ZEPH_BIN_DIR "/nimbrel";
  if (!std::filesystem::exists(nimbrel)) GTEST_SKIP() << "no " << nimbrel << " (GUI not built)";
  std::string why;
  if (!CanMakeNamespaces(&why)) GTEST_SKIP() << "cannot make network namespaces: " << why;
  const std::string command = std::string("cd ") + ZEPH_SOURCE_DIR "/examples/nimbrel && " +
                              "DISPLAY=:" + std::to_string(600 + getpid() % 300) +
                              " timeout -s INT 60 " ZEPH_SOURCE_DIR "/scripts/demo-two-hosts " +
                              "--build " ZEPH_BIN_DIR "/.. --before 6 --narrow 6 --after 2 2>&1";
  FILE* pOut = popen(command.c_str(), "r");
  ASSERT_NE(pOut, nullptr);
  std::string all;
  char buffer[2048];
  while (all.size() < (1u << 20) && std::fgets(buffer, sizeof buffer, pOut) != nullptr) all += buffer;
  const int status = pclose(pOut);
  ASSERT_TRUE(WIFEXITED(status)) << all;
  EXPECT_EQ(WEXITSTATUS(status), 1) << all;
  EXPECT_NE(all.find("ended early"), std::string::npos) << all;
  EXPECT_NE(all.find("  qt.qpa.xcb: could not connect to display"), std::string::npos) << all;
  EXPECT_EQ(all.find("[demo] narrowing"), std::string::npos) << all;
  EXPECT_NE(all.find("[demo] cleaned up"), std::string::npos) << all;
}

}  // namespace
