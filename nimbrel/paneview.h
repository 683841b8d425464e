// CPaneView: what the two panes of the main window share, the framework's
// view in Qt. A pane is a Qt widget and, for the engine and the components,
// a window of the port layer (CView): a message window owned by the GUI
// thread whose handle the components are given and to which the video
// timer and the engine's notifications are posted. The pane's messages run
// on the GUI thread when the application drains the thread's queue.
//
// A pane shows the newest picture presented into its window, scaled to the
// pane; it repaints when a new one waits and keeps it on resize.
//
// Thread contract: GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>

#include "nimbreldoc.h"
#include "zeph/port/picture.h"

class CPaneView : public QWidget, public CView {
  Q_OBJECT

 public:
  explicit CPaneView(QWidget* pParent = nullptr);
  // Destroys the pane's window, and with it every timer set on it.
  ~CPaneView() override;

  // The view-to-document link; null until the frame has its document.
  CNimbrelDoc* GetDocument() const { return m_pDocument; }
  void SetDocument(CNimbrelDoc* pDocument) { m_pDocument = pDocument; }

  void GetClientRect(CRect* pRect) const override;

  // The picture shown (null before the first one), its number among the
  // pictures presented into the window, and how many the pane took.
  const QImage& GetPicture() const { return m_picture; }
  uint64_t GetPictureSequence() const { return m_taken.m_sequence; }
  int GetPictureCount() const { return m_nPictures; }

  // "PictureHasBeenPresented", registered with the first pane.
  static UINT m_uPictureHasBeenPresented;

 protected:
  // A message to the pane's window; the default handles "a picture waits".
  virtual LRESULT OnWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  // Draws the newest picture, if any, scaled to the client area.
  void DrawPicture();
  // A picture was taken from the window.
  virtual void OnPictureTaken() {}

  void paintEvent(QPaintEvent* pEvent) override;

 private:
  static LRESULT WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  // Takes the waiting picture, if any, into m_picture.
  void TakePicture();

  CNimbrelDoc* m_pDocument = nullptr;
  CPicture m_taken;  // the last picture taken; its buffer is reused
  QImage m_picture;
  int m_nPictures = 0;
};
