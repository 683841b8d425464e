// What the video demo's tests share: a policy whose GRAB, DISPLAY and
// VELBIN are the recording test component, written into a folder of the
// test's own, and the component's call log.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zeph/port/module.h"

namespace nimbrel_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void Replace(std::string* pText, const std::string& from, const std::string& to) {
  for (size_t at = pText->find(from); at != std::string::npos; at = pText->find(from, at + to.size()))
    pText->replace(at, from.size(), to);
}

// The recording policy in dir (its trace beside it); returns its path.
// longNames: the three components get names of 250 characters (the name
// followed by x's) so the status text is longer than the
// engine's 1023-byte limit.
inline std::string WriteRecordingPolicy(const std::string& dir, bool longNames = false) {
  std::string policy = ReadFile(ZEPH_TEST_DATA_DIR "/recording.xml.in");
  if (longNames)
    for (const char* name : {"GRAB", "DISPLAY", "VELBIN"})
      Replace(&policy, std::string("\"") + name + "\"",
              std::string("\"") + name + std::string(250 - std::string(name).size(), 'x') + "\"");
  Replace(&policy, "@PLUGIN@", ZEPH_TEST_PLUGIN_DIR "/libnimbrel_recording.so");
  Replace(&policy, "@TRACE@", "trace.ini");
  std::ofstream(dir + "/zephRules.xml") << policy;
  std::ofstream(dir + "/trace.ini") << ReadFile(ZEPH_TEST_DATA_DIR "/trace.ini");
  return dir + "/zephRules.xml";
}

// The recording component's log, loaded once and kept loaded, so the log
// outlives every engine that unloads the library.
class CRecordingLog {
 public:
  CRecordingLog() {
    m_hLib = LoadLibraryA(ZEPH_TEST_PLUGIN_DIR "/libnimbrel_recording.so");
    if (m_hLib != nullptr) {
      m_pLog = reinterpret_cast<const char* (*)()>(GetProcAddress(m_hLib, "NimbrelRecordingLog"));
      m_pClear = reinterpret_cast<void (*)()>(GetProcAddress(m_hLib, "NimbrelRecordingClear"));
    }
  }
  ~CRecordingLog() {
    if (m_hLib != nullptr) FreeLibrary(m_hLib);
  }
  CRecordingLog(const CRecordingLog&) = delete;
  CRecordingLog& operator=(const CRecordingLog&) = delete;

  bool IsLoaded() const { return m_pLog != nullptr && m_pClear != nullptr; }
  std::string Text() const { return m_pLog != nullptr ? m_pLog() : std::string(); }
  void Clear() const {
    if (m_pClear != nullptr) m_pClear();
  }
  // The lines that contain part, in order.
  std::vector<std::string> Lines(const std::string& part = std::string()) const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& part) const { return Lines(part).size(); }

 private:
  HMODULE m_hLib = nullptr;
  const char* (*m_pLog)() = nullptr;
  void (*m_pClear)() = nullptr;
};

}  // namespace nimbrel_test
