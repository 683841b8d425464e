/*
 * Sends one state string as a single datagram to the Unix socket named by NOTIFY_SOCKET. With that
 * variable unset or empty there is nobody to tell and the call succeeds; a failure returns false
 * with the reason in errno.
 */
#include "zeph/port/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

bool NotifyServiceManager(const char* state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || target[0] == '\0') return true;
  if (state == nullptr) {
    errno = EINVAL;
    return false;
  }

  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(target);
  // An abstract name has no terminating NUL and may use every byte; a path
  // needs room for its NUL.
  const bool abstract = target[0] == '@';
  if (length > sizeof(address.sun_path) - (abstract ? 0 : 1) ||
      (target[0] != '/' && !abstract)) {
    errno = EINVAL;
    return false;
  }
  std::memcpy(address.sun_path, target, length);
  if (abstract) address.sun_path[0] = '\0';
  // The length tells the kernel where an abstract name ends: "@zeph" gives 2 + 5 = 7 bytes, while
  // "/run/n" gives 2 + 6 + 1 = 9 with its NUL.
  const socklen_t addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const size_t size = std::strlen(state);
  const ssize_t sent = sendto(fd, state, size, MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), addressLength);
  const int sendError = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(size)) {
    errno = sent < 0 ? sendError : EMSGSIZE;
    return false;
  }
  return true;
}
