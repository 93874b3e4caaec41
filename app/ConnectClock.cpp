#include "app/ConnectClock.h"

#include <algorithm>

namespace {

// Seconds between two local date-times as their dates and times read, whatever their zones.
qint64 wallClockSeconds(const QDateTime& from, const QDateTime& to)
{
    const QDateTime a(from.date(), from.time(), Qt::UTC);
    const QDateTime b(to.date(), to.time(), Qt::UTC);
    return a.msecsTo(b) / 1000;
}

} // namespace

QString ConnectClockText(const QDateTime& start, const QDateTime& now)
{
    const qint64 elapsed = std::max<qint64>(0, wallClockSeconds(start, now));
    const qint64 s = elapsed % 86400;
    return QStringLiteral("%1:%2:%3 ")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}
