// Two hosts in two network namespaces joined by a veth pair: `zeph echo` in
// one (which has two addresses), `zeph probe` in the other. Needs root and iproute2; skipped where the
// namespaces cannot be made.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "probe_echo_support.h"

namespace {

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The two namespaces and their link; removed again whatever happens.
class TwoHosts {
 public:
  TwoHosts() {
    const std::string id = std::to_string(getpid() % 100000);
    m_a = "zephA" + id;
    m_b = "zephB" + id;
    const std::string va = "zva" + id, vb = "zvb" + id;
    m_net = "10.213." + std::to_string(getpid() % 250 + 1);
    const std::string steps[] = {
        "ip netns add " + m_a,
        "ip netns add " + m_b,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + m_a,
        "ip link set " + vb + " netns " + m_b,
        "ip -n " + m_a + " addr add " + m_net + ".1/24 dev " + va,
        // A second address of host A: answers must come from the one probed.
        "ip -n " + m_a + " addr add " + m_net + ".3/24 dev " + va,
        "ip -n " + m_b + " addr add " + m_net + ".2/24 dev " + vb,
        "ip -n " + m_a + " link set " + va + " up",
        "ip -n " + m_b + " link set " + vb + " up",
        "ip -n " + m_a + " link set lo up",
        "ip -n " + m_b + " link set lo up",
    };
    for (const std::string& s : steps) {
      if (Shell(s) != 0) {
        m_failed = s;
        return;
      }
    }
  }
  ~TwoHosts() {
    Shell("ip netns del " + m_a);
    Shell("ip netns del " + m_b);  // deleting a namespace removes its veth end
  }
  const std::string& Failed() const { return m_failed; }
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }
  std::string m_a, m_b, m_net;

 private:
  std::string m_failed;
};

#define SKIP_WITHOUT_TWO_HOSTS(hosts)                                                  \
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";          \
  if (Shell("ip -V") != 0) GTEST_SKIP() << "iproute2 (ip) not installed; skipped";     \
  TwoHosts hosts;                                                                      \
  if (!hosts.Failed().empty()) {                                                       \
    GTEST_SKIP() << "cannot make two network namespaces here (\"" << hosts.Failed()    \
                 << "\" failed); skipped";                                             \
  }

TEST(ZephProbeTwoHosts, TwelveWhileThePeerAnswersEightOnceItsEchoStops) {
  SKIP_WITHOUT_TWO_HOSTS(hosts);
  ChildProcess echo(hosts.In(hosts.m_a, {ZephPath(), "echo"}));
  std::string line;
  ASSERT_TRUE(echo.ReadLine(&line, 5000)) << echo.Stderr();
  ASSERT_EQ(line, "zeph echo: listening on UDP port 5602");

  ChildProcess probe(hosts.In(hosts.m_b, {ZephPath(), "probe", hosts.m_net + ".1", "--interval",
                                          "100", "--for", "3"}));
  int answered = 0;
  while (answered < 5 && probe.ReadLine(&line, 2000)) {
    EXPECT_EQ(line.rfind("12 rtt=", 0), 0u) << line;
    ++answered;
  }
  ASSERT_EQ(answered, 5) << probe.Stderr();

  echo.Signal(SIGINT);
  EXPECT_EQ(echo.Wait(5000), 0);
  std::vector<std::string> after = probe.ReadAll(3000);
  EXPECT_EQ(probe.Wait(5000), 0) << probe.Stderr();
  // A 12 or two may still be on the way; then only empty waits of 300 ms.
  size_t eights = 0;
  for (const std::string& l : after) eights += l == "8" ? 1 : 0;
  EXPECT_GE(eights, 2u);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "8");
}

// Regression: the echo answered from whatever address routing picked (the
// first), and Velbin rightly ignores an answer from an address it did not
// probe, so probing the second address always gave 8.
TEST(ZephProbeTwoHosts, EachAddressOfAMultiHomedPeerAnswers12) {
  SKIP_WITHOUT_TWO_HOSTS(hosts);
  ChildProcess echo(hosts.In(hosts.m_a, {ZephPath(), "echo"}));
  std::string line;
  ASSERT_TRUE(echo.ReadLine(&line, 5000)) << echo.Stderr();
  const std::string addresses[] = {hosts.m_net + ".1", hosts.m_net + ".3"};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    ChildProcess probe(hosts.In(hosts.m_b, {ZephPath(), "probe", address, "--interval", "100",
                                            "--for", "1"}));
    std::vector<std::string> lines = probe.ReadAll(5000);
    EXPECT_EQ(probe.Wait(5000), 0) << probe.Stderr();
    ASSERT_GE(lines.size(), 3u);
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("12 rtt=", 0), 0u) << l;
  }
  echo.Signal(SIGINT);
  EXPECT_EQ(echo.Wait(5000), 0);
}

}  // namespace
