/*
 * Checks how WSAStartup and WSACleanup count starts, how the test hook changes the result or the
 * granted version, and how closesocket reports errors. Hook settings last until they are replaced,
 * so the fixture restores them; the start count is left to each test, which must match its
 * successful starts with cleanups.
 */
#include "zeph/port/socket.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Every test leaves the start-up behaviour normal for the next.
class WinSock : public ::testing::Test {
 protected:
  void TearDown() override { SetWSAStartupBehaviourForTests(0, MAKEWORD(2, 2)); }
};

TEST_F(WinSock, StartupGrantsTwoTwoAndCountsStarts) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // Two starts, two cleanups; a third cleanup has nothing to undo.
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_NE(WSAStartup(MAKEWORD(2, 2), nullptr), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);  // the failed start was not counted
}

TEST_F(WinSock, HookMakesStartupFailOrGrantAnotherVersion) {
  WSADATA data{};
  // A marker value: it must survive the failed starts below.
  data.wVersion = 0x1234;
  SetWSAStartupBehaviourForTests(10091, MAKEWORD(2, 2));  // WSASYSNOTREADY
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 10091);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 10091);  // until restored
  EXPECT_EQ(data.wVersion, 0x1234);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);

  // The request for 2.2 still succeeds but grants 1.1, so it counts as a start and needs a
  // cleanup.
  SetWSAStartupBehaviourForTests(0, MAKEWORD(1, 1));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(WSACleanup(), 0);

  SetWSAStartupBehaviourForTests(0, MAKEWORD(2, 2));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST_F(WinSock, CloseSocketAndLastError) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(closesocket(s), 0);
  // Nothing may open a descriptor between the two closes, or the number could be reused and this
  // close would succeed.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);  // already closed
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
