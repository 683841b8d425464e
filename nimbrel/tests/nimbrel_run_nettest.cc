// nimbrel runs offscreen from its command line: one records its event stream
// and timeline; one is stopped by a signal while a box is up. Nimbrel's echo
// service and LINK bind the fixed UDP ports, so these hold them (net).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "child_process.h"
#include "nimbrel_test_util.h"
#include "temp_dir.h"

namespace {

const std::string kNimbrel = ZEPH_BIN_DIR "/nimbrel";

// Whether pid's main thread blocks sig, asked of /proc every 10 ms for at
// most ms.
bool WaitUntilBlocked(pid_t pid, int sig, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask >> (sig - 1)) & 1u) return true;
    }
    usleep(10000);
  }
  return false;
}

TEST(NimbrelCommandLine, ARunWritesItsEventStreamAndTimeline) {
  if (!std::filesystem::exists(kNimbrel)) GTEST_SKIP() << "no " << kNimbrel << " (GUI not built)";
  zephtest::TempDir dir;
  const std::string policy = nimbrel_test::WriteRecordingPolicy(dir.Path());
  const std::string events = dir.Path() + "/events.jsonl";
  const std::string timeline = dir.Path() + "/run.svg";
  zephtest::ChildProcess nimbrel(
      {kNimbrel, "--policy", policy, "--start", "--adapt", "--report", "--interval", "100",
       "--events", events, "--timeline", timeline},
      zephtest::ChildOptions().Env("QT_QPA_PLATFORM=offscreen").Cwd(dir.Path()));
  ASSERT_TRUE(nimbrel.Started());
  // The second rule's chain, once the trace's 500 has come.
  const bool installed = nimbrel.WaitForOutput("GRAB-->VELBIN-->DISPLAY", 20000);
  nimbrel.Signal(SIGTERM);
  ASSERT_EQ(nimbrel.Wait(30000), 0) << nimbrel.Out() << nimbrel.Err();
  ASSERT_TRUE(installed) << nimbrel.Out() << nimbrel.Err();

  std::ifstream in(events);
  std::set<std::string> kinds;
  std::set<std::string> chains;
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "line " << lines + 1 << ": " << line;
    ASSERT_TRUE(j.contains("t") && j["t"].is_number() && j["t"].get<double>() >= 0) << line;
    ASSERT_TRUE(j.contains("event") && j["event"].is_string()) << line;
    kinds.insert(j["event"].get<std::string>());
    if (j["event"] == "value") {
      EXPECT_EQ(j["source"], "bw") << line;
    }
    if (j["event"] == "chain") chains.insert(j["name"].get<std::string>());
  }
  for (const char* kind : {"rule", "bound", "value", "evaluation", "firing", "chain"})
    EXPECT_EQ(kinds.count(kind), 1u) << kind << " missing from " << lines << " lines";
  EXPECT_EQ(chains.count("high"), 1u);

  const std::string svg = zephtest::ReadFile(timeline);
  EXPECT_NE(svg.find("<svg"), std::string::npos) << svg;
  EXPECT_NE(svg.find("</svg>"), std::string::npos) << "the picture was cut short";
  EXPECT_NE(svg.find(">bw<"), std::string::npos) << "no strip of the source";
  EXPECT_NE(svg.find("high"), std::string::npos) << "no span of the rule's chain";
}

// A stop signal while a box of the start-up is up (the echo service's
// "Bind Error", its port taken) ends Nimbrel as Exit does: the box's own
// loop ends, the window closes, the timeline is written.
TEST(NimbrelCommandLine, AStopSignalDuringAStartUpBoxEndsItAsExitDoes) {
  if (!std::filesystem::exists(kNimbrel)) GTEST_SKIP() << "no " << kNimbrel << " (GUI not built)";
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5602);  // the echo service's port
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "the echo port is in use already";
  zephtest::TempDir dir;
  const std::string policy = nimbrel_test::WriteRecordingPolicy(dir.Path());
  const std::string timeline = dir.Path() + "/run.svg";
  zephtest::ChildProcess nimbrel(
      {kNimbrel, "--policy", policy, "--start", "--timeline", timeline},
      zephtest::ChildOptions().Env("QT_QPA_PLATFORM=offscreen").Cwd(dir.Path()));
  ASSERT_TRUE(nimbrel.Started());
  // Signalled once it takes SIGTERM through its descriptor (blocked in its
  // main thread), before or while the box is up: either way the box's loop
  // is the first to see it.
  ASSERT_TRUE(WaitUntilBlocked(nimbrel.Pid(), SIGTERM, 10000));
  nimbrel.Signal(SIGTERM);
  const int status = nimbrel.Wait(20000);
  close(taken);
  ASSERT_EQ(status, 0) << nimbrel.Err();
  const std::string svg = zephtest::ReadFile(timeline);
  EXPECT_NE(svg.find("</svg>"), std::string::npos) << "no timeline written: " << svg;
}

}  // namespace
