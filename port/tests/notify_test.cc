/*
 * Tests sending service state to the socket named by the NOTIFY_SOCKET environment variable. A
 * local socket plays the service manager, so the text received can be compared with the text sent.
 * The variable belongs to the whole process, so a scoped object sets it for each case.
 */
#include "zeph/port/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "notify_socket.h"
#include "temp_dir.h"

namespace {

// Null unsets the variable, while an empty string sets it to empty, which is a separate case. The
// destructor always unsets it and does not bring back an earlier value.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const char* value) {
    if (value) {
      setenv("NOTIFY_SOCKET", value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketVariable() { unsetenv("NOTIFY_SOCKET"); }
};

TEST(NotifyServiceManager, DeliversTheStateToAPathOrAnAbstractName) {
  zephtest::TempDir dir;
  // An abstract name has no file in the test's own folder to keep it apart, so the process id does
  // that for runs at the same time.
  const std::string names[] = {dir.Path() + "/notify",
                               "@zeph-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    zephtest::ManagerSocket manager(name);
    ASSERT_TRUE(manager.Bound()) << std::strerror(errno);
    NotifySocketVariable variable(name.c_str());
    EXPECT_TRUE(NotifyServiceManager("READY=1"));
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1\nSTATUS=echoed 3 datagrams"));
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=echoed 3 datagrams");
  }
}

TEST(NotifyServiceManager, WithoutAManagerIsANoOpAndABadNameAFailure) {
  zephtest::TempDir dir;
  // The slash plus as many characters as sun_path holds is one more than fits.
  const std::string longPath = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string missing = dir.Path() + "/nobody-listens";
  struct Case {
    const char* variable;
    bool delivered;
  } cases[] = {
      {nullptr, true},           // not started by a service manager
      {"", true},                // the same
      {missing.c_str(), false},  // nobody bound there
      {longPath.c_str(), false}, // longer than an address holds
      {"relative/name", false},  // neither a path nor an abstract name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    NotifySocketVariable variable(c.variable);
    EXPECT_EQ(NotifyServiceManager("READY=1"), c.delivered);
  }
}

}  // namespace
