#include "receive/ReportOutputs.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The decimal separator the records use: the default locale's, or a full stop when Latin-1 cannot
// hold it (U+066B in Arabic and Persian would arrive in the files as "?"). Asked once a record.
char decimalPoint()
{
    const QString point = QLocale().decimalPoint();
    if (point.size() == 1 && point.front().unicode() <= 0xff)
        return char(point.front().unicode());
    return '.';
}

void appendLatin1(QByteArray& out, const QString& text)
{
    const qsizetype at = out.size();
    out.resize(at + text.size());
    char* to = out.data() + at;
    for (const QChar c : text)
        *to++ = c.unicode() <= 0xff ? char(c.unicode()) : '?';
}

// Lays out the significant digits of a magnitude of 10^exponent as printf's %.15G does: fixed
// notation from 10^-4 up to below 10^15, otherwise d.dddE+XX; no trailing zeros.
void appendDigits(QByteArray& out, const char* digits, int count, int exponent, char point)
{
    while (count > 1 && digits[count - 1] == '0')
        --count;
    if (exponent < -4 || exponent >= 15) {
        out.append(digits[0]);
        if (count > 1) {
            out.append(point);
            out.append(digits + 1, count - 1);
        }
        char tail[8];
        const int size = std::snprintf(tail, sizeof tail, "E%c%02d", exponent < 0 ? '-' : '+',
                                       std::abs(exponent));
        out.append(tail, size);
    } else if (exponent < 0) {
        out.append('0');
        out.append(point);
        out.append(-exponent - 1, '0');
        out.append(digits, count);
    } else {
        const int whole = exponent + 1;
        out.append(digits, std::min(count, whole));
        if (count < whole)
            out.append(whole - count, '0');
        else if (count > whole) {
            out.append(point);
            out.append(digits + whole, count - whole);
        }
    }
}

// The magnitude as QString::number(magnitude, 'G', 15) writes it, with point as the decimal
// separator. The shortest digits that read back as the value are its 15-digit rounding whenever
// there are at most 15 of them; otherwise the digits are rounded to 15, which both ways give alike
// except for an exact tie (16 digits ending in 5), left to Qt, whose rounding there may differ.
void appendMagnitude(QByteArray& out, double magnitude, char point)
{
    char shortest[40];
    const auto [end, error] = std::to_chars(shortest, shortest + sizeof shortest, magnitude,
                                            std::chars_format::scientific);
    const char* e =
        error == std::errc()
            ? static_cast<const char*>(std::memchr(shortest, 'e', size_t(end - shortest)))
            : nullptr;
    // Below the normal range a double has fewer digits than 15, and its shortest form can be
    // shorter than its 15-digit rounding.
    if (!e || !std::isfinite(magnitude) || magnitude < std::numeric_limits<double>::min()) {
        QString text = QString::number(magnitude, 'G', 15);
        text.replace(QLatin1Char('.'), QLatin1Char(point));
        appendLatin1(out, text);
        return;
    }
    char digits[20];
    int count = 0;
    for (const char* c = shortest; c < e; ++c) {
        if (*c != '.')
            digits[count++] = *c;
    }
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    if (count <= 15) {
        appendDigits(out, digits, count, exponent, point);
        return;
    }
    if (count == 16 && digits[15] == '5') {
        QString text = QString::number(magnitude, 'G', 15);
        text.replace(QLatin1Char('.'), QLatin1Char(point));
        appendLatin1(out, text);
        return;
    }
    char rounded[40];
    const auto [roundedEnd, roundedError] = std::to_chars(
        rounded, rounded + sizeof rounded, magnitude, std::chars_format::scientific, 14);
    const char* re =
        static_cast<const char*>(std::memchr(rounded, 'e', size_t(roundedEnd - rounded)));
    count = 0;
    for (const char* c = rounded; c < re; ++c) {
        if (*c != '.')
            digits[count++] = *c;
    }
    std::from_chars(re + (re[1] == '+' ? 2 : 1), roundedEnd, exponent);
    appendDigits(out, digits, count, exponent, point);
}

// A number item: "-" or a blank, the magnitude, one blank.
void appendNumber(QByteArray& out, double value, char point)
{
    if (value == 0.0 || std::isnan(value)) {
        out.append(" 0 ");
        return;
    }
    out.append(value < 0 ? '-' : ' ');
    appendMagnitude(out, std::fabs(value), point);
    out.append(' ');
}

QByteArray latestFixBytes(const PositionReport& report, char point)
{
    QByteArray out;
    out.reserve(64);
    appendNumber(out, report.Coord1, point);
    appendNumber(out, report.Coord2, point);
    appendNumber(out, report.VehicleNumber, point);
    appendNumber(out, report.Field6Digit, point);
    out.append("\r\n");
    return out;
}

QByteArray dailyLogBytes(const PositionReport& report, char point)
{
    QByteArray out;
    out.reserve(64 + report.Field5.size() + report.Field6.size() + report.Field7Tail.size());
    appendNumber(out, report.VehicleNumber, point);
    out.append(',');
    appendNumber(out, report.Coord1, point);
    out.append(',');
    appendNumber(out, report.Coord2, point);
    out.append(',');
    appendNumber(out, report.Field2, point);
    out.append(',');
    appendLatin1(out, report.Field5);
    out.append(',');
    appendLatin1(out, report.Field6);
    out.append(", 0 ,");
    appendLatin1(out, report.Field7Tail);
    return out;
}

QDate today(const ReceiveContext& context)
{
    return context.clock ? context.clock->localDate() : QDate::currentDate();
}

} // namespace

QString RecordNumber(double value)
{
    QByteArray out;
    appendNumber(out, value, decimalPoint());
    return QString::fromLatin1(out);
}

QString LatestFixRecord(const PositionReport& report)
{
    return QString::fromLatin1(latestFixBytes(report, decimalPoint()));
}

QString DailyLogRecord(const PositionReport& report)
{
    return QString::fromLatin1(dailyLogBytes(report, decimalPoint()));
}

QString DailyLogName(const QDate& date)
{
    if (date.year() < 1000 || date.year() > 9999)
        return date.toString(QStringLiteral("MM-dd-yyyy"));
    const int parts[3] = {date.month(), date.day(), date.year()};
    char16_t text[10] = {};
    char16_t* at = text;
    for (int i = 0; i < 3; ++i) {
        const int width = i == 2 ? 4 : 2;
        for (int place = width - 1, value = parts[i]; place >= 0; --place, value /= 10)
            at[place] = char16_t(u'0' + value % 10);
        at += width;
        if (i < 2)
            *at++ = u'-';
    }
    return QString(reinterpret_cast<const QChar*>(text), 10);
}

void WriteReportOutputs(TerminalView& terminal, const PositionReport& report, const QString& line,
                        const ReceiveContext& context)
{
    if (context.writeFiles) {
        ReportFiles& files = context.files;
        const char point = decimalPoint();
        const QByteArray fix = latestFixBytes(report, point);
        const QByteArray& fixPath =
            files.path(ReportFiles::File::LatestFix, context.directory, kLatestFixFileName);
        files.note(ReportFiles::File::LatestFix, kLatestFixFileName,
                   context.debugInput && context.debugInput() ? files.append(fixPath, fix)
                                                              : files.replace(fixPath, fix),
                   context.panels);

        const QString logName = DailyLogName(today(context));
        files.note(ReportFiles::File::DailyLog, logName,
                   files.append(files.path(ReportFiles::File::DailyLog, context.directory, logName),
                                dailyLogBytes(report, point)),
                   context.panels);
    }

    if (context.sendDatagram && context.redirectEnabled && context.redirectEnabled())
        context.sendDatagram(line);

    terminal.setSelText(line + QLatin1Char('\n'));
}

void ShowUnrecognizedLine(TerminalView& terminal, const QString& line)
{
    terminal.setSelText(QStringLiteral("ERROR >") + line + QLatin1Char('\n'));
}

void AppendErrorLog(const QString& line, const ReceiveContext& context)
{
    if (!context.writeFiles)
        return;
    ReportFiles& files = context.files;
    files.note(
        ReportFiles::File::ErrorLog, kErrorLogFileName,
        files.append(files.path(ReportFiles::File::ErrorLog, context.directory, kErrorLogFileName),
                     line.toLatin1()),
        context.panels);
}
