// CZephTestAppDlg: the console's one dialog. It owns at most one engine,
// starts and stops it by hand, passes one integer at a time through the
// engine's current component chain and logs every status text the engine
// announces.
//
// Thread contract: every member runs on the GUI thread, the thread that
// created the dialog. The engine's threads never reach a widget: they post
// the registered messages "FormatValueHasBeenUpdated" and "ActionHasBeenDone"
// to m_wndNotify, a message window of the port layer owned by the GUI
// thread, and the dialog runs them when Qt's loop sees the thread's queue
// descriptor readable (DrainMessageQueue). The pipeline pass of Process also
// runs on the GUI thread, inside StartMetaObject.
//
// Fields and controls are kept apart as the dialog data exchange of the
// desktop framework keeps them: UpdateData(true) reads the controls into the
// fields with validation, UpdateData(false) rewrites every control from the
// fields.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QRect>
#include <QString>
#include <deque>
#include <memory>
#include <string>

#include "zeph/port/window.h"

class CZephEngine;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSocketNotifier;

class CZephTestAppDlg : public QDialog {
  Q_OBJECT

 public:
  // policy empty: the engine's default policy, "zeph.xml" in the working
  // directory. Otherwise a path of at most 254 bytes handed to the engine
  // before its start.
  explicit CZephTestAppDlg(std::string policy = std::string(), QWidget* pParent = nullptr);
  ~CZephTestAppDlg() override;

  // Registers the two message names the engine posts. Called once at
  // program start-up, before any dialog exists; the numbers are the same
  // for every caller in the process.
  static void RegisterEngineMessages();
  static UINT m_uFormatValueHasBeenUpdated;
  static UINT m_uActionHasBeenDone;

  // The dialog's limits on the log and the Input value.
  static constexpr int kMaxLogLines = 1000;
  static constexpr int kMinInput = 0;
  static constexpr int kMaxInput = 10000;

  // Read-only views for the console's tests. The engine stays owned here.
  const CZephEngine* GetEngine() const { return m_pEngine.get(); }
  HWND GetNotifyHwnd() const { return m_wndNotify.m_hWnd; }
  const QString& GetLog() const { return m_strLog; }
  int GetInput() const { return m_nInput; }
  int GetOutput() const { return m_nOutput; }
  int GetActionsDone() const { return m_nActionsDone; }

  // The dialog-unit conversion of the dialog's font: horizontal unit =
  // average character width / 4, vertical unit = character height / 8.
  QRect MapDialogRect(int x, int y, int cx, int cy) const;

  // Dialog data exchange. bSaveAndValidate true: Input and Output into
  // m_nInput and m_nOutput; an integer in Input is stored in m_nInput
  // before its range is checked (as the framework's exchange does), then a
  // bad Input shows the framework's message, focuses Input and returns
  // false with m_nOutput unchanged. False:
  // every control rewritten from the fields (Input and Output at once, the
  // log when control returns to the event loop).
  bool UpdateData(bool bSaveAndValidate = true);

 public slots:
  // The default push button, "Exit": reads the controls and closes only
  // when they validate.
  void accept() override;
  // Every way of closing ends here; the engine never outlives the dialog.
  void done(int r) override;

 protected:
  void changeEvent(QEvent* pEvent) override;

 private slots:
  void OnStart();
  void OnStop();
  void OnClear();
  void OnProcess();
  void DrainMessageQueue();
  void RefreshLog();

 private:
  static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  LRESULT OnFormatValueUpdated();
  LRESULT OnActionDone();
  void AppendLogLine(const QString& line);
  void LayoutControls();

  std::string m_policy;
  std::unique_ptr<CZephEngine> m_pEngine;
  QIcon m_hIcon;
  CWnd m_wndNotify;
  QSocketNotifier* m_pQueueNotifier = nullptr;

  QPushButton* m_btnExit = nullptr;
  QPushButton* m_btnStart = nullptr;
  QPushButton* m_btnStop = nullptr;
  QPushButton* m_btnClear = nullptr;
  QPlainTextEdit* m_editLog = nullptr;
  QLineEdit* m_editInput = nullptr;
  QPushButton* m_btnProcess = nullptr;
  QLineEdit* m_editOutput = nullptr;
  QLabel* m_staticInput = nullptr;
  QLabel* m_staticOutput = nullptr;

  QString m_strLog;
  bool m_bLogRefreshPending = false;
  std::deque<qsizetype> m_logLineLengths;  // one entry per log line, oldest first
  int m_nInput = 0;
  int m_nOutput = 0;
  int m_nActionsDone = 0;
};
