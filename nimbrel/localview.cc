#include "localview.h"

#include <QResizeEvent>

#include "mainfrm.h"

CLocalView::CLocalView(QWidget* pParent) : CPaneView(pParent) {
  setObjectName(QStringLiteral("LocalView"));
}

void CLocalView::paintEvent(QPaintEvent*) {
  if (QWidget* pFrame = window()) pFrame->setWindowTitle(CMainFrame::kTitle);
  // Bound by the first paint that finds the components made: a paint that
  // comes while the engine still reads its policy (inside a message box of
  // the reading) binds nothing, and the next one does.
  if (!m_bInitialized && GetDocument() != nullptr && GetDocument()->BindVideoPanes())
    m_bInitialized = true;
  DrawPicture();
}

void CLocalView::resizeEvent(QResizeEvent* pEvent) {
  QWidget::resizeEvent(pEvent);
  if (GetDocument() != nullptr)
    GetDocument()->OnPaneSize("Grab", pEvent->size().width(), pEvent->size().height());
}

LRESULT CLocalView::OnWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  if (uMsg == WM_TIMER) {
    OnTimer(static_cast<UINT_PTR>(wParam));
    return 0;
  }
  if (uMsg == CNimbrelDoc::m_uArchitectureHasBeenUpdated) return OnArchitectureUpdated();
  return CPaneView::OnWindowMessage(uMsg, wParam, lParam);
}

void CLocalView::OnTimer(UINT_PTR nIDEvent) {
  // Any other timer reaches only the default handling, which does nothing.
  if (GetDocument() != nullptr) (void)GetDocument()->OnVideoTimer(nIDEvent);
}

LRESULT CLocalView::OnArchitectureUpdated() {
  if (GetDocument() == nullptr) return 0;
  char buf[1024];
  GetDocument()->GetStatusText(buf);
  if (auto* pFrame = qobject_cast<CMainFrame*>(window()))
    pFrame->m_wndStatusBar->SetPaneText(0, QString::fromUtf8(buf), true);
  return 0;
}
