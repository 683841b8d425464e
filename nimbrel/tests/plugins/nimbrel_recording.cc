// A component that logs, in order, every call the video demo's engine makes
// on it, with the values of the demo's application parameters read as the
// demo passes them: the window handle, 32-bit sizes, one-byte flags and the
// peer's address text. One log for every component the library makes (the
// test policy names three, GRAB, DISPLAY and VELBIN, all of this library).
// Tests read it through the exported NimbrelRecordingLog.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zeph/Component.h"

namespace {

std::mutex g_logMutex;
std::string g_log;       // guarded by g_logMutex; one line per call
std::string g_snapshot;  // guarded by g_logMutex

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log += line;
  g_log += '\n';
}

// The value of parameter name at value, as text.
std::string ValueText(const char* name, const void* value) {
  char text[300];
  if (value == nullptr) return "(null)";
  if (std::strcmp(name, "MainWindowParam") == 0) {
    void* hWnd = nullptr;
    std::memcpy(&hWnd, value, sizeof hWnd);
    std::snprintf(text, sizeof text, "%p", hWnd);
  } else if (std::strcmp(name, "DisplayWidth") == 0 || std::strcmp(name, "DisplayHeight") == 0) {
    int32_t n = 0;
    std::memcpy(&n, value, sizeof n);
    std::snprintf(text, sizeof text, "%d", static_cast<int>(n));
  } else if (std::strcmp(name, "AutoCapture") == 0 || std::strcmp(name, "SaveInfoHeader") == 0) {
    unsigned char b = 0;
    std::memcpy(&b, value, 1);
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(b));
  } else if (std::strcmp(name, "RemoteAddress") == 0) {
    std::snprintf(text, sizeof text, "'%.260s'", static_cast<const char*>(value));
  } else {
    std::snprintf(text, sizeof text, "%p", value);
  }
  return text;
}

bool EchoPortFree() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const char* port = std::getenv("NIMBREL_TEST_ECHO_PORT");
  addr.sin_port = htons(static_cast<uint16_t>(port != nullptr ? std::atoi(port) : 5602));
  const bool bFree = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bFree;
}

class CNimbrelRecording : public CComponent {
 public:
  // Whether the echo service still holds its port (5602, or the one in
// NIMBREL_TEST_ECHO_PORT) when the engine destroys
  // its components tells the order of the demo's shutdown.
  ~CNimbrelRecording() override {
    Log(std::string("destroy ") + GetName() + (EchoPortFree() ? " echo-port=free" : " echo-port=held"));
  }

  bool SetAppParam(CWord name, void* value) override {
    Log(std::string(GetName()) + " SetAppParam " + name.c_str() + "=" +
        ValueText(name.c_str(), value));
    return true;
  }
  bool Start() override {
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    Log(std::string(GetName()) + " Start");
    return true;
  }
  bool Stop() override {
    Log(std::string(GetName()) + " Stop");
    return true;
  }
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CNimbrelRecording; }

// The log so far; valid until the next call of either function.
ZEPH_COMPONENT_EXPORT const char* NimbrelRecordingLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_snapshot = g_log;
  return g_snapshot.c_str();
}

ZEPH_COMPONENT_EXPORT void NimbrelRecordingClear() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.clear();
}
