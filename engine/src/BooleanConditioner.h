// An inner condition of a rule: two sub-conditions joined by "AND" (4) or
// "OR" (5), and the event that owns them.
//
// CBooleanConditioner owns two named auto-reset events,
// "LBooleanConditionerEvent" + id and "RBooleanConditionerEvent" + id, on
// which its left and right sub-conditions fire. Its worker wakes on either,
// takes the side that woke it as true, reads the other side's truth as it is
// now (the sub-event evaluates its test on the current value, not its last
// firing) and fires its listener when the operator is satisfied. Any other
// operator, and a conditioner missing a side, never fires.
//
// Early trigger: a wake-up less than 500 ms (monotonic clock) after the
// worker started is set aside, neither evaluated nor fired; the worker goes
// on and every later wake-up is evaluated.
//
// Thread contract: see Conditioner.h. Evaluate runs on the worker of an
// enclosing boolean conditioner and reads both sub-events in turn.
#pragma once

#include <atomic>
#include <cstdint>

#include "Conditioner.h"
#include "EventSource.h"

class CBooleanConditioner : public CEventConditioner {
 public:
  static constexpr int kAnd = 4;
  static constexpr int kOr = 5;
  // Wake-ups this soon after the worker started are set aside.
  static constexpr uint64_t kEarlyTriggerMs = 500;

  explicit CBooleanConditioner(char id);
  // Stops the worker (and waits for one the stop protocol gave up on), then
  // closes both input events. The sub-events are not owned here.
  ~CBooleanConditioner() override;

  void SetOperator(int code) override;
  void* GetInputEvent(int which) override;  // 0 left, 1 right
  // 0 left, 1 right; any other index clears both sides.
  void SetSource(int which, CEventSource* source) override;
  // Starts the worker; does nothing while one runs.
  void Start() override;
  // Left first; the right side is read only when the left does not decide.
  // `record` is not used.
  bool Evaluate(bool record) override;

  const char* GetLeftEventName() const { return m_leftEventName; }
  int GetOperator() const { return m_operator; }
  const char* GetRightEventName() const { return m_rightEventName; }

 protected:
  static DWORD WorkerThread(void* pThis);
  void Run();

  HANDLE m_hLeftEvent;   // waited on together with m_hRightEvent, left first
  HANDLE m_hRightEvent;
  int32_t m_operator;
  CEventSource* m_pLeft;
  CEventSource* m_pRight;
  char m_leftEventName[36];
  char m_rightEventName[36];
};

// A boolean node: the boolean conditioner and both sub-events (each a
// CSimpleEvent or a CCompositionalEvent), all owned.
class CCompositionalEvent : public CAwareEvent {
 public:
  CCompositionalEvent();
  // Deletes the conditioner first (its worker reads the sub-events), then
  // both sub-events.
  ~CCompositionalEvent() override;

  // The boolean worker first, then the left and the right subtree.
  void Start() override;
  // The left subtree, the right subtree, then the boolean worker.
  void Stop() override;
  void AwaitWorkers() override;
  // 0 left, 1 right (taking ownership); any other index does nothing. Wires
  // the sub-event when a conditioner is attached.
  void SetSource(int which, CEventSource* sub) override;
  void SetConditioner(CEventConditioner* conditioner) override;
  void ReportBounds(int rule, int* next) override;
  void SetTreeTiming(CRuleTiming* timing) override;
  void Describe(std::string* out, int* next) const override;
  bool FirstFailing(std::string* out) const override;

 protected:
  CEventSource* m_pLeft;
  CEventSource* m_pRight;
};
