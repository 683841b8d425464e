/*
 * Validates clock and trace options during parsing, splits accepted traces for the engine, and
 * lets a host thread wait on the virtual clock. A refused value leaves its callback as a
 * CLI::ValidationError, so ApplyTraces splits the strings without checking them again. VirtualHost
 * ties one event to the message queue from construction until End, and Wait sleeps on that event,
 * so it belongs between the two.
 */
#include "Traces.h"

#include <CLI/CLI.hpp>

#include "zeph/ZephEngine.h"
#include "zeph/port/sync.h"
#include "zeph/port/vclock.h"
#include "zeph/port/window.h"

namespace zeph {

namespace {
[[noreturn]] void Refuse(const char* flag, const std::string& value, const char* accepted) {
  throw CLI::ValidationError(std::string(flag) + " " + (value.empty() ? "''" : value) +
                             ": not " + accepted);
}
}  // namespace

void AddClockOption(CLI::App& app, std::string* clock) {
  auto take = [clock](const std::string& text) {
    if (text != "real" && text != "virtual") Refuse("--clock", text, "real or virtual");
    *clock = text;
  };
  app.add_option_function<std::string>(
         "--clock", take,
         "virtual: run to the end of the traces (or --for SECONDS of virtual time) as fast as "
         "the machine allows, the same on every run (default real)")
      ->type_name("real|virtual");
}

void AddTraceOption(CLI::App& app, std::vector<std::string>* traces) {
  auto take = [traces](const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      // The first '=' divides the text: "a=b=c" names source "a" and file "b=c", while "=f" and
      // "a=" are refused.
      const size_t eq = text.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == text.size()) {
        Refuse("--trace", text, "SOURCE=FILE");
      }
      traces->push_back(text);
    }
  };
  app.add_option_function<std::vector<std::string>>(
         "--trace", take,
         "replay the trace FILE (its section SECTION, or its one section with \"Len\") for "
         "the source SOURCE instead of what the policy gives it; needed for a live source "
         "on the virtual clock")
      ->type_name("SOURCE=FILE[#SECTION]")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void ApplyTraces(CZephEngine& engine, const std::vector<std::string>& traces) {
  for (const std::string& text : traces) {
    const size_t eq = text.find('=');
    std::string file = text.substr(eq + 1);
    std::string area;
    // The last '#' starts the section, so "a=x#y#S" gives file "x#y" and section "S"; without one
    // the section stays empty.
    const size_t hash = file.rfind('#');
    if (hash != std::string::npos) {
      area = file.substr(hash + 1);
      file.resize(hash);
    }
    engine.SetTrace(text.substr(0, eq).c_str(), file.c_str(), area.c_str());
  }
}

VirtualHost::VirtualHost(bool on) {
  // If the clock cannot begin, m_on stays false and End does nothing.
  if (!on || !BeginVirtualClock()) return;
  m_on = true;
  m_hPosted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetMessageQueueEvent(m_hPosted);
}

bool VirtualHost::Wait(uint64_t wakeMs, bool untilIdle) {
  // Milliseconds become nanoseconds (1500 gives 1,500,000,000); -1 stands for no deadline.
  const LONGLONG deadline =
      wakeMs == UINT64_MAX ? -1 : static_cast<LONGLONG>(wakeMs) * 1'000'000;
  if (!untilIdle) {
    if (deadline < 0) {
      WaitForSingleObject(m_hPosted, INFINITE);
    } else {
      WaitForSingleObjectUntil(m_hPosted, deadline);
    }
    return false;
  }
  BOOL idle = FALSE;
  WaitForSingleObjectOrIdle(m_hPosted, deadline, &idle);
  return idle != FALSE;
}

void VirtualHost::End() {
  if (!m_on) return;
  m_on = false;
  // The queue lets go of the event before the handle closes, or a later post could signal a closed
  // handle.
  SetMessageQueueEvent(nullptr);
  CloseHandle(m_hPosted);
  m_hPosted = nullptr;
  EndVirtualClock();
}

}  // namespace zeph
