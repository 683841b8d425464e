// The video demo's policy reads cleanly with the real components:
// `zeph check` loads every library it names and shows no message.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(DemoPolicy, ZephCheckPassesWithTheRealComponents) {
  const std::string command = std::string(ZEPH_BIN_DIR) + "/zeph check " + ZEPH_SOURCE_DIR +
                              "/examples/nimbrel/zephRules.xml 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("4 sources, 6 components, 4 rules"), std::string::npos) << output;
  EXPECT_EQ(output.find('['), std::string::npos) << "no message box: " << output;
}

}  // namespace
