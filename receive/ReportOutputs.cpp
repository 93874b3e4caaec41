#include "RdctSocket.h"
#include "ReceivePath.h"

#include <QFile>
#include <QLocale>

#include <cmath>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString outputPath(const ReceiveContext& context, const QString& name)
{
    if (context.directory.isEmpty())
        return name;
    return context.directory + QLatin1Char('/') + name;
}

// Opens, writes and closes; a file that cannot be opened or written loses this record only.
// Output files are opened without waiting (O_NONBLOCK has no effect on a regular file): a FIFO
// in a file's place with nobody reading it would otherwise hold the station in open().
void appendRecord(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return;
    (void)!::write(fd, bytes.constData(), size_t(bytes.size()));
    ::close(fd);
}

// Opens the side file for the next GPS.GPS. It is reused from one record to the next: on ext4
// mounted with discard, freeing a replaced file's blocks costs over 100 us per record, so the
// files are swapped instead of replaced. It is reused only when no other process holds it open
// (a write lease can be taken only then): a reader that opened GPS.GPS just before the last swap
// still has this file and must keep reading the record it opened. Otherwise a fresh file takes
// its name.
int openSideFile(const QByteArray& side)
{
    int fd = ::open(side.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    ::unlink(side.constData());
    return ::open(side.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// A program polls GPS.GPS, so it must never find it empty or half written: the record is written
// to a side file, which then takes GPS.GPS's place in one atomic rename (an exchange where the
// file system has it). A GPS.GPS the station may not write (made read-only, or not a file) keeps
// its content, as it would if it were opened for writing.
void replaceRecord(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat info;
    const bool exists = ::stat(target.constData(), &info) == 0;
    if (exists) {
        const bool ownWritable = info.st_uid == ::geteuid() && (info.st_mode & S_IWUSR);
        if (!S_ISREG(info.st_mode) || (!ownWritable && ::access(target.constData(), W_OK) != 0))
            return;
    }
    const QByteArray side = target + ".swap";
    const int fd = openSideFile(side);
    if (fd < 0)
        return;
    // The new GPS.GPS keeps the permissions of the one it replaces (the operator may have opened
    // it to a reader's group); where they cannot be copied the record is still written. A reused
    // side file holds an earlier record; it is cut only when that one was longer.
    struct stat side_info;
    const bool known = ::fstat(fd, &side_info) == 0;
    if (known && exists && (side_info.st_mode & 07777) != (info.st_mode & 07777))
        (void)::fchmod(fd, info.st_mode & 07777);
    const bool written = known &&
                         ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size() &&
                         (side_info.st_size <= bytes.size() || ::ftruncate(fd, bytes.size()) == 0);
    ::close(fd);
    if (!written) {
        ::unlink(side.constData());
        return;
    }
    if (::renameat2(AT_FDCWD, side.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) !=
            0 &&
        ::rename(side.constData(), target.constData()) != 0)
        ::unlink(side.constData());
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
    // decimal separator afterwards. The records are Latin-1 bytes, so a separator Latin-1 cannot
    // hold (U+066B in Arabic and Persian) would arrive as "?": the full stop stays then.
    QString digits = QString::number(std::fabs(value), 'G', 15);
    const QString point = QLocale().decimalPoint();
    const bool latin1Point = point.size() == 1 && point.front().unicode() <= 0xff;
    if (latin1Point && point != QStringLiteral("."))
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
