/*
 * Scales a rectangle from dialog units to pixels with integer metrics of the given font.
 */
#include "DialogUnits.h"

#include <QFontMetrics>
#include <QString>

QRect MapDialogRect(const QFont& font, int x, int y, int cx, int cy) {
  const QFontMetrics fm(font);
  // The window system's average width: the 52 Latin letters, halved with
  // rounding.
  const int cxChar =
      (fm.horizontalAdvance(
           QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int cyChar = fm.height();
  // Adding den before dividing rounds to nearest: 7 units at cxChar 6 give (84 + 4) / 8 = 11.
  auto mulDiv = [](int v, int num, int den) { return (v * num * 2 + den) / (2 * den); };
  return QRect(mulDiv(x, cxChar, 4), mulDiv(y, cyChar, 8), mulDiv(cx, cxChar, 4),
               mulDiv(cy, cyChar, 8));
}
