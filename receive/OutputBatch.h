#pragma once
// OutputBatch: what the lines of one read give the outputs, gathered while the read's lines are
// cut and parsed, and written out together when they are through, in this order:
//   1. GPS.GPS once: one exchange with the read's last fix, or in debug mode all of the read's
//      fix records appended in one write;
//   2. each day's daily log in one write (the date is taken for every record, so a read across
//      midnight writes two files);
//   3. the datagrams, in line order;
//   4. the terminal: the read's writes (one a line) and caret moves, as they were asked;
//   5. errors.vlm in one write (flushErrorLog, after the receive path has looked at the terminal).
// Every file then holds byte for byte what one write per record would have left. A write that
// ends short is cut back to the last whole record it carried, and the records after it count as
// failed writes (ReportFiles::note), as a record that cannot be written always has.
//
// The buffers are kept from one read to the next, so a steady stream allocates nothing for them.

#include "receive/PositionReport.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>

#include <vector>

class TerminalView;
struct ReceiveContext;

class OutputBatch
{
public:
    // The outputs of a position report line: its records, its datagram, its terminal line.
    void addReport(const PositionReport& report, const QString& line,
                   const ReceiveContext& context);
    // "ERROR >" and the line, in the terminal (debug mode, a line that is not a report).
    void addUnrecognized(const QString& line);
    // The line's errors.vlm record (debug mode, every line).
    void addErrorLog(const QString& line, const ReceiveContext& context);
    // Terminal steps between the writes: select the terminal's last character (the next write
    // replaces it; with an empty terminal nothing is selected), and put the caret at the end.
    void selectLast();
    void caretToEnd();

    // Writes out steps 1 to 4 and forgets them.
    void flush(TerminalView& terminal, const ReceiveContext& context);
    // Writes out step 5 and forgets it.
    void flushErrorLog(const ReceiveContext& context);

private:
    // The records bound for one file in one write; ends[i] is where record i ends in bytes.
    struct Records
    {
        QByteArray bytes;
        std::vector<qsizetype> ends;
        void clear()
        {
            bytes.clear();
            ends.clear();
        }
        bool isEmpty() const { return ends.empty(); }
    };
    struct DailyLog
    {
        QString name;
        Records records;
    };
    struct TerminalStep
    {
        enum Kind { Write, SelectLast, CaretToEnd } kind;
        QString text; // Write only
    };

    void writeTerminal(QLatin1StringView prefix, const QString& line);
    char decimalPoint();
    const QString& dailyLogName(const ReceiveContext& context);

    // The read's last fix (its numbers only) is made into its record when it is written; debug
    // mode makes every fix's record at once into m_fixes.
    PositionReport m_lastFix;
    bool m_hasFix = false;
    Records m_fixes;
    bool m_fixAppends = false;
    // The decimal separator is asked once a read; the daily log's name is made again only when
    // the date changes.
    char m_point = 0;
    QDate m_logDate;
    QString m_logName;
    std::vector<DailyLog> m_logs;
    qsizetype m_logsUsed = 0; // m_logs beyond this are kept for their buffers only
    QList<QString> m_datagrams;
    std::vector<TerminalStep> m_terminal;
    Records m_errors;
};
