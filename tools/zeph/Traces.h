// What `zeph run` and `zeph test` share: recorded traces for sources
// (--trace SOURCE=FILE[#SECTION]) and the host's side of the virtual clock.
// All on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeph/port/types.h"

namespace CLI {
class App;
}
class CZephEngine;

namespace zeph {

// --clock real|virtual.
void AddClockOption(CLI::App& app, std::string* clock);
// --trace SOURCE=FILE[#SECTION], repeatable; each value is checked for its
// '=' when the line is parsed.
void AddTraceOption(CLI::App& app, std::vector<std::string>* traces);
// Hands each --trace value to the engine (SetTrace), before Start.
void ApplyTraces(CZephEngine& engine, const std::vector<std::string>& traces);

// The host of a run on the virtual clock (vclock.h): begins the clock in
// its constructor when asked (so the engine made afterwards counts from
// virtual 0), and waits for the queue of the calling thread, so a message
// posted to it wakes it at once. End (or the destructor) ends the clock,
// once the engine is gone.
class VirtualHost {
 public:
  explicit VirtualHost(bool on);
  ~VirtualHost() { End(); }
  VirtualHost(const VirtualHost&) = delete;
  VirtualHost& operator=(const VirtualHost&) = delete;

  bool On() const { return m_on; }
  // Waits for a posted message or until the clock reads wakeMs (UINT64_MAX:
  // no deadline). With untilIdle, true when no other thread has anything
  // left to wait for.
  bool Wait(uint64_t wakeMs, bool untilIdle);
  void End();

 private:
  bool m_on = false;
  HANDLE m_hPosted = nullptr;
};

}  // namespace zeph
