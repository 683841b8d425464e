// The video demo's policy reads cleanly with the real components:
// `zeph check` loads every library it names and shows no message.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

TEST(DemoPolicy, ZephCheckPassesWithTheRealComponents) {
  zephtest::ChildProcess check({std::string(ZEPH_BIN_DIR) + "/zeph", "check",
                                std::string(ZEPH_SOURCE_DIR) + "/examples/nimbrel/zephRules.xml"},
                               zephtest::ChildOptions().MergeErr());
  const int status = check.Wait(30000);
  const std::string output = check.Out();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("5 sources, 7 components, 6 rules"), std::string::npos) << output;
  EXPECT_EQ(output.find('['), std::string::npos) << "no message box: " << output;
}

}  // namespace
