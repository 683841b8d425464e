// The later engine interface (the video demo's): Initialize, switching
// adaptation on and off, application parameters, the peer, one pipeline
// pass, and the status text into a caller's buffer. Everything here runs on
// the host's thread, as Start and Stop do.
#include "EngineControl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Actuator.h"
#include "ComponentCall.h"
#include "LibraryState.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/text.h"

namespace {

std::atomic<HWND> g_architectureWnd{nullptr};

bool SameNameIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

}  // namespace

void SetArchitectureWindow(HWND hWnd) { g_architectureWnd.store(hWnd); }

void NotifyArchitectureUpdated() {
  HWND hWnd = g_architectureWnd.load();
  // As for the board's own message: with no window nobody would drain it.
  if (hWnd != nullptr) PostMessageA(hWnd, g_nArchitectureHasBeenUpdated, 0, 0);
}

void CZephEngine::Initialize() {
  if (m_state != Idle || m_read) return;
  if (!ReadPolicy()) return;
  m_ready = true;
  OpenBusStatus();
  InstallBaseline();
}

void CZephEngine::InstallBaseline() {
  if (m_actuators.GetSize() > 0 && m_actuators[0] != nullptr) m_actuators[0]->CarryOut();
}

void CZephEngine::SetAdaptation(bool on) {
  if (!m_ready || on == m_bAdaptation) return;
  if (on) {
    ArmRules();
  } else {
    DisarmRules();
    InstallBaseline();
  }
}

void CZephEngine::SetAppParam(const char* component, const char* name, void* value) {
  if (component == nullptr) return;
  const CWord word(name);
  std::string failure;
  {
    // The pipeline lock: an actuator thread may be configuring the same
    // component, and a component is never configured twice at once.
    CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
    for (CComponent* pCompn : m_components) {
      if (pCompn != nullptr && SameNameIgnoringAsciiCase(pCompn->GetName(), component)) {
        std::string reason;
        if (!componentcall::CallComponent([&] { pCompn->SetAppParam(word, value); }, &reason) &&
            failure.empty()) {
          failure = reason;
        }
      }
    }
  }
  if (!failure.empty()) componentcall::ReportComponentFailure(failure);
}

void CZephEngine::StartMetaProcess() {
  if (!m_ready || g_pMetaObject == nullptr) return;
  try {
    g_pMetaObject->Start();
  } catch (const std::invalid_argument&) {
    // No chain installed (a policy without rules): nothing to run.
  } catch (const CComponentFailure& e) {
    // A component's Start threw: the pass ends here, the host goes on.
    componentcall::ReportComponentFailure(e.what());
  }
}

void CZephEngine::SyncTo(const char* peer) {
  if (peer == nullptr) peer = "";
  const size_t length = std::strlen(peer);
  if (length > sizeof m_peer - 1) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The peer address is too long: %zu bytes, at most %zu. It is ignored.", length,
                  sizeof m_peer - 1);
    AfxMessageBox(text, MB_OK);
    return;
  }
  CopyText(m_peer, peer);
  m_peerSet = true;
  for (CComponent* pCompn : m_components) PassPeerTo(pCompn);
}

void CZephEngine::PassPeerTo(CComponent* component) {
  if (!m_peerSet || component == nullptr) return;
  // A copy per component: the value lives only during the call, and no
  // component can change what the next one gets.
  char peer[sizeof m_peer];
  CopyText(peer, m_peer);
  std::string reason;
  bool passed = false;
  {
    CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
    passed = componentcall::CallComponent(
        [&] { component->SetAppParam(CWord("RemoteAddress"), peer); }, &reason);
  }
  if (!passed) componentcall::ReportComponentFailure(reason);
}

void CZephEngine::GetFormatValue(char* buffer) {
  if (buffer == nullptr) return;
  CopyText(buffer, 1024, CZephFormat::GetValue());
}
