#include "RdctSocket.h"
#include "ReceivePath.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cmath>
#include <cstdio>

namespace {

QString outputPath(const ReceiveContext& context, const QString& name)
{
    if (context.directory.isEmpty())
        return name;
    return context.directory + QLatin1Char('/') + name;
}

// Opens, writes and closes; a file that cannot be opened or written loses this record only.
void appendRecord(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(bytes);
    file.close();
}

// A program polls GPS.GPS, so it must never find it empty or half written: the record goes to a
// file beside it, which then takes its place in one rename. A GPS.GPS the station may not write
// (made read-only) keeps its content, as it would if it were opened for writing.
void replaceRecord(const QString& path, const QByteArray& bytes)
{
    const QFileInfo existing(path);
    if (existing.exists() && (!existing.isFile() || !existing.isWritable()))
        return;
    const QString temporary = path + QStringLiteral(".new");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written || std::rename(QFile::encodeName(temporary).constData(),
                                QFile::encodeName(path).constData()) != 0)
        QFile::remove(temporary);
}

QDate today(const ReceiveContext& context)
{
    return context.clock ? context.clock->localNow().date() : QDate::currentDate();
}

} // namespace

QString RecordNumber(double value)
{
    if (value == 0.0 || std::isnan(value))
        return QStringLiteral(" 0 ");
    // Formatted in the C locale (no group separators, plain digits) and given the locale's
    // decimal separator afterwards.
    QString digits = QString::number(std::fabs(value), 'G', 15);
    const QString point = QLocale().decimalPoint();
    if (point != QStringLiteral("."))
        digits.replace(QLatin1Char('.'), point);
    return (value < 0 ? QStringLiteral("-") : QStringLiteral(" ")) + digits + QLatin1Char(' ');
}

QString LatestFixRecord(const PositionReport& report)
{
    return RecordNumber(report.Coord1) + RecordNumber(report.Coord2) +
           RecordNumber(report.VehicleNumber) + RecordNumber(report.Field6Digit) +
           QStringLiteral("\r\n");
}

QString DailyLogRecord(const PositionReport& report)
{
    const QChar comma(u',');
    return RecordNumber(report.VehicleNumber) + comma + RecordNumber(report.Coord1) + comma +
           RecordNumber(report.Coord2) + comma + RecordNumber(report.Field2) + comma +
           report.Field5 + comma + report.Field6 + comma + RecordNumber(0) + comma +
           report.Field7Tail;
}

QString DailyLogName(const QDate& date)
{
    return date.toString(QStringLiteral("MM-dd-yyyy"));
}

void WriteReportOutputs(TerminalView& terminal, const PositionReport& report, const QString& line,
                        const ReceiveContext& context)
{
    if (context.writeFiles) {
        const QString fixPath = outputPath(context, kLatestFixFileName);
        const QByteArray fix = LatestFixRecord(report).toLatin1();
        if (context.debugInput && context.debugInput())
            appendRecord(fixPath, fix);
        else
            replaceRecord(fixPath, fix);

        appendRecord(outputPath(context, DailyLogName(today(context))),
                     DailyLogRecord(report).toLatin1());
    }

    // A datagram that cannot be sent is lost without notice.
    if (context.socket && context.redirectEnabled && context.redirectEnabled())
        (void)context.socket->SendData(line);

    terminal.setSelText(line + QLatin1Char('\n'));
}

void ShowUnrecognizedLine(TerminalView& terminal, const QString& line)
{
    terminal.setSelText(QStringLiteral("ERROR >") + line + QLatin1Char('\n'));
}

void AppendErrorLog(const QString& line, const ReceiveContext& context)
{
    if (context.writeFiles)
        appendRecord(outputPath(context, kErrorLogFileName), line.toLatin1());
}
