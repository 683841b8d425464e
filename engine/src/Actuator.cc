#include "Actuator.h"

#include <cstring>

#include "EventSource.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/sync.h"
#include "zeph/port/text.h"
#include "zeph/port/thread.h"

namespace {
constexpr int32_t kIdle = 0;
constexpr int32_t kStopRequested = 1;
constexpr int32_t kRunning = 2;
constexpr int kMaxStopWaits = 4;
}  // namespace

// Owned jointly by the actuator and its thread; freed by whichever lets go
// last. m_identity is the actuator's address, used only as the pipeline's
// current-action token and never dereferenced (the actuator may be gone
// while an abandoned thread still holds the core).
struct CAwareActuator::Core {
  HANDLE m_hEvent = nullptr;
  std::atomic<int32_t> m_state{kIdle};
  CArray<ACTCOMPNT, ACTCOMPNT&> m_action;
  char m_eventName[36] = {};
  void* m_identity = nullptr;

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
  if (m_hThread != nullptr) Stop();
  // An abandoned thread may still hold the core; it then frees it on exit.
  if (m_hGivenUp != nullptr) CloseHandle(m_hGivenUp);
  m_core.reset();
}

void CAwareActuator::AwaitGivenUp() {
  if (m_hGivenUp == nullptr) return;
  WaitForSingleObject(m_hGivenUp, INFINITE);
  CloseHandle(m_hGivenUp);
  m_hGivenUp = nullptr;
}

void CAwareActuator::PushCompn(ACTCOMPNT record) {
  if (record.nParamCount < 0) record.nParamCount = 0;
  if (record.nParamCount > 10) record.nParamCount = 10;
  m_core->m_action.Add(record);
}

void* CAwareActuator::GetSignal() { return m_core->m_hEvent; }

int32_t CAwareActuator::GetState() const { return m_core->m_state.load(); }

const char* CAwareActuator::GetEventName() const { return m_core->m_eventName; }

void CAwareActuator::StartThread() {
  if (m_hThread != nullptr) return;
  m_core->m_state.store(kRunning);
  auto* reference = new std::shared_ptr<Core>(m_core);
  m_hThread = CreateThread(nullptr, 0, &CAwareActuator::ThreadProc, reference, 0, nullptr);
  if (m_hThread == nullptr) {
    delete reference;
    m_core->m_state.store(kIdle);
  }
}

void CAwareActuator::Stop() {
  if (m_hThread == nullptr) return;
  const bool ended = StopWorkerThread(m_hThread, kMaxStopWaits, [&] {
    m_core->m_state.store(kStopRequested);
    SetEvent(m_core->m_hEvent);
  });
  if (ended) {
    CloseHandle(m_hThread);
  } else {
    // Given up: kept so the engine can wait for it before it frees what the
    // thread may still reach.
    if (m_hGivenUp != nullptr) CloseHandle(m_hGivenUp);
    m_hGivenUp = m_hThread;
  }
  m_hThread = nullptr;
  m_core->m_state.store(kIdle);
}

DWORD CAwareActuator::ThreadProc(void* param) {
  std::shared_ptr<Core> core = std::move(*static_cast<std::shared_ptr<Core>*>(param));
  delete static_cast<std::shared_ptr<Core>*>(param);
  Run(*core);
  return 0;
}

void CAwareActuator::Run(Core& core) {
  while (core.m_state.load() == kRunning) {
    DWORD result = WaitForSingleObject(core.m_hEvent, INFINITE);
    if (core.m_state.load() != kRunning) break;
    // A failing wait (no event could be made) would return at once for
    // ever: such an actuator cannot fire, so its thread ends.
    if (result != WAIT_OBJECT_0) break;

    if (CZephFormat* format = g_pFormat) {
      char text[255];
      BuildActionText(core.m_action, text);
      format->Add(CZephFormat::FT_ACTION, "ACTION", text);
    }
    if (CAwareMetaObject* meta = g_pMetaObject) {
      // One step under the pipeline's lock: two rules firing together must
      // not leave one's chain installed under the other's name.
      CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
      if (meta->GetCurrentAction() != core.m_identity) {
        meta->SetCurrentAction(core.m_identity);
        meta->SetCompnArray(&core.m_action);
      }
    }
  }
  core.m_state.store(kIdle);
}

void CAwareActuator::BuildActionText(const CArray<ACTCOMPNT, ACTCOMPNT&>& action,
                                     char (&text)[255]) {
  text[0] = '\0';
  size_t length = 0;
  bool first = true;
  for (const ACTCOMPNT& record : action) {
    if (record.pCompn == nullptr) continue;
    const char* pieces[2] = {first ? "" : "-->", record.pCompn->GetName()};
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
