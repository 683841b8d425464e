// A processing component that logs every call it receives, in order, with its
// arguments, into a log of the library that tests read through the exported
// RecordingLog. Its output is its own 4-byte integer: the input integer plus
// one (0 plus one when the input is not 4 bytes). It keeps the last "Text"
// application parameter and logs it when asked with "Kept".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "load_counter.h"
#include "zeph/Component.h"

namespace {

std::mutex g_logMutex;
std::string g_log;       // guarded by g_logMutex; one line per call
std::string g_snapshot;  // guarded by g_logMutex; what RecordingLog returned last
int g_created = 0;       // guarded by g_logMutex

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log += line;
  g_log += '\n';
}

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

class CRecordingComponent : public CComponent {
 public:
  CRecordingComponent() {
    int serial;
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      serial = ++g_created;
    }
    char name[32];
    std::snprintf(name, sizeof name, "recording%d", serial);
    SetName(name);
    Log(std::string("create ") + name);
  }
  ~CRecordingComponent() override { Log(std::string("destroy ") + GetName()); }

  bool SetConfParam(CWord name, CWord value) override {
    Log(std::string(GetName()) + " SetConfParam " + name.c_str() + "=" + value.c_str());
    return std::strcmp(name.c_str(), "unknown") != 0;
  }
  bool SetAppParam(CWord name, void* value) override {
    // "Kept" logs the last "Text" as this component kept it, so a test can
    // see that the value was copied during its call.
    if (std::strcmp(name.c_str(), "Kept") == 0) {
      Log(std::string(GetName()) + " kept Text=" + m_text);
      return true;
    }
    // Texts are copied during the call, as the contract asks: the caller's
    // value is gone once it returns.
    const bool text = std::strcmp(name.c_str(), "RemoteAddress") == 0 ||
                      std::strcmp(name.c_str(), "Text") == 0;
    const std::string shown = text && value != nullptr
                                  ? std::string(static_cast<const char*>(value))
                                  : Pointer(value);
    if (std::strcmp(name.c_str(), "Text") == 0) m_text = shown;
    Log(std::string(GetName()) + " SetAppParam " + name.c_str() + "=" + shown);
    return true;
  }
  bool Start() override {
    int32_t in = 0;
    if (m_pInput != nullptr && m_nInputSize == sizeof in) std::memcpy(&in, m_pInput, sizeof in);
    m_value = in + 1;
    m_pOutput = &m_value;
    m_nOutputSize = sizeof m_value;
    // snprintf, not std::to_string: the latter leaves a unique symbol that
    // would keep the library from ever being unloaded.
    char line[160];
    std::snprintf(line, sizeof line, " Start in=%p/%u out=%p/%u", m_pInput, m_nInputSize,
                  m_pOutput, m_nOutputSize);
    Log(GetName() + std::string(line));
    return true;
  }
  bool Stop() override {
    Log(std::string(GetName()) + " Stop");
    return true;
  }

 private:
  int32_t m_value = 0;
  std::string m_text;  // the last "Text", copied during its call
};

__attribute__((constructor)) void OnLoad() { CountLoad("ZEPH_TEST_RECORDING_LOADS"); }

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CRecordingComponent; }

// The log so far, one line per call; the text stays valid until the next
// call of RecordingLog or RecordingClear.
ZEPH_COMPONENT_EXPORT const char* RecordingLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_snapshot = g_log;
  return g_snapshot.c_str();
}

ZEPH_COMPONENT_EXPORT void RecordingClear() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.clear();
}
