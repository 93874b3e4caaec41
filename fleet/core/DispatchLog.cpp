#include "fleet/core/DispatchLog.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace fleet {

namespace {

QJsonValue timeJson(const std::optional<QDateTime>& time)
{
    return time && time->isValid() ? QJsonValue(time->toUTC().toString(Qt::ISODateWithMs))
                                   : QJsonValue(QJsonValue::Null);
}

// A text on one line of a terminal: control characters and the backslash escaped.
QString visible(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else
            out += c;
    }
    return out;
}

QByteArray csvField(const QString& text)
{
    QString t = text;
    // A field a spreadsheet would run as a formula is kept as text.
    if (!t.isEmpty() && QStringLiteral("=+-@\t\r").contains(t[0]))
        t.prepend(QLatin1Char('\''));
    if (t.contains(QLatin1Char('"')) || t.contains(QLatin1Char(',')) ||
        t.contains(QLatin1Char('\n')) || t.contains(QLatin1Char('\r')) || t != text)
        return '"' + t.replace(QLatin1Char('"'), QStringLiteral("\"\"")).toUtf8() + '"';
    return t.toUtf8();
}

} // namespace

QJsonObject commandJson(const CommandRecord& c)
{
    return QJsonObject{
        {QStringLiteral("id"), c.key},
        {QStringLiteral("time"), timeJson(c.time)},
        {QStringLiteral("desk"), c.desk},
        {QStringLiteral("station"), c.station},
        {QStringLiteral("vehicle"), c.vehicle},
        {QStringLiteral("kind"), c.kind},
        {QStringLiteral("text"), c.text},
        {QStringLiteral("outcome"), c.outcome},
        {QStringLiteral("outcome_time"), timeJson(c.outcomeTime)},
    };
}

QJsonObject messageJson(const MessageRecord& m)
{
    return QJsonObject{
        {QStringLiteral("time"), timeJson(m.time)},
        {QStringLiteral("vehicle"), m.vehicle},
        {QStringLiteral("station"), m.station},
        {QStringLiteral("text"), m.text},
        {QStringLiteral("position_id"), m.positionId},
    };
}

QByteArray commandsText(const QList<CommandRecord>& commands)
{
    QByteArray out = "time                      desk         station      vehicle  kind     "
                     "outcome                  text\n";
    auto left = [](const QString& s, int width) { return s.leftJustified(width) + QLatin1Char(' '); };
    for (const CommandRecord& c : commands)
        out += (left(c.time.toUTC().toString(Qt::ISODateWithMs), 25) + left(visible(c.desk), 12) +
                left(visible(c.station), 12) + left(QString::number(c.vehicle), 8) +
                left(c.kind, 8) + left(visible(c.outcome), 24) + visible(c.text) +
                QLatin1Char('\n'))
                   .toUtf8();
    return out;
}

QByteArray commandsJson(const QList<CommandRecord>& commands)
{
    QJsonArray array;
    for (const CommandRecord& c : commands)
        array.append(commandJson(c));
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

QByteArray commandsCsv(const QList<CommandRecord>& commands)
{
    QByteArray out = "time,desk,station,vehicle,kind,text,outcome,outcome_time\r\n";
    for (const CommandRecord& c : commands) {
        const QJsonObject o = commandJson(c);
        out += csvField(o.value(QStringLiteral("time")).toString()) + ',' + csvField(c.desk) +
               ',' + csvField(c.station) + ',' + QByteArray::number(c.vehicle) + ',' +
               csvField(c.kind) + ',' + csvField(c.text) + ',' + csvField(c.outcome) + ',' +
               csvField(o.value(QStringLiteral("outcome_time")).toString()) + "\r\n";
    }
    return out;
}

} // namespace fleet
