// CRemoteView: the right pane, into which the display component
// ("DISPLAY") presents the peer's picture.
//
// Thread contract: GUI thread only.
#pragma once

#include "paneview.h"

class CRemoteView : public CPaneView {
  Q_OBJECT

 public:
  explicit CRemoteView(QWidget* pParent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* pEvent) override;
  void OnPictureTaken() override;
};
