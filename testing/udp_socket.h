// A UDP socket for network tests: bound at construction to address:port
// (port 0: one the system picks), closed when the object goes. Send and
// Receive talk to loopback ports; a test owns each socket on one thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace zephtest {

class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0, const char* address = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Bound() const { return m_bound; }
  int Fd() const { return m_fd; }

  // Sends the bytes to 127.0.0.1:port; a short or failed send fails the test.
  void Send(const std::vector<char>& data, uint16_t port = 5602) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }

  // The next datagram within ms, or false. *pFromPort gets its source port.
  bool Receive(std::vector<char>* pData, int ms, uint16_t* pFromPort = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    pData->assign(buf, buf + n);
    if (pFromPort) *pFromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

}  // namespace zephtest
