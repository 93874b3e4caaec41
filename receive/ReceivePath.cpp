#include "receive/ReceivePath.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

bool isOn(const std::function<bool()>& flag)
{
    return flag && flag();
}

// The line's outputs join the read's batch (OutputBatch.h), which writes them out once the read's
// lines are through.
void handleCompletedLine(ReceiveState& state, const ReceiveContext& context)
{
    const QString& line = state.CompletedLine;
    OutputBatch& batch = context.batch;
    if (IsPositionReport(line)) {
        ParsePositionReport(line, state.report);
        batch.addReport(state.report, line, context);
    } else if (isOn(context.debugInput)) {
        batch.addUnrecognized(line);
    }
    if (isOn(context.debugInput))
        batch.addErrorLog(line, context);
}

} // namespace

void ShowReceivedText(TerminalView& terminal, const QString& piece, ReceiveState& state,
                      const ReceiveContext& context)
{
    const TerminalBatch shown(terminal); // everything this read writes is shown together
    // The terminal loses its oldest 4096 characters when it holds more than 16000. One call can
    // add more than that (a long line, or in debug mode a burst of empty lines, each shown as
    // "ERROR >"), so the cut repeats until the bound holds again: otherwise a steady stream of
    // such pieces would grow the terminal without end.
    state.TermLength = terminal.length();
    while (state.TermLength > kTerminalLimit) {
        terminal.removeLeading(kTerminalCut);
        state.TermLength = terminal.length();
    }
    (void)terminal.setSelStart(state.TermLength);

    OutputBatch& batch = context.batch;
    QStringView rest = piece;
    if (state.holdsLine()) {
        rest = CompleteHeldLine(state.HeldLine, rest);
        if (std::exchange(state.HeldSelectsLast, false))
            batch.selectLast();
        state.CompletedLine = std::exchange(state.HeldLine, QString());
        handleCompletedLine(state, context);
        batch.caretToEnd();
    }

    AssembledPiece assembled = AssembleLines(state.LineBuffer, rest);
    if (assembled.lastLineHeld)
        state.HeldLine = assembled.lines.takeLast();
    if (assembled.selectLast)
        batch.selectLast(); // the first line written replaces the selected character
    for (QString& line : assembled.lines) {
        state.CompletedLine = std::move(line);
        handleCompletedLine(state, context);
    }
    batch.flush(terminal, context);
    // A selection no line has replaced yet is the held line's, as it would be were its LF here.
    state.HeldSelectsLast = state.holdsLine() && terminal.selLength() > 0;
    batch.flushErrorLog(context);

    (void)terminal.setSelStart(terminal.length());
}

qint64 HeldLineQuietMs(double characterTimeMs)
{
    return std::max(kHeldLineMinQuietMs, qint64(std::llround(3.0 * characterTimeMs)));
}
