// nimbrel's command line: the help text and refused arguments (no window
// is made for either).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "nimbrel_test_util.h"
#include "temp_dir.h"

namespace {

const std::string kNimbrel = ZEPH_BIN_DIR "/nimbrel";

// Runs nimbrel with args (words split at spaces, as a shell splits them);
// returns its exit status and its output.
int RunNimbrel(const std::string& args, std::string* pOutput) {
  std::vector<std::string> argv = {kNimbrel};
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  zephtest::ChildProcess nimbrel(
      argv, zephtest::ChildOptions().Env("QT_QPA_PLATFORM=offscreen").MergeErr());
  const int status = nimbrel.Wait(30000);
  *pOutput = nimbrel.Out();
  return status;
}

TEST(NimbrelCommandLine, HelpListsEveryOption) {
  if (!std::filesystem::exists(kNimbrel)) GTEST_SKIP() << "no " << kNimbrel << " (GUI not built)";
  std::string out;
  // No display either: help needs none.
  ASSERT_EQ(RunNimbrel("--help", &out), 0) << out;
  for (const char* option : {"--policy PATH", "--connect ADDR", "--start", "--adapt", "--report",
                             "--interval MS", "--events FILE", "--timeline FILE.svg"})
    EXPECT_NE(out.find(option), std::string::npos) << option << "\n" << out;
  EXPECT_NE(out.find("zephRules.xml"), std::string::npos);
}

TEST(NimbrelCommandLine, BadArgumentsAreRefusedWithExit2) {
  if (!std::filesystem::exists(kNimbrel)) GTEST_SKIP() << "no " << kNimbrel << " (GUI not built)";
  struct Case {
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {"--bogus", "unexpected argument '--bogus'"},
      {"--policy", "--policy needs a path"},
      {"--connect", "--connect needs an address"},
      {"--connect " + std::string(255, 'a'), "at most 254 bytes"},
      {"--policy " + std::string(255, 'p'), "1 to 254 bytes"},
      {"--interval", "--interval needs milliseconds from 1 to 3600000"},
      {"--interval 0", "--interval needs milliseconds from 1 to 3600000"},
      {"--interval -5", "--interval needs milliseconds from 1 to 3600000"},
      {"--interval 2.5", "--interval needs milliseconds from 1 to 3600000"},
      {"--interval 100ms", "--interval needs milliseconds from 1 to 3600000"},
      {"--interval 3600001", "--interval needs milliseconds from 1 to 3600000"},
      {"--interval 99999999999999999999", "--interval needs milliseconds from 1 to 3600000"},
      {"--events", "--events needs a file"},
      {"--timeline", "--timeline needs a file"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(RunNimbrel(c.args, &out), 2) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("usage: nimbrel"), std::string::npos) << out;
  }
}

// A file that cannot be made is named before any window opens.
TEST(NimbrelCommandLine, AnEventFileThatCannotBeWrittenEndsItWithExit1) {
  if (!std::filesystem::exists(kNimbrel)) GTEST_SKIP() << "no " << kNimbrel << " (GUI not built)";
  for (const char* option : {"--events", "--timeline"}) {
    std::string out;
    EXPECT_EQ(RunNimbrel(std::string(option) + " /nonexistent/dir/out", &out), 1) << out;
    EXPECT_NE(out.find("nimbrel: cannot write /nonexistent/dir/out: No such file or directory"),
              std::string::npos)
        << out;
  }
}

// Offscreen on the recording policy, ten frames a second, adaptation on:
// once the trace's rule has installed its chain, SIGTERM ends Nimbrel as
// Exit does, and both files describe the run.
}  // namespace
