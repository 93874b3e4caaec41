#include "receive/ReceivePath.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

bool isOn(const std::function<bool()>& flag)
{
    return flag && flag();
}

void handleCompletedLine(TerminalView& terminal, ReceiveState& state, const ReceiveContext& context)
{
    const QString& line = state.CompletedLine;
    if (IsPositionReport(line)) {
        ParsePositionReport(line, state.report);
        WriteReportOutputs(terminal, state.report, line, context);
    } else if (isOn(context.debugInput)) {
        ShowUnrecognizedLine(terminal, line);
    }
    if (isOn(context.debugInput))
        AppendErrorLog(line, context);
}

// The first line written replaces the selected character. With an empty terminal there is no
// character before the caret: the caret step fails and nothing is selected.
void selectLastCharacter(TerminalView& terminal)
{
    if (!terminal.setSelStart(terminal.length() - 1))
        (void)terminal.setSelLength(1);
}

} // namespace

void ShowReceivedText(TerminalView& terminal, const QString& piece, ReceiveState& state,
                      const ReceiveContext& context)
{
    const TerminalBatch batch(terminal); // everything this read writes is shown together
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

    QStringView rest = piece;
    if (state.holdsLine()) {
        rest = CompleteHeldLine(state.HeldLine, rest);
        if (std::exchange(state.HeldSelectsLast, false))
            selectLastCharacter(terminal);
        state.CompletedLine = std::exchange(state.HeldLine, QString());
        handleCompletedLine(terminal, state, context);
        (void)terminal.setSelStart(terminal.length());
    }

    AssembledPiece assembled = AssembleLines(state.LineBuffer, rest);
    if (assembled.lastLineHeld)
        state.HeldLine = assembled.lines.takeLast();
    if (assembled.selectLast)
        selectLastCharacter(terminal);
    for (QString& line : assembled.lines) {
        state.CompletedLine = std::move(line);
        handleCompletedLine(terminal, state, context);
    }
    // A selection no line has replaced yet is the held line's, as it would be were its LF here.
    state.HeldSelectsLast = state.holdsLine() && terminal.selLength() > 0;

    (void)terminal.setSelStart(terminal.length());
}

qint64 HeldLineQuietMs(double characterTimeMs)
{
    return std::max(kHeldLineMinQuietMs, qint64(std::llround(3.0 * characterTimeMs)));
}
