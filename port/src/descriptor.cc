/*
 * Wraps poll, signalfd and file reads on raw descriptors, so that a stop signal can be waited for
 * like other input.
 */
#include "zeph/port/descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int WaitForReadable(const int* fds, int count, int timeoutMs, bool* readable) {
  pollfd few[4];
  std::vector<pollfd> many;
  pollfd* p = few;
  if (count > 4) {
    many.resize(static_cast<size_t>(count));
    p = many.data();
  }
  for (int i = 0; i < count; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  const int n = poll(p, static_cast<nfds_t>(count), timeoutMs);
  if (n < 0 && errno != EINTR) return -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    // A hangup or error counts as readable, since a read would not block. An interrupted poll
    // leaves n at -1 and so reports 0 ready, like a timeout.
    const bool in = n > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (readable != nullptr) readable[i] = in;
    if (in) ++ready;
  }
  return ready;
}

int OpenStopSignalFd() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked signals stay pending for the signalfd instead of ending the process. New threads
  // inherit the mask, so call this before starting them.
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return -1;
  return signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

bool ReadFileStart(const char* path, char* buffer, size_t size) {
  if (size == 0) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // Leaves room for the terminator: size 16 reads at most 15 bytes.
    n = read(fd, buffer, size - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  buffer[n] = '\0';
  return true;
}
