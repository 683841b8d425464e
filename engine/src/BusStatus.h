// The engine's status on the session bus: one object per engine.
//
//   bus name   org.zeph.Engine.p<PID>_<N>   (N counts the engines of the
//                                            process, from 1)
//   object     /org/zeph/Engine
//   interface  org.zeph.Engine1             (the 1 is its version: a change
//                                            that breaks readers takes a new
//                                            name, org.zeph.Engine2)
//   properties (read-only, each change announced by PropertiesChanged)
//     Status      s      the status text, as GetFormatValue returns it
//     Action      s      the current action (the chain, "a-->b")
//     Values      a{ss}  the latest value of each source that published
//     PolicyPath  s      the policy's path as the engine was given it
//     Pid         u      the engine's process
//   signal
//     Fired(i rule, s action)   each firing that publishes an action: the
//                               rule's number (from 0, -1 for the chain a
//                               host installs without a rule) and its chain
//
// The object watches the engine as its observer (it hands every event on to
// the host's observer) and as the board's publish hook. Its handlers run on
// the engine's worker threads and only queue bus work (CBusConnection never
// waits there), so a slow or vanished reader never slows a rule.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zeph/EngineObserver.h"
#include "zeph/port/bus.h"

class CBusStatus : public CEngineObserver {
 public:
  static constexpr const char* kNamePrefix = "org.zeph.Engine.";
  static constexpr const char* kPath = "/org/zeph/Engine";
  static constexpr const char* kInterface = "org.zeph.Engine1";

  // Connects to the session bus, takes a name and exports the object; null
  // with *error when there is no session bus or it refuses.
  static std::unique_ptr<CBusStatus> Create(const std::string& policyPath, std::string* error);
  ~CBusStatus() override;

  // The host's observer, handed every event (null for none).
  void SetNext(CEngineObserver* next) { m_pNext.store(next); }
  void OnEvent(const EVENT& event) override;
  // The board published a new text with this action (under its lock).
  void Published(const char* text, const char* action);
  const std::string& GetName() const { return m_name; }

 private:
  CBusStatus() = default;

  std::shared_ptr<CBusConnection> m_bus;
  int m_object = 0;
  std::string m_name;
  std::atomic<CEngineObserver*> m_pNext{nullptr};
  std::mutex m_valuesMutex;
  std::map<std::string, std::string> m_values;  // guarded by m_valuesMutex
};

// The status object the board tells of each published text; set while an
// engine with one runs.
extern std::atomic<CBusStatus*> g_pBusStatus;
