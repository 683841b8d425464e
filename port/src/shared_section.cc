#include "zeph/port/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct Mapping {
  void* address;
  size_t size;
};

struct Sections {
  std::mutex mutex;
  std::unordered_map<std::string, Mapping> byName;  // guarded by mutex
};

// Never destroyed: mappings stay until the process ends.
Sections& GetSections() {
  static Sections* sections = new Sections();
  return *sections;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && *path == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens (creating if needed) the backing object of "name", owned by this
// user, mode 0600. Returns -1 with a message on stderr when it cannot.
int OpenBacking(const std::string& name, std::string* where) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  int fd;
  if (IsDirectory(runtimeDir)) {
    *where = std::string(runtimeDir) + "/zeph-" + name;
    fd = open(where->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    *where = "/zeph-" + std::to_string(getuid()) + "-" + name;
    fd = shm_open(where->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    std::fprintf(stderr, "zeph: cannot open shared area %s: %s\n", where->c_str(),
                 std::strerror(errno));
    return -1;
  }
  // Someone else's object under our name, or something that is not a plain
  // file, is never mapped: its contents could not be trusted.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    std::fprintf(stderr, "zeph: shared area %s is not a file of this user; not used\n",
                 where->c_str());
    close(fd);
    return -1;
  }
  if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
  return fd;
}

}  // namespace

void* MapSharedSection(const char* name, size_t size) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || size == 0) {
    return nullptr;
  }
  Sections& sections = GetSections();
  std::lock_guard<std::mutex> lock(sections.mutex);
  auto it = sections.byName.find(name);
  if (it != sections.byName.end() && it->second.size >= size) return it->second.address;

  std::string where;
  int fd = OpenBacking(name, &where);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  // Grow only: another process may already use a larger area. The new bytes
  // read as zero.
  if (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::fprintf(stderr, "zeph: cannot size shared area %s to %zu bytes: %s\n", where.c_str(), size,
                 std::strerror(errno));
    close(fd);
    return nullptr;
  }
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) {
    std::fprintf(stderr, "zeph: cannot map shared area %s: %s\n", where.c_str(),
                 std::strerror(errno));
    return nullptr;
  }
  // A larger request for a name already mapped gets a larger view of the same
  // object; the smaller view stays valid and sees the same bytes.
  sections.byName[name] = Mapping{address, size};
  return address;
}
