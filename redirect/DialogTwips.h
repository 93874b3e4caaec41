#pragma once
// The redirect dialog's layout is drawn in twips (1/1440 inch). Converting with the screen's
// logical DPI keeps its proportions on any screen: 15 twips to the pixel at 96 DPI, 10 at 144 DPI.

#include <QRect>
#include <QSize>

class QWidget;

namespace redirect {

// Rounds to the nearest pixel.
int twipsToPixels(int twips, qreal logicalDpi);

// A rectangle (left, top, width, height) or a size in twips, in the pixels of the widget's screen:
// horizontal values with its horizontal DPI, vertical ones with its vertical DPI.
QRect twipsToPixels(const QRect& twips, const QWidget& widget);
QSize twipsToPixels(const QSize& twips, const QWidget& widget);

} // namespace redirect
