// Test aids for the Velbin tests: the real plug-in loaded with LoadLibraryA,
// a message pump for the probe timer, a collector of publications and a UDP
// peer that answers probes in the way a case needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "udp_socket.h"
#include "zeph/AwareTool.h"
#include "zeph/port/module.h"
#include "zeph/port/socket.h"
#include "zeph/port/sync.h"
#include "zeph/port/window.h"

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One Velbin component made by the library's own GetThisComponent, seen as
// a host sees it: the component contract and the CAwareTool interface.
class LoadedVelbin {
 public:
  LoadedVelbin() {
    m_module = LoadLibraryA(ZEPH_LIB_DIR "/libvelbin.so");
    if (m_module == nullptr) {
      m_error = GetLoaderError();
      return;
    }
    auto get = reinterpret_cast<GETTHISCOMPONENT>(GetProcAddress(m_module, "GetThisComponent"));
    if (get == nullptr) {
      m_error = "no GetThisComponent";
      return;
    }
    m_pVelbin = get();
  }
  ~LoadedVelbin() {
    delete m_pVelbin;
    if (m_module != nullptr) FreeLibrary(m_module);
  }
  LoadedVelbin(const LoadedVelbin&) = delete;
  LoadedVelbin& operator=(const LoadedVelbin&) = delete;

  CComponent* operator->() const { return m_pVelbin; }
  CComponent* get() const { return m_pVelbin; }
  CAwareTool* Tool() const { return AsAwareTool(m_pVelbin); }
  const std::string& Error() const { return m_error; }

  bool SetConf(const char* name, const char* value) { return m_pVelbin->SetConfParam(name, value); }
  bool SetRemote(const char* host) {
    return m_pVelbin->SetAppParam("RemoteAddress", const_cast<char*>(host));
  }

 private:
  HMODULE m_module = nullptr;
  CComponent* m_pVelbin = nullptr;
  std::string m_error;
};

// Runs the calling thread's timers and messages for ms milliseconds.
inline void PumpFor(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{GetMessageQueueFd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

struct Sample {
  AWARESAMPLE s;
  long long atMs;  // since the collector started
};

// Registers one listener handle and records every publication it sees.
class Collector {
 public:
  explicit Collector(CAwareTool* pVelbin) : m_pVelbin(pVelbin), m_t0(Clock::now()) {
    m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_pVelbin->AddListener(m_hEvent, &SetEvent);
    m_thread = std::thread([this] { Run(); });
  }
  ~Collector() {
    m_stop = true;
    m_thread.join();
    m_pVelbin->RemoveListener(m_hEvent);
    CloseHandle(m_hEvent);
  }
  std::vector<Sample> Samples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.clear();
  }
  // Publications the collector may have missed (signals coalesce).
  uint64_t LastSequence() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastSeq;
  }

 private:
  void Run() {
    while (!m_stop) {
      if (WaitForSingleObject(m_hEvent, 20) != WAIT_OBJECT_0) continue;
      AWARESAMPLE s;
      if (!m_pVelbin->ReadSample(&s)) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (s.sequence == m_lastSeq) continue;
      m_lastSeq = s.sequence;
      m_samples.push_back(Sample{s, MsSince(m_t0)});
    }
  }

  CAwareTool* m_pVelbin;
  Clock::time_point m_t0;
  HANDLE m_hEvent = nullptr;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<Sample> m_samples;
  uint64_t m_lastSeq = 0;
  std::thread m_thread;
};

// A stand-in for the remote host at address:port. Records when each probe
// arrived and answers as its mode says.
class Peer {
 public:
  // kEchoTwice answers every probe with two copies, as a network that
  // duplicates datagrams delivers it.
  enum Mode { kSilent, kEcho, kEchoTwice, kForge };

  Peer(Mode mode, int delayMs = 0, const char* address = "127.0.0.1", uint16_t port = 5602)
      : m_mode(mode), m_delayMs(delayMs), m_t0(Clock::now()), m_socket(port, address) {
    if (m_socket.Bound()) m_thread = std::thread([this] { Run(); });
  }
  ~Peer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool Ok() const { return m_socket.Bound(); }
  void SetMode(Mode mode) { m_mode = mode; }
  std::vector<long long> Arrivals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<long long> t;
    for (const Probe& p : m_probes) t.push_back(p.atMs);
    return t;
  }
  struct Probe {
    long long atMs;
    size_t size;
    uint16_t fromPort;
  };
  std::vector<Probe> Probes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_probes;
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::vector<char> data;
    sockaddr_in to;
  };

  void Run() {
    // Sockets the forger sends from: another local address, and another port
    // of the peer's own address.
    const zephtest::UdpSocket otherHost(5602, "127.0.0.2");
    const zephtest::UdpSocket otherPort(0, "127.0.0.1");
    const int fd = m_socket.Fd();
    std::deque<Pending> pending;
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) {
        char buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_probes.push_back(Probe{MsSince(m_t0), static_cast<size_t>(n), ntohs(from.sin_port)});
          }
          std::vector<char> data(buf, buf + n);
          if (m_mode == kEcho || m_mode == kEchoTwice) {
            const Pending echo{Clock::now() + std::chrono::milliseconds(m_delayMs), data, from};
            pending.push_back(echo);
            if (m_mode == kEchoTwice) pending.push_back(echo);
          } else if (m_mode == kForge) {
            auto to = reinterpret_cast<const sockaddr*>(&from);
            sendto(otherHost.Fd(), data.data(), data.size(), 0, to, sizeof from);
            sendto(otherPort.Fd(), data.data(), data.size(), 0, to, sizeof from);
            std::vector<char> bogus = data;
            bogus[0] ^= 0x5A;  // a send time the probe never sent
            sendto(fd, bogus.data(), bogus.size(), 0, to, sizeof from);
            sendto(fd, data.data(), 4, 0, to, sizeof from);  // too short for a time
            sendto(fd, data.data(), 0, 0, to, sizeof from);  // empty
          }
        }
      }
      while (!pending.empty() && pending.front().due <= Clock::now()) {
        const Pending& e = pending.front();
        sendto(fd, e.data.data(), e.data.size(), 0, reinterpret_cast<const sockaddr*>(&e.to),
               sizeof e.to);
        pending.pop_front();
      }
    }
  }

  std::atomic<Mode> m_mode;
  int m_delayMs;
  Clock::time_point m_t0;
  zephtest::UdpSocket m_socket;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<Probe> m_probes;
  std::thread m_thread;
};
