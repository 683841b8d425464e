// What the video demo's tests share: a policy whose GRAB, DISPLAY and
// VELBIN are the recording test component, written into a folder of the
// test's own, and the component's call log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "free_port.h"
#include "temp_dir.h"
#include "zeph/port/module.h"

namespace nimbrel_test {

using zephtest::ReadFile;

inline void Replace(std::string* pText, const std::string& from, const std::string& to) {
  for (size_t at = pText->find(from); at != std::string::npos; at = pText->find(from, at + to.size()))
    pText->replace(at, from.size(), to);
}

// The recording policy in dir (its trace beside it); returns its path.
inline std::string WriteRecordingPolicy(const std::string& dir) {
  std::string policy = ReadFile(ZEPH_TEST_DATA_DIR "/recording.xml.in");
  Replace(&policy, "@PLUGIN@", ZEPH_TEST_PLUGIN_DIR "/libnimbrel_recording.so");
  Replace(&policy, "@TRACE@", "trace.ini");
  std::ofstream(dir + "/zephRules.xml") << policy;
  std::ofstream(dir + "/trace.ini") << ReadFile(ZEPH_TEST_DATA_DIR "/trace.ini");
  return dir + "/zephRules.xml";
}

// A policy whose status text, once adaptation is on, is longer than the
// engine's 1023-byte limit: twelve sources with 35-character names, each
// replaying a long value (the board keeps its first 63 digits), each
// watched by a rule of its own.
inline std::string WriteLongStatusPolicy(const std::string& dir) {
  const std::string value = "5" + std::string(249, '0');
  std::string sources;
  std::string rules;
  for (int i = 0; i < 12; ++i) {
    const std::string name = std::string(33, static_cast<char>('a' + i)) + std::to_string(10 + i);
    const std::string trace = "long" + std::to_string(i) + ".ini";
    std::ofstream(dir + "/" + trace) << "[t]\nLen=2\nt1=0.1\nv1=" << value << "\nt2=60\nv2=" << value
                                     << "\n";
    sources += "<source name=\"" + name +
               "\"><category>Awareness.NetworkAware.Velbin</category><dataloc>File</dataloc>"
               "<param name=\"fileDir\">" + trace + "</param><param name=\"fileArea\">t</param>"
               "</source>";
    rules += "<rule name=\"r" + std::to_string(i) +
             "\"><condition><comparison operation=\"BIGGER\"><awareness>" + name +
             "</awareness><lowerbound>1</lowerbound></comparison></condition>"
             "<Action><step component=\"GRAB\"/></Action></rule>";
  }
  std::ofstream(dir + "/long.xml")
      << "<?xml version=\"1.0\"?><policy><Awareness>" << sources
      << "</Awareness><Components><component name=\"GRAB\"><location>" ZEPH_TEST_PLUGIN_DIR
         "/libnimbrel_recording.so</location></component></Components><Rules>"
      << rules << "</Rules></policy>";
  return dir + "/long.xml";
}

// A UDP port free at the moment, for a document's echo service: the fixed
// 5602 may be held by another program's test. The recording component
// checks this one too (NIMBREL_TEST_ECHO_PORT).
inline int PickEchoPort() {
  const uint16_t free = zephtest::FreeUdpPort(INADDR_ANY);
  const int port = free != 0 ? free : 5602;
  setenv("NIMBREL_TEST_ECHO_PORT", std::to_string(port).c_str(), 1);
  return port;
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
