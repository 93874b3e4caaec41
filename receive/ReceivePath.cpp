#include "ReceivePath.h"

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

    AssembledPiece assembled = AssembleLines(state.LineBuffer, piece);
    if (assembled.selectLast) {
        // The first line written replaces the selected character. With an empty terminal there is
        // no character before the caret: the caret step fails and nothing is selected.
        if (!terminal.setSelStart(state.TermLength - 1))
            (void)terminal.setSelLength(1);
    }
    for (QString& line : assembled.lines) {
        state.CompletedLine = std::move(line);
        handleCompletedLine(terminal, state, context);
    }

    (void)terminal.setSelStart(terminal.length());
}
