/*
 * Writes a caller's bytes to a file, pipe or FIFO from a thread of its own, so that a slow reader
 * does not hold the caller up. Write appends to a bounded queue; Run swaps the whole queue out and
 * hands it to WriteOut, or first waits in OpenPending for a FIFO's reader. The mutex guards the
 * queue, the flags and the time of last progress, while the descriptor and the byte counts belong
 * to the thread until Close has joined it. The first failure ends the stream for good, and Close
 * reports it.
 */
#include "zeph/port/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zeph/port/clock.h"

namespace {

// How often the thread looks again at a FIFO without a reader, and how long
// it waits at most for an output to become writable before it looks at the
// stall bound.
constexpr int kRetryMs = 50;
constexpr int kPollMs = 100;

bool IsRegular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

COutputStream::~COutputStream() { (void)Close(); }

bool COutputStream::Open(const char* path, int* pError) {
  m_path = path;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && errno != ENXIO) {
    *pError = errno;
    return false;
  }
  // ENXIO: a FIFO that nobody reads yet; the thread opens it when someone does.
  m_fd = fd;
  m_owned = true;
  m_regular = fd >= 0 && IsRegular(fd);
  Start();
  return true;
}

void COutputStream::Attach(int fd) {
  m_fd = fd;
  // Makes Close leave the descriptor open, and WriteOut keep its writes small.
  m_owned = false;
  m_regular = IsRegular(fd);
  Start();
}

// A failure that came before this call is not posted afterwards.
void COutputStream::SetFailureNotice(HWND hWnd, UINT uMsg) {
  CMutexLock lock(&m_lock);
  m_hNotify = hWnd;
  m_uNotify = uMsg;
}

void COutputStream::Start() {
  {
    CMutexLock lock(&m_lock);
    m_progressMs = GetMonotonicMs();
  }
  m_thread = std::thread([this] { Run(); });
}

void COutputStream::Write(const char* data, size_t size) {
  if (size == 0) return;
  bool tooMuch = false;
  {
    CMutexLock lock(&m_lock);
    if (m_failed || m_closing) return;
    // Bytes the thread has already swapped out do not count here.
    if (m_queue.size() + size > kMaxQueuedBytes) {
      tooMuch = true;
    } else {
      // Waiting starts now for bytes that find the thread idle.
      if (m_queue.empty() && !m_busy) m_progressMs = GetMonotonicMs();
      m_queue.append(data, size);
      m_wake.Signal();
    }
  }
  if (tooMuch) Fail("cannot keep up: more than 16 MiB wait to be written");
}

// Blocks until the thread has written what is queued or failed. A second call, as from the
// destructor, finds nothing to join or close.
bool COutputStream::Close() {
  if (m_thread.joinable()) {
    {
      CMutexLock lock(&m_lock);
      m_closing = true;
      m_wake.SignalAll();
    }
    m_thread.join();
  }
  if (m_owned && m_fd >= 0) close(m_fd);
  m_fd = -1;
  return !Failed();
}

bool COutputStream::Failed() const {
  CMutexLock lock(&m_lock);
  return m_failed;
}

std::string COutputStream::Error() const {
  CMutexLock lock(&m_lock);
  return m_error;
}

// Runs on the caller's thread or the stream's own; only the first error is kept and posted. It
// takes m_lock, so callers must have released it.
void COutputStream::Fail(const std::string& error) {
  HWND hWnd = nullptr;
  UINT uMsg = 0;
  {
    CMutexLock lock(&m_lock);
    if (m_failed) return;
    m_failed = true;
    m_error = error;
    m_queue.clear();
    hWnd = m_hNotify;
    uMsg = m_uNotify;
  }
  if (hWnd != nullptr) (void)PostMessageA(hWnd, uMsg, 0, 0);
}

bool COutputStream::Stalled(const char* what) {
  {
    CMutexLock lock(&m_lock);
    if (GetMonotonicMs() - m_progressMs < kStallMs) return false;
  }
  Fail(std::string(what) + " for " + std::to_string(kStallMs / 1000) + " s");
  return true;
}

void COutputStream::Run() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Writing to a pipe whose reader has gone now returns EPIPE, which WriteOut reports, instead of
  // a signal that would end the process.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    std::string chunk;
    {
      CMutexLock lock(&m_lock);
      while (!m_failed && m_queue.empty() && !m_closing) m_wake.Wait(&m_lock);
      if (m_failed || m_queue.empty()) break;
      // Without a descriptor the bytes stay queued, still counting towards the limit.
      if (m_fd >= 0) {
        chunk.swap(m_queue);
        m_busy = true;
      }
    }
    if (m_fd < 0) {
      if (!OpenPending()) break;
      continue;
    }
    const bool written = WriteOut(chunk);
    {
      CMutexLock lock(&m_lock);
      m_busy = false;
    }
    if (!written) break;
  }
}

bool COutputStream::OpenPending() {
  for (;;) {
    // No O_CREAT: a FIFO removed meanwhile is an error, not replaced by a plain file.
    const int fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      m_fd = fd;
      m_regular = IsRegular(fd);
      return true;
    }
    if (errno != ENXIO && errno != EINTR) {
      Fail(std::strerror(errno));
      return false;
    }
    if (Stalled("had no reader")) return false;
    CMutexLock lock(&m_lock);
    (void)m_wake.WaitUntil(&m_lock, CCondVar::Clock::now() + std::chrono::milliseconds(kRetryMs));
  }
}

bool COutputStream::WriteOut(const std::string& chunk) {
  size_t at = 0;
  while (at < chunk.size()) {
    pollfd ready{m_fd, POLLOUT, 0};
    const int n = poll(&ready, 1, kPollMs);
    if (n < 0 && errno != EINTR) {
      Fail(std::strerror(errno));
      return false;
    }
    if (n <= 0) {
      if (Stalled("took nothing")) return false;
      continue;
    }
    size_t size = chunk.size() - at;
    // A descriptor left blocking takes at most PIPE_BUF bytes whenever poll
    // says it is writable.
    if (!m_owned && size > PIPE_BUF) size = PIPE_BUF;
    const ssize_t w = write(m_fd, chunk.data() + at, size);
    if (w > 0) {
      const char* end = chunk.data() + at + w;
      // Finds the last newline just written. With m_written at 100 and "abc\ndefghi" taken,
      // m_wholeLines becomes 104 and m_written then 110; without a newline m_wholeLines stays.
      for (const char* p = end; p > chunk.data() + at; --p) {
        if (p[-1] == '\n') {
          m_wholeLines = m_written + static_cast<unsigned long long>(p - (chunk.data() + at));
          break;
        }
      }
      m_written += static_cast<unsigned long long>(w);
      at += static_cast<size_t>(w);
      CMutexLock lock(&m_lock);
      m_progressMs = GetMonotonicMs();
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Stalled("took nothing")) return false;
      continue;
    }
    // Saved before ftruncate can change errno; a write of 0 bytes sets none, hence EIO.
    const int error = w < 0 ? errno : EIO;
    // Never leave a regular file ending inside a line.
    if (m_regular) (void)ftruncate(m_fd, static_cast<off_t>(m_wholeLines));
    Fail(std::strerror(error));
    return false;
  }
  return true;
}
