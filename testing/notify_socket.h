// The service manager's end of the readiness protocol for tests: a datagram
// socket bound at the name $NOTIFY_SOCKET gives ("@..." binds in the
// abstract namespace).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace zephtest {

class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) {
    sockaddr_un address = {};
    if (name.empty() || name.size() >= sizeof address.sun_path) return;
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                              (name[0] == '@' ? 0 : 1));
    m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Bound() const { return m_bound; }
  // The next datagram within ms milliseconds, or "(none)".
  std::string Receive(int ms = 2000) const {
    pollfd fd = {m_fd, POLLIN, 0};
    if (m_fd < 0 || poll(&fd, 1, ms) != 1) return "(none)";
    char buffer[256];
    ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

}  // namespace zephtest
