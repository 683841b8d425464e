// nimbrel's command line: the help text and refused arguments (no window
// is made for either).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

const std::string kNimbrel = ZEPH_BIN_DIR "/nimbrel";

// Runs nimbrel with args; returns its exit status and its output.
int RunNimbrel(const std::string& args, std::string* pOutput) {
  FILE* pOut = popen(("QT_QPA_PLATFORM=offscreen " + kNimbrel + " " + args + " 2>&1").c_str(), "r");
  if (pOut == nullptr) return -1;
  char buffer[512];
  for (int i = 0; i < 200 && std::fgets(buffer, sizeof buffer, pOut) != nullptr; ++i)
    *pOutput += buffer;
  const int status = pclose(pOut);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
