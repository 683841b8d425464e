#include "Actuator.h"

#include <cstring>

#include "ComponentCall.h"
#include "EventSource.h"
#include "Observer.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/sync.h"
#include "zeph/port/text.h"
#include "zeph/port/worker.h"

namespace {
constexpr int kMaxStopWaits = 4;

// The names nameOf gives the items (null: none, skipped) joined by "-->",
// cut at 254 bytes on a character boundary.
template <class Items, class NameOf>
void JoinNames(const Items& items, NameOf nameOf, char (&text)[255]) {
  text[0] = '\0';
  size_t length = 0;
  bool first = true;
  for (const auto& item : items) {
    const char* name = nameOf(item);
    if (name == nullptr) continue;
    const char* pieces[2] = {first ? "" : "-->", name};
    first = false;
    for (const char* piece : pieces) {
      size_t n = std::strlen(piece);
      size_t room = sizeof text - 1 - length;
      if (n > room) {
        // Cut once, on a character boundary, and stop: the text stays a
        // prefix of the whole chain's text.
        n = Utf8Prefix(piece, room);
        std::memcpy(text + length, piece, n);
        text[length + n] = '\0';
        return;
      }
      std::memcpy(text + length, piece, n);
      length += n;
      text[length] = '\0';
    }
  }
}

// The action text of an installed chain.
void BuildChainText(const CArray<CComponent*, CComponent*&>& chain, char (&text)[255]) {
  JoinNames(chain, [](CComponent* component) {
    return component != nullptr ? component->GetName() : nullptr;
  }, text);
}
}  // namespace

// Owned jointly by the actuator and its thread; freed by whichever lets go
// last. m_identity is the actuator's address, used only as the pipeline's
// current-action token and never dereferenced (the actuator may be gone
// while an abandoned thread still holds the core).
struct CAwareActuator::Core {
  HANDLE m_hEvent = nullptr;
  // Freed with the core, possibly on the action thread itself once the
  // actuator has let it go: it then holds no thread and waits for none.
  CWorkerThread m_worker{kMaxStopWaits};
  CArray<ACTCOMPNT, ACTCOMPNT&> m_action;
  char m_eventName[36] = {};
  void* m_identity = nullptr;
  CRuleTiming m_timing;
  // The last installation of this chain failed and was told. Only under
  // CAwareMetaObject::m_dataLock.
  bool m_installFailed = false;

  ~Core() {
    if (m_hEvent != nullptr) CloseHandle(m_hEvent);
    for (ACTCOMPNT& record : m_action) {
      for (int i = 0; i < record.nParamCount && i < 10; ++i) {
        delete record.pParam[i];
        record.pParam[i] = nullptr;
      }
    }
    m_action.RemoveAll();
  }
};

CAwareActuator::CAwareActuator(char id) : m_core(std::make_shared<Core>()) {
  Core& core = *m_core;
  MakeEventName(core.m_eventName, "AwareActuator", id);
  core.m_identity = this;
  core.m_hEvent = CreateEventA(nullptr, FALSE, FALSE, core.m_eventName);
}

CAwareActuator::~CAwareActuator() {
  m_core->m_worker.Stop();
  // A thread given up on holds the core and frees it on exit.
  m_core->m_worker.LetGo();
  m_core.reset();
}

void CAwareActuator::AwaitGivenUp() { m_core->m_worker.Await(); }

void CAwareActuator::PushCompn(ACTCOMPNT record) {
  if (record.nParamCount < 0) record.nParamCount = 0;
  if (record.nParamCount > 10) record.nParamCount = 10;
  m_core->m_action.Add(record);
}

void* CAwareActuator::GetSignal() { return m_core->m_hEvent; }

CRuleTiming& CAwareActuator::GetTiming() { return m_core->m_timing; }

int32_t CAwareActuator::GetState() const { return m_core->m_worker.GetState(); }

const char* CAwareActuator::GetEventName() const { return m_core->m_eventName; }

void CAwareActuator::StartThread() {
  // A signal left from before (a firing just before Stop, or the stop
  // request of a thread that ended before it waited) must not fire the
  // rule when it is armed again.
  if (m_core->m_worker.GetHandle() == nullptr) ResetEvent(m_core->m_hEvent);
  auto* reference = new std::shared_ptr<Core>(m_core);
  if (!m_core->m_worker.Start(&CAwareActuator::ThreadProc, reference, m_core->m_hEvent)) {
    delete reference;  // a thread runs already, or none could be made
  }
}

void CAwareActuator::Stop() { m_core->m_worker.Stop(); }

DWORD CAwareActuator::ThreadProc(void* param) {
  std::shared_ptr<Core> core = std::move(*static_cast<std::shared_ptr<Core>*>(param));
  delete static_cast<std::shared_ptr<Core>*>(param);
  Run(*core);
  return 0;
}

void CAwareActuator::Run(Core& core) {
  while (core.m_worker.IsRunning()) {
    // INFINITE unless a `for` wait or a deferred firing is pending.
    DWORD result =
        WaitForSingleObject(core.m_hEvent, core.m_timing.WaitMs(CEngineObserver::NowUs()));
    if (!core.m_worker.IsRunning()) break;
    // A failing wait (no event could be made) would return at once for
    // ever: such an actuator cannot fire, so its thread ends.
    if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) break;
    const uint64_t now = CEngineObserver::NowUs();
    core.m_timing.HoldEnded(now);
    if (core.m_timing.RetryDue(now)) Retry(core, now);
    if (core.m_timing.ShouldFire(result == WAIT_OBJECT_0, now)) {
      ReportRule(CEngineObserver::EV_FIRING, core.m_timing.GetRule());
      Act(core, now);
    }
  }
  core.m_worker.Ended();
}

bool CAwareActuator::Install(Core& core, CAwareMetaObject& meta, bool* failed,
                             std::string* report) {
  void* previous = meta.GetCurrentAction();
  meta.SetCurrentAction(core.m_identity);
  std::string reason;
  if (meta.SetCompnArrayLocked(&core.m_action, &reason)) {
    core.m_installFailed = false;
    return true;
  }
  // The chain before stays, and so does its actuator as the current one:
  // this rule's next firing tries again, but a fault is told once until an
  // installation succeeds (a rule fires on every value that holds).
  meta.SetCurrentAction(previous);
  *failed = true;
  if (!core.m_installFailed) *report = reason;
  core.m_installFailed = true;
  return false;
}

bool CAwareActuator::Act(Core& core, uint64_t nowUs) {
  char text[255];
  BuildActionText(core.m_action, text);
  bool installed = false;
  bool failed = false;
  std::string failure;
  if (!ruleholds::HoldsInUse()) {
    if (!PublishAndInstall(core, text, &installed)) return false;
  } else {
    // Decided and installed in one step under the pipeline's lock, then
    // published, so a deferred firing never reaches the board.
    uint64_t until = 0;
    int holder = -1;
    bool deferred = false;
    uint64_t installedUs = 0;
    if (CAwareMetaObject* meta = g_pMetaObject) {
      CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
      deferred = ruleholds::Defer(core.m_identity, nowUs, &until, &holder);
      if (!deferred && meta->GetCurrentAction() != core.m_identity) {
        installed = Install(core, *meta, &failed, &failure);
        // The hold counts from the moment the chain is in place.
        if (installed) {
          installedUs = CEngineObserver::NowUs();
          ruleholds::Installed(core.m_identity, core.m_timing.GetRule(),
                               core.m_timing.GetHoldMs(), installedUs);
        }
      }
    }
    if (failed) {
      if (!failure.empty()) componentcall::ReportComponentFailure(failure);
      return false;
    }
    if (deferred) {
      core.m_timing.DeferUntil(until);
      ReportRule(CEngineObserver::EV_DEFERRED, core.m_timing.GetRule(), false, nullptr, holder);
      return false;
    }
    if (CZephFormat* format = g_pFormat) format->Add(CZephFormat::FT_ACTION, "ACTION", text);
    if (installed) ReportRule(CEngineObserver::EV_CHAIN, core.m_timing.GetRule(), false, text);
    if (installed && core.m_timing.GetHoldMs() > 0) {
      core.m_timing.HoldStarted(installedUs + uint64_t{core.m_timing.GetHoldMs()} * 1000u);
    }
    return true;
  }
  if (installed) ReportRule(CEngineObserver::EV_CHAIN, core.m_timing.GetRule(), false, text);
  return true;
}

void CAwareActuator::Retry(Core& core, uint64_t nowUs) {
  core.m_timing.RetryDone();
  bool pending = false;
  {
    CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
    pending = ruleholds::TakePending(core.m_identity);
  }
  const int rule = core.m_timing.GetRule();
  if (!pending) {
    ReportRule(CEngineObserver::EV_OUTCOME, rule, false, "superseded");
  } else if (!core.m_timing.ConditionHoldsNow() || !core.m_timing.HeldForItsWait(nowUs)) {
    ReportRule(CEngineObserver::EV_OUTCOME, rule, false, "dropped");
  } else if (Act(core, nowUs)) {
    ReportRule(CEngineObserver::EV_OUTCOME, rule, true, "installed");
  }
}

void CAwareActuator::CarryOut() { CarryOut(*m_core); }

void CAwareActuator::CarryOut(Core& core) {
  char text[255];
  BuildActionText(core.m_action, text);
  bool installed = false;
  (void)PublishAndInstall(core, text, &installed);
}

bool CAwareActuator::PublishAndInstall(Core& core, const char* text, bool* installed) {
  if (CZephFormat* format = g_pFormat) format->Add(CZephFormat::FT_ACTION, "ACTION", text);
  bool failed = false;
  std::string failure;
  char installedText[255] = {};
  if (CAwareMetaObject* meta = g_pMetaObject) {
    // One step under the pipeline's lock: two rules firing together must
    // not leave one's chain installed under the other's name.
    CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
    if (meta->GetCurrentAction() != core.m_identity) {
      *installed = Install(core, *meta, &failed, &failure);
      if (failed) BuildChainText(meta->GetChainLocked(), installedText);
    }
  }
  if (!failed) return true;
  // The board named this chain before it was installed: it names the chain
  // still in place again.
  if (CZephFormat* format = g_pFormat) {
    format->Add(CZephFormat::FT_ACTION, "ACTION", installedText);
  }
  if (!failure.empty()) componentcall::ReportComponentFailure(failure);
  return false;
}

void CAwareActuator::BuildActionText(const CArray<ACTCOMPNT, ACTCOMPNT&>& action,
                                     char (&text)[255]) {
  JoinNames(action, [](const ACTCOMPNT& record) {
    return record.pCompn != nullptr ? record.pCompn->GetName() : nullptr;
  }, text);
}
