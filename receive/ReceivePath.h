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
// still replaces it. An empty piece releases a held line as it stands; the station passes one
// when the line has been quiet for HeldLineQuietMs, when the port closes and when the program ends.
// The outputs then depend on the received bytes alone, never on where the reads fell (BS aside,
// which acts within its own piece).
//
// The pieces have their own headers: LineAssembly.h cuts the lines, ReportParser.h reads the
// reports into a PositionReport, ReportOutputs.h writes them out, ReceiveContext.h is what the
// path needs of the station. This header includes them all.

#include "receive/LineAssembly.h"
#include "receive/PositionReport.h"
#include "receive/ReceiveContext.h"
#include "receive/ReportOutputs.h"
#include "receive/ReportParser.h"
#include "receive/TerminalView.h"

#include <QString>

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

// The terminal is cut by kTerminalCut characters when a call finds it longer than kTerminalLimit.
constexpr int kTerminalLimit = 16000;
constexpr int kTerminalCut = 4096;

void ShowReceivedText(TerminalView& terminal, const QString& piece, ReceiveState& state,
                      const ReceiveContext& context);
