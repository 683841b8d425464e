// CZephTestAppApp: the console's application object. It makes the
// process-wide settings the console needs before its one dialog exists
// (settings names, the engine's registered messages, the message-box
// handler) and runs the dialog modally; the program ends when the dialog
// closes. It holds no state of its own.
//
// Thread contract: constructed, initialised, run and destroyed on the GUI
// thread, the thread that runs main. ShowMessageBox is the port layer's
// message-box handler: any thread may call it, several at once (see
// QtMessageBox.h for which boxes make a caller on another thread wait).
#pragma once

#include <QApplication>
#include <string>

#include "zeph/port/types.h"
#include "zeph/port/window.h"

class CZephTestAppApp : public QApplication {
 public:
  // argc must outlive the object, as for every QApplication.
  CZephTestAppApp(int& argc, char** argv);
  // Restores the port layer's default message boxes: no box reaches Qt
  // once the application is gone.
  ~CZephTestAppApp() override;

  // Settings names "Local AppWizard-Generated Applications" / "ZephTestApp"
  // (nothing is stored), the caption of application boxes, the two engine
  // messages, and real Qt message boxes for the engine and its plug-ins.
  void InitInstance();

  // Runs the console on policy (empty: "zeph.xml" in the working
  // directory) until its dialog closes. Returns the program's exit code.
  int RunDialog(const std::string& policy);

  // The message-box handler installed by InitInstance; user is the
  // application. Returns IDOK, IDCANCEL, IDYES or IDNO.
  static int ShowMessageBox(HWND hWnd, const char* text, const char* caption, UINT type,
                            void* user);
};
