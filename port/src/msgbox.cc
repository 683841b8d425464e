#include "zeph/port/msgbox.h"

#include <errno.h>

#include <cstdio>
#include <memory>
#include <string>

#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"

namespace {

// One installed handler. A box in progress holds the slot by shared_ptr and
// counts itself in m_inFlight, so replacing the handler can wait until no
// box still runs the old one (a recorder is then free to go away).
struct HandlerSlot {
  MessageBoxHandler handler;
  void* user;
  // Guarded by State::mutex (the analysis cannot name another object's
  // lock here).
  int inFlight = 0;
};

struct State {
  CMutex mutex;
  CCondVar idle;  // signalled when a box ends
  std::shared_ptr<HandlerSlot> slot ZEPH_GUARDED_BY(mutex);  // null: the default handler
  std::string appName ZEPH_GUARDED_BY(mutex);  // empty: program_invocation_short_name
};

// Never destroyed: boxes may be shown from static destructors and from
// threads still running at exit.
State& GetState() {
  static NoDestructor<State> state;
  return *state;
}

// Depth of handler calls on this thread: a handler that shows another box or
// replaces the handler must not wait for itself.
thread_local int t_handlerDepth = 0;

int DefaultHandler(HWND, const char* text, const char* caption, UINT, void*) {
  // One fprintf call, so lines from concurrent boxes do not interleave.
  std::fprintf(stderr, "[%s] %s\n", caption, text);
  std::fflush(stderr);
  return IDOK;
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* user) {
  State& state = GetState();
  std::shared_ptr<HandlerSlot> fresh;
  if (handler != nullptr) fresh = std::make_shared<HandlerSlot>(HandlerSlot{handler, user});
  CMutexLock lock(&state.mutex);
  std::shared_ptr<HandlerSlot> old = std::move(state.slot);
  state.slot = std::move(fresh);
  if (old && t_handlerDepth == 0) {
    while (old->inFlight != 0) state.idle.Wait(&state.mutex);
  }
}

void SetApplicationName(const char* name) {
  State& state = GetState();
  CMutexLock lock(&state.mutex);
  state.appName = name ? name : "";
}

std::string GetApplicationName() {
  State& state = GetState();
  CMutexLock lock(&state.mutex);
  if (!state.appName.empty()) return state.appName;
  return program_invocation_short_name ? program_invocation_short_name : "";
}

int MessageBoxA(HWND hWnd, const char* lpText, const char* lpCaption, UINT uType) {
  const char* text = lpText ? lpText : "";
  const char* caption = lpCaption ? lpCaption : "";
  State& state = GetState();
  std::shared_ptr<HandlerSlot> slot;
  {
    CMutexLock lock(&state.mutex);
    slot = state.slot;
    if (slot) ++slot->inFlight;
  }
  if (!slot) return DefaultHandler(hWnd, text, caption, uType, nullptr);
  ++t_handlerDepth;
  int answer = slot->handler(hWnd, text, caption, uType, slot->user);
  --t_handlerDepth;
  {
    CMutexLock lock(&state.mutex);
    --slot->inFlight;
  }
  state.idle.SignalAll();
  return answer;
}

int AfxMessageBox(const char* lpszText, UINT nType, UINT) {
  std::string caption = GetApplicationName();
  return MessageBoxA(nullptr, lpszText, caption.c_str(), nType);
}
