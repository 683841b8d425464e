/*
 * Passes the right pane's new sizes, and the dimensions of the pictures it takes, on to the
 * document, and drops both while no document is linked.
 */
#include "remoteview.h"

#include <QResizeEvent>

CRemoteView::CRemoteView(QWidget* pParent) : CPaneView(pParent) {
  setObjectName(QStringLiteral("RemoteView"));
}

void CRemoteView::resizeEvent(QResizeEvent* pEvent) {
  QWidget::resizeEvent(pEvent);
  if (GetDocument() != nullptr)
    GetDocument()->OnPaneSize("Display", pEvent->size().width(), pEvent->size().height());
}

void CRemoteView::OnPictureTaken() {
  if (GetDocument() != nullptr)
    GetDocument()->ReportPeerPicture(GetPicture().width(), GetPicture().height());
}
