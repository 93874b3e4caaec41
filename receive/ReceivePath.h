#pragma once
// The receive path: received pieces of text -> lines -> position reports -> outputs.
//
// ShowReceivedText is the entry, called once per receive event with the piece that event
// delivered. It keeps the terminal bounded, accumulates pieces into lines, and hands every completed
// line to the report parser and the outputs (GPS.GPS, the daily log, errors.vlm, the UDP target and
// the terminal).

#include "Clock.h"
#include "TerminalView.h"

#include <QString>

#include <functional>

class RdctSocket;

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
};

// What the receive path needs of the window around it. The switches are read at the moment of
// use, so a change takes effect with the next line.
struct ReceiveContext
{
    std::function<bool()> debugInput;
    std::function<bool()> redirectEnabled;
    RdctSocket* socket = nullptr; // no socket: nothing is forwarded
    const Clock* clock = nullptr; // names the daily log
    QString directory;            // where the output files go; empty: the working directory
};

bool IsPositionReport(const QString& line);
void ParsePositionReport(const QString& line, PositionReport& report);

void WriteReportOutputs(TerminalView& terminal, const PositionReport& report, const QString& line,
                        const ReceiveContext& context);
void ShowUnrecognizedLine(TerminalView& terminal, const QString& line);
void AppendErrorLog(const QString& line, const ReceiveContext& context);

void ShowReceivedText(TerminalView& terminal, const QString& piece, ReceiveState& state,
                      const ReceiveContext& context);
