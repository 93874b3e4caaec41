#pragma once
// Window layouts are drawn in twips (1/1440 inch). They become pixels through the logical DPI of
// the screen a widget is on (15 twips per pixel at 96 DPI), so windows keep their proportions on
// a high-DPI screen. For widget code only: it needs QtGui's paint device.

#include <QPaintDevice>
#include <QRect>
#include <QSize>

inline int TwipsToPixels(int twips, qreal logicalDpi)
{
    return qRound(qreal(twips) * logicalDpi / 1440.0);
}

// Horizontal values use the device's horizontal DPI, vertical ones its vertical DPI.
inline QSize TwipsSize(const QPaintDevice& device, int width, int height)
{
    return {TwipsToPixels(width, device.logicalDpiX()),
            TwipsToPixels(height, device.logicalDpiY())};
}

inline QSize TwipsSize(const QPaintDevice& device, const QSize& twips)
{
    return TwipsSize(device, twips.width(), twips.height());
}

inline QRect TwipsRect(const QPaintDevice& device, int left, int top, int width, int height)
{
    return {
        QPoint(TwipsToPixels(left, device.logicalDpiX()), TwipsToPixels(top, device.logicalDpiY())),
        TwipsSize(device, width, height)};
}

inline QRect TwipsRect(const QPaintDevice& device, const QRect& twips)
{
    return TwipsRect(device, twips.left(), twips.top(), twips.width(), twips.height());
}
