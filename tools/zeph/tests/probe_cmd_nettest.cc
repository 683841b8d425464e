// `zeph probe` as a user runs it, against `zeph echo` on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "probe_echo_support.h"

namespace {

// "12 rtt=0.123 ms": the value, then the round-trip time with three decimals.
bool IsInTimeLine(const std::string& l) {
  const std::string head = "12 rtt=", tail = " ms";
  // The length test comes first so that the subtraction for the tail cannot wrap and the number is
  // not empty. "12 rtt=0.123 ms" has 15 characters: 7 of head, 5 of number, 3 of tail.
  if (l.size() <= head.size() + tail.size() || l.compare(0, head.size(), head) != 0 ||
      l.compare(l.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string number = l.substr(head.size(), l.size() - head.size() - tail.size());
  const size_t dot = number.find('.');
  // For "0.123" the dot is at 1, and 5 - 1 - 1 = 3 decimals.
  if (dot == std::string::npos || number.size() - dot - 1 != 3) return false;
  char* end = nullptr;
  const double ms = std::strtod(number.c_str(), &end);
  // strtod stops at the first character it cannot use, so "0.12x" passes the decimals check but
  // fails here.
  return *end == '\0' && ms >= 0 && ms < 1000;
}

TEST(ZephProbe, PrintsOneLinePerValueWithTheRoundTripTime) {
  ChildProcess echo({ZephPath(), "echo"});
  std::string line;
  // Waiting for the echo's first line keeps the probe from starting before the service is up.
  ASSERT_TRUE(echo.ReadLine(&line, 5000)) << echo.Stderr();
  ChildProcess probe({ZephPath(), "probe", "127.0.0.1", "--interval", "100", "--for", "1"});
  EXPECT_EQ(probe.Wait(8000), 0) << probe.Stderr();
  const std::vector<std::string> lines = probe.ReadAll(1000);
  // One second at 100 ms makes about ten lines; the bounds leave room for a slow machine.
  EXPECT_GE(lines.size(), 6u);
  EXPECT_LE(lines.size(), 12u);
  for (const std::string& l : lines) EXPECT_TRUE(IsInTimeLine(l)) << l;
  echo.Signal(SIGINT);
  EXPECT_EQ(echo.Wait(5000), 0);
}

TEST(ZephProbe, PrintsEightWithoutAnEchoService) {
  ChildProcess probe(
      {ZephPath(), "probe", "127.0.0.1", "--interval", "100", "--num", "2", "--for", "1.1"});
  EXPECT_EQ(probe.Wait(8000), 0) << probe.Stderr();
  const std::vector<std::string> lines = probe.ReadAll(1000);
  EXPECT_GE(lines.size(), 3u);  // one per empty wait of 200 ms
  // 1.1 s holds five whole waits of 100 ms times --num 2. An echo service already running on this
  // host would break the test.
  EXPECT_LE(lines.size(), 6u);
  for (const std::string& l : lines) EXPECT_EQ(l, "8");
}

// args follow "zeph probe", and message need only occur somewhere in stderr.
struct FailureCase {
  std::vector<std::string> args;
  int status;
  const char* message;
};

// Status 1 is a host that cannot be found, 2 a refused command line. The .invalid domain is
// reserved, so the lookup has nothing to find.
TEST(ZephProbe, FailuresExitWithTheMessage) {
  const FailureCase cases[] = {
      {{"nosuchhost.invalid", "--for", "1"}, 1, "GetHost Error: Destination Host not found!"},
      {{"127.0.0.1", "--size", "abc"}, 2, "--size abc refused"},
      // The echo service answers at most 255 bytes.
      {{"127.0.0.1", "--size", "256"}, 2, "--size 256 refused: the echo service answers "
                                           "datagrams of at most 255 bytes"},
      {{"127.0.0.1", "--num", "0"}, 2, "--num 0 refused"},
      {{"127.0.0.1", "--for", "soon"}, 2, "--for soon"},
      {{}, 2, "usage: zeph probe HOST"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv{ZephPath(), "probe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess probe(argv);
    EXPECT_EQ(probe.Wait(5000), c.status);
    EXPECT_NE(probe.Stderr().find(c.message), std::string::npos) << probe.Stderr();
    EXPECT_TRUE(probe.ReadAll(200).empty());
  }
}

}  // namespace
