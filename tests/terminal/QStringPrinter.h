#pragma once
// Shows a QString in test failures as text, control characters as escapes (\r, \n, \x08).

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\r')
            *os << "\\r";
        else if (u == '\n')
            *os << "\\n";
        else if (u >= 0x20 && u < 0x7f)
            *os << char(u);
        else
            *os << "\\x"
                << QString::number(u, 16).rightJustified(2, QLatin1Char('0')).toStdString();
    }
    *os << '"';
}
