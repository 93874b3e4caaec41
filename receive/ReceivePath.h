#pragma once
// The receive path: received pieces of text -> lines -> position reports -> outputs.
//
// ShowReceivedText is the entry, called once per receive event with the piece that event
// delivered. It keeps the terminal bounded, accumulates pieces into lines, and hands every
// completed line to the report parser and the outputs (GPS.GPS, the daily log, errors.vlm, the UDP
// target and the terminal).
//
// Lines are cut as LineAssembly.h describes: every CR that survives the backspace rule completes
// a line, so several lines in one piece are all delivered. A line whose CR ends its piece is held
// in ReceiveState::HeldLine and goes out with the next call: an LF at the start of the next piece
// joins it, and only then does the rest of that piece go through the backspace rule (a BS there
// cannot cancel the held CR, and a BS at its front selects the terminal's last character as the
// released line left it). A held line whose own piece selected the terminal's last character
// still replaces it. An empty piece releases a held line as it stands; the window passes one
// when the line has been quiet for HeldLineQuietMs, when the port closes and when the program ends.
// The outputs then depend on the received bytes alone, never on where the reads fell (BS aside,
// which acts within its own piece).
//
// Output files are opened and closed for every record, Latin-1 bytes. GPS.GPS is replaced through
// a side file that takes its place in one step (a program polling it never sees it empty or half
// written); in debug mode it is appended to. The daily log is named MM-DD-YYYY after the
// context's clock. ReportFiles.h tells how the files are kept safe in a shared folder and how a
// record that cannot be written is shown.

#include "Clock.h"
#include "LineAssembly.h"
#include "ReportFiles.h"
#include "TerminalView.h"

#include <QString>

#include <functional>

class RdctSocket;
class StatusPanels;

struct PositionReport
{
    qint16 VehicleNumber = 0;
    qint16 Field2 = 0;
    double Coord1 = 0.0;
    double Coord2 = 0.0;
    QString Field5;
    QString Field6;
    QString Field7Tail;
    qint16 Field6Digit = 0;
};

struct ReceiveState
{
    qint32 TermLength = 0;
    QString LineBuffer;
    QString CompletedLine;
    PositionReport report;
    // A line completed by the CR that ended its piece, waiting for the next call; empty when none
    // waits (a held line always ends with its CR).
    QString HeldLine;
    // The held line's piece began with a BS and none of its lines has been written: the held line
    // replaces the terminal's last character when it goes out.
    bool HeldSelectsLast = false;

    bool holdsLine() const { return !HeldLine.isEmpty(); }
};

// How long a held line waits for more bytes: three character times at the line's speed, never less
// than 50 ms (a UART delivers the bytes of a line about one character time apart; the driver and
// the event loop add a few milliseconds).
constexpr qint64 kHeldLineMinQuietMs = 50;
qint64 HeldLineQuietMs(double characterTimeMs);

// What the receive path needs of the window around it. The switches are read at the moment of
// use, so a change takes effect with the next line.
struct ReceiveContext
{
    std::function<bool()> debugInput;
    std::function<bool()> redirectEnabled;
    RdctSocket* socket = nullptr; // no socket: nothing is forwarded
    const Clock* clock = nullptr; // names the daily log
    QString directory;            // where the output files go; empty: the working directory
    // false: no output file is written (GPS.GPS, the daily log, errors.vlm); the terminal and the
    // datagrams are unchanged. Lets benchmarks measure the path without the file system.
    bool writeFiles = true;
    // Where a record that cannot be written is shown ("Status"); none: standard error only.
    StatusPanels* panels = nullptr;
    // What the outputs keep from one record to the next: GPS.GPS's side file, the files failing.
    mutable ReportFiles files;
};

// The terminal is cut by kTerminalCut characters when a call finds it longer than kTerminalLimit.
constexpr int kTerminalLimit = 16000;
constexpr int kTerminalCut = 4096;

inline const QString kLatestFixFileName = QStringLiteral("GPS.GPS");
inline const QString kErrorLogFileName = QStringLiteral("errors.vlm");

bool IsPositionReport(const QString& line);
void ParsePositionReport(const QString& line, PositionReport& report);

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

void ShowReceivedText(TerminalView& terminal, const QString& piece, ReceiveState& state,
                      const ReceiveContext& context);
