// UDP ports for tests, benchmarks and fuzzers. Free of gtest so a fuzzer or
// a benchmark can use it; a result of 0 means the system gave no port and
// the caller says what failed in its own way.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zephtest {

// The port a bound socket holds, or 0.
inline uint16_t UdpPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A port of `address` (host order) that was free a moment ago, for a
// component that binds the port it is given and cannot report one the
// system chose. Another program may take it before the component binds.
inline uint16_t FreeUdpPort(uint32_t address = INADDR_LOOPBACK) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  const uint16_t port =
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? UdpPortOf(fd) : 0;
  close(fd);
  return port;
}

}  // namespace zephtest
