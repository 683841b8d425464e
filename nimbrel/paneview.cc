#include "paneview.h"

#include <QPainter>

UINT CPaneView::m_uPictureHasBeenPresented = 0;

CPaneView::CPaneView(QWidget* pParent) : QWidget(pParent) {
  if (m_uPictureHasBeenPresented == 0)
    m_uPictureHasBeenPresented = RegisterWindowMessageA(kPictureMessageName);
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

LRESULT CPaneView::OnWindowMessage(UINT uMsg, WPARAM, LPARAM) {
  // A picture waits: it is taken when the pane paints.
  if (uMsg == m_uPictureHasBeenPresented) update();
  return 0;
}

void CPaneView::TakePicture() {
  if (!::TakePicture(m_hWnd, &m_taken)) return;
  ++m_nPictures;
  // A deep copy: the taken buffer is handed back to the store next time.
  m_picture = QImage(m_taken.m_pixels.data(), m_taken.m_width, m_taken.m_height,
                     m_taken.m_stride, QImage::Format_RGB888)
                  .copy();
  OnPictureTaken();
}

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
