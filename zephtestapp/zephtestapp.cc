/*
 * Routes the port layer's message boxes to Qt for the application's lifetime and runs the dialog;
 * InitInstance must precede RunDialog for engine boxes to reach Qt.
 */
#include "zephtestapp.h"

#include "QtMessageBox.h"
#include "zeph/port/msgbox.h"
#include "zephtestappdlg.h"

CZephTestAppApp::CZephTestAppApp(int& argc, char** argv) : QApplication(argc, argv) {}

// Runs before the QApplication base is destroyed, while the handler's user pointer is still valid.
CZephTestAppApp::~CZephTestAppApp() { SetMessageBoxHandler(nullptr, nullptr); }

void CZephTestAppApp::InitInstance() {
  setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  setApplicationName(QStringLiteral("ZephTestApp"));
  // The port layer's own setter, distinct from Qt's setApplicationName above.
  SetApplicationName("ZephTestApp");
  CZephTestAppDlg::RegisterEngineMessages();
  SetMessageBoxHandler(&CZephTestAppApp::ShowMessageBox, this);
}

int CZephTestAppApp::RunDialog(const std::string& policy) {
  CZephTestAppDlg dlg(policy);
  // The dialog's result is of no interest: closing it ends the program.
  (void)dlg.exec();
  return 0;
}

int CZephTestAppApp::ShowMessageBox(HWND, const char* text, const char* caption, UINT type,
                                    void* user) {
  // The cast relies on InitInstance having registered this object as user.
  return ShowQtMessageBox(static_cast<CZephTestAppApp*>(user), text, caption, type);
}
