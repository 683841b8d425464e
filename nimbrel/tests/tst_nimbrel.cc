// Tests of the video demo's windows, driven as a user drives them (menus,
// dialogs, keys, resizing, the splitter) on the real engine, with the
// recording test component standing for GRAB, DISPLAY and VELBIN. Message
// boxes are recorded.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusTipEvent>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EchoResponder.h"
#include "dlgconnectto.h"
#include "DialogUnits.h"
#include "localview.h"
#include "mainfrm.h"
#include "nimbrel.h"
#include "nimbrel_test_util.h"
#include "remoteview.h"
#include "paneview.h"
#include "qt_boxes.h"
#include "resource.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/picture.h"
#include "zeph/port/window.h"

using nimbrel_test::CRecordingLog;

namespace {

QString HandleText(const CView* pView) {
  return QString::asprintf("%p", static_cast<void*>(pView->GetSafeHwnd()));
}

QStringList ToQt(const std::vector<std::string>& lines) {
  QStringList out;
  for (const std::string& line : lines) out << QString::fromStdString(line);
  return out;
}

// Runs fn on the next modal dialog of type T that comes up (polled, at most
// 5 s), then lets the dialog go on.
template <typename T>
void OnNextModal(std::function<void(T*)> fn) {
  auto* pTimer = new QTimer;
  auto* pTries = new int(0);
  QObject::connect(pTimer, &QTimer::timeout, [pTimer, pTries, fn] {
    auto* pDlg = qobject_cast<T*>(QApplication::activeModalWidget());
    if (pDlg == nullptr && ++*pTries < 250) return;
    pTimer->stop();
    pTimer->deleteLater();
    delete pTries;
    if (pDlg != nullptr) fn(pDlg);
  });
  pTimer->start(20);
}

}  // namespace

class TstNimbrel : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void windowSizePositionAndPanes();
  void firstPaintBindsOnce();
  void menuRulesFollowAdaptation();
  void connectPassesAddress_data();
  void connectPassesAddress();
  void connectRefusesLongAddress();
  void connectCancelledCallsNothing();
  void connectDialogFollowsItsFont();
  void resizePassesLocalSize();
  void splitterMovePassesBothSizes();
  void timerOneRunsPassesOtherIdsDoNothing();
  void statusTextShownWhole();
  void menuPromptsAndIdlePrompt();
  void secondNewDocumentIgnored();
  void aboutBox();
  void exitWithTimerRunning();
  void panesShowPresentedPictures();
  void boxFromSetConfParamDoesNotDeadlockTimer();
  void boxWhilePolicyIsReadStillBindsPanes();
  void staticSplitterKeepsTheLocalColumn();
  void greyedMenuEntriesShowTheirPrompts();

 private:
  // A Nimbrel on the recording policy (or policy), shown and painted once.
  void Open(const std::string& policy = std::string());
  QAction* Command(UINT nID) const { return m_pFrame->GetCommand(nID); }
  // Opens every menu, which applies the enabling and check-mark rules.
  void OpenMenus() const {
    for (QMenu* pMenu : m_pFrame->menuBar()->findChildren<QMenu*>()) emit pMenu->aboutToShow();
  }
  // The size parameters component received (the engine matches "Grab" to
  // GRAB and "Display" to DISPLAY; the log shows the policy's names).
  QStringList SizeLines(const char* component) const {
    return ToQt(m_log.Lines(std::string(component) + " SetAppParam Display"));
  }

  CNimbrelApp* m_pApp = nullptr;
  CRecordingLog m_log;
  std::unique_ptr<zephtest::TempDir> m_pDir;
  std::unique_ptr<CMessageBoxRecorder> m_pBoxes;
  QPointer<CMainFrame> m_pFrame;
};

void TstNimbrel::initTestCase() {
  m_pApp = static_cast<CNimbrelApp*>(qApp);
  QVERIFY(m_log.IsLoaded());
}

void TstNimbrel::init() {
  m_pDir = std::make_unique<zephtest::TempDir>();
  m_pBoxes = std::make_unique<CMessageBoxRecorder>();
  m_log.Clear();
}

void TstNimbrel::cleanup() {
  delete m_pFrame.data();
  m_pBoxes.reset();
  m_pDir.reset();
}

void TstNimbrel::Open(const std::string& policy) {
  CNimbrelOptions options;
  options.policy =
      policy.empty() ? nimbrel_test::WriteRecordingPolicy(m_pDir->Path()) : policy;
  options.nEchoPort = nimbrel_test::PickEchoPort();
  m_pFrame = m_pApp->OnFileNew(options);
  QVERIFY(m_pFrame != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(m_pFrame.data()));
  QTRY_VERIFY(m_pFrame->GetLocalView()->IsInitialized());
  QVERIFY(m_pFrame->GetDocument()->GetEngine() != nullptr);
}

void TstNimbrel::windowSizePositionAndPanes() {
  Open();
  QCOMPARE(m_pFrame->size(), QSize(339, 196));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QCOMPARE(m_pFrame->pos(), QPoint(screen.x() + (screen.width() - 339) / 2,
                                   screen.y() + (screen.height() - 196) / 2));
  QCOMPARE(m_pFrame->windowTitle(), QStringLiteral("The Mobile Corvane Video Application"));
  // Two panes side by side, local left; one status-bar pane of 150 pixels
  // or more with the idle prompt.
  QCOMPARE(m_pFrame->GetSplitter()->count(), 2);
  QCOMPARE(m_pFrame->GetSplitter()->orientation(), Qt::Horizontal);
  QCOMPARE(m_pFrame->GetPaneView(0), static_cast<CView*>(m_pFrame->GetLocalView()));
  QCOMPARE(m_pFrame->GetPaneView(1), static_cast<CView*>(m_pFrame->GetRemoteView()));
  QVERIFY(m_pFrame->GetPaneView(2) == nullptr);
  QVERIFY(m_pFrame->GetPaneView(-1) == nullptr);
  QVERIFY(m_pFrame->GetLocalView()->geometry().right() <
          m_pFrame->GetRemoteView()->geometry().left());
  QCOMPARE(m_pFrame->GetLocalView()->y(), m_pFrame->GetRemoteView()->y());
  QCOMPARE(m_pFrame->m_wndStatusBar->GetPaneCount(), 1);
  QVERIFY(m_pFrame->m_wndStatusBar->GetPane()->width() >= CStatusBar::kPaneWidth);
  QCOMPARE(m_pFrame->m_wndStatusBar->GetPaneText(0), QStringLiteral("Ready"));
  // The echo service answers for the document.
  QVERIFY(m_pFrame->GetDocument()->GetResponder() != nullptr);
  QVERIFY(m_pFrame->GetDocument()->GetResponder()->IsListening());
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstNimbrel::firstPaintBindsOnce() {
  Open();
  CLocalView* pLocal = m_pFrame->GetLocalView();
  CRemoteView* pRemote = m_pFrame->GetRemoteView();
  const QStringList expected = {
      QStringLiteral("GRAB SetAppParam MainWindowParam=") + HandleText(pLocal),
      QStringLiteral("GRAB SetAppParam DisplayWidth=%1").arg(pLocal->width()),
      QStringLiteral("GRAB SetAppParam DisplayHeight=%1").arg(pLocal->height()),
      QStringLiteral("GRAB SetAppParam AutoCapture=0"),
      QStringLiteral("GRAB SetAppParam SaveInfoHeader=0"),
      QStringLiteral("DISPLAY SetAppParam MainWindowParam=") + HandleText(pRemote),
      QStringLiteral("DISPLAY SetAppParam DisplayWidth=%1").arg(pRemote->width()),
      QStringLiteral("DISPLAY SetAppParam DisplayHeight=%1").arg(pRemote->height()),
  };
  // The panes got their sizes while the engine did not exist yet: the
  // binding's calls are the only ones.
  QCOMPARE(ToQt(m_log.Lines(" SetAppParam ")), expected);

  // SetHWnd went to the local pane: a status text the engine publishes
  // reaches its status handler (switching adaptation on publishes).
  m_pFrame->setWindowTitle(QStringLiteral("elsewhere"));
  Command(ID_ADAPTATION_USE)->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(
      m_pFrame->m_wndStatusBar->GetPaneText(0).startsWith(QStringLiteral("time: ")), 5000);

  // A second paint binds nothing and sets the title again.
  const size_t before = m_log.Count(" SetAppParam ");
  pLocal->repaint();
  QCOMPARE(m_log.Count(" SetAppParam "), before);
  QCOMPARE(m_pFrame->windowTitle(), CMainFrame::kTitle);
}

void TstNimbrel::menuRulesFollowAdaptation() {
  Open();
  const CZephEngine* pEngine = m_pFrame->GetDocument()->GetEngine();
  QVERIFY(!pEngine->m_bAdaptation);
  // The resource shows the check mark; opening the menu applies the rule.
  QVERIFY(Command(ID_ADAPTATION_USE)->isChecked());
  for (int round = 0; round < 2; ++round) {
    const bool on = round == 1;
    OpenMenus();
    QCOMPARE(pEngine->m_bAdaptation, on);
    QCOMPARE(Command(ID_FILE_START)->isEnabled(), !on);
    QCOMPARE(Command(ID_FILE_STOP)->isEnabled(), on);
    QCOMPARE(Command(ID_ADAPTATION_USE)->isChecked(), on);
    QVERIFY(Command(ID_ADAPTATION_USE)->isEnabled());
    QVERIFY(Command(ID_FILE_CONNECTTO)->isEnabled());
    QVERIFY(Command(ID_APP_EXIT)->isEnabled());
    Command(ID_ADAPTATION_USE)->trigger();
  }
  // And back off.
  OpenMenus();
  QVERIFY(!pEngine->m_bAdaptation);
  QVERIFY(Command(ID_FILE_START)->isEnabled());
  QVERIFY(!Command(ID_ADAPTATION_USE)->isChecked());
}

void TstNimbrel::connectPassesAddress_data() {
  QTest::addColumn<QString>("typed");
  QTest::newRow("dotted") << QStringLiteral("192.168.7.21");
  QTest::newRow("empty") << QString();
  QTest::newRow("254 characters") << QString(254, QLatin1Char('h'));
}

void TstNimbrel::connectPassesAddress() {
  QFETCH(QString, typed);
  Open();
  m_log.Clear();
  OnNextModal<CDlgConnectTo>([typed](CDlgConnectTo* pDlg) {
    QCOMPARE(pDlg->windowTitle(), QStringLiteral("Input Remote IP Address"));
    // The dialog's parent is the local pane.
    QCOMPARE(pDlg->parentWidget()->objectName(), QStringLiteral("LocalView"));
    auto* pEdit = pDlg->findChild<QLineEdit*>(QStringLiteral("IDC_EDIT_ADDRESS"));
    QVERIFY(pEdit->text().isEmpty());
    QTest::keyClicks(pEdit, typed);
    QTest::mouseClick(pDlg->findChild<QPushButton*>(QStringLiteral("IDOK")), Qt::LeftButton);
  });
  Command(ID_FILE_CONNECTTO)->trigger();
  // SyncTo hands every component the address; then "RemoteAddress" of
  // VELBIN, last.
  const QString value = QStringLiteral("SetAppParam RemoteAddress='") + typed + QLatin1Char('\'');
  const QStringList lines = ToQt(m_log.Lines(" SetAppParam "));
  QVERIFY2(!lines.isEmpty(), "no call");
  QCOMPARE(lines.last(), QStringLiteral("VELBIN ") + value);
  for (const QString& line : lines) QVERIFY2(line.endsWith(value), qPrintable(line));
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstNimbrel::connectRefusesLongAddress() {
  Open();
  m_log.Clear();
  bool stayedOpen = false;
  OnNextModal<CDlgConnectTo>([this, &stayedOpen](CDlgConnectTo* pDlg) {
    auto* pEdit = pDlg->findChild<QLineEdit*>(QStringLiteral("IDC_EDIT_ADDRESS"));
    pEdit->setText(QString(255, QLatin1Char('a')));
    QTest::mouseClick(pDlg->findChild<QPushButton*>(QStringLiteral("IDOK")), Qt::LeftButton);
    stayedOpen = pDlg->isVisible() && m_pBoxes->Count() == 1;
    QTest::mouseClick(pDlg->findChild<QPushButton*>(QStringLiteral("IDCANCEL")), Qt::LeftButton);
  });
  Command(ID_FILE_CONNECTTO)->trigger();
  QVERIFY(stayedOpen);
  QCOMPARE(QString::fromStdString(m_pBoxes->Boxes()[0].text),
           QStringLiteral("Please enter no more than 254 characters."));
  QCOMPARE(QString::fromStdString(m_pBoxes->Boxes()[0].caption), QStringLiteral("Nimbrel"));
  QCOMPARE(m_log.Text(), std::string());
}

void TstNimbrel::connectCancelledCallsNothing() {
  Open();
  m_log.Clear();
  OnNextModal<CDlgConnectTo>([](CDlgConnectTo* pDlg) {
    QTest::keyClicks(pDlg->findChild<QLineEdit*>(QStringLiteral("IDC_EDIT_ADDRESS")),
                     QStringLiteral("10.0.0.1"));
    QTest::keyClick(pDlg, Qt::Key_Escape);
  });
  Command(ID_FILE_CONNECTTO)->trigger();
  QCOMPARE(m_log.Text(), std::string());
}

void TstNimbrel::connectDialogFollowsItsFont() {
  CDlgConnectTo dlg;
  QSize previous;
  for (int points : {8, 16}) {
    QFont font = dlg.font();
    font.setPointSize(points);
    dlg.setFont(font);
    // 173 x 58 dialog units of this font, every control inside, none
    // overlapping, OK left of Cancel on one row below the edit.
    QCOMPARE(dlg.size(), MapDialogRect(font, 0, 0, 173, 58).size());
    QVERIFY(previous.isEmpty() || dlg.width() > previous.width());
    previous = dlg.size();
    const QList<QWidget*> controls = {dlg.findChild<QPushButton*>(QStringLiteral("IDOK")),
                                      dlg.findChild<QPushButton*>(QStringLiteral("IDCANCEL")),
                                      dlg.findChild<QLabel*>(),
                                      dlg.findChild<QLineEdit*>(QStringLiteral("IDC_EDIT_ADDRESS"))};
    for (QWidget* pWidget : controls) {
      QVERIFY(pWidget != nullptr);
      QVERIFY(dlg.rect().contains(pWidget->geometry()));
      for (QWidget* pOther : controls)
        QVERIFY(pOther == pWidget || !pOther->geometry().intersects(pWidget->geometry()));
    }
    QVERIFY(controls[0]->geometry().right() < controls[1]->geometry().left());
    QCOMPARE(controls[0]->y(), controls[1]->y());
    QVERIFY(controls[3]->geometry().bottom() < controls[0]->y());
    QCOMPARE(static_cast<QLabel*>(controls[2])->text(), QStringLiteral("Connect To:"));
  }
}

void TstNimbrel::resizePassesLocalSize() {
  Open();
  m_log.Clear();
  // The static splitter keeps the local column's width when the window
  // changes: the window is widened, the bar set to 200, and the window's
  // height brings the local pane to exactly 200 x 150.
  CLocalView* pLocal = m_pFrame->GetLocalView();
  m_pFrame->resize(m_pFrame->width() + 100, m_pFrame->height());
  QCoreApplication::processEvents();
  QSplitter* pSplitter = m_pFrame->GetSplitter();
  const int total = pSplitter->sizes()[0] + pSplitter->sizes()[1];
  pSplitter->setSizes({200, total - 200});
  for (int step = 0; step < 8 && pLocal->height() != 150; ++step) {
    m_pFrame->resize(m_pFrame->width(), m_pFrame->height() + 150 - pLocal->height());
    QCoreApplication::processEvents();
  }
  QCOMPARE(pLocal->size(), QSize(200, 150));
  const QStringList grab = SizeLines("GRAB");
  QVERIFY(grab.size() >= 2);
  QCOMPARE(grab[grab.size() - 2], QStringLiteral("GRAB SetAppParam DisplayWidth=200"));
  QCOMPARE(grab.last(), QStringLiteral("GRAB SetAppParam DisplayHeight=150"));
}

void TstNimbrel::splitterMovePassesBothSizes() {
  Open();
  m_log.Clear();
  QSplitter* pSplitter = m_pFrame->GetSplitter();
  const int total = pSplitter->sizes()[0] + pSplitter->sizes()[1];
  // Drag the bar 40 pixels to the left.
  QWidget* pHandle = pSplitter->handle(1);
  const QPoint centre = pHandle->rect().center();
  QTest::mousePress(pHandle, Qt::LeftButton, Qt::NoModifier, centre);
  QTest::mouseMove(pHandle, centre - QPoint(40, 0));
  QTest::mouseRelease(pHandle, Qt::LeftButton, Qt::NoModifier, centre - QPoint(40, 0));
  QTRY_VERIFY(pSplitter->sizes()[0] < total / 2 - 20);
  const int localWidth = m_pFrame->GetLocalView()->width();
  const int remoteWidth = m_pFrame->GetRemoteView()->width();
  QCOMPARE(localWidth + remoteWidth, total);
  QTRY_VERIFY(!SizeLines("DISPLAY").isEmpty());
  const QStringList grab = SizeLines("GRAB");
  const QStringList display = SizeLines("DISPLAY");
  QVERIFY(grab.size() >= 2);
  QVERIFY(display.size() >= 2);
  QCOMPARE(grab[grab.size() - 2], QStringLiteral("GRAB SetAppParam DisplayWidth=%1").arg(localWidth));
  QCOMPARE(display[display.size() - 2],
           QStringLiteral("DISPLAY SetAppParam DisplayWidth=%1").arg(remoteWidth));
  QCOMPARE(display.last(), QStringLiteral("DISPLAY SetAppParam DisplayHeight=%1")
                               .arg(m_pFrame->GetRemoteView()->height()));
}

void TstNimbrel::timerOneRunsPassesOtherIdsDoNothing() {
  Open();
  HWND hLocal = m_pFrame->GetLocalView()->GetSafeHwnd();
  m_log.Clear();
  // Another timer on the local pane's window: no pass.
  QVERIFY(SetTimer(hLocal, 2, 20, nullptr) != 0);
  QTest::qWait(300);
  QVERIFY(KillTimer(hLocal, 2));
  QCOMPARE(m_log.Count(" Start"), size_t{0});

  // Start: timer 1, every 500 ms, one pass of the baseline chain each.
  Command(ID_FILE_START)->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(m_log.Count("DISPLAY Start") >= 2, 5000);
  const QStringList passes = ToQt(m_log.Lines(" Start"));
  QCOMPARE(passes.mid(0, 2), QStringList({QStringLiteral("GRAB Start"),
                                          QStringLiteral("DISPLAY Start")}));
  // Stop: the timer is killed and the engine stopped; no pass follows.
  Command(ID_ADAPTATION_USE)->trigger();  // Stop is enabled while adaptation is on
  Command(ID_FILE_STOP)->trigger();
  QVERIFY(!m_pFrame->GetDocument()->GetEngine()->m_bAdaptation);
  const size_t after = m_log.Count(" Start");
  QTest::qWait(1200);
  QCOMPARE(m_log.Count(" Start"), after);
}

void TstNimbrel::statusTextShownWhole() {
  Open(nimbrel_test::WriteLongStatusPolicy(m_pDir->Path()));
  // The long values make the engine's text reach its limit; the
  // engine's own "ArchitectureHasBeenUpdated" brings it to the pane.
  Command(ID_ADAPTATION_USE)->trigger();
  CStatusBar* pBar = m_pFrame->m_wndStatusBar;
  QTRY_COMPARE_WITH_TIMEOUT(pBar->GetPaneText(0).size(), 1023, 5000);
  // The engine goes on publishing (its age, new values): the pane follows,
  // so it is compared with the document's text once both have settled.
  char expected[1024];
  QTRY_VERIFY_WITH_TIMEOUT(
      (m_pFrame->GetDocument()->GetStatusText(expected),
       pBar->GetPaneText(0) == QString::fromUtf8(expected)),
      5000);
  QCOMPARE(std::strlen(expected), size_t{1023});
  QVERIFY(pBar->GetPaneText(0).startsWith(QStringLiteral("time: ")));
  // The long text does not widen the window.
  QCOMPARE(m_pFrame->size(), QSize(339, 196));
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstNimbrel::menuPromptsAndIdlePrompt() {
  Open();
  struct Case {
    UINT nID;
    const char* prompt;
  };
  const Case cases[] = {
      {ID_FILE_CONNECTTO, "Connect to a remote application"},
      {ID_FILE_START, "Start the video"},
      {ID_FILE_STOP, "Stop the video"},
      {ID_APP_EXIT, "Quit the application; prompts to save documents"},
      {ID_ADAPTATION_USE, "Use Adaptation Middleware Or Not"},
  };
  for (const Case& c : cases) {
    QCOMPARE(Command(c.nID)->statusTip(), QString::fromLatin1(c.prompt));
    QStatusTipEvent tip(Command(c.nID)->statusTip());
    QApplication::sendEvent(m_pFrame.data(), &tip);
    QCOMPARE(m_pFrame->m_wndStatusBar->GetPaneText(0), QString::fromLatin1(c.prompt));
  }
  QStatusTipEvent none{QString()};
  QApplication::sendEvent(m_pFrame.data(), &none);
  QCOMPARE(m_pFrame->m_wndStatusBar->GetPaneText(0), QStringLiteral("Ready"));
  // Menu texts; string 100 is in the table and never shown.
  QCOMPARE(Command(ID_FILE_CONNECTTO)->text(), QStringLiteral("Connect to ..."));
  QCOMPARE(Command(ID_APP_EXIT)->text(), QStringLiteral("E&xit"));
  QCOMPARE(Command(ID_APP_ABOUT)->text(), QStringLiteral("&About Nimbrel..."));
  QCOMPARE(QString::fromUtf8(LoadStringResource(IDP_OLE_INIT_FAILED)),
           QStringLiteral("OLE initialization failed.  Make sure that the OLE libraries are the "
                          "correct version."));
  QCOMPARE(QString::fromUtf8(LoadStringResource(IDR_MAINFRAME)),
           QStringLiteral("Nimbrel\n\nNimbrel\n\n\nNimbrel.Document\nNimbrel.Document"));
}

void TstNimbrel::secondNewDocumentIgnored() {
  Open();
  const CZephEngine* pEngine = m_pFrame->GetDocument()->GetEngine();
  m_log.Clear();
  QTest::keyClick(m_pFrame.data(), Qt::Key_N, Qt::ControlModifier);
  QCOMPARE(m_pFrame->GetDocument()->GetEngine(), pEngine);
  QCOMPARE(m_pApp->GetMainFrame(), m_pFrame.data());
  QVERIFY(m_pFrame->GetDocument()->GetResponder()->IsListening());
  // No second engine read the policy; no message (a second echo service
  // would have shown its bind error).
  QCOMPARE(m_log.Text(), std::string());
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstNimbrel::aboutBox() {
  Open();
  QStringList texts;
  QString title;
  OnNextModal<CAboutDlg>([&texts, &title](CAboutDlg* pDlg) {
    title = pDlg->windowTitle();
    for (QLabel* pLabel : pDlg->findChildren<QLabel*>())
      if (!pLabel->text().isEmpty()) texts << pLabel->text();
    QCOMPARE(pDlg->size(), MapDialogRect(pDlg->font(), 0, 0, 235, 55).size());
    QTest::mouseClick(pDlg->findChild<QPushButton*>(QStringLiteral("IDOK")), Qt::LeftButton);
  });
  Command(ID_APP_ABOUT)->trigger();
  QCOMPARE(title, QStringLiteral("About Nimbrel"));
  QVERIFY(texts.contains(QStringLiteral("Nimbrel Version 1.0")));
}

void TstNimbrel::exitWithTimerRunning() {
  Open();
  HWND hLocal = m_pFrame->GetLocalView()->GetSafeHwnd();
  Command(ID_FILE_START)->trigger();
  QTRY_VERIFY_WITH_TIMEOUT(m_log.Count("DISPLAY Start") >= 1, 5000);
  Command(ID_APP_EXIT)->trigger();
  QTRY_VERIFY(m_pFrame.isNull());
  // The panes' windows, and the timer with them, are gone; the echo
  // service had let its port go before the engine destroyed its
  // components; every component was destroyed.
  QVERIFY(!IsWindow(hLocal));
  const QStringList destroyed = ToQt(m_log.Lines("destroy "));
  QCOMPARE(destroyed, QStringList({QStringLiteral("destroy GRAB echo-port=free"),
                                   QStringLiteral("destroy DISPLAY echo-port=free"),
                                   QStringLiteral("destroy VELBIN echo-port=free")}));
  const QStringList all = ToQt(m_log.Lines());
  QVERIFY(!all.mid(all.indexOf(destroyed.first())).join(QLatin1Char('\n')).contains(
      QStringLiteral(" Start")));
}

void TstNimbrel::panesShowPresentedPictures() {
  Open();
  struct Pane {
    CPaneView* pView;
    QColor colour;
  };
  const Pane panes[] = {{m_pFrame->GetLocalView(), QColor(200, 30, 40)},
                        {m_pFrame->GetRemoteView(), QColor(20, 180, 60)}};
  for (const Pane& pane : panes) {
    // A 32 x 24 picture of one colour, presented from another thread as a
    // component does, twice before the pane can paint: the newer one shows.
    std::vector<unsigned char> pixels(32 * 24 * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
      pixels[i] = static_cast<unsigned char>(pane.colour.red());
      pixels[i + 1] = static_cast<unsigned char>(pane.colour.green());
      pixels[i + 2] = static_cast<unsigned char>(pane.colour.blue());
    }
    HWND hWnd = pane.pView->GetSafeHwnd();
    std::thread([&] {
      std::vector<unsigned char> first(pixels.size(), 0);
      PresentPicture(hWnd, first.data(), 32, 24, 32 * 3);
      PresentPicture(hWnd, pixels.data(), 32, 24, 32 * 3);
    }).join();
    QTRY_COMPARE(pane.pView->GetPictureCount(), 1);
    QCOMPARE(pane.pView->GetPictureSequence(), uint64_t{2});
    QCOMPARE(pane.pView->GetPicture().size(), QSize(32, 24));
    // Scaled to the whole pane, and kept when the pane changes size.
    for (int round = 0; round < 2; ++round) {
      const QImage shown = pane.pView->grab().toImage();
      QCOMPARE(shown.size(), pane.pView->size());
      for (const QPoint& at : {QPoint(1, 1), QPoint(shown.width() - 2, shown.height() - 2)})
        QCOMPARE(shown.pixelColor(at), pane.colour);
      m_pFrame->resize(m_pFrame->width() + 40, m_pFrame->height() + 20);
      QCoreApplication::processEvents();
    }
    QCOMPARE(pane.pView->GetPictureCount(), 1);
  }
}

// A plug-in's OK box from SetConfParam comes on an actuator thread that
// holds the pipeline lock; the video timer's StartMetaProcess on the GUI
// thread waits for that lock. The box must not make the actuator wait for
// the GUI thread.
void TstNimbrel::boxFromSetConfParamDoesNotDeadlockTimer() {
  m_pBoxes.reset();
  SetMessageBoxHandler(&CNimbrelApp::ShowMessageBox, m_pApp);
  std::ofstream(m_pDir->Path() + "/t.ini") << "[trace]\nLen=1\nt1=0\nv1=1\n";
  const std::string recording = ZEPH_TEST_PLUGIN_DIR "/libnimbrel_recording.so";
  const std::string policy = m_pDir->Path() + "/boxing.xml";
  std::ofstream(policy)
      << "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
         "<dataloc>File</dataloc><param k=\"fileDir\">t.ini</param><param k=\"fileArea\">trace"
         "</param></s></Awareness><Components><c n=\"GRAB\"><location>"
      << recording << "</location></c><c n=\"DISPLAY\"><location>" << recording
      << "</location></c><c n=\"boxing\"><location>" ZEPH_TEST_PLUGIN_DIR
         "/libzephtestapp_boxing.so</location></c></Components>"
         "<Rules><r><condition><comparison op=\"SMALLER\"><awareness>bw</awareness>"
         "<upperbound>0</upperbound></comparison></condition><Action><s c=\"GRAB\"/>"
         "<s c=\"DISPLAY\"/></Action></r>"
         "<r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness></comparison>"
         "</condition><Action><s c=\"boxing\"><p n=\"level\">3</p></s></Action></r></Rules>"
         "</policy>\n";
  // The first rule's chain, installed when the engine starts, shows no box.
  Open(policy);
  zephtest::CHangWatchdog watchdog("the video timer deadlocked with a plug-in's box");
  Command(ID_ADAPTATION_USE)->trigger();
  // Without letting this thread run events, wait until the actuator is in
  // the plug-in's box, then run the video timer's pass.
  const bool published = zephtest::WaitForPublishedAction("boxing");
  QVERIFY(m_pFrame->GetDocument()->OnVideoTimer(1));
  watchdog.Disarm();
  QVERIFY(published);

  // The box still comes up, on the GUI thread, and is answered there.
  zephtest::BoxAnswerer answerer;
  QTRY_COMPARE_WITH_TIMEOUT(answerer.Seen(),
                            QStringList({QStringLiteral("Nimbrel|boxing: level=3")}), 5000);
}

// A message box while the engine reads its policy runs a nested event loop
// in which the shown frame paints before the components exist. The panes
// are bound all the same, once they do: the eight calls reach GRAB and
// DISPLAY.
void TstNimbrel::boxWhilePolicyIsReadStillBindsPanes() {
  m_pBoxes.reset();
  SetMessageBoxHandler(&CNimbrelApp::ShowMessageBox, m_pApp);
  std::string policy = nimbrel_test::ReadFile(nimbrel_test::WriteRecordingPolicy(m_pDir->Path()));
  nimbrel_test::Replace(&policy, "<Components>", "<Mystery/><Components>");
  const std::string path = m_pDir->Path() + "/mystery.xml";
  std::ofstream(path) << policy;
  // The box is answered only once the frame had time to paint inside it.
  QStringList seen;
  bool paintedInBox = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (pBox == nullptr || m_pApp->GetMainFrame() == nullptr) return;
    if (!QTest::qWaitForWindowExposed(m_pApp->GetMainFrame())) return;
    QTest::qWait(300);
    paintedInBox = true;
    seen << pBox->windowTitle();
    pBox->button(QMessageBox::Ok)->click();
  });
  answer.start(20);
  CNimbrelOptions options;
  options.policy = path;
  options.nEchoPort = nimbrel_test::PickEchoPort();
  m_pFrame = m_pApp->OnFileNew(options);
  answer.stop();
  QVERIFY(paintedInBox);
  QCOMPARE(seen, QStringList({QStringLiteral("Parse Error")}));
  CLocalView* pLocal = m_pFrame->GetLocalView();
  QTRY_VERIFY(pLocal->IsInitialized());
  const QStringList lines = ToQt(m_log.Lines(" SetAppParam "));
  QCOMPARE(lines.size(), 8);
  QCOMPARE(lines.first(), QStringLiteral("GRAB SetAppParam MainWindowParam=") + HandleText(pLocal));
  QCOMPARE(lines.last(), QStringLiteral("DISPLAY SetAppParam DisplayHeight=%1")
                             .arg(m_pFrame->GetRemoteView()->height()));
}

// The local column keeps its ideal width of 160 whatever the window does;
// the remote pane takes the rest.
void TstNimbrel::staticSplitterKeepsTheLocalColumn() {
  Open();
  QSplitter* pSplitter = m_pFrame->GetSplitter();
  for (int dx : {0, 120, -60}) {
    m_pFrame->resize(m_pFrame->width() + dx, m_pFrame->height());
    QCoreApplication::processEvents();
    QCOMPARE(m_pFrame->GetLocalView()->width(), CMainFrame::kPaneWidth);
    QCOMPARE(m_pFrame->GetRemoteView()->width(),
             pSplitter->width() - CMainFrame::kPaneWidth - pSplitter->handleWidth());
  }
}

// Every entry under the pointer shows its prompt, greyed ones too; leaving
// the entries brings the idle prompt back.
void TstNimbrel::greyedMenuEntriesShowTheirPrompts() {
  Open();
  QMenu* pFile = nullptr;
  for (QMenu* pMenu : m_pFrame->menuBar()->findChildren<QMenu*>())
    if (pMenu->actions().contains(Command(ID_FILE_STOP))) pFile = pMenu;
  QVERIFY(pFile != nullptr);
  CStatusBar* pBar = m_pFrame->m_wndStatusBar;
  for (bool adaptation : {false, true}) {
    if (adaptation) {
      // Switching adaptation on publishes a status text: it comes first.
      Command(ID_ADAPTATION_USE)->trigger();
      QTRY_VERIFY_WITH_TIMEOUT(pBar->GetPaneText(0).startsWith(QStringLiteral("time: ")), 5000);
    }
    // Opened from the menu bar, as the user opens it.
    QMenuBar* pMenuBar = m_pFrame->menuBar();
    QTest::mouseClick(pMenuBar, Qt::LeftButton, Qt::NoModifier,
                      pMenuBar->actionGeometry(pFile->menuAction()).center());
    QVERIFY(QTest::qWaitForWindowExposed(pFile));
    QCOMPARE(Command(ID_FILE_STOP)->isEnabled(), adaptation);
    QCOMPARE(Command(ID_FILE_START)->isEnabled(), !adaptation);
    const struct {
      UINT nID;
      const char* prompt;
    } entries[] = {{ID_FILE_STOP, "Stop the video"},
                   {ID_FILE_START, "Start the video"},
                   {ID_FILE_CONNECTTO, "Connect to a remote application"}};
    for (const auto& entry : entries) {
      const QRect at = pFile->actionGeometry(Command(entry.nID));
      QTest::mouseMove(pFile, at.center() - QPoint(4, 0));
      QTest::mouseMove(pFile, at.center());
      QTRY_COMPARE(pBar->GetPaneText(0), QString::fromLatin1(entry.prompt));
    }
    pFile->hide();
    QTRY_COMPARE(pBar->GetPaneText(0), QStringLiteral("Ready"));
  }
}

int main(int argc, char** argv) {
  CNimbrelApp app(argc, argv);
  app.InitInstance();
  // Closing a test's window must not end the test program.
  QApplication::setQuitOnLastWindowClosed(false);
  TstNimbrel tests;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tests, argc, argv);
}

#include "tst_nimbrel.moc"
