// Tests of the test console's dialog, driven as a user drives it (clicks,
// typing, Enter, closing) on the real engine with the example policy and
// components, and on a policy without rules. Message boxes are recorded,
// except in the test of the Qt boxes themselves, which answers real ones.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"
#include "comma_locale.h"
#include "qt_boxes.h"
#include "temp_dir.h"
#include "zephtestapp.h"
#include "zephtestappdlg.h"

namespace {

const std::string kExamplePolicy = ZEPH_SOURCE_DIR "/examples/zeph.xml";
const std::string kNoRulesPolicy = ZEPH_TEST_DATA_DIR "/norules.xml";
// The example trace opens with 3 s of very high bandwidth: the chain of
// "busy CPU or very high bandwidth", scale x100 then clamp to 500, is current.
constexpr int kFirstChainOutputOf7 = 500;
const QString kFirstChain = QStringLiteral("\tACTION: scale-->clamp");

// Runs fn on a thread of the port layer and waits for it to end.
template <typename Fn>
void RunOnPortThread(Fn fn) {
  struct Call {
    static DWORD Entry(void* p) {
      (*static_cast<Fn*>(p))();
      return 0;
    }
  };
  HANDLE hThread = CreateThread(nullptr, 0, &Call::Entry, &fn, 0, nullptr);
  QVERIFY(hThread != nullptr);
  QCOMPARE(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
  CloseHandle(hThread);
}


}  // namespace

class TstZephTestAppDlg : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void startThenStopTogglesProcess();
  void stopWithoutEngineChangesNothing();
  void processShowsChainOutput();
  void processWithoutChainLogsIt();
  void badInputIsRefused_data();
  void badInputIsRefused();
  void statusMessageAppendsTextAndLineBreak();
  void logKeepsLastLines();
  void closingStopsAndDestroysEngine_data();
  void closingStopsAndDestroysEngine();
  void enterInInputPressesExit();
  void layoutFollowsDialogFont();
  void engineBoxesAreModalQtBoxes();
  void boxFromSetConfParamDoesNotDeadlockProcess();
  void throwFromSetConfParamIsOneBoxAndTheDialogGoesOn();
  void numbersReadTheSameUnderACommaLocale();

 private:
  // The dialog under test, shown (Enter and default buttons need a visible
  // window). Destroyed by cleanup.
  CZephTestAppDlg* MakeDialog(const std::string& policy);
  QPushButton* Button(const char* name) const {
    return m_pDlg->findChild<QPushButton*>(QString::fromLatin1(name));
  }
  QLineEdit* Edit(const char* name) const {
    return m_pDlg->findChild<QLineEdit*>(QString::fromLatin1(name));
  }
  QPlainTextEdit* LogBox() const {
    return m_pDlg->findChild<QPlainTextEdit*>(QStringLiteral("IDC_LOG"));
  }
  // Waits for the first status line of a started engine.
  bool WaitForStatusLine();

  std::unique_ptr<CMessageBoxRecorder> m_pBoxes;
  std::unique_ptr<CZephTestAppDlg> m_pDlg;
};

void TstZephTestAppDlg::init() { m_pBoxes = std::make_unique<CMessageBoxRecorder>(); }

void TstZephTestAppDlg::cleanup() {
  m_pDlg.reset();
  m_pBoxes.reset();
  // The recorder restores the default handler; the application's comes back.
  SetMessageBoxHandler(&CZephTestAppApp::ShowMessageBox, qApp);
}

CZephTestAppDlg* TstZephTestAppDlg::MakeDialog(const std::string& policy) {
  m_pDlg = std::make_unique<CZephTestAppDlg>(policy);
  m_pDlg->show();
  m_pDlg->activateWindow();
  if (!QTest::qWaitForWindowExposed(m_pDlg.get())) qWarning("dialog not exposed");
  return m_pDlg.get();
}

bool TstZephTestAppDlg::WaitForStatusLine() {
  return QTest::qWaitFor([this] { return m_pDlg->GetLog().contains(QStringLiteral("\r\n")); },
                         5000);
}

void TstZephTestAppDlg::startThenStopTogglesProcess() {
  MakeDialog(kExamplePolicy);
  QPushButton* pProcess = Button("IDC_PROCESS");
  QVERIFY(!pProcess->isEnabled());
  QVERIFY(m_pDlg->GetEngine() == nullptr);

  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QVERIFY(pProcess->isEnabled());
  const CZephEngine* pEngine = m_pDlg->GetEngine();
  QVERIFY(pEngine != nullptr);
  QCOMPARE(pEngine->GetState(), static_cast<int>(CZephEngine::Running));

  // A second Start keeps the running engine.
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QCOMPARE(m_pDlg->GetEngine(), pEngine);

  QTest::mouseClick(Button("IDC_STOP"), Qt::LeftButton);
  QVERIFY(!pProcess->isEnabled());
  QVERIFY(m_pDlg->GetEngine() == nullptr);
  // The example policy is clean: the engine showed no message.
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstZephTestAppDlg::stopWithoutEngineChangesNothing() {
  MakeDialog(kExamplePolicy);
  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("12"));

  QTest::mouseClick(Button("IDC_STOP"), Qt::LeftButton);
  QVERIFY(!Button("IDC_PROCESS")->isEnabled());
  QVERIFY(m_pDlg->GetEngine() == nullptr);
  // Nothing was refreshed: the unsaved typing is still there.
  QCOMPARE(pInput->text(), QStringLiteral("12"));
  QCOMPARE(m_pDlg->GetInput(), 0);
  QCOMPARE(Edit("IDC_OUTPUT")->text(), QStringLiteral("0"));
  QVERIFY(m_pDlg->GetLog().isEmpty());
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstZephTestAppDlg::processShowsChainOutput() {
  MakeDialog(kExamplePolicy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QVERIFY(WaitForStatusLine());
  QVERIFY2(m_pDlg->GetLog().contains(kFirstChain), qPrintable(m_pDlg->GetLog()));
  // Every line the engine announced is its status text and one break.
  const QStringList lines = m_pDlg->GetLog().split(QStringLiteral("\r\n"));
  QVERIFY(lines.last().isEmpty());
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
    QVERIFY2(lines[i].startsWith(QStringLiteral("time: ")), qPrintable(lines[i]));
    QVERIFY2(lines[i].contains(QStringLiteral("\tACTION: ")), qPrintable(lines[i]));
  }

  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("7"));
  // The action is announced before its chain is installed: a pass that
  // comes in between logs "no action installed yet", the next one runs.
  const int before = m_pDlg->GetActionsDone();
  QTRY_VERIFY_WITH_TIMEOUT(
      (QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton),
       m_pDlg->GetOutput() != 0),
      5000);
  QCOMPARE(m_pDlg->GetInput(), 7);
  QCOMPARE(Edit("IDC_OUTPUT")->text(), QString::number(kFirstChainOutputOf7));
  QCOMPARE(m_pDlg->GetOutput(), kFirstChainOutputOf7);
  // The pass's "ActionHasBeenDone" came back through the queue.
  QTRY_VERIFY(m_pDlg->GetActionsDone() > before);

  // Clear empties the log and rewrites Input and Output from the fields,
  // dropping what was typed and not processed.
  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("99"));
  QTest::mouseClick(Button("IDC_CLEAR"), Qt::LeftButton);
  QVERIFY(m_pDlg->GetLog().isEmpty());
  QTRY_VERIFY(LogBox()->toPlainText().isEmpty());
  QCOMPARE(pInput->text(), QStringLiteral("7"));
  QCOMPARE(Edit("IDC_OUTPUT")->text(), QString::number(kFirstChainOutputOf7));
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstZephTestAppDlg::processWithoutChainLogsIt() {
  MakeDialog(kNoRulesPolicy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QVERIFY(m_pDlg->GetEngine() != nullptr);
  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("7"));
  QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton);
  QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton);
  QCOMPARE(m_pDlg->GetLog(), QStringLiteral("no action installed yet\r\nno action installed yet\r\n"));
  QTRY_COMPARE(LogBox()->toPlainText(),
               QStringLiteral("no action installed yet\nno action installed yet\n"));
  QCOMPARE(m_pDlg->GetInput(), 7);
  QCOMPARE(Edit("IDC_OUTPUT")->text(), QStringLiteral("0"));
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

void TstZephTestAppDlg::badInputIsRefused_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("viaKeyboard");
  QTest::addColumn<QString>("message");
  // What m_nInput holds after the refusal: an integer is stored before its
  // range is checked; text that is no integer, or too long for one, leaves
  // the field as it was (0).
  QTest::addColumn<int>("stored");
  const QString range = QStringLiteral("Please enter an integer between 0 and 10000.");
  const QString notInt = QStringLiteral("Please enter an integer.");
  QTest::newRow("10001") << QStringLiteral("10001") << true << range << 10001;
  QTest::newRow("huge") << QStringLiteral("99999999999999999999999") << true << range << 0;
  QTest::newRow("negative") << QStringLiteral("-1") << false << range << -1;
  QTest::newRow("empty") << QString() << true << notInt << 0;
  QTest::newRow("letters") << QStringLiteral("abc") << false << notInt << 0;
  QTest::newRow("trailing") << QStringLiteral("12x") << false << notInt << 0;
}

void TstZephTestAppDlg::badInputIsRefused() {
  QFETCH(QString, typed);
  QFETCH(bool, viaKeyboard);
  QFETCH(QString, message);
  QFETCH(int, stored);
  // With no rule, any pass would log "no action installed yet".
  MakeDialog(kNoRulesPolicy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->clear();
  if (viaKeyboard)
    QTest::keyClicks(pInput, typed);
  else
    pInput->setText(typed);

  QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton);
  QCOMPARE(m_pBoxes->Count(), size_t{1});
  const RecordedBox box = m_pBoxes->Boxes()[0];
  QCOMPARE(QString::fromStdString(box.text), message);
  QCOMPARE(QString::fromStdString(box.caption), QStringLiteral("ZephTestApp"));
  QVERIFY(m_pDlg->GetLog().isEmpty());
  QCOMPARE(m_pDlg->GetInput(), stored);
  QCOMPARE(m_pDlg->GetActionsDone(), 0);
  // The bad text stays for the user to correct, with the focus on it.
  QCOMPARE(pInput->text(), typed);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(pInput));

  // Exit refuses the same way and leaves the dialog open, engine and all.
  QTest::mouseClick(Button("IDOK"), Qt::LeftButton);
  QCOMPARE(m_pBoxes->Count(), size_t{2});
  QVERIFY(m_pDlg->isVisible());
  QVERIFY(m_pDlg->GetEngine() != nullptr);

  // Clear rewrites Input from the field: what was stored shows.
  QTest::mouseClick(Button("IDC_CLEAR"), Qt::LeftButton);
  QCOMPARE(pInput->text(), QString::number(stored));
}

void TstZephTestAppDlg::statusMessageAppendsTextAndLineBreak() {
  MakeDialog(kExamplePolicy);
  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("55"));
  // Without an engine the status text is whatever the library last built
  // (perhaps nothing): each message appends it and one break.
  const QString text = QString::fromUtf8(CZephEngine::GetFormatValue());
  HWND hWnd = m_pDlg->GetNotifyHwnd();
  const UINT msg = RegisterWindowMessageA("FormatValueHasBeenUpdated");
  QCOMPARE(msg, CZephTestAppDlg::m_uFormatValueHasBeenUpdated);
  std::atomic<int> posted{0};
  RunOnPortThread([&] {
    for (int i = 0; i < 3; ++i) posted += PostMessageA(hWnd, msg, 0, 0) ? 1 : 0;
  });
  QCOMPARE(posted.load(), 3);
  const QString expected = text + QStringLiteral("\r\n") + text + QStringLiteral("\r\n") + text +
                           QStringLiteral("\r\n");
  QTRY_COMPARE(m_pDlg->GetLog(), expected);
  QString shown = expected;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QTRY_COMPARE(LogBox()->toPlainText(), shown);
  // The refresh rewrote Input from its field, over the unsaved typing.
  QCOMPARE(pInput->text(), QStringLiteral("0"));

  // "ActionHasBeenDone" shows nothing.
  QVERIFY(PostMessageA(hWnd, RegisterWindowMessageA("ActionHasBeenDone"), 0, 0));
  QTRY_COMPARE(m_pDlg->GetActionsDone(), 1);
  QCOMPARE(m_pDlg->GetLog(), expected);
}

void TstZephTestAppDlg::logKeepsLastLines() {
  MakeDialog(kNoRulesPolicy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  // The oldest line is a status line (whatever the library's text is), then
  // each refused pass logs "no action installed yet".
  QVERIFY(PostMessageA(m_pDlg->GetNotifyHwnd(), CZephTestAppDlg::m_uFormatValueHasBeenUpdated, 0,
                       0));
  QTRY_VERIFY(m_pDlg->GetLog().endsWith(QStringLiteral("\r\n")));
  const QString first = m_pDlg->GetLog().chopped(2);
  QVERIFY(first != QStringLiteral("no action installed yet"));
  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->setText(QStringLiteral("7"));
  auto pass = [this] { QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton); };
  for (int i = 1; i < CZephTestAppDlg::kMaxLogLines; ++i) pass();
  QStringList lines = m_pDlg->GetLog().split(QStringLiteral("\r\n"));
  QCOMPARE(lines.size(), CZephTestAppDlg::kMaxLogLines + 1);
  QCOMPARE(lines.first(), first);

  // One more line drops the oldest; the display holds the same lines.
  pass();
  lines = m_pDlg->GetLog().split(QStringLiteral("\r\n"));
  QCOMPARE(lines.size(), CZephTestAppDlg::kMaxLogLines + 1);
  QCOMPARE(lines.count(QStringLiteral("no action installed yet")), CZephTestAppDlg::kMaxLogLines);
  QTRY_COMPARE(LogBox()->blockCount(), CZephTestAppDlg::kMaxLogLines + 1);
}

void TstZephTestAppDlg::closingStopsAndDestroysEngine_data() {
  QTest::addColumn<int>("how");
  QTest::newRow("Exit") << 0;
  QTest::newRow("Escape") << 1;
  QTest::newRow("close box") << 2;
}

void TstZephTestAppDlg::closingStopsAndDestroysEngine() {
  QFETCH(int, how);
  MakeDialog(kExamplePolicy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QVERIFY(WaitForStatusLine());
  if (how == 0)
    QTest::mouseClick(Button("IDOK"), Qt::LeftButton);
  else if (how == 1)
    QTest::keyClick(m_pDlg.get(), Qt::Key_Escape);
  else
    QVERIFY(m_pDlg->close());
  QVERIFY(!m_pDlg->isVisible());
  QCOMPARE(m_pDlg->result(), how == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected));
  QVERIFY(m_pDlg->GetEngine() == nullptr);
  QVERIFY(!Button("IDC_PROCESS")->isEnabled());
  // The trace goes on for seconds; a stopped engine announces nothing more.
  const QString log = m_pDlg->GetLog();
  QTest::qWait(1200);
  QCOMPARE(m_pDlg->GetLog(), log);
}

void TstZephTestAppDlg::enterInInputPressesExit() {
  MakeDialog(kExamplePolicy);
  QLineEdit* pInput = Edit("IDC_INPUT");
  pInput->setFocus();
  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("10001"));
  QTest::keyClick(pInput, Qt::Key_Return);
  QCOMPARE(m_pBoxes->Count(), size_t{1});
  QVERIFY(m_pDlg->isVisible());

  pInput->clear();
  QTest::keyClicks(pInput, QStringLiteral("42"));
  QTest::keyClick(pInput, Qt::Key_Return);
  QVERIFY(!m_pDlg->isVisible());
  QCOMPARE(m_pDlg->result(), int(QDialog::Accepted));
  QCOMPARE(m_pDlg->GetInput(), 42);
  QCOMPARE(m_pBoxes->Count(), size_t{1});
}

void TstZephTestAppDlg::layoutFollowsDialogFont() {
  MakeDialog(kExamplePolicy);
  QCOMPARE(m_pDlg->windowTitle(), QStringLiteral("ZephTestApp"));
  QSize previous;
  for (int points : {8, 16}) {
    QFont font = m_pDlg->font();
    font.setPointSize(points);
    m_pDlg->setFont(font);
    const QRect client = m_pDlg->rect();
    QVERIFY(previous.isEmpty() ||
            (client.width() > previous.width() && client.height() > previous.height()));
    previous = client.size();
    // Every control inside the client area, the top row free of overlaps,
    // and the log below the top row across nearly the whole width.
    const QList<QWidget*> top = {Button("IDOK"), Button("IDC_START"), Button("IDC_STOP"),
                                 Button("IDC_CLEAR"), Edit("IDC_INPUT"), Button("IDC_PROCESS"),
                                 Edit("IDC_OUTPUT")};
    for (QWidget* pWidget : top) {
      QVERIFY2(client.contains(pWidget->geometry()), qPrintable(pWidget->objectName()));
      for (QWidget* pOther : top)
        QVERIFY2(pOther == pWidget || !pOther->geometry().intersects(pWidget->geometry()),
                 qPrintable(pWidget->objectName() + QLatin1Char('/') + pOther->objectName()));
      QVERIFY(pWidget->geometry().bottom() < LogBox()->geometry().top());
    }
    QVERIFY(client.contains(LogBox()->geometry()));
    QVERIFY(LogBox()->width() > client.width() * 9 / 10);
    // Dialog units follow the font: the 320 x 200 client at this size.
    QCOMPARE(client.size(), m_pDlg->MapDialogRect(0, 0, 320, 200).size());
    const QFontMetrics fm(font);
    QVERIFY(qAbs(client.height() - 25 * fm.height()) <= 1);
  }
}

void TstZephTestAppDlg::engineBoxesAreModalQtBoxes() {
  m_pBoxes.reset();
  SetMessageBoxHandler(&CZephTestAppApp::ShowMessageBox, qApp);
  zephtest::BoxAnswerer answerer;

  // From an engine thread: marshalled to this thread, the caller waits.
  struct Shown {
    std::atomic<int> answer{0};
    HANDLE hThread = nullptr;
  } worker;
  worker.hThread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        static_cast<Shown*>(p)->answer =
            MessageBoxA(nullptr, "Velbin: no answer from the peer", "Velbin", MB_OKCANCEL);
        return 0;
      },
      &worker, 0, nullptr);
  QVERIFY(worker.hThread != nullptr);
  QTRY_COMPARE_WITH_TIMEOUT(worker.answer.load(), IDCANCEL, 5000);
  QCOMPARE(WaitForSingleObject(worker.hThread, 5000), WAIT_OBJECT_0);
  CloseHandle(worker.hThread);

  // On the GUI thread: shown at once, in a nested loop.
  QCOMPARE(AfxMessageBox("dll fail"), IDOK);
  QCOMPARE(answerer.Seen(), QStringList({QStringLiteral("Velbin|Velbin: no answer from the peer"),
                                          QStringLiteral("ZephTestApp|dll fail")}));
}

// Regression: a plug-in's box from SetConfParam (actuator thread, pipeline
// lock held) waited for the GUI thread, while the GUI thread waited in
// Process for the pipeline lock: both hung. An OK-only box from another
// thread is now queued to the GUI thread and the actuator goes on.
void TstZephTestAppDlg::boxFromSetConfParamDoesNotDeadlockProcess() {
  m_pBoxes.reset();
  SetMessageBoxHandler(&CZephTestAppApp::ShowMessageBox, qApp);
  zephtest::TempDir dir;
  dir.Write("t.ini", "[trace]\nLen=1\nt1=0\nv1=1\n");
  const std::string policy = dir.Write(
      "boxing.xml",
      "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
      "<dataloc>File</dataloc><param k=\"fileDir\">t.ini</param><param k=\"fileArea\">trace"
      "</param></s></Awareness><Components><c n=\"boxing\"><location>" ZEPH_TEST_PLUGIN_DIR
      "/libzephtestapp_boxing.so</location></c></Components>"
      "<Rules><r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness></comparison>"
      "</condition><Action><s c=\"boxing\"><p n=\"level\">3</p></s></Action></r></Rules>"
      "</policy>\n");
  zephtest::CHangWatchdog watchdog("Process deadlocked with a plug-in's box");
  MakeDialog(policy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  // The action is published, then its chain installed with SetConfParam.
  // Without letting this thread run events, wait until the actuator is in
  // the plug-in's box, then process.
  const bool published = zephtest::WaitForPublishedAction("boxing");
  Edit("IDC_INPUT")->setText(QStringLiteral("7"));
  QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton);
  watchdog.Disarm();
  QVERIFY(published);
  QCOMPARE(m_pDlg->GetOutput(), 7);

  // The box still comes up, on the GUI thread, and is answered there.
  zephtest::BoxAnswerer answerer;
  QTRY_COMPARE_WITH_TIMEOUT(answerer.Seen(),
                            QStringList({QStringLiteral("ZephTestApp|boxing: level=3")}), 5000);
}

namespace {
// One bandwidth source over the trace t.ini in dir and one rule whose
// condition and step are given.
std::string OneRulePolicy(const zephtest::TempDir& dir, const std::string& components,
                          const std::string& comparison, const std::string& step) {
  return dir.Write(
      "p.xml",
      "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
      "<dataloc>File</dataloc><param k=\"fileDir\">t.ini</param><param k=\"fileArea\">trace"
      "</param></s></Awareness><Components>" + components + "</Components><Rules><r>"
      "<condition>" + comparison + "</condition><Action>" + step + "</Action></r></Rules>"
      "</policy>\n");
}
}  // namespace

// A plug-in that throws while its chain is installed (actuator thread): one
// box, no chain, and the console keeps working.
void TstZephTestAppDlg::throwFromSetConfParamIsOneBoxAndTheDialogGoesOn() {
  zephtest::TempDir dir;
  dir.Write("t.ini", "[trace]\nLen=2\nt1=0\nv1=1\nt2=0.2\nv2=2\n");
  const std::string policy = OneRulePolicy(
      dir, "<c n=\"boxing\"><location>" ZEPH_TEST_PLUGIN_DIR "/libzephtestapp_boxing.so"
           "</location></c>",
      "<comparison op=\"BIGGER\"><awareness>bw</awareness></comparison>",
      "<s c=\"boxing\"><p n=\"throw\">1</p></s>");
  MakeDialog(policy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(m_pBoxes->Count() >= 1, 5000);
  QTest::qWait(500);  // the trace's second firing is not told again
  QCOMPARE(m_pBoxes->Count(), size_t{1});
  QCOMPARE(QString::fromStdString(m_pBoxes->Boxes()[0].text),
           QStringLiteral("the pipeline failed: boxing was told to throw"));
  Edit("IDC_INPUT")->setText(QStringLiteral("7"));
  QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton);
  QVERIFY2(m_pDlg->GetLog().contains(QStringLiteral("no action installed yet")),
           qPrintable(m_pDlg->GetLog()));
  QVERIFY(m_pDlg->isVisible());
}

// Under a locale with a decimal comma, set as QApplication sets the user's
// locale, a trace value of 0.5 still holds BIGGER 0.25 and its rule's chain
// runs.
void TstZephTestAppDlg::numbersReadTheSameUnderACommaLocale() {
  zephtest::CCommaLocale comma;
  QVERIFY2(comma.Active(), comma.Error().c_str());
  zephtest::TempDir dir;
  dir.Write("t.ini", "[trace]\nLen=1\nt1=0.1\nv1=0.5\n");
  const std::string policy = OneRulePolicy(
      dir, "<c n=\"scale\"><location>" ZEPH_LIB_DIR "/libscale.so</location>"
           "<param k=\"factor\">2</param></c>",
      "<comparison op=\"BIGGER\"><awareness>bw</awareness><lowerbound>0.25</lowerbound>"
      "</comparison>",
      "<s c=\"scale\"/>");
  MakeDialog(policy);
  QTest::mouseClick(Button("IDC_START"), Qt::LeftButton);
  QVERIFY2(WaitForStatusLine(), qPrintable(m_pDlg->GetLog()));
  QVERIFY2(m_pDlg->GetLog().contains(QStringLiteral("bw: 0.5")), qPrintable(m_pDlg->GetLog()));
  QVERIFY2(m_pDlg->GetLog().contains(QStringLiteral("\tACTION: scale")),
           qPrintable(m_pDlg->GetLog()));
  Edit("IDC_INPUT")->setText(QStringLiteral("7"));
  QTRY_VERIFY_WITH_TIMEOUT(
      (QTest::mouseClick(Button("IDC_PROCESS"), Qt::LeftButton), m_pDlg->GetOutput() == 14),
      5000);
  QCOMPARE(m_pBoxes->Count(), size_t{0});
}

int main(int argc, char** argv) {
  CZephTestAppApp app(argc, argv);
  app.InitInstance();
  TstZephTestAppDlg tests;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tests, argc, argv);
}

#include "tst_zephtestappdlg.moc"
