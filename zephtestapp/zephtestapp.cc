#include "zephtestapp.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <cstdio>

#include "zeph/port/msgbox.h"
#include "zephtestappdlg.h"

namespace {
constexpr const char* kCriticalCaption = "Critical Error";
}  // namespace

CZephTestAppApp::CZephTestAppApp(int& argc, char** argv) : QApplication(argc, argv) {}

CZephTestAppApp::~CZephTestAppApp() { SetMessageBoxHandler(nullptr, nullptr); }

void CZephTestAppApp::InitInstance() {
  setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  setApplicationName(QStringLiteral("ZephTestApp"));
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
  auto* pApp = static_cast<CZephTestAppApp*>(user);
  const QString qText = QString::fromUtf8(text != nullptr ? text : "");
  const QString qCaption = QString::fromUtf8(caption != nullptr ? caption : "");
  if (pApp == nullptr) {
    // Installed without its application: no GUI thread to show a box on.
    std::fprintf(stderr, "[%s] %s\n", qCaption.toUtf8().constData(), qText.toUtf8().constData());
    return IDOK;
  }
  if (QThread::currentThread() == pApp->thread()) return ShowOnGuiThread(qText, qCaption, type);
  // Widgets live on the GUI thread only. A box with only an OK button has
  // one answer, so the caller need not wait for it: it may hold a lock the
  // GUI thread is waiting for (a plug-in's box from SetConfParam, under the
  // pipeline lock), and waiting would deadlock both. A "Critical Error" is
  // the exception: the process ends after it, so the caller waits until it
  // has been read.
  if ((type & 0x0Fu) == MB_OK && qCaption != QLatin1String(kCriticalCaption)) {
    QMetaObject::invokeMethod(
        pApp, [qText, qCaption, type] { ShowOnGuiThread(qText, qCaption, type); },
        Qt::QueuedConnection);
    return IDOK;
  }
  // Should the application go away first, Qt releases the waiting caller and
  // the box counts as OK.
  int answer = IDOK;
  QMetaObject::invokeMethod(
      pApp, [&answer, &qText, &qCaption, type] { answer = ShowOnGuiThread(qText, qCaption, type); },
      Qt::BlockingQueuedConnection);
  return answer;
}

int CZephTestAppApp::ShowOnGuiThread(const QString& text, const QString& caption, UINT type) {
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (type & 0x0Fu) {
    case MB_OKCANCEL:
      buttons = QMessageBox::Ok | QMessageBox::Cancel;
      break;
    case MB_YESNO:
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
    default:
      break;
  }
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (type & 0xF0u) {
    case MB_ICONERROR:
      icon = QMessageBox::Critical;
      break;
    case MB_ICONWARNING:
      icon = QMessageBox::Warning;
      break;
    case MB_ICONINFORMATION:
      icon = QMessageBox::Information;
      break;
    default:
      break;
  }
  // No owner: the box is modal to the whole application, as the engine's
  // boxes without an owner window are.
  QMessageBox box(icon, caption, text, buttons);
  box.setWindowModality(Qt::ApplicationModal);
  switch (box.exec()) {
    case QMessageBox::Cancel:
      return IDCANCEL;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    default:
      return IDOK;
  }
}
