/*
 * Turns the UTF-8 arguments into QStrings, then takes one of four paths: stderr without a GUI
 * object, a direct call on its thread, a queued call or a blocking one. The last three end in
 * ShowOnGuiThread, which maps the bits of type to Qt buttons and icon, and the click back to a
 * Win32 number. The queued path drops that number, as its caller already has IDOK.
 */
#include "QtMessageBox.h"

#include <QMetaObject>
#include <QString>
#include <QThread>
#include <cstdio>

#include "zeph/port/msgbox.h"

namespace {

constexpr const char* kCriticalCaption = "Critical Error";

// GUI thread only: a modal box, answered with the Win32 button number.
int ShowOnGuiThread(const QString& text, const QString& caption, UINT type,
                    QMessageBox::Icon noIcon) {
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  // The low four bits choose the buttons, the next four the icon: 0x34 is Yes/No with a warning.
  // Other button styles get OK alone.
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
  QMessageBox::Icon icon = noIcon;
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

}  // namespace

int ShowQtMessageBox(QObject* pGuiObject, const char* text, const char* caption, UINT type,
                     QMessageBox::Icon noIcon) {
  const QString qText = QString::fromUtf8(text != nullptr ? text : "");
  const QString qCaption = QString::fromUtf8(caption != nullptr ? caption : "");
  if (pGuiObject == nullptr) {
    std::fprintf(stderr, "[%s] %s\n", qCaption.toUtf8().constData(), qText.toUtf8().constData());
    return IDOK;
  }
  // Must come before the blocking call below, which would deadlock if made on the GUI thread
  // itself.
  if (QThread::currentThread() == pGuiObject->thread()) {
    return ShowOnGuiThread(qText, qCaption, type, noIcon);
  }
  if ((type & 0x0Fu) == MB_OK && qCaption != QLatin1String(kCriticalCaption)) {
    // Captured by value: this frame is gone by the time the box is shown.
    QMetaObject::invokeMethod(
        pGuiObject, [qText, qCaption, type, noIcon] { ShowOnGuiThread(qText, qCaption, type, noIcon); },
        Qt::QueuedConnection);
    return IDOK;
  }
  int answer = IDOK;
  QMetaObject::invokeMethod(
      pGuiObject,
      [&answer, &qText, &qCaption, type, noIcon] {
        answer = ShowOnGuiThread(qText, qCaption, type, noIcon);
      },
      Qt::BlockingQueuedConnection);
  return answer;
}
