// Helpers for the engine's integration tests: a temporary folder for
// policies and traces (the policies themselves are testing/policy.h's), a
// host window on the test thread that records every status line, the
// pipeline fed as a host feeds it, and thread counting.
//
// Thread contract: everything here runs on the test's thread; the window's
// messages are dispatched only while the test pumps (PumpUntil / PumpFor).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "policy.h"
#include "temp_dir.h"
#include "trace.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/window.h"

namespace enginetest {

using zephtest::PluginPath;
using zephtest::Policy;
using zephtest::ScaleComponent;
using zephtest::TempDir;
using zephtest::Trace;
using zephtest::TraceSource;
using zephtest::TwoRulePolicy;

inline int CountThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A thread whose handle is signalled still unwinds for a moment before the
// system drops it from /proc/self/task: wait (a while) until the count is
// at most want.
inline int SettledThreadCount(int want, int timeoutMs = 5000) {
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(timeoutMs);
  int n = CountThreads();
  while (n > want && GetMonotonicMs() < end) {
    usleep(2000);
    n = CountThreads();
  }
  return n;
}

// The text after "\tACTION: " of a status line ("" when there is none).
inline std::string ActionOf(const std::string& line) {
  const std::string label = "\tACTION: ";
  size_t at = line.find(label);
  return at == std::string::npos ? std::string() : line.substr(at + label.size());
}

// One run of the installed chain over the integer value; nullopt while no
// chain is installed.
inline std::optional<int> Feed(int value) {
  int input = value;
  CZephEngine::SetMetaObjectInput(&input, sizeof input);
  try {
    CZephEngine::StartMetaObject();
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  void* data = nullptr;
  unsigned int length = 0;
  CZephEngine::GetMetaObjectOutput(&data, &length);
  if (data == nullptr || length < sizeof(int)) return std::nullopt;
  int out = 0;
  std::memcpy(&out, data, sizeof out);
  return out;
}

// A message window of the test thread that is the engine's host window
// while it lives; every message dispatched to it goes to onMessage. The
// messages still queued when it goes are dispatched first, so a holder that
// declares it last sees them all.
class EngineWindow {
 public:
  explicit EngineWindow(std::function<void(UINT)> onMessage) : m_onMessage(std::move(onMessage)) {
    m_wnd.m_hWnd = CreateMessageWindow(&EngineWindow::Proc, this);
    CZephEngine::SetHWnd(&m_wnd);
  }
  ~EngineWindow() {
    Drain();
    CWnd none;
    CZephEngine::SetHWnd(&none);
    DestroyWindow(m_wnd.m_hWnd);
  }
  EngineWindow(const EngineWindow&) = delete;
  EngineWindow& operator=(const EngineWindow&) = delete;

  void Drain() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }

 private:
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM, LPARAM) {
    auto* self = static_cast<EngineWindow*>(GetWindowUserData(hWnd));
    if (self != nullptr) self->m_onMessage(message);
    return 0;
  }

  std::function<void(UINT)> m_onMessage;
  CWnd m_wnd;
};

// The host's message window: records the status text at every
// "FormatValueHasBeenUpdated" and counts "ActionHasBeenDone".
class HostWindow {
 public:
  HostWindow() = default;
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  const std::vector<std::string>& Lines() const { return m_lines; }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const std::string& l : m_lines) out.push_back(ActionOf(l));
    return out;
  }
  int ActionsDone() const { return m_actionsDone; }
  // "ArchitectureHasBeenUpdated" messages, each with its status text.
  const std::vector<std::string>& ArchitectureTexts() const { return m_architectureTexts; }

  // Dispatches messages until done() holds or timeoutMs pass; done()'s
  // final answer.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
      m_window.Drain();
      if (done()) return true;
      const uint64_t now = GetMonotonicMs();
      if (now >= end) return done();
      pollfd fd = {GetMessageQueueFd(), POLLIN, 0};
      const uint64_t left = end - now;
      poll(&fd, 1, static_cast<int>(left < 20 ? left : 20));
    }
  }
  void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
  }
  bool WaitForLines(size_t n, int timeoutMs) {
    return PumpUntil([&] { return m_lines.size() >= n; }, timeoutMs);
  }

 private:
  void OnMessage(UINT message) {
    if (message == m_formatMessage) m_lines.push_back(CZephEngine::GetFormatValue());
    if (message == m_actionMessage) ++m_actionsDone;
    if (message == m_architectureMessage) {
      m_architectureTexts.push_back(CZephEngine::GetFormatValue());
    }
  }

  const UINT m_formatMessage = RegisterWindowMessageA("FormatValueHasBeenUpdated");
  const UINT m_actionMessage = RegisterWindowMessageA("ActionHasBeenDone");
  const UINT m_architectureMessage = RegisterWindowMessageA("ArchitectureHasBeenUpdated");
  std::vector<std::string> m_lines;
  std::vector<std::string> m_architectureTexts;
  int m_actionsDone = 0;
  // Last, so it goes first: what it still dispatches finds the rest alive.
  EngineWindow m_window{[this](UINT message) { OnMessage(message); }};
};

// Reaches the engine's lists and id counter.
class TestEngine : public CZephEngine {
 public:
  using CZephEngine::CZephEngine;
  CArray<CAwareSource*, CAwareSource*>& Sources() { return m_sources; }
  CArray<CComponent*, CComponent*>& Components() { return m_components; }
  CArray<CAwareEvent*, CAwareEvent*>& Events() { return m_events; }
  CArray<CAwareActuator*, CAwareActuator*>& Actuators() { return m_actuators; }
  char NextId() const { return m_nextId; }
};

// Runs one short engine so that threads the platform layer makes once per
// process exist before a test counts threads.
inline void WarmUp() {
  TempDir dir;
  std::string trace = dir.Write("t.ini", Trace({{0.0, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy(trace));
  HostWindow host;
  CZephEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  host.WaitForLines(1, 2000);
  engine.Stop();
}

}  // namespace enginetest
