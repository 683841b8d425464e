// `zeph echo` under a service manager (systemd's Type=notify): it says it is
// ready once it listens, and that it is stopping when SIGTERM comes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "probe_echo_support.h"
#include "temp_dir.h"

namespace {

// `zeph echo` started with $NOTIFY_SOCKET naming socketPath, once it listens.
std::unique_ptr<ChildProcess> StartEchoUnder(const std::string& socketPath) {
  // The child inherits the variable; this process never notifies.
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  auto echo = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZephPath(), "echo", "--port", "5622"});
  unsetenv("NOTIFY_SOCKET");
  std::string line;
  EXPECT_TRUE(echo->Started());
  EXPECT_TRUE(echo->ReadLine(&line, 5000)) << echo->Stderr();
  EXPECT_EQ(line, "zeph echo: listening on UDP port 5622");
  return echo;
}

TEST(ZephEchoService, TellsTheManagerWhenReadyAndWhenStopping) {
  zephtest::TempDir dir;
  const std::string socketPath = dir.Path() + "/notify";
  zephtest::ManagerSocket manager(socketPath);
  ASSERT_TRUE(manager.Bound());
  std::unique_ptr<ChildProcess> echo = StartEchoUnder(socketPath);
  EXPECT_EQ(manager.Receive(5000), "READY=1");

  echo->Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(5000), "STOPPING=1");
  EXPECT_EQ(echo->Wait(5000), 0) << echo->Stderr();
  EXPECT_EQ(echo->Stderr(), "");
}

TEST(ZephEchoService, AManagerThatCannotBeReachedIsReportedAndServiceGoesOn) {
  zephtest::TempDir dir;
  std::unique_ptr<ChildProcess> echo = StartEchoUnder(dir.Path() + "/nobody");
  echo->Signal(SIGTERM);
  EXPECT_EQ(echo->Wait(5000), 0);
  EXPECT_NE(echo->Stderr().find("zeph echo: cannot tell the service manager"), std::string::npos)
      << echo->Stderr();
}

}  // namespace
