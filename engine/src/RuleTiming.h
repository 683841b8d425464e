// When a rule acts: its `for` wait, its `hold`, and the deferral of other
// rules' firings while a hold lasts.
//
// `for` (ms): the rule fires only once its top condition has held on every
// evaluation for that long. The first holding evaluation starts the wait, a
// failing one cancels it; when the wait ends and the condition still holds on
// the sources' current values the rule fires, and then on every later holding
// value, until an evaluation fails.
//
// `hold` (ms): once the rule's chain is installed, no other rule's chain
// replaces it for that long. The latest other firing during the hold is
// remembered (EV_DEFERRED) and, at the hold's end, installed if its rule's
// condition still holds then, and has held for the rule's whole `for`
// (EV_OUTCOME "installed"), else dropped ("dropped"; a `for` wait begun again
// fires when it completes); an earlier one is "superseded". A deferred firing publishes
// nothing on the board.
//
// Threads: Configure and Arm run on the engine's controlling thread before
// the rule's threads start. Evaluated runs on the worker of the rule's top
// conditioner; everything else on the rule's action thread. The hold state of
// the process (one engine at a time) is guarded by the pipeline's lock,
// CAwareMetaObject::m_dataLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zeph/MetaObject.h"
#include "zeph/port/types.h"

class CAwareEvent;

class CRuleTiming {
 public:
  static constexpr uint32_t kMaxMs = 3600000;
  // A `for` or `hold` text: a whole decimal number of milliseconds from 0 to
  // 3600000, nothing else (no sign, no blanks, no fraction).
  static bool ParseMs(std::string_view text, uint32_t* ms);

  // One attribute of a rule element: `for` and `hold` are read into *forMs
  // and *holdMs, every other attribute is left unread. False for a `for` or
  // `hold` that is not such a number (the value is then left out, 0).
  static bool ReadAttribute(std::string_view name, std::string_view value, uint32_t* forMs,
                            uint32_t* holdMs);

  void Configure(uint32_t forMs, uint32_t holdMs);
  // The rule's label for the event stream (its `name`, or "rule N (line
  // L)") and its line.
  void SetLabel(std::string label, int line) {
    m_label = std::move(label);
    m_line = line;
  }
  const std::string& GetLabel() const { return m_label; }
  int GetLine() const { return m_line; }
  // The rule's index (for the event stream) and its top event, which is
  // asked whether the condition holds now at the end of a wait or a hold.
  void Arm(int rule, CAwareEvent* topEvent);
  int GetRule() const { return m_rule; }
  uint32_t GetForMs() const { return m_forMs; }
  uint32_t GetHoldMs() const { return m_holdMs; }

  // The top conditioner evaluated the condition. A failing evaluation
  // cancels a pending `for` wait; the first holding one starts it.
  void Evaluated(bool holds);
  // A conditioner below the top failed, which fires nothing upwards: the top
  // condition is evaluated on the current values and reported. Only a
  // failing result counts towards the wait (it cancels it); a holding one
  // leaves the wait as it is, since nothing signals the action thread.
  void Recheck();

  // The rule's chain was installed with a hold lasting until untilUs; the
  // action thread reports its end (HoldEnded).
  void HoldStarted(uint64_t untilUs);
  void HoldEnded(uint64_t nowUs);

  // Action thread. How long the next wait on the signal may last (INFINITE
  // with nothing pending).
  DWORD WaitMs(uint64_t nowUs) const;
  // After a wake (signalled: a holding evaluation set the signal; otherwise
  // the wait timed out): whether the rule fires now.
  bool ShouldFire(bool signalled, uint64_t nowUs);
  // A deferred firing waits for the hold's end.
  void DeferUntil(uint64_t untilUs) { m_retryAtUs = untilUs; }
  bool RetryDue(uint64_t nowUs) const { return m_retryAtUs != 0 && nowUs >= m_retryAtUs; }
  void RetryDone() { m_retryAtUs = 0; }
  bool ConditionHoldsNow() const;
  // Whether the condition has held on every evaluation for the rule's whole
  // `for` (always, without one): a firing deferred by a hold whose run of
  // holding values was broken since waits for its new run to complete.
  bool HeldForItsWait(uint64_t nowUs) const;

 private:
  int m_rule = -1;
  uint32_t m_forMs = 0;
  uint32_t m_holdMs = 0;
  CAwareEvent* m_pTopEvent = nullptr;
  // Start of the current run of holding evaluations; -1 after a failing one.
  std::atomic<int64_t> m_holdingSinceUs{-1};
  uint64_t m_forDeadlineUs = 0;  // action thread only; 0: no wait running
  uint64_t m_retryAtUs = 0;      // action thread only; 0: nothing deferred
  uint64_t m_holdEndUs = 0;      // action thread only; 0: no hold running
  std::string m_label;
  int m_line = 0;
  void Cancelled();
};

// The process's hold state. All but SetHoldsInUse need the pipeline's lock.
namespace ruleholds {
// Set by the engine's Start when a rule has a hold: until then actuators take
// the path without holds, unchanged.
void SetHoldsInUse(bool inUse);
bool HoldsInUse();
// Another action holds the pipeline at nowUs: identity becomes the pending
// firing (replacing an earlier one); the hold's end and its rule returned.
bool Defer(const void* identity, uint64_t nowUs, uint64_t* untilUs, int* holderRule)
    ZEPH_REQUIRES(CAwareMetaObject::m_dataLock);
// identity's chain was installed: its hold (if any) starts.
void Installed(const void* identity, int rule, uint32_t holdMs, uint64_t nowUs)
    ZEPH_REQUIRES(CAwareMetaObject::m_dataLock);
// Whether identity is still the pending firing; it is pending no more.
bool TakePending(const void* identity) ZEPH_REQUIRES(CAwareMetaObject::m_dataLock);
}  // namespace ruleholds
