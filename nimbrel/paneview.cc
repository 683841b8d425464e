#include "paneview.h"

#include <QPainter>

CPaneView::CPaneView(QWidget* pParent) : QWidget(pParent) {
  m_hWnd = CreateMessageWindow(&CPaneView::WindowProc, this);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
}

CPaneView::~CPaneView() {
  // Posts still queued for the window are dropped; its timers end with it.
  DestroyWindow(m_hWnd);
  m_hWnd = nullptr;
}

void CPaneView::GetClientRect(CRect* pRect) const {
  pRect->left = 0;
  pRect->top = 0;
  pRect->right = width();
  pRect->bottom = height();
}

LRESULT CPaneView::WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  auto* pView = static_cast<CPaneView*>(GetWindowUserData(hWnd));
  return pView != nullptr ? pView->OnWindowMessage(uMsg, wParam, lParam) : 0;
}

LRESULT CPaneView::OnWindowMessage(UINT, WPARAM, LPARAM) { return 0; }

void CPaneView::TakePicture() {}

void CPaneView::paintEvent(QPaintEvent*) { DrawPicture(); }

void CPaneView::DrawPicture() {
  TakePicture();
  QPainter painter(this);
  if (m_picture.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect(), m_picture);
}
