// Real Qt message boxes for the port layer's message-box handler, shared by
// the Qt hosts.
//
// Thread contract: any thread may call ShowQtMessageBox, several at once.
// pGuiObject lives on the GUI thread (the application). A call on that
// thread shows the box there, in a nested event loop. From another thread,
// a box with only an OK button is queued to the GUI thread and the call
// returns IDOK at once: the caller may hold a lock the GUI thread waits for
// (a plug-in's box from SetConfParam, under the pipeline lock), and waiting
// would deadlock both. Any other box, and a "Critical Error" (after which
// the process ends), blocks the caller until it has been answered on the
// GUI thread; should pGuiObject go away first, the box counts as OK.
#pragma once

#include <QMessageBox>

#include "zeph/port/types.h"

// Shows text under caption with the Win32 button and icon style of type and
// returns the button pressed (IDOK, IDCANCEL, IDYES or IDNO). A type without
// an icon is shown with noIcon. Without pGuiObject the box is written to
// stderr and counts as OK.
int ShowQtMessageBox(QObject* pGuiObject, const char* text, const char* caption, UINT type,
                     QMessageBox::Icon noIcon = QMessageBox::NoIcon);
