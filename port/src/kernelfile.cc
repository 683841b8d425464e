/*
 * Reads short kernel text files with one read of at most 4095 bytes, and puts a thread to sleep
 * until a pressure trigger fires, a timeout passes or another thread interrupts it. The waiter
 * polls an eventfd and, once armed, a trigger descriptor. An interrupt stays pending across waits
 * until it is cleared.
 */
#include "zeph/port/kernelfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A null or empty argument falls back to the environment. Trailing slashes are dropped, so "/"
// becomes empty and a path appended with its own leading slash gets just one.
std::string KernelRoot(const char* root) {
  std::string folder;
  if (root != nullptr && *root != '\0') {
    folder = root;
  } else if (const char* env = std::getenv("ZEPH_KERNEL_ROOT")) {
    folder = env;
  }
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

bool ReadKernelText(const std::string& path, std::string* text, std::string* error,
                    bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT || errno == ENOTDIR;
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the read's value is kept first.
  const int readError = errno;
  ::close(fd);
  if (n < 0) {
    if (error != nullptr) *error = std::strerror(readError);
    return false;
  }
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

CKernelWaiter::CKernelWaiter()
    : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_triggerFd(-1) {}

CKernelWaiter::~CKernelWaiter() {
  if (m_triggerFd >= 0) ::close(m_triggerFd);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool CKernelWaiter::ArmPressureTrigger(const std::string& path, unsigned stallUs,
                                       unsigned windowUs, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  char line[64];
  const int length = std::snprintf(line, sizeof line, "some %u %u", stallUs, windowUs);
  // The terminator is part of what the kernel parses.
  if (::write(fd, line, static_cast<size_t>(length) + 1) < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The old trigger is closed only once the kernel has accepted the new one, so a failed call
  // leaves it armed.
  if (m_triggerFd >= 0) ::close(m_triggerFd);
  m_triggerFd = fd;
  return true;
}

CKernelWaiter::WAITRESULT CKernelWaiter::Wait(int timeoutMs) {
  pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_triggerFd, POLLPRI, 0}};
  const nfds_t count = m_triggerFd >= 0 ? 2 : 1;
  int n;
  do {
    n = ::poll(fds, count, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WK_FAILED;
  if (n == 0) return WK_TIMEOUT;
  // Tested first, so an interrupt wins over a trigger that fired in the same poll.
  if (fds[0].revents & POLLIN) return WK_INTERRUPTED;
  if (count == 2 && (fds[1].revents & POLLPRI)) return WK_TRIGGER;
  // POLLERR on the trigger: the file went (cgroup removed); no more triggers.
  ::close(m_triggerFd);
  m_triggerFd = -1;
  return WK_FAILED;
}

void CKernelWaiter::Interrupt() {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(m_wakeFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void CKernelWaiter::ClearInterrupt() {
  uint64_t count;
  // One read takes the counter to zero however many interrupts were added; with none pending the
  // non-blocking descriptor returns at once.
  ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
  (void)ignored;
}
