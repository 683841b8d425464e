// Helpers shared by the fuzz targets: a scratch folder for files the code
// under test must read from disk, the failure report, and loopback sockets.
//
// Thread contract: libFuzzer calls every target on its main thread; these
// helpers are used only there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "free_port.h"
#include "zeph/port/clock.h"

namespace zephfuzz {

// A broken expectation is a finding like a crash: print it and abort, so
// libFuzzer keeps the input as a crash file.
[[noreturn]] inline void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("zeph fuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

// A private folder below $TMPDIR (or /tmp), made once per process. libFuzzer
// ends a run with exit(), which runs the destructor and removes the files.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    m_path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zeph-fuzz-XXXXXX";
    if (mkdtemp(m_path.data()) == nullptr) Fail("cannot make a scratch folder at %s", m_path.c_str());
  }
  ~ScratchDir() {
    for (const std::string& f : m_files) unlink(f.c_str());
    rmdir(m_path.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes the bytes to NAME in the folder (replacing it); the full path.
  std::string Write(const char* name, const void* data, size_t size) {
    std::string full = m_path + "/" + name;
    FILE* f = std::fopen(full.c_str(), "wb");
    if (f == nullptr) Fail("cannot write %s", full.c_str());
    if (size > 0 && std::fwrite(data, 1, size, f) != size) Fail("short write to %s", full.c_str());
    std::fclose(f);
    bool known = false;
    for (const std::string& known2 : m_files) known = known || known2 == full;
    if (!known) m_files.push_back(full);
    return full;
  }

 private:
  std::string m_path;
  std::vector<std::string> m_files;
};

// A UDP socket bound to 127.0.0.1 on an ephemeral port; its port in *port.
inline int LoopbackSocket(uint16_t* port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) Fail("socket: %m");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind: %m");
  *port = zephtest::UdpPortOf(s);
  if (*port == 0) Fail("getsockname: %m");
  return s;
}

// A port that was free a moment ago (testing/free_port.h).
inline uint16_t FreeUdpPort() {
  const uint16_t port = zephtest::FreeUdpPort();
  if (port == 0) Fail("no free UDP port: %m");
  return port;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// One datagram within timeoutMs: its length (0 for an empty one), or -1 on
// timeout. libFuzzer's timers interrupt waits; they are resumed.
inline long ReceiveWithin(int s, void* buffer, size_t size, int timeoutMs, sockaddr_in* from) {
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    const uint64_t now = GetMonotonicMs();
    const int left = now >= end ? 0 : static_cast<int>(end - now);
    pollfd fd{s, POLLIN, 0};
    const int ready = poll(&fd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Fail("poll: %m");
    if (ready == 0) return -1;
    socklen_t len = sizeof *from;
    const ssize_t n = recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("recvfrom: %m");
    return static_cast<long>(n);
  }
}

}  // namespace zephfuzz
