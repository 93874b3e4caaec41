/*
 * Turns the rows of the fleet now into a QJsonArray, the same array as finished JSON text, or a
 * padded table for a terminal. The text writer builds no objects: small helpers append each piece
 * to one byte buffer, in the layout and key order Qt's own writer would give. The two JSON forms
 * therefore have to change together, and a new key needs its sorted place in the text. No state is
 * kept between calls, and times are converted to UTC before they are written.
 */
#include "fleet/store/VehiclesOutput.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QTimeZone>

#include <cstdio>

namespace fleet {

QString isoUtc(const QDateTime& time)
{
    // Converted first, because the pattern carries no zone and the Z is simply added: 11:40 at
    // UTC+1 becomes 10:40:00.000Z.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QJsonArray vehiclesJson(const QList<VehicleNow>& vehicles, const QHash<int, QString>& names)
{
    QJsonArray array;
    for (const VehicleNow& v : vehicles) {
        const Position& p = v.last;
        // The order of these inserts does not show in the output, since QJsonObject keeps its keys
        // sorted.
        QJsonObject o;
        o.insert(QStringLiteral("vehicle"), p.vehicle);
        o.insert(QStringLiteral("lat"), p.lat);
        o.insert(QStringLiteral("lon"), p.lon);
        // An unknown time is written as null and not left out, so the set of keys is the same for
        // each vehicle.
        o.insert(QStringLiteral("last_seen"),
                 p.arrival ? QJsonValue(isoUtc(*p.arrival)) : QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("state"), vehicleStateName(v.state));
        o.insert(QStringLiteral("field2"), p.field2);
        o.insert(QStringLiteral("field5"), p.field5);
        o.insert(QStringLiteral("field6"), p.field6);
        o.insert(QStringLiteral("text"), p.text);
        o.insert(QStringLiteral("reports_today"), double(v.reportsToday));
        o.insert(QStringLiteral("station"), p.station);
        // A vehicle without an entry in names gets an empty string here.
        o.insert(QStringLiteral("name"), names.value(p.vehicle));
        array.append(o);
    }
    return array;
}

namespace {

// A JSON string as Qt's writer escapes it: the quote, the backslash and control characters
// escaped, everything else as UTF-8.
void appendString(QByteArray& out, const QString& text)
{
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    // Going byte by byte is enough: in UTF-8 the bytes of a character beyond ASCII are all 0x80 or
    // higher, so none is mistaken for a quote, a backslash or a control character.
    for (const char c : utf8) {
        // Where char is signed, such a byte would be negative and pass the test for less than 0x20
        // below; as uchar it does not.
        const uchar u = uchar(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// isoUtc() without the format parser of QDateTime::toString (a tenth of the time otherwise).
void appendIsoUtc(QByteArray& out, const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    // The fixed length below holds for four-digit years alone, so other years take the slower way.
    if (d.year() < 0 || d.year() > 9999) {
        appendString(out, isoUtc(time));
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", d.year(), d.month(),
                  d.day(), t.hour(), t.minute(), t.second(), t.msec());
    // 24 characters of time, as in 2026-12-23T10:40:00.123Z, and the two quotes.
    out.append(text, 26);
}

void appendNumber(QByteArray& out, double value)
{
    // JSON has no NaN or infinity. Finite values get the fewest digits that read back as the same
    // double.
    if (!qIsFinite(value))
        out += "null";
    else
        out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QByteArray vehiclesJsonText(const QList<VehicleNow>& vehicles, const QHash<int, QString>& names)
{
    QByteArray out;
    // An estimate per vehicle that saves repeated growing; longer rows still fit, as the buffer
    // grows when needed.
    out.reserve(qsizetype(vehicles.size()) * 400 + 4);
    out += "[\n";
    // The keys in the order Qt's objects keep them (sorted).
    bool first = true;
    for (const VehicleNow& v : vehicles) {
        const Position& p = v.last;
        // The comma is written in front of each object but the first, so none is left over after
        // the last.
        out += first ? "    {\n" : ",\n    {\n";
        first = false;
        out += "        \"field2\": ";
        out += QByteArray::number(p.field2);
        out += ",\n        \"field5\": ";
        appendString(out, p.field5);
        out += ",\n        \"field6\": ";
        appendString(out, p.field6);
        out += ",\n        \"last_seen\": ";
        if (p.arrival)
            appendIsoUtc(out, *p.arrival);
        else
            out += "null";
        out += ",\n        \"lat\": ";
        appendNumber(out, p.lat);
        out += ",\n        \"lon\": ";
        appendNumber(out, p.lon);
        out += ",\n        \"name\": ";
        appendString(out, names.value(p.vehicle));
        out += ",\n        \"reports_today\": ";
        appendNumber(out, double(v.reportsToday));
        out += ",\n        \"state\": ";
        appendString(out, vehicleStateName(v.state));
        out += ",\n        \"station\": ";
        appendString(out, p.station);
        out += ",\n        \"text\": ";
        appendString(out, p.text);
        out += ",\n        \"vehicle\": ";
        out += QByteArray::number(p.vehicle);
        out += "\n    }";
    }
    // Without vehicles the line break after the opening bracket is already there, so the result is
    // "[", a line break and "]".
    out += first ? "]\n" : "\n]\n";
    return out;
}

QString vehiclesText(const QList<VehicleNow>& vehicles)
{
    // Padded piece by piece: a radio text holding "%1" must stay as it is.
    auto left = [](const QString& t, int w) { return t.leftJustified(w) + QLatin1Char(' '); };
    // Padding never cuts: a value wider than its column pushes the rest of its line to the right,
    // and the extra space still keeps it apart from the next.
    auto right = [](const QString& t, int w) { return t.rightJustified(w) + QLatin1Char(' '); };
    // The widths here must match those of the rows below. The text comes last and unpadded because
    // its length is open.
    QString out = right(QStringLiteral("vehicle"), 7) + left(QStringLiteral("state"), 7) +
                  left(QStringLiteral("last seen (UTC)"), 24) + right(QStringLiteral("lat"), 10) +
                  right(QStringLiteral("lon"), 11) + right(QStringLiteral("today"), 6) +
                  left(QStringLiteral("station"), 21) + QStringLiteral("text\n");
    for (const VehicleNow& v : vehicles) {
        const Position& p = v.last;
        // Changed in a copy: a line break or tab in the text would otherwise break the row or its
        // columns.
        QString text = p.text;
        for (QChar& c : text)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char(' ');
        // Without an arrival time the day alone is shown, as in "2026-12-23 (time?)".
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
