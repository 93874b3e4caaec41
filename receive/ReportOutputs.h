#pragma once
// The report outputs: what a completed line becomes in GPS.GPS, the daily log, errors.vlm, the UDP
// target and the terminal, and the record formats.
//
// Output files are opened and closed for every record, Latin-1 bytes. GPS.GPS is replaced through
// a side file that takes its place in one step (a program polling it never sees it empty or half
// written); in debug mode it is appended to. The daily log is named MM-DD-YYYY after the
// context's clock. ReportFiles.h tells how the files are kept safe in a shared folder and how a
// record that cannot be written is shown.

#include "receive/PositionReport.h"
#include "receive/ReceiveContext.h"
#include "receive/TerminalView.h"

#include <QDate>
#include <QString>

inline const QString kLatestFixFileName = QStringLiteral("GPS.GPS");
inline const QString kErrorLogFileName = QStringLiteral("errors.vlm");

void WriteReportOutputs(TerminalView& terminal, const PositionReport& report, const QString& line,
                        const ReceiveContext& context);
void ShowUnrecognizedLine(TerminalView& terminal, const QString& line);
void AppendErrorLog(const QString& line, const ReceiveContext& context);

// The pieces of the records, exposed for tests.
// A number item: "-" or a blank, the magnitude (15 significant digits, no trailing zeros, exponent
// for very large or small values, the default locale's decimal separator, or a full stop when
// Latin-1 cannot hold that separator), one blank.
QString RecordNumber(double value);
QString LatestFixRecord(const PositionReport& report); // ends with CR LF
QString DailyLogRecord(const PositionReport& report);  // ends with Field7Tail
QString DailyLogName(const QDate& date);               // MM-DD-YYYY
