#include "common/Clock.h"

#include <ctime>

QDate SystemClock::localDate() const
{
    const time_t now = ::time(nullptr);
    if (now >= m_dateFrom && now < m_dateUntil)
        return m_date;

    // tzset reads the zone again; localtime_r alone keeps the zone it read first, and mktime
    // gives the next local midnight in that zone (a day may be 23 or 25 hours long).
    ::tzset();
    struct tm local;
    if (!::localtime_r(&now, &local))
        return QDateTime::currentDateTime().date();
    m_date = QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    struct tm midnight = local;
    midnight.tm_mday += 1;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    const time_t dayEnd = ::mktime(&midnight);
    m_dateFrom = now;
    m_dateUntil = qMin<qint64>(dayEnd > now ? dayEnd : now + 1, now + 60);
    return m_date;
}
