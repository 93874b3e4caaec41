/*
 * Scales twips to whole pixels by a widget's logical DPI, each axis on its own: 2112 twips at 96
 * DPI are 140.8, so 141 pixels.
 */
#include "DialogTwips.h"

#include <QWidget>

#include <cmath>

namespace redirect {

int twipsToPixels(int twips, qreal logicalDpi)
{
    return int(std::lround(twips * logicalDpi / 1440.0));
}

QRect twipsToPixels(const QRect& twips, const QWidget& widget)
{
    const qreal x = widget.logicalDpiX();
    const qreal y = widget.logicalDpiY();
    // Width and height are rounded separately from the position, so equal sizes stay equal
    // wherever they stand.
    return QRect(twipsToPixels(twips.left(), x), twipsToPixels(twips.top(), y),
                 twipsToPixels(twips.width(), x), twipsToPixels(twips.height(), y));
}

QSize twipsToPixels(const QSize& twips, const QWidget& widget)
{
    return QSize(twipsToPixels(twips.width(), widget.logicalDpiX()),
                 twipsToPixels(twips.height(), widget.logicalDpiY()));
}

} // namespace redirect
