#pragma once
// Positions the export tests share: two vehicles over two days, a time of day known and unknown,
// a single-point day, a position outside the globe, and a field 7 an attacker wrote; and a larger
// set of many vehicles and days for the streamed exports.

#include "fleet/core/Position.h"

#include <QList>
#include <QString>
#include <QTimeZone>

#include <algorithm>

namespace samples {

inline QDateTime utc(int year, int month, int day, int hour, int minute, int second, int ms = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), QTimeZone::utc());
}

// Every kind of trouble a radio text can bring, as the Latin-1 bytes it arrives as (no NUL: see
// hostileTextWithNul()).
inline QString hostileText()
{
    static const char bytes[] = "<img src=x onerror=alert(1)> \"quoted\" 'single' & ]]> a,b;c\n"
                                "second line\r\ttab \x01\x08\x1b[31m\x1f \x7f\x85\xa0 caf\xe9 "
                                "\xff </desc></trkpt> end ";
    return QString::fromLatin1(bytes, sizeof bytes - 1);
}

inline QString hostileTextWithNul()
{
    return QString::fromLatin1("before", 6) + QChar(u'\0') + QStringLiteral("after");
}

inline fleet::Position position(int vehicle, double lat, double lon, QDate day,
                                std::optional<QDateTime> arrival, QString text)
{
    fleet::Position p;
    p.vehicle = vehicle;
    p.lat = lat;
    p.lon = lon;
    p.day = day;
    p.arrival = std::move(arrival);
    p.station = QStringLiteral("127.0.0.1:40001");
    p.field2 = vehicle * 10;
    p.field5 = QStringLiteral("5,%1").arg(vehicle);
    p.field6 = QStringLiteral("six \"%1\"").arg(vehicle);
    p.text = std::move(text);
    return p;
}

// Vehicle 3: 2026-12-22 one point; 2026-12-23 three valid points (the hostile text last, its time
// unknown) and one outside the globe. Vehicle 7: one point on 2026-12-23. Ordered by vehicle, then
// store order.
inline QList<fleet::Position> fleet()
{
    const QDate d22(2026, 12, 22);
    const QDate d23(2026, 12, 23);
    return {
        position(3, 60.39129, 5.32205, d22, utc(2026, 12, 22, 23, 59, 59, 999),
                 QStringLiteral("late")),
        position(3, 60.4, 5.3, d23, utc(2026, 12, 23, 10, 40, 0, 123), QStringLiteral("first")),
        position(3, 91.5, 5.31, d23, utc(2026, 12, 23, 10, 40, 30),
                 QStringLiteral("off the globe")),
        position(3, -0.000015, -179.999999, d23, utc(2026, 12, 23, 10, 41, 0),
                 QStringLiteral("far")),
        position(3, 60.41, 5.33, d23, std::nullopt, hostileText()),
        position(7, -33.925, 18.4241, d23, std::nullopt, QStringLiteral("alone")),
    };
}

// Vehicles 1..vehicles, each over `days` days from 2026-12-21 with `perDay` reports a day (vehicle
// v has v % 3 fewer, so some days hold one point or none); every 7th report has no time of day,
// every 11th lies outside the globe, vehicle 5 has no position on the globe at all, and one
// report of vehicle 2 has no day. Ordered by vehicle, then day, then store order, as the store
// gives them.
inline QList<fleet::Position> manyDays(int vehicles = 6, int days = 3, int perDay = 4)
{
    QList<fleet::Position> out;
    int n = 0;
    for (int v = 1; v <= vehicles; ++v) {
        if (v == 2) {
            out.append(position(2, 10.5, 20.25, QDate(), std::nullopt, QStringLiteral("no day")));
        }
        for (int d = 0; d < days; ++d) {
            const QDate day = QDate(2026, 12, 21).addDays(d);
            const int count = std::max(0, perDay - v % 3 - (d == 1 ? perDay - 1 : 0));
            for (int i = 0; i < count; ++i, ++n) {
                std::optional<QDateTime> arrival;
                if (n % 7 != 3)
                    arrival = utc(day.year(), day.month(), day.day(), 8 + i, v, i * 3, n % 1000);
                double lat = 59.9 + v * 0.01 + i * 0.001;
                const double lon = 10.75 - v * 0.01 - d * 0.1 + i * 0.0001;
                if (v == 5 || n % 11 == 10)
                    lat = 95.0 + i;
                QString text = QStringLiteral("v%1 d%2 #%3").arg(v).arg(d).arg(i);
                if (n % 5 == 2)
                    text = hostileText();
                out.append(position(v, lat, lon, day, arrival, text));
            }
        }
    }
    return out;
}

} // namespace samples
