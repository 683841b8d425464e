// Message windows, registered messages, per-thread message queues and
// thread timers.
//
// Every thread has its own queue, made on first use. A window belongs to the
// thread that created it; messages posted to it from any thread are queued
// to that thread and run through its window procedure when that thread
// dispatches them. Posting never blocks.
//
// A GUI or poll() loop integrates a queue through GetMessageQueueFd(): the
// descriptor is readable whenever the calling thread's queue holds a message
// or one of its timers is due; draining with PeekMessageA(..., PM_REMOVE)
// until it returns FALSE makes it unreadable again.
#pragma once

#include "zeph/port/types.h"

struct HWND__;
typedef HWND__* HWND;

typedef LRESULT (*WNDPROC)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
typedef void (*TIMERPROC)(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // monotonic milliseconds when posted (coarse: a few ms), truncated
};

// Returns the same number (0xC000..0xFFFF) for the same name, whoever
// registers it first in the process; 0 for a null or empty name.
UINT RegisterWindowMessageA(const char* lpString);

// Creates a message-only window owned by the calling thread. pUser is handed
// back by GetWindowUserData. Returns null on failure (null proc).
HWND CreateMessageWindow(WNDPROC lpfnWndProc, void* pUser = nullptr);
// Destroys a window of the calling thread's or any thread's; pending messages
// for it are dropped when they come up. Later posts to it fail quietly.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
void* GetWindowUserData(HWND hWnd);

// Queues a message to the window's thread; hWnd null queues a thread message
// to the calling thread. FALSE for a destroyed or unknown window.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues a thread message to another thread (by GetCurrentThreadId number).
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);

// Queue access for the calling thread. Filters (hWnd, min, max) are ignored
// except that hWnd null means any message, as on Windows. PeekMessageA
// returns TRUE when a message (or due timer, as WM_TIMER) was available.
// GetMessageA blocks; it returns 0 for WM_QUIT, else 1.
BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                  UINT wRemoveMsg);
BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Runs the window procedure, or for WM_TIMER with a callback the callback.
LRESULT DispatchMessageA(const MSG* lpMsg);
BOOL TranslateMessage(const MSG* lpMsg);

// Pollable descriptor of the calling thread's queue (see top of file).
// Owned by the port layer; valid for the thread's life.
int GetMessageQueueFd();
// The calling thread's queue also sets hEvent (an event handle, not owned)
// after every message posted to it, for a thread that waits on events
// rather than on the descriptor (a host on the virtual clock). Null stops
// it; it must be stopped before the event is closed.
void SetMessageQueueEvent(HANDLE hEvent);

// Thread timers. With hWnd null, SetTimer makes a new timer of the calling
// thread and returns its identifier (nIDEvent is ignored); the callback runs
// on that thread when it pumps its queue, every uElapse ms (at least 1),
// ticks coalescing when the thread falls behind. With a window, nIDEvent
// names the timer (setting it again replaces it) and WM_TIMER goes to the
// window procedure unless a callback is given. Returns 0 on failure.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// The window object the engine is handed: a created window's handle.
class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd() = default;
  HWND GetSafeHwnd() const { return m_hWnd; }
  HWND m_hWnd = nullptr;
};
