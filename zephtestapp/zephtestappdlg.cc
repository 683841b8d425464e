#include "zephtestappdlg.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "DialogUnits.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"

UINT CZephTestAppDlg::m_uFormatValueHasBeenUpdated = 0;
UINT CZephTestAppDlg::m_uActionHasBeenDone = 0;

namespace {

// Control geometry of dialog resource 102, in dialog units.
constexpr DialogItem kDialogSize = {0, 0, 320, 200};
constexpr DialogItem kExit = {268, 5, 50, 16};
constexpr DialogItem kStart = {6, 6, 36, 14};
constexpr DialogItem kStop = {46, 6, 36, 14};
constexpr DialogItem kClear = {86, 6, 36, 14};
constexpr DialogItem kLog = {4, 24, 313, 174};
constexpr DialogItem kInput = {137, 11, 33, 13};
constexpr DialogItem kProcess = {177, 11, 33, 13};
constexpr DialogItem kOutput = {217, 11, 33, 13};
constexpr DialogItem kInputLabel = {137, 1, 32, 9};
constexpr DialogItem kOutputLabel = {217, 1, 32, 9};

// The application icon, at 16, 32 and 48 pixels: drawn, so the program
// carries no image file.
QIcon MakeAppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size / 6.0, size / 6.0);
    QFont font;
    font.setBold(true);
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("Z"));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

void CZephTestAppDlg::RegisterEngineMessages() {
  m_uFormatValueHasBeenUpdated = RegisterWindowMessageA("FormatValueHasBeenUpdated");
  m_uActionHasBeenDone = RegisterWindowMessageA("ActionHasBeenDone");
}

CZephTestAppDlg::CZephTestAppDlg(std::string policy, QWidget* pParent)
    : QDialog(pParent), m_policy(std::move(policy)), m_hIcon(MakeAppIcon()) {
  // Start-up registers the names before any dialog; a dialog made without
  // that start-up (a test, another host) must still recognise the messages,
  // and a number of 0 would match WM_NULL.
  if (m_uFormatValueHasBeenUpdated == 0 || m_uActionHasBeenDone == 0) RegisterEngineMessages();

  setWindowTitle(tr("ZephTestApp"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(m_hIcon);

  // Created in the resource's order, which is also the tab order.
  m_btnExit = new QPushButton(tr("Exit"), this);
  m_btnExit->setObjectName(QStringLiteral("IDOK"));
  m_btnExit->setDefault(true);
  m_btnStart = new QPushButton(tr("Start"), this);
  m_btnStart->setObjectName(QStringLiteral("IDC_START"));
  m_btnStop = new QPushButton(tr("Stop"), this);
  m_btnStop->setObjectName(QStringLiteral("IDC_STOP"));
  m_btnClear = new QPushButton(tr("Clear"), this);
  m_btnClear->setObjectName(QStringLiteral("IDC_CLEAR"));

  m_editLog = new QPlainTextEdit(this);
  m_editLog->setObjectName(QStringLiteral("IDC_LOG"));
  m_editLog->setReadOnly(true);
  m_editLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_editLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_editLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  m_editInput = new QLineEdit(this);
  m_editInput->setObjectName(QStringLiteral("IDC_INPUT"));
  // Digits only while typing; text set by program or pasted from elsewhere
  // is still checked by UpdateData.
  m_editInput->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_editInput));

  m_btnProcess = new QPushButton(tr("Process"), this);
  m_btnProcess->setObjectName(QStringLiteral("IDC_PROCESS"));

  m_editOutput = new QLineEdit(this);
  m_editOutput->setObjectName(QStringLiteral("IDC_OUTPUT"));
  m_editOutput->setReadOnly(true);

  m_staticInput = new QLabel(tr("Input:"), this);
  m_staticOutput = new QLabel(tr("Output:"), this);

  connect(m_btnExit, &QPushButton::clicked, this, &CZephTestAppDlg::accept);
  connect(m_btnStart, &QPushButton::clicked, this, &CZephTestAppDlg::OnStart);
  connect(m_btnStop, &QPushButton::clicked, this, &CZephTestAppDlg::OnStop);
  connect(m_btnClear, &QPushButton::clicked, this, &CZephTestAppDlg::OnClear);
  connect(m_btnProcess, &QPushButton::clicked, this, &CZephTestAppDlg::OnProcess);

  LayoutControls();

  m_wndNotify.m_hWnd = CreateMessageWindow(&CZephTestAppDlg::WindowProc, this);
  // The queue belongs to this (the GUI) thread; its descriptor stays valid
  // for the thread's life, longer than this notifier.
  m_pQueueNotifier = new QSocketNotifier(GetMessageQueueFd(), QSocketNotifier::Read, this);
  connect(m_pQueueNotifier, &QSocketNotifier::activated, this,
          &CZephTestAppDlg::DrainMessageQueue);

  // The framework's initialisation: controls from the fields, so Input and
  // Output show 0; no engine yet.
  UpdateData(false);
  m_btnProcess->setEnabled(false);
}

CZephTestAppDlg::~CZephTestAppDlg() {
  // A dialog destroyed without being closed still releases its engine, and
  // only then its window: the engine's threads post to that window until
  // the engine is gone.
  OnStop();
  // Posts still queued for the window are dropped by the port layer.
  DestroyWindow(m_wndNotify.m_hWnd);
  m_wndNotify.m_hWnd = nullptr;
}

QRect CZephTestAppDlg::MapDialogRect(int x, int y, int cx, int cy) const {
  return ::MapDialogRect(font(), x, y, cx, cy);
}

void CZephTestAppDlg::LayoutControls() {
  auto place = [this](QWidget* pWidget, const DialogItem& item) {
    pWidget->setGeometry(MapDialogRect(item.x, item.y, item.cx, item.cy));
  };
  place(m_btnExit, kExit);
  place(m_btnStart, kStart);
  place(m_btnStop, kStop);
  place(m_btnClear, kClear);
  place(m_editLog, kLog);
  place(m_editInput, kInput);
  place(m_btnProcess, kProcess);
  place(m_editOutput, kOutput);
  place(m_staticInput, kInputLabel);
  place(m_staticOutput, kOutputLabel);
  setFixedSize(MapDialogRect(0, 0, kDialogSize.cx, kDialogSize.cy).size());
}

void CZephTestAppDlg::changeEvent(QEvent* pEvent) {
  QDialog::changeEvent(pEvent);
  if (pEvent->type() == QEvent::FontChange) LayoutControls();
}

bool CZephTestAppDlg::UpdateData(bool bSaveAndValidate) {
  if (!bSaveAndValidate) {
    // Rewriting a long log costs a layout of every line; a burst of status
    // messages drained at once is shown once, when control returns to the
    // event loop.
    if (!m_bLogRefreshPending) {
      m_bLogRefreshPending = true;
      QTimer::singleShot(0, this, &CZephTestAppDlg::RefreshLog);
    }
    m_editInput->setText(QString::number(m_nInput));
    m_editOutput->setText(QString::number(m_nOutput));
    return true;
  }

  // As the framework reads an int: optional blanks and sign, digits, blanks.
  static const QRegularExpression kInteger(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
  const QString text = m_editInput->text();
  auto fail = [this](const char* message) {
    AfxMessageBox(message, MB_OK | MB_ICONWARNING);
    m_editInput->setFocus();
    m_editInput->selectAll();
    return false;
  };
  if (!kInteger.match(text).hasMatch()) return fail("Please enter an integer.");
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok);
  // As the framework's exchange does: the value is stored first and the range
  // checked after, so a refused 10001 is what the next refresh shows. Digits
  // too many for an int are an integer all the same, just out of range; they
  // leave the field as it was.
  if (ok && value >= INT32_MIN && value <= INT32_MAX) m_nInput = static_cast<int>(value);
  if (!ok || value < kMinInput || value > kMaxInput)
    return fail("Please enter an integer between 0 and 10000.");

  // Output is read-only and only ever shows what UpdateData(false) wrote.
  const int output = m_editOutput->text().trimmed().toInt(&ok);
  if (ok) m_nOutput = output;
  return true;
}

void CZephTestAppDlg::RefreshLog() {
  m_bLogRefreshPending = false;
  // The control shows line breaks as '\n'; the field keeps the "\r\n"
  // that each status line ends with.
  QString shown = m_strLog;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  m_editLog->setPlainText(shown);
  // Keep the newest line in view.
  m_editLog->verticalScrollBar()->setValue(m_editLog->verticalScrollBar()->maximum());
}

void CZephTestAppDlg::accept() {
  if (!UpdateData(true)) return;
  QDialog::accept();
}

void CZephTestAppDlg::done(int r) {
  QDialog::done(r);
  OnStop();
}

void CZephTestAppDlg::OnStart() {
  // A second engine would replace the process's status board and pipeline
  // under the first one's running threads.
  if (m_pEngine) return;
  m_pEngine = m_policy.empty() ? std::make_unique<CZephEngine>()
                               : std::make_unique<CZephEngine>(m_policy.c_str());
  m_pEngine->SetBusStatus(true);
  CZephEngine::SetHWnd(&m_wndNotify);
  // The engine reports its own policy errors in message boxes; the console
  // goes on either way.
  (void)m_pEngine->Start();
  m_btnProcess->setEnabled(true);
}

void CZephTestAppDlg::OnStop() {
  if (!m_pEngine) return;
  (void)m_pEngine->Stop();
  m_pEngine.reset();
  if (m_btnProcess) m_btnProcess->setEnabled(false);
}

void CZephTestAppDlg::OnClear() {
  m_strLog.clear();
  m_logLineLengths.clear();
  UpdateData(false);
}

void CZephTestAppDlg::OnProcess() {
  // The pipeline exists only with an engine; the button is disabled without.
  if (!m_pEngine) return;
  if (!UpdateData(true)) return;

  int32_t input_data = m_nInput;
  CZephEngine::SetMetaObjectInput(&input_data, sizeof input_data);
  bool passed = false;
  try {
    // One whole pass on this thread: input_data outlives it.
    CZephEngine::StartMetaObject();
    passed = true;
  } catch (const std::invalid_argument&) {
    AppendLogLine(tr("no action installed yet"));
  } catch (const std::exception& e) {
    AppendLogLine(tr("pass failed: %1").arg(QString::fromUtf8(e.what())));
  }
  if (passed) {
    void* output_data = nullptr;
    unsigned int output_size = 0;
    CZephEngine::GetMetaObjectOutput(&output_data, &output_size);
    // A chain that yields no address shows 0; one that reports fewer than
    // four bytes is read only that far.
    int32_t output = 0;
    if (output_data != nullptr)
      std::memcpy(&output, output_data, std::min<size_t>(output_size, sizeof output));
    m_nOutput = output;
  }
  // The engine keeps the address, and input_data ends with this handler.
  CZephEngine::SetMetaObjectInput(nullptr, 0);
  UpdateData(false);
}

void CZephTestAppDlg::AppendLogLine(const QString& line) {
  // A status text may hold line breaks of its own, so entries are trimmed
  // by their recorded lengths, not by searching for breaks.
  m_strLog += line;
  m_strLog += QStringLiteral("\r\n");
  m_logLineLengths.push_back(line.size() + 2);
  while (m_logLineLengths.size() > static_cast<size_t>(kMaxLogLines)) {
    m_strLog.remove(0, m_logLineLengths.front());
    m_logLineLengths.pop_front();
  }
}

LRESULT CZephTestAppDlg::OnFormatValueUpdated() {
  // Owned by the engine library; read right after the notification.
  const char* text = CZephEngine::GetFormatValue();
  AppendLogLine(QString::fromUtf8(text != nullptr ? text : ""));
  UpdateData(false);
  return 0;
}

LRESULT CZephTestAppDlg::OnActionDone() {
  ++m_nActionsDone;
  return 1;
}

LRESULT CZephTestAppDlg::WindowProc(HWND hWnd, UINT uMsg, WPARAM, LPARAM) {
  auto* pDlg = static_cast<CZephTestAppDlg*>(GetWindowUserData(hWnd));
  if (pDlg == nullptr) return 0;
  if (uMsg == m_uFormatValueHasBeenUpdated) return pDlg->OnFormatValueUpdated();
  if (uMsg == m_uActionHasBeenDone) return pDlg->OnActionDone();
  return 0;
}

void CZephTestAppDlg::DrainMessageQueue() {
  // Draining to empty makes the descriptor unreadable again. The queue is
  // the thread's, so messages of other windows of this thread run here too.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}
