/*
 * Builds the bytes of a report line and checks whether a given line has that shape; the check
 * covers structure and number format, not whether values are plausible.
 */
#include "tools/sim/Report.h"

#include <QList>

namespace sim {

QByteArray reportLine(const Report& report)
{
    QByteArray line;
    line.reserve(64);
    line += QByteArray::number(report.vehicle);
    line += '|';
    line += QByteArray::number(report.speed);
    line += '|';
    line += QByteArray::number(report.latitude);
    line += '|';
    line += QByteArray::number(report.longitude);
    line += '|';
    line += report.fix;
    line += '|';
    line += report.status;
    line += '|';
    line += report.text;
    line += "\r\n";
    return line;
}

namespace {

bool isInteger(const QByteArray& field)
{
    bool ok = false;
    field.toLongLong(&ok);
    return ok;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace

bool isWellFormedReportLine(const QByteArray& line)
{
    if (!line.endsWith("\r\n"))
        return false;
    const QByteArray body = line.first(line.size() - 2);
    if (body.contains('\r') || body.contains('\n') || body.count('|') != 6)
        return false;
    // Six bars give seven fields, so indexes up to 5 exist even when fields are empty.
    const QList<QByteArray> fields = body.split('|');
    for (int i = 0; i < 4; ++i) {
        if (!isInteger(fields[i]))
            return false;
    }
    // The size test comes first because a one-character field has no index 1. S3 passes; S and Sa
    // fail.
    return fields[5].size() >= 2 && isHexDigit(fields[5][1]);
}

} // namespace sim
