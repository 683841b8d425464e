// `zeph echo` as a user runs it: a real process on the fixed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probe_echo_support.h"
#include "udp_socket.h"
#include "zeph/port/socket.h"

namespace {

// Sends n bytes to 127.0.0.1:port and returns whether the same came back.
bool EchoedBack(uint16_t port, size_t n) {
  zephtest::UdpSocket client;
  std::vector<char> sent(n), got;
  // The factor 13 is odd, so the values repeat only after 256 bytes: 1, 14, 27 and so on. Within
  // the sizes used here no two bytes are equal, and a shifted or shortened reply cannot compare
  // equal.
  for (size_t i = 0; i < n; ++i) sent[i] = static_cast<char>(i * 13 + 1);
  client.Send(sent, port);
  // False covers both no reply and a wrong one, since the contents are compared only after Receive
  // succeeds.
  return client.Receive(&got, 1000) && got == sent;
}

struct EchoCase {
  std::vector<std::string> args;
  uint16_t port;
  int signal;
};

TEST(ZephEcho, ListensEchoesAndPrintsTheCountWhenInterrupted) {
  // The first case passes no option, so 5602 has to be the command's own default. Between them the
  // cases also cover both signals.
  const EchoCase cases[] = {
      {{}, 5602, SIGINT},
      {{"--port", "5612"}, 5612, SIGTERM},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.port);
    std::vector<std::string> argv{ZephPath(), "echo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess echo(argv);
    ASSERT_TRUE(echo.Started());
    std::string line;
    // Reading this line first matters: a datagram sent before the port is bound would be lost, not
    // queued.
    ASSERT_TRUE(echo.ReadLine(&line, 5000)) << echo.Stderr();
    EXPECT_EQ(line, "zeph echo: listening on UDP port " + std::to_string(c.port));
    EXPECT_TRUE(EchoedBack(c.port, 1));
    EXPECT_TRUE(EchoedBack(c.port, 64));
    EXPECT_TRUE(EchoedBack(c.port, 255));
    // One byte past the largest size that is echoed. It also stays out of the total, which is 3
    // for sizes 1, 64 and 255.
    EXPECT_FALSE(EchoedBack(c.port, 256));
    echo.Signal(c.signal);
    EXPECT_EQ(echo.Wait(5000), 0);
    EXPECT_EQ(echo.ReadAll(1000), std::vector<std::string>{"zeph echo: echoed 3 datagrams"});
  }
}

TEST(ZephEcho, ASecondOnThePortReportsTheBindErrorAndFails) {
  ChildProcess first({ZephPath(), "echo"});
  std::string line;
  // The first process must hold the port before the second starts, or either could win it.
  ASSERT_TRUE(first.ReadLine(&line, 5000)) << first.Stderr();
  ChildProcess second({ZephPath(), "echo"});
  EXPECT_EQ(second.Wait(5000), 1);
  EXPECT_NE(second.Stderr().find("Bind Error: Can not bind local address to Socket!"),
            std::string::npos)
      << second.Stderr();
  EXPECT_TRUE(EchoedBack(5602, 10));
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(5000), 0);
}

TEST(ZephEcho, BadArgumentsAreRefused) {
  // Usage errors exit with 2, which keeps them apart from the 1 of a failed bind.
  const std::vector<std::string> bad[] = {{"--port", "0"}, {"--port", "x"}, {"--nope"}};
  for (const auto& args : bad) {
    std::vector<std::string> argv{ZephPath(), "echo"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess echo(argv);
    EXPECT_EQ(echo.Wait(5000), 2) << args[0];
    EXPECT_NE(echo.Stderr().find("zeph echo:"), std::string::npos);
  }
}

}  // namespace
