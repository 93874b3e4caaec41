#pragma once
// Window layouts are given in 1/1440 inch ("twips"). Converting with the screen's logical DPI keeps
// the proportions on a high-DPI screen: 15 twips to the pixel at 96 DPI.

#include <QRect>
#include <QWidget>

#include <cmath>

inline int TwipsToPixels(int twips, const QWidget* widget)
{
    const double dpi = widget ? widget->logicalDpiX() : 96.0;
    return int(std::lround(twips * dpi / 1440.0));
}

inline QRect TwipsRect(int left, int top, int width, int height, const QWidget* widget)
{
    return QRect(TwipsToPixels(left, widget), TwipsToPixels(top, widget),
                 TwipsToPixels(width, widget), TwipsToPixels(height, widget));
}
