// The leaf condition of a rule: the value of one awareness tested against
// bounds, and the event that binds it to its source.
//
// CCompareConditioner owns the named auto-reset event
// "CompareConditionerEvent" + id that its source sets for every new value,
// and a worker that wakes on it, reads the latest value, posts it to the
// status board and fires its listener when the test holds: once per value
// that holds, with no memory of the previous outcome. Signals coalesce: two
// values stored before the worker wakes give one evaluation, of the later.
//
// Tests on x (the value read as atof reads it) with inclusive bounds:
//   0 "BIGGER"  x >= lower    1 "BETWEEN" lower <= x <= upper
//   2 "BESIDE"  x <= lower or x >= upper    3 "SMALLER" x <= upper
// Any other code never holds; neither does a source with no value yet or a
// conditioner without a source. A bound never set is -infinity (lower) or
// +infinity (upper).
//
// Thread contract: see Conditioner.h. Evaluate(true) runs on the worker;
// Evaluate(false) on the worker of an enclosing boolean conditioner.
#pragma once

#include <atomic>
#include <cstdint>

#include "Conditioner.h"
#include "EventSource.h"
#include "ValueWindow.h"
#include "zeph/port/mutex.h"

class CCompareConditioner : public CEventConditioner {
 public:
  static constexpr int kBigger = 0;
  static constexpr int kBetween = 1;
  static constexpr int kBeside = 2;
  static constexpr int kSmaller = 3;

  explicit CCompareConditioner(char id);
  // Stops the worker (and waits for one the stop protocol gave up on), then
  // closes the input event.
  ~CCompareConditioner() override;

  void SetOperator(int code) override;
  void* GetInputEvent(int which) override;  // input 2 only
  // Input 2 sets the source; any other index leaves no source.
  void SetSource(int which, CEventSource* source) override;
  void SetLowerBound(double bound);
  void SetUpperBound(double bound);
  // Tests a statistic of the source's values over the last windowMs
  // (ValueWindow.h) in place of the latest value. Wiring, before Start.
  void SetWindow(uint32_t windowMs, int statistic);
  // Starts the worker; does nothing while one runs.
  void Start() override;
  bool Evaluate(bool record) override;

  const char* GetEventName() const { return m_eventName; }
  void ReportBounds(int rule, int place) const;
  int GetOperator() const { return m_type; }
  // "source = value" for the value it reads now ("source mean over 1000 ms =
  // 40" over a window: what its bounds test); "none" without one.
  std::string Reading() const;

 protected:
  static DWORD WorkerThread(void* pThis);
  void Run();

  HANDLE m_hEvent;
  double m_lowerBound;
  double m_upperBound;
  int32_t m_type;
  CEventSource* m_pSource;
  char m_eventName[36];
  // The source's status-board name when it is a CAwareSource; null otherwise.
  char* m_pSourceName;
  // With a window: the worker adds each value it evaluates, and both the
  // worker and an enclosing boolean's worker summarize it, under the lock.
  bool m_windowed = false;  // set before Start
  mutable CMutex m_windowLock;
  CValueWindow m_window ZEPH_GUARDED_BY(m_windowLock);
  // The rule and the comparison's place in its condition, for the event
  // stream; set by ReportBounds before Start.
  mutable int m_rule = -1;
  mutable int m_place = -1;
};

// A comparison node: one compare conditioner (owned) and one awareness
// source (not owned; the engine owns sources).
class CSimpleEvent : public CAwareEvent {
 public:
  CSimpleEvent();
  ~CSimpleEvent() override;

  // Conditioner first, then the source, so the worker exists before the
  // first value is announced.
  void Start() override;
  // Source first, then the worker.
  void Stop() override;
  // Sets the source whatever `which` is; wires it when a conditioner is
  // attached.
  void SetSource(int which, CEventSource* source) override;
  void SetConditioner(CEventConditioner* conditioner) override;
  void ReportBounds(int rule, int* next) override;
  void Describe(std::string* out, int* next) const override;
  bool FirstFailing(std::string* out) const override;

 protected:
  CEventSource* m_pSource;
};
