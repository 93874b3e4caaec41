/*
 * Turns parsed reports into the text records of GPS.GPS, the daily log and errors.vlm, and carries
 * out the writes a read has gathered. addReport formats a report's records into byte buffers, with
 * numbers going through appendNumber, appendMagnitude and appendDigits, and queues its datagram
 * and terminal line; flush then empties those queues. Error log records stay in a buffer of their
 * own until flushErrorLog, so the caller can look at the terminal in between. The decimal
 * separator and the daily log's name are remembered across a read's lines. The free functions at
 * the end give the text of single records, or handle one line without the read's batch.
 */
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
    // The layout code inserts exactly one byte as separator, so a locale whose separator takes
    // more than one UTF-16 unit gets the full stop too.
    if (point.size() == 1 && point.front().unicode() <= 0xff)
        return char(point.front().unicode());
    return '.';
}

// Grows the buffer once and fills it in place, one byte for each UTF-16 unit. A character outside
// Latin-1 becomes "?", and one stored as a surrogate pair becomes two of them.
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
    // The first digit stays even if it is a zero, so there is something to print.
    while (count > 1 && digits[count - 1] == '0')
        --count;
    // 0.0001 has exponent -4 and stays fixed; 10^15 has exponent 15 and becomes "1E+15".
    if (exponent < -4 || exponent >= 15) {
        out.append(digits[0]);
        if (count > 1) {
            out.append(point);
            out.append(digits + 1, count - 1);
        }
        // A double's exponent has at most three digits, so "E", the sign, the digits and the
        // terminating null take six bytes at most.
        char tail[8];
        const int size = std::snprintf(tail, sizeof tail, "E%c%02d", exponent < 0 ? '-' : '+',
                                       std::abs(exponent));
        out.append(tail, size);
    } else if (exponent < 0) {
        out.append('0');
        out.append(point);
        // The zeros between the point and the first digit: 0.00125 comes in as digits 125 with
        // exponent -3, giving "0.", two zeros and "125".
        out.append(-exponent - 1, '0');
        out.append(digits, count);
    } else {
        // The number of digits before the point. Digits 125 with exponent 1 give whole = 2 and
        // "12.5"; digits 12 with exponent 3 give whole = 4, so two zeros are added for "1200" and
        // no point is written.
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
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // at most 17 of them, in the form d.ddde+XX. It writes no terminating null, hence the bounded
    // memchr for the "e".
    const auto [end, error] = std::to_chars(shortest, shortest + sizeof shortest, magnitude,
                                            std::chars_format::scientific);
    const char* e =
        error == std::errc()
            ? static_cast<const char*>(std::memchr(shortest, 'e', size_t(end - shortest)))
            : nullptr;
    // Below the normal range a double has fewer digits than 15, and its shortest form can be
    // shorter than its 15-digit rounding.
    if (!e || !std::isfinite(magnitude) || magnitude < std::numeric_limits<double>::min()) {
        // QString::number uses a full stop whatever the locale, so the separator is put in
        // afterwards.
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
    // from_chars accepts a minus but not a plus, so only a plus is stepped over: "e+01" is read
    // from "01", "e-03" from "-03".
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
    // Precision 14 counts the digits after the point, which makes 15 in all. 0.30000000000000004
    // has 17 digits and comes back as 3.00000000000000e-01, which appendDigits trims to "0.3".
    const auto [roundedEnd, roundedError] = std::to_chars(
        rounded, rounded + sizeof rounded, magnitude, std::chars_format::scientific, 14);
    const char* re =
        static_cast<const char*>(std::memchr(rounded, 'e', size_t(roundedEnd - rounded)));
    count = 0;
    for (const char* c = rounded; c < re; ++c) {
        if (*c != '.')
            digits[count++] = *c;
    }
    // The exponent is read again because rounding can carry into a new place: 9.999999999999999
    // has exponent 0, but rounds to 1.00000000000000e+01 and is written as "10".
    std::from_chars(re + (re[1] == '+' ? 2 : 1), roundedEnd, exponent);
    appendDigits(out, digits, count, exponent, point);
}

// A number item: "-" or a blank, the magnitude, one blank.
void appendNumber(QByteArray& out, double value, char point)
{
    // NaN is recorded as zero, and a negative zero loses its sign.
    if (value == 0.0 || std::isnan(value)) {
        out.append(" 0 ");
        return;
    }
    out.append(value < 0 ? '-' : ' ');
    appendMagnitude(out, std::fabs(value), point);
    out.append(' ');
}

// Uses just the four numeric fields that addReport copies into m_lastFix; a field added here must
// be copied there too, or the record made in flush would miss it.
void appendLatestFix(QByteArray& out, const PositionReport& report, char point)
{
    appendNumber(out, report.Coord1, point);
    appendNumber(out, report.Coord2, point);
    appendNumber(out, report.VehicleNumber, point);
    appendNumber(out, report.Field6Digit, point);
    out.append("\r\n");
}

// Adds no line end of its own: whatever separates this record from the next has to come at the end
// of Field7Tail.
void appendDailyLog(QByteArray& out, const PositionReport& report, char point)
{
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
    QByteArray out;
    appendLatestFix(out, report, decimalPoint());
    return QString::fromLatin1(out);
}

QString DailyLogRecord(const PositionReport& report)
{
    QByteArray out;
    appendDailyLog(out, report, decimalPoint());
    return QString::fromLatin1(out);
}

// Writes the digits directly, as in "12-23-2026". Years that do not fit four places without a
// leading zero go to Qt, since the buffer holds exactly ten characters.
QString DailyLogName(const QDate& date)
{
    if (date.year() < 1000 || date.year() > 9999)
        return date.toString(QStringLiteral("MM-dd-yyyy"));
    const int parts[3] = {date.month(), date.day(), date.year()};
    char16_t text[10] = {};
    char16_t* at = text;
    for (int i = 0; i < 3; ++i) {
        const int width = i == 2 ? 4 : 2;
        // Fills each part from its last place backwards, so a month of 7 gets its leading zero:
        // "7" first, then "0" from the remaining value.
        for (int place = width - 1, value = parts[i]; place >= 0; --place, value /= 10)
            at[place] = char16_t(u'0' + value % 10);
        at += width;
        if (i < 2)
            *at++ = u'-';
    }
    return QString(reinterpret_cast<const QChar*>(text), 10);
}

// Zero means not asked yet. flush sets it back, so a change of the default locale shows from the
// next read.
char OutputBatch::decimalPoint()
{
    if (!m_point)
        m_point = ::decimalPoint();
    return m_point;
}

// The reference is to m_logName, which a later call may overwrite when the date changes, so
// addReport copies the name into a new log entry.
const QString& OutputBatch::dailyLogName(const ReceiveContext& context)
{
    const QDate date = today(context);
    if (m_logName.isEmpty() || date != m_logDate) {
        m_logDate = date;
        m_logName = DailyLogName(date);
    }
    return m_logName;
}

void OutputBatch::addReport(const PositionReport& report, const QString& line,
                            const ReceiveContext& context)
{
    if (context.writeFiles) {
        const char point = decimalPoint();
        // Asked for each record, but flush goes by the value the last record left: it decides
        // between appending m_fixes and replacing the file with m_lastFix.
        m_fixAppends = context.debugInput && context.debugInput();
        if (m_fixAppends) {
            appendLatestFix(m_fixes.bytes, report, point);
            m_fixes.ends.push_back(m_fixes.bytes.size());
        } else {
            m_lastFix.Coord1 = report.Coord1;
            m_lastFix.Coord2 = report.Coord2;
            m_lastFix.VehicleNumber = report.VehicleNumber;
            m_lastFix.Field6Digit = report.Field6Digit;
            m_hasFix = true;
        }

        const QString& logName = dailyLogName(context);
        DailyLog* log = nullptr;
        // Searches from the newest entry, where the current day's log normally is, and stops at
        // m_logsUsed: entries past it belong to earlier reads and may still carry a matching name.
        for (qsizetype i = m_logsUsed - 1; i >= 0 && !log; --i) {
            if (m_logs[size_t(i)].name == logName)
                log = &m_logs[size_t(i)];
        }
        if (!log) {
            if (size_t(m_logsUsed) == m_logs.size())
                m_logs.emplace_back();
            // The pointer is taken after emplace_back, which may move the entries. A reused entry
            // gets its new name and empty records before anything is added.
            log = &m_logs[size_t(m_logsUsed++)];
            log->name = logName;
            log->records.clear();
        }
        appendDailyLog(log->records.bytes, report, point);
        // The end is the running size of the buffer: records of 40 and 50 bytes leave ends of 40
        // and 90, from which appendRecords works out how many a short write kept.
        log->records.ends.push_back(log->records.bytes.size());
    }

    // The switch is decided here, line by line. flush calls sendDatagram for whatever is queued
    // without testing it again, so it needs a context that has the function set.
    if (context.sendDatagram && context.redirectEnabled && context.redirectEnabled())
        m_datagrams.push_back(line);

    writeTerminal(QLatin1StringView(), line);
}

void OutputBatch::addUnrecognized(const QString& line)
{
    writeTerminal(QLatin1StringView("ERROR >"), line);
}

// The line goes in as it stands, with no line end added.
void OutputBatch::addErrorLog(const QString& line, const ReceiveContext& context)
{
    if (!context.writeFiles)
        return;
    appendLatin1(m_errors.bytes, line);
    m_errors.ends.push_back(m_errors.bytes.size());
}

// Only the request is queued. Writes queued before it may still change the terminal's length, so
// flush works out the position when it gets there.
void OutputBatch::selectLast()
{
    m_terminal.push_back({TerminalStep::SelectLast, {}});
}

// The step is needed when a held line wrote nothing, being neither a report nor shown in debug
// mode: a selection step may then be the last one queued.
void OutputBatch::caretToEnd()
{
    // After a write the caret already stands at the end.
    if (m_terminal.empty() || m_terminal.back().kind != TerminalStep::Write)
        m_terminal.push_back({TerminalStep::CaretToEnd, {}});
}

void OutputBatch::writeTerminal(QLatin1StringView prefix, const QString& line)
{
    // One write a line, as the lines came: the terminal's own batch shows them together.
    QString text;
    text.reserve(prefix.size() + line.size() + 1);
    text += prefix;
    text += line;
    text += QLatin1Char('\n');
    m_terminal.push_back({TerminalStep::Write, std::move(text)});
}

namespace {

// Notes how a write of several records went, as one note a record would have: the records kept
// whole succeeded, the ones after them failed.
void noteRecords(ReportFiles& files, ReportFiles::File file, const QString& name,
                 const ReportFiles::Appended& appended, size_t records, StatusPanels* panels)
{
    // Success is noted before failure. With two of three records kept, an earlier failure is first
    // cleared and the new one is then shown with its own reason; the other way round, the file
    // would end up marked as working.
    if (appended.whole > 0)
        files.note(file, name, std::nullopt, panels);
    if (appended.whole < records)
        files.note(file, name, appended.failure, panels);
}

} // namespace

void OutputBatch::flush(TerminalView& terminal, const ReceiveContext& context)
{
    ReportFiles& files = context.files;
    // When replacing, only the last fix matters, so its record is made here, once a read. This
    // must come before m_point is reset, so that it uses the same separator as the read's other
    // records.
    if (m_hasFix && !m_fixAppends) {
        m_fixes.clear();
        appendLatestFix(m_fixes.bytes, m_lastFix, decimalPoint());
        m_fixes.ends.push_back(m_fixes.bytes.size());
    }
    m_hasFix = false;
    m_point = 0;
    if (!m_fixes.isEmpty()) {
        const QByteArray& fixPath =
            files.path(ReportFiles::File::LatestFix, context.directory, kLatestFixFileName);
        if (m_fixAppends) {
            noteRecords(files, ReportFiles::File::LatestFix, kLatestFixFileName,
                        files.appendRecords(fixPath, m_fixes.bytes, m_fixes.ends),
                        m_fixes.ends.size(), context.panels);
        } else {
            files.note(ReportFiles::File::LatestFix, kLatestFixFileName,
                       files.replace(fixPath, m_fixes.bytes), context.panels);
        }
        m_fixes.clear();
    }
    for (qsizetype i = 0; i < m_logsUsed; ++i) {
        DailyLog& log = m_logs[size_t(i)];
        noteRecords(files, ReportFiles::File::DailyLog, log.name,
                    files.appendRecords(
                        files.path(ReportFiles::File::DailyLog, context.directory, log.name),
                        log.records.bytes, log.records.ends),
                    log.records.ends.size(), context.panels);
        log.records.clear();
    }
    // Frees the entries for the next read without destroying them.
    m_logsUsed = 0;

    // as_const makes the loop use the const iterators, so it cannot detach the list.
    for (const QString& line : std::as_const(m_datagrams))
        context.sendDatagram(line);
    m_datagrams.clear();

    for (TerminalStep& step : m_terminal) {
        switch (step.kind) {
        case TerminalStep::Write:
            terminal.setSelText(step.text);
            break;
        case TerminalStep::SelectLast:
            // With an empty terminal there is no character before the caret: the caret step
            // fails and nothing is selected.
            if (!terminal.setSelStart(terminal.length() - 1))
                (void)terminal.setSelLength(1);
            break;
        case TerminalStep::CaretToEnd:
            (void)terminal.setSelStart(terminal.length());
            break;
        }
    }
    m_terminal.clear();
}

void OutputBatch::flushErrorLog(const ReceiveContext& context)
{
    // appendRecords creates a missing file even for no bytes, so without this return a read
    // outside debug mode would leave an empty errors.vlm.
    if (m_errors.isEmpty())
        return;
    ReportFiles& files = context.files;
    noteRecords(files, ReportFiles::File::ErrorLog, kErrorLogFileName,
                files.appendRecords(files.path(ReportFiles::File::ErrorLog, context.directory,
                                               kErrorLogFileName),
                                    m_errors.bytes, m_errors.ends),
                m_errors.ends.size(), context.panels);
    m_errors.clear();
}

// Works through a batch of its own, so lines waiting in context.batch are not written early. The
// failure messages and the side file still live in context.files and carry over between calls.
void WriteReportOutputs(TerminalView& terminal, const PositionReport& report, const QString& line,
                        const ReceiveContext& context)
{
    OutputBatch batch;
    batch.addReport(report, line, context);
    batch.flush(terminal, context);
}

void ShowUnrecognizedLine(TerminalView& terminal, const QString& line)
{
    terminal.setSelText(QStringLiteral("ERROR >") + line + QLatin1Char('\n'));
}

// Leaves the debug switch to the caller; only writeFiles is tested, in addErrorLog.
void AppendErrorLog(const QString& line, const ReceiveContext& context)
{
    OutputBatch batch;
    batch.addErrorLog(line, context);
    batch.flushErrorLog(context);
}
