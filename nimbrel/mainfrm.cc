#include "mainfrm.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QSplitter>
#include <QStatusTipEvent>

#include "dlgconnectto.h"
#include "localview.h"
#include "nimbrel.h"
#include "remoteview.h"
#include "resource.h"

const QString CMainFrame::kTitle = QStringLiteral("The Mobile Corvane Video Application");

namespace {

// The status-bar prompt of a command: its string up to the line break.
QString Prompt(UINT nID) {
  const char* text = LoadStringResource(nID);
  return QString::fromUtf8(text != nullptr ? text : "").section(QLatin1Char('\n'), 0, 0);
}

QString IdleMessage() { return QString::fromUtf8(LoadStringResource(AFX_IDS_IDLEMESSAGE)); }

}  // namespace

CStatusBar::CStatusBar(QWidget* pParent) : QStatusBar(pParent), m_pPane(new QLabel(this)) {
  setObjectName(QStringLiteral("AFX_IDW_STATUS_BAR"));
  setSizeGripEnabled(false);
  // One separator pane: no identity, stretching, 150 pixels wide at least.
  // A long text is kept whole and clipped, never widening the window.
  m_pPane->setMinimumWidth(kPaneWidth);
  m_pPane->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_pPane->setTextFormat(Qt::PlainText);
  addWidget(m_pPane, 1);
  m_pPane->setText(IdleMessage());
}

void CStatusBar::SetPaneText(int nIndex, const QString& text, bool bUpdate) {
  if (nIndex != 0) return;
  m_pPane->setText(text);
  if (bUpdate) m_pPane->repaint();
}

QString CStatusBar::GetPaneText(int nIndex) const {
  return nIndex == 0 ? m_pPane->text() : QString();
}

CMainFrame::CMainFrame() {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("MainFrame"));
  // The framework's title for a new document; the local pane's paint
  // replaces it.
  setWindowTitle(QStringLiteral("Untitled - Nimbrel"));

  m_wndStatusBar = new CStatusBar(this);
  setStatusBar(m_wndStatusBar);

  m_wndSplitter = new QSplitter(Qt::Horizontal, this);
  m_wndSplitter->setObjectName(QStringLiteral("AFX_IDW_PANE_FIRST"));
  m_wndSplitter->setChildrenCollapsible(false);
  m_pLocalView = new CLocalView(m_wndSplitter);
  m_pRemoteView = new CRemoteView(m_wndSplitter);
  m_pLocalView->resize(kPaneWidth, kPaneHeight);
  m_pRemoteView->resize(kPaneWidth, kPaneHeight);
  m_wndSplitter->addWidget(m_pLocalView);
  m_wndSplitter->addWidget(m_pRemoteView);
  // A static splitter: the local column keeps its width (160, or where the
  // bar was moved to) and the remote pane takes whatever the window gives
  // or takes.
  m_wndSplitter->setStretchFactor(0, 0);
  m_wndSplitter->setStretchFactor(1, 1);
  m_pLocalView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setCentralWidget(m_wndSplitter);

  CreateMenus();

  // 339 x 196, in the middle of the primary screen.
  resize(kWidth, kHeight);
  if (const QScreen* pScreen = QGuiApplication::primaryScreen()) {
    const QRect screen = pScreen->geometry();
    move(screen.x() + (screen.width() - kWidth) / 2, screen.y() + (screen.height() - kHeight) / 2);
  }
}

CMainFrame::~CMainFrame() {
  // The panes and their windows go first (their timers with them), and
  // only then the document with its echo service and engine.
  delete m_wndSplitter;
  m_wndSplitter = nullptr;
  m_pLocalView = nullptr;
  m_pRemoteView = nullptr;
  m_pDocument.reset();
}

void CMainFrame::SetDocument(std::unique_ptr<CNimbrelDoc> pDocument) {
  m_pDocument = std::move(pDocument);
  m_pLocalView->SetDocument(m_pDocument.get());
  m_pRemoteView->SetDocument(m_pDocument.get());
}

CView* CMainFrame::GetPaneView(int index) const {
  if (index == 0) return m_pLocalView;
  if (index == 1) return m_pRemoteView;
  return nullptr;
}

QAction* CMainFrame::GetCommand(UINT nID) const {
  for (QAction* pAction : findChildren<QAction*>())
    if (pAction->data().toUInt() == nID) return pAction;
  return nullptr;
}

QAction* CMainFrame::AddCommand(QMenu* pMenu, UINT nID, const QString& text) {
  QAction* pAction = pMenu != nullptr ? pMenu->addAction(text) : new QAction(text, this);
  pAction->setData(nID);
  pAction->setStatusTip(Prompt(nID));
  if (pMenu == nullptr) addAction(pAction);
  return pAction;
}

void CMainFrame::CreateMenus() {
  QMenu* pFile = menuBar()->addMenu(tr("&File"));
  connect(AddCommand(pFile, ID_FILE_CONNECTTO, tr("Connect to ...")), &QAction::triggered, this,
          &CMainFrame::OnConnectTo);
  connect(AddCommand(pFile, ID_FILE_START, tr("Start")), &QAction::triggered, this,
          &CMainFrame::OnStart);
  connect(AddCommand(pFile, ID_FILE_STOP, tr("Stop")), &QAction::triggered, this,
          &CMainFrame::OnStop);
  pFile->addSeparator();
  connect(AddCommand(pFile, ID_APP_EXIT, tr("E&xit")), &QAction::triggered, this,
          &CMainFrame::OnAppExit);

  QMenu* pAdaptation = menuBar()->addMenu(tr("Adaptation"));
  QAction* pUse = AddCommand(pAdaptation, ID_ADAPTATION_USE, tr("Use Adaptation"));
  pUse->setCheckable(true);
  pUse->setChecked(true);  // as the menu resource shows it; the rule applies when it opens
  connect(pUse, &QAction::triggered, this, &CMainFrame::OnAdaptation);

  QMenu* pHelp = menuBar()->addMenu(tr("&Help"));
  connect(AddCommand(pHelp, ID_APP_ABOUT, tr("&About Nimbrel...")), &QAction::triggered, this,
          &CMainFrame::OnAppAbout);

  for (QMenu* pMenu : {pFile, pAdaptation, pHelp}) {
    connect(pMenu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommands);
    pMenu->installEventFilter(this);
  }

  // The accelerators that have a handler. Undo, cut, copy, paste and print
  // have none and do nothing.
  QAction* pNew = AddCommand(nullptr, ID_FILE_NEW, tr("New"));
  pNew->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  connect(pNew, &QAction::triggered, this, [this] {
    if (m_onFileNew) m_onFileNew();
  });
  QAction* pOpen = AddCommand(nullptr, ID_FILE_OPEN, tr("Open"));
  pOpen->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  connect(pOpen, &QAction::triggered, this, &CMainFrame::OnFileOpen);
  QAction* pSave = AddCommand(nullptr, ID_FILE_SAVE, tr("Save"));
  pSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  connect(pSave, &QAction::triggered, this, &CMainFrame::OnFileSave);
  QAction* pNext = AddCommand(nullptr, ID_NEXT_PANE, tr("Next Pane"));
  pNext->setShortcut(QKeySequence(Qt::Key_F6));
  connect(pNext, &QAction::triggered, this, &CMainFrame::OnNextPane);
  QAction* pPrev = AddCommand(nullptr, ID_PREV_PANE, tr("Previous Pane"));
  pPrev->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6));
  connect(pPrev, &QAction::triggered, this, &CMainFrame::OnNextPane);
}

void CMainFrame::UpdateCommands() {
  const CNimbrelDoc* pDoc = m_pDocument.get();
  GetCommand(ID_FILE_START)->setEnabled(pDoc == nullptr || pDoc->IsStartEnabled());
  GetCommand(ID_FILE_STOP)->setEnabled(pDoc != nullptr && pDoc->IsStopEnabled());
  GetCommand(ID_ADAPTATION_USE)->setChecked(pDoc != nullptr && pDoc->IsAdaptationChecked());
}

bool CMainFrame::event(QEvent* pEvent) {
  // The splitter's width is known once the frame is laid out, just before
  // it shows: the local column gets its ideal width, the remote pane the
  // rest.
  if (pEvent->type() == QEvent::Show && !m_bSplitterPlaced) {
    m_bSplitterPlaced = true;
    const QList<int> sizes = m_wndSplitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    m_wndSplitter->setSizes({kPaneWidth, total > kPaneWidth ? total - kPaneWidth : 1});
  }
  // Menu prompts go to the one pane, and the idle prompt comes back when
  // the pointer leaves an entry.
  if (pEvent->type() == QEvent::StatusTip) {
    const QString tip = static_cast<QStatusTipEvent*>(pEvent)->tip();
    // An entry under the pointer keeps its prompt.
    if (tip.isEmpty() && m_bEntryPrompt) return true;
    m_wndStatusBar->SetPaneText(0, tip.isEmpty() ? IdleMessage() : tip, true);
    return true;
  }
  return QMainWindow::event(pEvent);
}

bool CMainFrame::eventFilter(QObject* pWatched, QEvent* pEvent) {
  // The entry under the pointer shows its prompt, greyed or not: Qt gives a
  // greyed entry no hover and so no prompt, and leaving one for an enabled
  // entry does not always bring that entry's; the framework's menus show
  // the prompt of any entry under the pointer.
  auto* pMenu = qobject_cast<QMenu*>(pWatched);
  if (pMenu != nullptr && pEvent->type() == QEvent::MouseMove) {
    const QAction* pAction =
        pMenu->actionAt(static_cast<QMouseEvent*>(pEvent)->position().toPoint());
    if (pAction != nullptr && !pAction->isSeparator()) {
      m_bEntryPrompt = true;
      m_wndStatusBar->SetPaneText(0, pAction->statusTip().isEmpty() ? IdleMessage()
                                                                     : pAction->statusTip(),
                                  true);
    } else if (m_bEntryPrompt) {
      m_bEntryPrompt = false;
      m_wndStatusBar->SetPaneText(0, IdleMessage(), true);
    }
  } else if (pMenu != nullptr && pEvent->type() == QEvent::Hide && m_bEntryPrompt) {
    m_bEntryPrompt = false;
    m_wndStatusBar->SetPaneText(0, IdleMessage(), true);
  }
  return QMainWindow::eventFilter(pWatched, pEvent);
}

void CMainFrame::OnConnectTo() {
  if (!m_pDocument) return;
  CDlgConnectTo dlg(m_pLocalView);
  if (dlg.exec() != QDialog::Accepted) return;
  (void)m_pDocument->OnConnectTo(dlg.m_strAddress.toUtf8().toStdString());
}

void CMainFrame::OnStart() {
  if (m_pDocument) m_pDocument->OnStart();
}

void CMainFrame::OnStop() {
  if (m_pDocument) m_pDocument->OnStop();
}

void CMainFrame::OnAdaptation() {
  if (m_pDocument) m_pDocument->OnAdaptation();
  UpdateCommands();
}

void CMainFrame::OnAppExit() { close(); }

void CMainFrame::OnAppAbout() {
  CAboutDlg dlg(this);
  (void)dlg.exec();
}

void CMainFrame::OnFileOpen() {
  // The document reads nothing from the file it is opened from.
  (void)QFileDialog::getOpenFileName(this, tr("Open"));
}

void CMainFrame::OnFileSave() {
  // The document stores nothing: the file is written empty.
  const QString path = QFileDialog::getSaveFileName(this, tr("Save As"));
  if (path.isEmpty()) return;
  QFile file(path);
  (void)file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void CMainFrame::OnNextPane() {
  // With two panes the next and the previous pane are the same one.
  QWidget* pTarget = m_pLocalView->hasFocus() ? static_cast<QWidget*>(m_pRemoteView)
                                              : static_cast<QWidget*>(m_pLocalView);
  pTarget->setFocus(Qt::OtherFocusReason);
}
