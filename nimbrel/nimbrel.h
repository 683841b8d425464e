// CNimbrelApp: the video demo's application object, and CAboutDlg, the
// about box (dialog 100).
//
// Start-up: the settings names, "ArchitectureHasBeenUpdated", Qt message
// boxes for the engine and its components, and the pump of the GUI
// thread's port message queue (the panes' windows live there); then the
// new document: the frame with its panes, then the document with its
// engine and echo service; then the window is shown.
//
// Thread contract: GUI thread, except ShowMessageBox, which any thread may
// call (see QtMessageBox.h: from another thread, a box with only an OK
// button is queued to the GUI thread and the call returns IDOK at once;
// any other box waits until it has been answered there).
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <atomic>
#include <string>

#include "mainfrm.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

class QSocketNotifier;

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int IDD = 100;
  explicit CAboutDlg(QWidget* pParent = nullptr);
};

// What the command line asks for at start-up, done in this order.
struct CNimbrelOptions {
  std::string policy = "zephRules.xml";
  std::string connect;  // empty: no connect
  bool bConnect = false;
  bool bStart = false;
  bool bAdapt = false;
  bool bReport = false;  // peer frames and status texts on stdout
  int nEchoPort = 5602;
  UINT nIntervalMs = 500;  // the video timer's period
  std::string events;      // the event stream's file; empty: none
  std::string timeline;    // the timeline picture's file; empty: none
};

class CNimbrelApp : public QApplication {
  Q_OBJECT

 public:
  CNimbrelApp(int& argc, char** argv);
  ~CNimbrelApp() override;

  // The process-wide settings; no window is made.
  void InitInstance();
  // The new document: frame, panes, document, engine, echo service, then
  // the options' commands, and the window shown. A second request while
  // the frame lives is ignored (the engine and the echo service are one
  // per process). Returns the frame; null, with a line on stderr and no
  // window, when the event stream or the timeline cannot be written.
  CMainFrame* OnFileNew(const CNimbrelOptions& options);
  // SIGINT and SIGTERM (taken through signalFd, OpenStopSignalFd's) end
  // every event loop, a box's included (boxes after it go to stderr); once
  // the stack has unwound, Exec closes the main window as Exit does, so the
  // engine stops and the timeline is written.
  void WatchStopSignals(int signalFd);
  // The event loop, unless a stop signal came already (during a box of
  // OnFileNew, say); then the stop's closing of the main window.
  int Exec();
  CMainFrame* GetMainFrame() const { return m_pMainFrame; }

  static int ShowMessageBox(HWND hWnd, const char* text, const char* caption, UINT type,
                            void* user);

 private slots:
  void DrainMessageQueue();
  void OnStopSignal();

 private:
  CNimbrelOptions m_options;
  QPointer<CMainFrame> m_pMainFrame;
  QSocketNotifier* m_pQueueNotifier = nullptr;
  QSocketNotifier* m_pSignalNotifier = nullptr;
  std::atomic<bool> m_bStopping{false};  // read by ShowMessageBox on any thread
};
