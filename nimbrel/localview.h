// CLocalView: the left pane, into which the capture component ("GRAB")
// presents the local picture. Its window receives the engine's
// notifications and the video timer. Its first paint after the engine has
// read its policy binds the engine to both panes; every paint sets the main
// window's title.
//
// Thread contract: GUI thread only.
#pragma once

#include "paneview.h"

class CLocalView : public CPaneView {
  Q_OBJECT

 public:
  explicit CLocalView(QWidget* pParent = nullptr);

  bool IsInitialized() const { return m_bInitialized; }

 protected:
  LRESULT OnWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void paintEvent(QPaintEvent* pEvent) override;
  void resizeEvent(QResizeEvent* pEvent) override;

 private:
  void OnTimer(UINT_PTR nIDEvent);
  LRESULT OnArchitectureUpdated();

  bool m_bInitialized = false;
};
