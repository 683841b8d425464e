// CNimbrelDoc: the video demo's document. It owns the engine and the echo
// service and carries the engine side of every menu command; it stores no
// data (saving writes nothing, loading reads nothing).
//
// The document knows the windows only through the two small interfaces
// below, so it builds and runs without a GUI toolkit (tests drive it with
// plain message windows). CView is the framework's view as the document
// and the engine see it: a window (CWnd, whose handle the engine and the
// components are given) with a client size. CFrameWnd is the main window
// that holds the panes.
//
// Thread contract: every member runs on the GUI thread, the thread that
// created the panes' windows; the video timer and the engine's
// "ArchitectureHasBeenUpdated" arrive there as messages to the local pane's
// window. The engine's threads never call the document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "zeph/port/types.h"
#include "zeph/port/window.h"

class CEchoResponder;
class CRunRecord;
class CZephEngine;

struct CRect {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};

class CView : public CWnd {
 public:
  // The client rectangle in the window's own pixels (left and top 0).
  virtual void GetClientRect(CRect* pRect) const = 0;
};

class CFrameWnd {
 public:
  virtual ~CFrameWnd() = default;
  // Pane 0 (the local pane), pane 1 (the remote pane); null for any other
  // index.
  virtual CView* GetPaneView(int index) const = 0;
};

class CNimbrelDoc {
 public:
  // The timer of the video: id and default period (nimbrel --interval
  // gives another, from kMinVideoPeriodMs to kMaxVideoPeriodMs).
  static constexpr UINT_PTR kVideoTimer = 1;
  static constexpr UINT kVideoPeriodMs = 500;
  static constexpr UINT kMinVideoPeriodMs = 1;
  static constexpr UINT kMaxVideoPeriodMs = 3600000;
  // The peer's address, in narrow (UTF-8) bytes, without the terminator.
  static constexpr size_t kMaxAddress = 254;

  // Registers "ArchitectureHasBeenUpdated" (program start, before any
  // window); the number is the same for every caller in the process.
  static void RegisterMessages();
  static UINT m_uArchitectureHasBeenUpdated;

  // pFrame: the main window whose panes the document binds; it outlives
  // the document's use of it (the framework destroys the frame first and
  // the document after, and the document touches no window then).
  explicit CNimbrelDoc(CFrameWnd* pFrame);
  // Stops and destroys the echo service, then stops and destroys the engine.
  ~CNimbrelDoc();
  CNimbrelDoc(const CNimbrelDoc&) = delete;
  CNimbrelDoc& operator=(const CNimbrelDoc&) = delete;

  // Creates the engine on policy (default "zephRules.xml" in the working
  // directory) and initialises it, then creates and starts the echo
  // service. A document that already has its engine ignores the request
  // and returns false: a second engine would take over the process's
  // status board and pipeline, and a second service could not bind its
  // port.
  bool OnNewDocument(const char* policy = "zephRules.xml", int nEchoPort = 5602);

  // The event stream and the timeline picture of the engine's run (nimbrel
  // --events FILE, --timeline FILE.svg; an empty path: none), as zeph run
  // writes them: opened now, before OnNewDocument; the stream is written as
  // the engine goes, the picture once the engine has stopped in the
  // document's destruction. False, with a line on stderr, when a path
  // cannot be written (nothing is recorded then).
  bool OpenRecord(const std::string& events, const std::string& timeline);
  // The video timer's period from the next Start; a period outside
  // kMinVideoPeriodMs..kMaxVideoPeriodMs is refused (false, nothing changed).
  bool SetVideoPeriod(UINT ms);
  UINT GetVideoPeriod() const { return m_nVideoPeriodMs; }

  // Hands the engine the panes: one SetHWnd with the local pane, then the
  // eight application parameters of GRAB and DISPLAY (windows, sizes, the
  // two flags). Called by the local pane's paint until it binds. False,
  // with no call made, until the engine has read its policy (a message box
  // while it reads lets the panes paint before the components exist) or
  // while the panes are missing.
  bool BindVideoPanes();
  // Whether the engine has read its policy, so its components exist.
  bool IsEngineReady() const { return m_bEngineReady; }

  // Connect: SyncTo(address), then "RemoteAddress" of "VELBIN". address is
  // narrow text; more than kMaxAddress bytes is refused (false, no call).
  bool OnConnectTo(const std::string& address);
  // Start: timer 1 every 500 ms (or SetVideoPeriod's) on the local pane
  // (setting it again replaces it). Stop: that timer killed, then the engine stopped.
  void OnStart();
  void OnStop();
  // Use Adaptation: SetAdaptation(!m_bAdaptation).
  void OnAdaptation();

  // Enabling and check-mark rules of the menu.
  bool IsStartEnabled() const { return !IsAdaptationOn(); }
  bool IsStopEnabled() const { return IsAdaptationOn(); }
  bool IsAdaptationChecked() const { return IsAdaptationOn(); }

  // A pane's new client size, passed as "DisplayWidth" and "DisplayHeight"
  // of component ("Grab" for the local pane, "Display" for the remote one)
  // while an engine exists.
  void OnPaneSize(const char* component, int cx, int cy);
  // The local pane's timer: id 1 runs one processing pass; true when the
  // id was the video timer's.
  bool OnVideoTimer(UINT_PTR nIDEvent);
  // The engine's status text into buf (NUL-terminated, at most 1023
  // characters); the empty text without an engine.
  void GetStatusText(char (&buf)[1024]);

  // Reporting for scripts and tests (nimbrel --report): with a stream,
  // every picture the remote pane takes is written as "peer picture N WxH"
  // (N: the newest peer frame out of the chain, WxH: the picture's size),
  // and every new status text read by GetStatusText as "status: TEXT", one
  // line each, flushed.
  void SetReport(FILE* pReport) { m_pReport = pReport; }
  void ReportPeerPicture(int cx, int cy);
  // The number of the newest peer frame out of the chain; 0 before one.

  CZephEngine* GetEngine() const { return m_pEngine.get(); }
  CEchoResponder* GetResponder() const { return m_pResponder.get(); }
  CView* GetLocalView() const { return m_pLocalView; }
  CView* GetRemoteView() const { return m_pRemoteView; }

 private:
  bool IsAdaptationOn() const;
  // After a pass: the chain's output, when it is a video frame.
  void NotePeerFrame();

  CFrameWnd* m_pFrame;
  // Declared before the engine: the engine's threads call its log until
  // the engine has stopped.
  std::unique_ptr<CRunRecord> m_pRecord;
  std::unique_ptr<CZephEngine> m_pEngine;
  bool m_bEngineReady = false;  // Initialize has returned
  CView* m_pLocalView = nullptr;
  CView* m_pRemoteView = nullptr;
  std::unique_ptr<CEchoResponder> m_pResponder;
  FILE* m_pReport = nullptr;
  uint64_t m_nPeerFrame = 0;
  UINT m_nVideoPeriodMs = kVideoPeriodMs;
  std::string m_lastStatus;
};
