// The component pipeline ("meta object"): holds the chain of components of
// the current action and passes the host's data through it without copying.
//
// The engine's constructor creates the one meta object of the process and
// keeps it in g_pMetaObject; its destructor deletes it, and clears the
// pointer unless a later engine's replaced it.
//
// Threads: actuator threads call GetCurrentAction, SetCurrentAction and
// SetCompnArray; the host's thread calls SetInput, Start, GetOutput and
// SetHWnd. m_dataLock (one per process) is held for a whole installation and
// a whole run, including the components' SetConfParam and Start, so a run
// never sees a half-installed chain and a component is never configured
// while it runs. The input and output references and the notification window
// are per process and take no lock: the host sets the input, runs and reads
// the output on one thread.
//
// The chain's components belong to the engine, never to the meta object.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "zeph/Component.h"
#include "zeph/port/carray.h"
#include "zeph/port/sync.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

// A run that a component's exception ended; what() is the component's
// reason ("an exception that is not a std::exception" for any other type).
class ZEPH_EXPORT CComponentFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// final: the destructor is not virtual, and nothing derives from the class.
class ZEPH_EXPORT CAwareMetaObject final {
 public:
  CAwareMetaObject();
  ~CAwareMetaObject();
  CAwareMetaObject(const CAwareMetaObject&) = delete;
  CAwareMetaObject& operator=(const CAwareMetaObject&) = delete;

  // Posts "ActionHasBeenDone" (wParam 0, lParam 0) to the notification
  // window; with none set, nothing (nobody would drain the queue).
  virtual void OnReceive();

  // The actuator whose chain is installed, compared by identity only.
  void SetCurrentAction(void* action) { m_pCurrentAction.store(action); }
  void* GetCurrentAction() { return m_pCurrentAction.load(); }

  // Installs a chain: under m_dataLock, for each record in order gives its
  // component every parameter in order (SetConfParam, results ignored) and
  // appends it; then the new chain replaces the old. Records without a
  // component are skipped. A null list installs the empty chain. A
  // component that throws from SetConfParam ends the installation: the
  // chain before stays installed, and one application box says why.
  void SetCompnArray(CArray<ACTCOMPNT, ACTCOMPNT&>* list) ZEPH_EXCLUDES(m_dataLock);
  // The same for a caller that holds m_dataLock already, so that it can test
  // and change the current action and install its chain in one step. false
  // when a component threw, with the reason in *reason and no box shown:
  // the caller reports it once it holds no lock.
  bool SetCompnArrayLocked(CArray<ACTCOMPNT, ACTCOMPNT&>* list, std::string* reason)
      ZEPH_REQUIRES(m_dataLock);

  // The installed chain, first component first; valid while the lock is held.
  const CArray<CComponent*, CComponent*&>& GetChainLocked() const ZEPH_REQUIRES(m_dataLock) {
    return m_compnArray;
  }

  // Runs the chain once over the input and stores the last component's
  // output, then posts "ActionHasBeenDone". Throws std::invalid_argument,
  // before touching any component or the output and without posting, when
  // no chain is installed. A component whose Start throws, whatever it
  // throws, ends the run with CComponentFailure (what(): the component's
  // reason); output and notification stay as they were.
  void Start() ZEPH_EXCLUDES(m_dataLock);

  // Keeps wnd->m_hWnd as this process's notification window (null wnd: none).
  static void SetHWnd(CWnd* wnd);
  // The host's input for the next run; not owned, not copied.
  static void SetInput(void* data, unsigned int length);
  // The output of the last run (the last component's memory, valid until it
  // runs again, is reconfigured or destroyed). Either pointer may be null.
  static void GetOutput(void** data, unsigned int* length);

  static CCriticalSection m_dataLock;

 private:
  std::atomic<void*> m_pCurrentAction{nullptr};
  CArray<CComponent*, CComponent*&> m_compnArray ZEPH_GUARDED_BY(m_dataLock);
};

// The pipeline of the process; null when no engine exists.
ZEPH_EXPORT extern CAwareMetaObject* g_pMetaObject;
