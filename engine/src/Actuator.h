// An actuator carries out the action of one rule: when its signal is set, its
// thread publishes the action on the status board and, unless its chain is
// already the pipeline's current action, makes it current and installs it.
//
// Threads: the thread that reads and starts the policy calls the
// constructor, PushCompn, GetSignal, StartThread, Stop and the destructor;
// the action thread only waits, publishes and installs. m_action is filled
// before StartThread and only read afterwards.
//
// Everything the action thread touches (the signal, the worker with its
// state word, the action and its parameter records) lives in a block that
// the thread holds a reference to. So a thread that Stop gave up on (still
// blocked in the board's or the pipeline's lock after four waits) never runs
// on freed memory, and the actuator may be destroyed without waiting for it:
// the last of the actuator and its thread to let go frees the block, closing
// the signal and freeing the parameter records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "RuleTiming.h"
#include "zeph/Component.h"
#include "zeph/MetaObject.h"
#include "zeph/port/carray.h"
#include "zeph/port/types.h"

class CAwareActuator {
 public:
  // Creates the named auto-reset event "AwareActuator" + id, not signalled;
  // an existing event of that name in this process is opened instead.
  explicit CAwareActuator(char id);
  // Stops the thread, then releases the signal and every ACTPARAM of the
  // action (allocated with new by the rule builder). The components are not
  // touched.
  virtual ~CAwareActuator();
  CAwareActuator(const CAwareActuator&) = delete;
  CAwareActuator& operator=(const CAwareActuator&) = delete;

  // Appends a copy of the record; the actuator takes ownership of its
  // parameter records. Only before StartThread.
  void PushCompn(ACTCOMPNT record);
  // The signal to register as the rule event's listener; owned here.
  void* GetSignal();
  // Starts the action thread; does nothing while one runs. If no thread can
  // be made the actuator never fires.
  void StartThread();
  // The stop protocol (CWorkerThread): state to stop requested, set the
  // signal, raise the thread's priority, wait up to 1000 ms; at most four
  // waits, then the thread is given up (see AwaitGivenUp). Returns at once
  // without a thread.
  void Stop();
  // After Stop: waits without limit for a thread the stop protocol gave up
  // on. The engine calls it before it frees the board, the pipeline and the
  // components such a thread may still reach.
  void AwaitGivenUp();
  // Does on the calling thread what a firing does on the action thread:
  // publishes the action on the board and, unless its chain is current,
  // installs it. The engine installs its baseline chain this way.
  void CarryOut();

  // The rule's `for` and `hold` and its place in the event stream; wired
  // before StartThread (RuleTiming.h).
  CRuleTiming& GetTiming();

  // 0 idle, 1 stop requested, 2 running.
  int32_t GetState() const;
  const char* GetEventName() const;

 protected:
  struct Core;
  // The thread's entry: param is a heap-held reference to the Core, which
  // the thread releases when it leaves Run.
  static DWORD ThreadProc(void* param);
  static void Run(Core& core);
  // One firing: publish and install, unless another rule's hold defers it
  // (false).
  static bool Act(Core& core, uint64_t nowUs);
  // The end of the hold that deferred this rule's firing.
  static void Retry(Core& core, uint64_t nowUs);
  // Makes this actuator's chain current and installs it. A component that
  // throws while configured leaves the chain and the current action as they
  // were: false, *failed set, and the reason in *report unless the last
  // attempt failed too (the caller shows it once it holds no lock).
  static bool Install(Core& core, CAwareMetaObject& meta, bool* failed, std::string* report)
      ZEPH_REQUIRES(CAwareMetaObject::m_dataLock);
  // A firing's two steps without `for` or `hold`: publishes text, then
  // installs the chain unless it is current (*installed when it did). false
  // when a component threw: the board then names the chain still in place,
  // and the fault has been told.
  static bool PublishAndInstall(Core& core, const char* text, bool* installed);
  // A firing's two steps without `for` or `hold`: the engine's baseline.
  static void CarryOut(Core& core);
  // The action text: names of the steps with a component joined by "-->",
  // cut at 254 bytes on a character boundary.
  static void BuildActionText(const CArray<ACTCOMPNT, ACTCOMPNT&>& action, char (&text)[255]);

  std::shared_ptr<Core> m_core;
};
