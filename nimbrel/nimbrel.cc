#include "nimbrel.h"

#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSocketNotifier>
#include <memory>

#include "QtMessageBox.h"
#include "DialogUnits.h"
#include "mainfrm.h"
#include "localview.h"
#include "nimbreldoc.h"
#include "resource.h"
#include "zeph/port/msgbox.h"

namespace {

constexpr DialogItem kAboutSize = {0, 0, 235, 55};
constexpr DialogItem kAboutIcon = {11, 17, 21, 20};
constexpr DialogItem kAboutVersion = {40, 10, 119, 8};
constexpr DialogItem kAboutLine2 = {40, 25, 119, 8};
constexpr DialogItem kAboutOk = {178, 7, 50, 16};

// The application icon: drawn, so the program carries no image file.
QPixmap AppIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2a, 0x7a, 0x3b));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
  QFont font;
  font.setBold(true);
  font.setPixelSize(size * 3 / 5);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("N"));
  return pixmap;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
  setObjectName(QStringLiteral("IDD_ABOUTBOX"));
  setWindowTitle(tr("About Nimbrel"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  auto place = [this](QWidget* pWidget, const DialogItem& item) {
    pWidget->setGeometry(MapDialogRect(font(), item.x, item.y, item.cx, item.cy));
  };
  auto* pIcon = new QLabel(this);
  place(pIcon, kAboutIcon);
  pIcon->setPixmap(AppIcon(qMin(pIcon->width(), pIcon->height())));
  auto* pVersion = new QLabel(tr("Nimbrel Version 1.0"), this);
  place(pVersion, kAboutVersion);
  auto* pLine2 = new QLabel(tr("Live video over ZephEngine"), this);
  place(pLine2, kAboutLine2);
  auto* pOk = new QPushButton(tr("OK"), this);
  pOk->setObjectName(QStringLiteral("IDOK"));
  pOk->setDefault(true);
  place(pOk, kAboutOk);
  connect(pOk, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(MapDialogRect(font(), 0, 0, kAboutSize.cx, kAboutSize.cy).size());
}

CNimbrelApp::CNimbrelApp(int& argc, char** argv) : QApplication(argc, argv) {}

CNimbrelApp::~CNimbrelApp() {
  delete m_pMainFrame.data();
  SetMessageBoxHandler(nullptr, nullptr);
}

void CNimbrelApp::InitInstance() {
  // No OLE to initialise here, so string 100 is never shown.
  setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  setApplicationName(QString::fromUtf8(LoadStringResource(AFX_IDS_APP_TITLE)));
  SetApplicationName(LoadStringResource(AFX_IDS_APP_TITLE));
  CNimbrelDoc::RegisterMessages();
  SetMessageBoxHandler(&CNimbrelApp::ShowMessageBox, this);
  // The panes' windows belong to this thread; its queue's descriptor stays
  // valid for the thread's life.
  if (m_pQueueNotifier == nullptr) {
    m_pQueueNotifier = new QSocketNotifier(GetMessageQueueFd(), QSocketNotifier::Read, this);
    connect(m_pQueueNotifier, &QSocketNotifier::activated, this, &CNimbrelApp::DrainMessageQueue);
  }
}

CMainFrame* CNimbrelApp::OnFileNew(const CNimbrelOptions& options) {
  if (m_pMainFrame) return m_pMainFrame;
  m_options = options;
  auto* pFrame = new CMainFrame;
  m_pMainFrame = pFrame;
  auto pDoc = std::make_unique<CNimbrelDoc>(pFrame);
  CNimbrelDoc* pDocument = pDoc.get();
  (void)pDocument->SetVideoPeriod(options.nIntervalMs);
  if ((!options.events.empty() || !options.timeline.empty()) &&
      !pDocument->OpenRecord(options.events, options.timeline)) {
    pDoc.reset();
    delete pFrame;
    return nullptr;
  }
  if (options.bReport) pDocument->SetReport(stdout);
  pFrame->SetDocument(std::move(pDoc));
  pFrame->m_onFileNew = [this] { OnFileNew(m_options); };
  // Showing lays the panes out: their first size notifications come while
  // no engine exists and pass nothing. The panes are bound to the engine by
  // the local pane's first paint, when control is back in the event loop.
  pFrame->show();
  (void)pDocument->OnNewDocument(options.policy.c_str(), options.nEchoPort);
  // A box while the policy was read may have let the local pane paint
  // before the components existed: it paints again now, and binds.
  if (!pFrame->GetLocalView()->IsInitialized()) pFrame->GetLocalView()->update();
  if (options.bConnect) (void)pDocument->OnConnectTo(options.connect);
  if (options.bStart) pDocument->OnStart();
  if (options.bAdapt) pDocument->OnAdaptation();
  return pFrame;
}

void CNimbrelApp::DrainMessageQueue() {
  // Draining to empty makes the descriptor unreadable again.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void CNimbrelApp::WatchStopSignals(int signalFd) {
  if (signalFd < 0 || m_pSignalNotifier != nullptr) return;
  m_pSignalNotifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, this);
  connect(m_pSignalNotifier, &QSocketNotifier::activated, this, &CNimbrelApp::OnStopSignal);
}

void CNimbrelApp::OnStopSignal() {
  // The signal stays unread: once is enough, and the loop is ending. The
  // window is not closed here: a box's own loop may be what runs, with the
  // document's code that showed it still on the stack.
  m_pSignalNotifier->setEnabled(false);
  m_bStopping = true;
  // exit, not quit: quit does nothing before exec has begun, and a box
  // shown while the document was made runs a loop of its own.
  exit(0);
}

int CNimbrelApp::Exec() {
  const int result = m_bStopping ? 0 : exec();
  if (!m_bStopping) return result;
  if (m_pMainFrame) m_pMainFrame->close();
  return 0;
}

int CNimbrelApp::ShowMessageBox(HWND, const char* text, const char* caption, UINT type,
                                void* user) {
  // A box without an icon style shows the warning sign. Once a stop signal
  // has come, no loop would end a box: it is said on stderr instead.
  auto* app = static_cast<CNimbrelApp*>(user);
  return ShowQtMessageBox(app != nullptr && app->m_bStopping ? nullptr : app, text, caption,
                          type, QMessageBox::Warning);
}
