// Helpers for the sensing tests: tiny INI traces in a temporary folder, and
// a listener that records every time its event is set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aware.h"
#include "temp_dir.h"
#include "EventSource.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"

namespace e1test {

// A temporary folder that also writes traces.
class TempDir : public zephtest::TempDir {
 public:
  // Writes a trace in section "trace": Len, then t<i> and v<i> per entry.
  std::string WriteTrace(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body = "[trace]\nLen=" + std::to_string(entries.size()) + "\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      body += "t" + std::to_string(i + 1) + "=" + entries[i].first + "\n";
      body += "v" + std::to_string(i + 1) + "=" + entries[i].second + "\n";
    }
    return Write(name, body);
  }
  std::string WriteFile(const std::string& name, const std::string& body) {
    return Write(name, body);
  }
};

// The board's text, rebuilt now (only an action rebuilds it).
inline std::string BoardText(CZephFormat& board) {
  board.Add(CZephFormat::FT_ACTION, "ACTION", "test");
  return CZephFormat::GetValue();
}

// Polls until the board's text holds `piece` or timeoutMs passed.
inline bool WaitForBoard(CZephFormat& board, const std::string& piece, uint64_t timeoutMs) {
  uint64_t end = GetMonotonicMs() + timeoutMs;
  while (BoardText(board).find(piece) == std::string::npos) {
    if (GetMonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A real CAwareSource whose bandwidth awareness lets a test wait for the
// end of its replay.
class TraceSource : public CAwareSource {
 public:
  struct Velbin : CVelbin {
    HANDLE Thread() const { return m_worker.GetHandle(); }
  };
  TraceSource(const char* name, const std::string& path) {
    m_pAware = m_pVelbin = new Velbin;
    SetName(name);
    SetDataLoc("File");
    SetParam("fileDir", path.c_str());
    SetParam("fileArea", "trace");
  }
  // Waits for the current replay to end (true) or timeoutMs.
  bool WaitReplayEnd(DWORD timeoutMs) {
    return WaitForSingleObject(m_pVelbin->Thread(), timeoutMs) == WAIT_OBJECT_0;
  }
  CAware* Aware() { return m_pAware; }

 private:
  Velbin* m_pVelbin;
};

// A trace-driven source named `name` replaying the file at `path`.
inline CAwareSource* MakeTraceSource(const char* name, const std::string& path,
                                     const char* category = "Awareness.NetworkAware.Velbin") {
  auto* pSource = new CAwareSource;
  pSource->CreateAwareness(category);
  pSource->SetName(name);
  pSource->SetDataLoc("File");
  pSource->SetParam("fileDir", path.c_str());
  pSource->SetParam("fileArea", "trace");
  return pSource;
}

// Waits on an auto-reset listener event on a thread of its own and records
// each wake-up: when it came (monotonic ms) and the value of `probe` read
// at that moment (empty without a probe or a value).
class ListenerRecorder {
 public:
  struct Hit {
    uint64_t ms;
    std::string value;
  };

  explicit ListenerRecorder(CEventSource* probe = nullptr)
      : m_hEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)), m_probe(probe) {
    m_thread = std::thread([this] { Loop(); });
  }
  ~ListenerRecorder() {
    m_done.store(true);
    SetEvent(m_hEvent);
    m_thread.join();
    CloseHandle(m_hEvent);
  }
  HANDLE Handle() const { return m_hEvent; }

  std::vector<Hit> Hits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hits;
  }
  size_t Count() { return Hits().size(); }
  // Waits until at least n hits arrived or timeoutMs passed.
  bool WaitForCount(size_t n, uint64_t timeoutMs) {
    uint64_t end = GetMonotonicMs() + timeoutMs;
    while (Count() < n) {
      if (GetMonotonicMs() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void Loop() {
    while (true) {
      DWORD r = WaitForSingleObject(m_hEvent, INFINITE);
      if (m_done.load() || r != WAIT_OBJECT_0) return;
      Hit hit{GetMonotonicMs(), {}};
      if (m_probe != nullptr) {
        char buf[1025];
        int len = 0;
        if (m_probe->GetValue(buf, &len)) hit.value = buf;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      m_hits.push_back(hit);
    }
  }

  HANDLE m_hEvent;
  CEventSource* m_probe;
  std::atomic<bool> m_done{false};
  std::mutex m_mutex;
  std::vector<Hit> m_hits;
  std::thread m_thread;
};

// The latest value of a source as text ("<none>" without a value).
inline std::string ValueOf(CEventSource* pSource) {
  char buf[1025];
  int len = 0;
  if (!pSource->GetValue(buf, &len)) return "<none>";
  return buf;
}

// Polls until the source's value is `want` or timeoutMs passed.
inline bool WaitForValue(CEventSource* pSource, const std::string& want, uint64_t timeoutMs) {
  uint64_t end = GetMonotonicMs() + timeoutMs;
  while (ValueOf(pSource) != want) {
    if (GetMonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace e1test
