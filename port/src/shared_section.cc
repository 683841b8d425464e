#include "zeph/port/shared_section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zeph/port/clock.h"

namespace {

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && *path == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the backing object of "name" lives: a file in $XDG_RUNTIME_DIR, or
// (shared) a POSIX shared-memory object of a name anyone can predict.
struct Backing {
  std::string where;     // what the messages name
  std::string fsPath;    // the same object in the file system, for stat
  bool predictable;      // the shared-memory fallback
};

Backing BackingOf(const std::string& name) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (IsDirectory(runtimeDir)) {
    std::string path = std::string(runtimeDir) + "/zeph-" + name;
    return Backing{path, path, false};
  }
  std::string object = "/zeph-" + std::to_string(getuid()) + "-" + name;
  return Backing{object, "/dev/shm" + object, true};
}

// Said after a failure of the fallback: another user may hold the name.
const char* FallbackNote(const Backing& b) {
  return b.predictable ? " (XDG_RUNTIME_DIR is unset, so the area has a name in /dev/shm that "
                         "any user can predict and create first; set XDG_RUNTIME_DIR to a "
                         "private folder)"
                       : "";
}

// Opens the backing object, creating it (mode 0600) when create is set.
// Returns -1 when it cannot; with report set, says why on stderr. A missing
// object that is not to be created is no failure worth a message.
int OpenBackingAt(const Backing& b, bool create, bool report) {
  const int flags = (create ? O_CREAT : 0) | O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  const int fd = b.predictable ? shm_open(b.where.c_str(), flags, 0600)
                               : open(b.where.c_str(), flags, 0600);
  if (fd < 0) {
    if (report && !(errno == ENOENT && !create)) {
      std::fprintf(stderr, "zeph: cannot open shared area %s: %s%s\n", b.where.c_str(),
                   std::strerror(errno), FallbackNote(b));
    }
    return -1;
  }
  // Someone else's object under our name, or something that is not a plain
  // file, is never used: its contents could not be trusted.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    if (report) {
      std::fprintf(stderr, "zeph: shared area %s is not a file of this user; not used%s\n",
                   b.where.c_str(), FallbackNote(b));
    }
    close(fd);
    return -1;
  }
  if (create && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
  return fd;
}

constexpr size_t kSequenceBytes = sizeof(uint64_t);

bool ReadAt(int fd, void* out, size_t n, off_t at) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // an object shorter than asked for
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

bool WriteAt(int fd, const void* data, size_t n, off_t at) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = pwrite(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

// The writers' file lock, waited for at most CSharedRecord::kStaleMs. False
// when another writer still holds it then (stopped, or stuck).
bool LockWithin(int fd) {
  const uint64_t start = GetMonotonicMs();
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (GetMonotonicMs() - start > CSharedRecord::kStaleMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

}  // namespace

CSharedRecord::CSharedRecord(const char* name, size_t size)
    : m_name(name != nullptr ? name : ""), m_size(size) {}

CSharedRecord::~CSharedRecord() {
  if (m_fd >= 0) close(m_fd);
}

int CSharedRecord::Current(bool create, off_t* size) {
  if (!ValidName(m_name) || m_size == 0) return -1;
  // One lstat of the name tells whether the open object is still the one
  // under it (removed, replaced or renamed away otherwise) and its size. The
  // place of the name is worked out anew (a stat of the folder) only when
  // XDG_RUNTIME_DIR changed or the object has to be opened again.
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  const char* dirNow = runtimeDir != nullptr ? runtimeDir : "";
  struct stat now;
  if (m_fd >= 0) {
    if (m_runtimeDir == dirNow && lstat(m_fsPath.c_str(), &now) == 0 && now.st_dev == m_dev &&
        now.st_ino == m_ino) {
      *size = now.st_size;
      return m_fd;
    }
    // Replaced or removed: the open one is no longer what others see.
    close(m_fd);
    m_fd = -1;
  }
  const Backing b = BackingOf(m_name);
  if (lstat(b.fsPath.c_str(), &now) != 0 && !create) return -1;
  m_fd = OpenBackingAt(b, create, !m_bReported);
  m_bReported = m_fd < 0;
  if (m_fd < 0) return -1;
  struct stat mine;
  if (fstat(m_fd, &mine) != 0) {
    close(m_fd);
    m_fd = -1;
    return -1;
  }
  m_runtimeDir = dirNow;
  m_fsPath = b.fsPath;
  m_dev = mine.st_dev;
  m_ino = mine.st_ino;
  *size = mine.st_size;
  return m_fd;
}

bool CSharedRecord::Publish(const void* data) {
  CMutexLock lock(&m_mutex);
  off_t size = 0;
  const int fd = Current(true, &size);
  if (fd < 0) return false;
  const off_t total = static_cast<off_t>(kSequenceBytes + m_size);
  // Shortened by someone: restored before anything is written (grow only:
  // another process may use a larger record).
  if (size < total && ftruncate(fd, total) != 0) {
    if (!m_bReported) {
      std::fprintf(stderr, "zeph: cannot size shared area %s to %lld bytes: %s\n",
                   BackingOf(m_name).where.c_str(), static_cast<long long>(total),
                   std::strerror(errno));
    }
    m_bReported = true;
    return false;
  }
  const bool locked = LockWithin(fd);
  uint64_t sequence = 0;
  if (!ReadAt(fd, &sequence, sizeof sequence, 0)) sequence = 0;
  // Odd while the record is written; a writer that died half-way left it
  // odd, and this one goes on from there.
  // Each step is a system call of its own: the kernel copies one call's
  // bytes into the page cache (under the page's lock) before the call
  // returns, so readers in other processes see the steps in this order.
  // A file shortened after the size was looked at only makes a write come
  // back short (pwrite past the end extends the file, it never faults): the
  // next publication restores the size.
  const uint64_t writing = (sequence & 1) != 0 ? sequence + 2 : sequence + 1;
  const uint64_t written = writing + 1;
  bool ok = WriteAt(fd, &writing, sizeof writing, 0);
  ok = ok && WriteAt(fd, data, m_size, static_cast<off_t>(kSequenceBytes));
  ok = ok && WriteAt(fd, &written, sizeof written, 0);
  if (locked) flock(fd, LOCK_UN);
  return ok;
}

bool CSharedRecord::Read(void* out) {
  CMutexLock lock(&m_mutex);
  off_t size = 0;
  const int fd = Current(false, &size);
  if (fd < 0) return false;
  std::vector<char> copy(m_size);
  const uint64_t start = GetMonotonicMs();
  for (;;) {
    uint64_t before = 0, after = 0;
    if (!ReadAt(fd, &before, sizeof before, 0)) return false;
      if (!ReadAt(fd, copy.data(), m_size, static_cast<off_t>(kSequenceBytes))) return false;
      if (!ReadAt(fd, &after, sizeof after, 0)) return false;
    if ((before & 1) == 0 && before == after) break;
    // A writer that never finishes is not waited for: take what is there.
    if (GetMonotonicMs() - start > kStaleMs) break;
    std::this_thread::yield();
  }
  std::memcpy(out, copy.data(), m_size);
  return true;
}

// ---------------------------------------------------------------------------
// Process identity

namespace {

// Field 22 of /proc/PID/stat: the process's start, in clock ticks since boot.
// 0 when the process does not exist (or cannot be read).
uint64_t StartTimeOf(const std::string& pid) {
  FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "re");
  if (f == nullptr) return 0;
  char line[1024];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // The name (field 2) is in parentheses and may hold anything: count from
  // the last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return 0;
  int field = 2;
  while (*p != '\0' && field < 22) {
    if (*p++ == ' ') ++field;
  }
  return field == 22 ? std::strtoull(p, nullptr, 10) : 0;
}

}  // namespace

ProcessIdentity GetCurrentProcessIdentity() {
  static const ProcessIdentity self = [] {
    return ProcessIdentity{static_cast<uint64_t>(getpid()), StartTimeOf("self")};
  }();
  // A forked child is another process.
  if (self.pid != static_cast<uint64_t>(getpid())) {
    return ProcessIdentity{static_cast<uint64_t>(getpid()), StartTimeOf("self")};
  }
  return self;
}

bool IsProcessRunning(const ProcessIdentity& who) {
  if (who.pid == 0 || who.startTime == 0) return false;
  return StartTimeOf(std::to_string(who.pid)) == who.startTime;
}
