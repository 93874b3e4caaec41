#include "fleet/store/VehiclesOutput.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QTimeZone>

namespace fleet {

QString isoUtc(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QJsonArray vehiclesJson(const QList<VehicleNow>& vehicles, const QHash<int, QString>& names)
{
    QJsonArray array;
    for (const VehicleNow& v : vehicles) {
        const Position& p = v.last;
        QJsonObject o;
        o.insert(QStringLiteral("vehicle"), p.vehicle);
        o.insert(QStringLiteral("lat"), p.lat);
        o.insert(QStringLiteral("lon"), p.lon);
        o.insert(QStringLiteral("last_seen"),
                 p.arrival ? QJsonValue(isoUtc(*p.arrival)) : QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("state"), vehicleStateName(v.state));
        o.insert(QStringLiteral("field2"), p.field2);
        o.insert(QStringLiteral("field5"), p.field5);
        o.insert(QStringLiteral("field6"), p.field6);
        o.insert(QStringLiteral("text"), p.text);
        o.insert(QStringLiteral("reports_today"), double(v.reportsToday));
        o.insert(QStringLiteral("station"), p.station);
        o.insert(QStringLiteral("name"), names.value(p.vehicle));
        array.append(o);
    }
    return array;
}

QString vehiclesText(const QList<VehicleNow>& vehicles)
{
    // Padded piece by piece: a radio text holding "%1" must stay as it is.
    auto left = [](const QString& t, int w) { return t.leftJustified(w) + QLatin1Char(' '); };
    auto right = [](const QString& t, int w) { return t.rightJustified(w) + QLatin1Char(' '); };
    QString out = right(QStringLiteral("vehicle"), 7) + left(QStringLiteral("state"), 7) +
                  left(QStringLiteral("last seen (UTC)"), 24) + right(QStringLiteral("lat"), 10) +
                  right(QStringLiteral("lon"), 11) + right(QStringLiteral("today"), 6) +
                  left(QStringLiteral("station"), 21) + QStringLiteral("text\n");
    for (const VehicleNow& v : vehicles) {
        const Position& p = v.last;
        QString text = p.text;
        for (QChar& c : text)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char(' ');
        const QString seen = p.arrival ? isoUtc(*p.arrival)
                                       : p.day.toString(Qt::ISODate) + QStringLiteral(" (time?)");
        out += right(QString::number(p.vehicle), 7) + left(vehicleStateName(v.state), 7) +
               left(seen, 24) + right(QString::number(p.lat, 'f', 5), 10) +
               right(QString::number(p.lon, 'f', 5), 11) +
               right(QString::number(v.reportsToday), 6) + left(p.station, 21) + text +
               QLatin1Char('\n');
    }
    return out;
}

} // namespace fleet
