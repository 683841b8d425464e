// The host side of the idle benchmarks: a child process that lets its engine
// settle, forgets what the engine posted while its traces ran, then counts
// through a window timer until the timer procedure posts WM_QUIT.
//
// Thread contract: called on the host thread that owns the window.
#pragma once

#include "zeph/ZephEngine.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace zeph::bench {

// Runs the host's message loop after `settleMs`, with a timer of `tickMs` on
// `wnd`; then stops and deletes `engine` (which may be null).
inline void RunIdleHost(HWND wnd, DWORD settleMs, UINT tickMs, CZephEngine* engine) {
  Sleep(settleMs);
  // Whatever the engine posted while its traces ran is not the idle time's.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  SetTimer(wnd, 1, tickMs, nullptr);
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  if (engine != nullptr) {
    engine->Stop();
    delete engine;
  }
}

}  // namespace zeph::bench
