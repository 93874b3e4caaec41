#include "ReceivePath.h"

// Placeholder bodies: the real receive path replaces these.
bool IsPositionReport(const QString&) { return false; }
void ParsePositionReport(const QString&, PositionReport&) {}
void WriteReportOutputs(TerminalView&, const PositionReport&, const QString&, const ReceiveContext&) {}
void ShowUnrecognizedLine(TerminalView&, const QString&) {}
void AppendErrorLog(const QString&, const ReceiveContext&) {}
void ShowReceivedText(TerminalView&, const QString&, ReceiveState&, const ReceiveContext&) {}
