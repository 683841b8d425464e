// CNimbrelView: the view class of the document template. The main frame
// builds its own panes, so no object of it is made; it draws nothing.
#pragma once

#include "paneview.h"

class CNimbrelView : public CPaneView {
  Q_OBJECT

 public:
  explicit CNimbrelView(QWidget* pParent = nullptr) : CPaneView(pParent) {}
};
