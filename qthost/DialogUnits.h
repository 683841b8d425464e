// Dialog units of a dialog font, for the Qt hosts' dialogs: a horizontal
// unit is a quarter of the font's average character width, a vertical unit
// an eighth of its height, rounded as the window system rounds.
#pragma once

#include <QFont>
#include <QRect>

QRect MapDialogRect(const QFont& font, int x, int y, int cx, int cy);

// One control of a dialog template, in dialog units.
struct DialogItem {
  int x, y, cx, cy;
};
