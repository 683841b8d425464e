// nimbrel's command line: the help text and refused arguments (no window
// is made for either).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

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
  for (const char* option : {"--policy PATH", "--connect ADDR", "--start", "--adapt", "--report"})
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
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(RunNimbrel(c.args, &out), 2) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("usage: nimbrel"), std::string::npos) << out;
  }
}

}  // namespace
