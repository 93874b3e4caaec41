#include "tools/sim/Replay.h"

#include <cmath>
#include <limits>

namespace sim {

namespace {

// A number item of the record: a blank or "-", the digits, a blank. The item ends at the first
// " ," after it, which also tells a decimal comma ("2,56 ,") from the item separator.
std::optional<double> takeNumber(QByteArray& rest)
{
    const qsizetype end = rest.indexOf(" ,");
    if (end < 0)
        return std::nullopt;
    QByteArray item = rest.first(end).trimmed();
    rest = rest.sliced(end + 2);
    item.replace(',', '.');
    bool ok = false;
    const double value = item.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QByteArray integerText(double value)
{
    return value == 0 ? QByteArray("0") : QByteArray::number(value, 'f', 0);
}

} // namespace

std::optional<QByteArray> reportLineFromLogRecord(const QByteArray& record)
{
    qsizetype start = 0;
    while (start < record.size() && record[start] == '\n')
        ++start;
    QByteArray rest = record.sliced(start);

    const auto vehicle = takeNumber(rest);
    const auto latitude = takeNumber(rest);
    const auto longitude = takeNumber(rest);
    const auto field2 = takeNumber(rest);
    if (!vehicle || !latitude || !longitude || !field2)
        return std::nullopt;

    // Fields 5 and 6 hold no "|" (a report has exactly six), so the first one opens field 7.
    const qsizetype bar = rest.indexOf('|');
    if (bar < 0)
        return std::nullopt;
    QByteArray middle = rest.first(bar);
    const QByteArray field7 = rest.sliced(bar + 1);
    if (!middle.endsWith(", 0 ,") || field7.contains('|') || field7.contains('\n'))
        return std::nullopt;
    middle.chop(5);
    const qsizetype comma = middle.indexOf(',');
    if (comma < 0)
        return std::nullopt;

    QByteArray line = integerText(std::round(*vehicle)) + '|' + integerText(std::round(*field2));
    line += '|' + integerText(std::round(*latitude * 1e5));
    line += '|' + integerText(std::round(*longitude * 1e5));
    line += '|' + middle.first(comma) + '|' + middle.sliced(comma + 1) + '|' + field7 + "\r\n";
    return line;
}

ReplayLog parseDailyLog(const QByteArray& contents)
{
    ReplayLog log;
    const QList<QByteArray> records = contents.split('\r');
    for (const QByteArray& record : records) {
        QByteArray body = record;
        while (body.startsWith('\n'))
            body.remove(0, 1);
        if (body.isEmpty())
            continue;
        if (auto line = reportLineFromLogRecord(body))
            log.lines.append(*line);
        else
            ++log.skipped;
    }
    return log;
}

} // namespace sim
