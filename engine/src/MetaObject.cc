#include "zeph/MetaObject.h"

#include <atomic>
#include <stdexcept>

#include "ComponentCall.h"
#include "LibraryState.h"

namespace {

// The "ACTION" area. Per process: the references are addresses in the
// process that stored them, so sharing them would hand another process
// garbage. Input and output belong to the host's thread (it sets the input,
// runs and reads the output); the window may be set from any thread.
struct ActionArea {
  void* pInput = nullptr;
  unsigned int nInputSize = 0;
  void* pOutput = nullptr;
  unsigned int nOutputSize = 0;
};
ActionArea g_action;
std::atomic<HWND> g_actionWnd{nullptr};

}  // namespace

CAwareMetaObject::CAwareMetaObject() = default;

CAwareMetaObject::~CAwareMetaObject() {
  CSingleLock lock(&m_dataLock, TRUE);
  m_compnArray.RemoveAll();
}

void CAwareMetaObject::OnReceive() {
  // With no window set there is nobody to tell; a post to the null window
  // would pile up in the host thread's own queue, which it may never drain.
  HWND hWnd = g_actionWnd.load(std::memory_order_relaxed);
  if (hWnd == nullptr) return;
  PostMessageA(hWnd, g_nActionHasBeenDone, 0, 0);
}

void CAwareMetaObject::SetCompnArray(CArray<ACTCOMPNT, ACTCOMPNT&>* list) {
  std::string reason;
  bool installed = false;
  {
    CSingleLock lock(&m_dataLock, TRUE);
    installed = SetCompnArrayLocked(list, &reason);
  }
  if (!installed) componentcall::ReportComponentFailure(reason);
}

bool CAwareMetaObject::SetCompnArrayLocked(CArray<ACTCOMPNT, ACTCOMPNT&>* list,
                                           std::string* reason) {
  // Every component is configured before the chain is replaced: one that
  // throws leaves the chain that was installed before.
  if (list != nullptr) {
    for (const ACTCOMPNT& record : *list) {
      CComponent* component = record.pCompn;
      if (component == nullptr) continue;
      int count =
          record.nParamCount < 0 ? 0 : (record.nParamCount > 10 ? 10 : record.nParamCount);
      for (int i = 0; i < count; ++i) {
        const ACTPARAM* param = record.pParam[i];
        if (param == nullptr) continue;
        if (!componentcall::CallComponent(
                [&] { component->SetConfParam(CWord(param->szName), CWord(param->szValue)); },
                reason)) {
          return false;
        }
      }
    }
  }
  m_compnArray.RemoveAll();
  if (list == nullptr) return true;
  for (const ACTCOMPNT& record : *list) {
    CComponent* component = record.pCompn;
    if (component != nullptr) m_compnArray.Add(component);
  }
  return true;
}

void CAwareMetaObject::Start() {
  CSingleLock lock(&m_dataLock, TRUE);
  if (m_compnArray.IsEmpty()) {
    throw std::invalid_argument("no chain: no rule has installed a component chain yet");
  }
  void* data = g_action.pInput;
  unsigned int size = g_action.nInputSize;
  std::string reason;
  for (CComponent* component : m_compnArray) {
    component->SetInput(data, size);
    if (!componentcall::CallComponent([component] { component->Start(); }, &reason)) {
      // Raised to the caller as one type whatever the component threw, so
      // that a host's catch of std::exception sees every failed run; the
      // output and the notification stay as they were.
      lock.Unlock();
      throw CComponentFailure(reason);
    }
    component->GetOutput(&data, &size);
  }
  lock.Unlock();
  g_action.pOutput = data;
  g_action.nOutputSize = size;
  OnReceive();
}

void CAwareMetaObject::SetHWnd(CWnd* wnd) {
  g_actionWnd.store(wnd != nullptr ? wnd->m_hWnd : nullptr, std::memory_order_relaxed);
}

void CAwareMetaObject::SetInput(void* data, unsigned int length) {
  g_action.pInput = data;
  g_action.nInputSize = length;
}

void CAwareMetaObject::GetOutput(void** data, unsigned int* length) {
  if (data != nullptr) *data = g_action.pOutput;
  if (length != nullptr) *length = g_action.nOutputSize;
}
