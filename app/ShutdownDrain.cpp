/*
 * Serves events until no output waits, asking the operator each time a deadline passes.
 */
#include "app/ShutdownDrain.h"

#include <cmath>

double ShutdownDeadline(qint64 monotonicMs)
{
    // Rounding moves the wait by up to half a second: 2500 ms gives 12.5, which becomes 12, so 9.5
    // seconds remain.
    return std::nearbyint(double(monotonicMs) / 1000.0 + 10.0);
}

DrainEnd DrainOutput(const DrainParts& parts)
{
    double deadline = ShutdownDeadline(parts.clock.monotonicMs());
    while (parts.waitingBytes() != 0) {
        parts.serveEvents();
        if (double(parts.clock.monotonicMs()) / 1000.0 > deadline) {
            const MsgButton answer = parts.prompts.messageBox(
                QStringLiteral("Data cannot be sent"),
                {MsgButton::Abort, MsgButton::Retry, MsgButton::Ignore}, MsgIcon::Question,
                kAppTitle, MsgButton::Abort);
            if (answer == MsgButton::Abort)
                return DrainEnd::Aborted;
            if (answer == MsgButton::Ignore)
                return DrainEnd::Ignored;
            // The clock is read again because time also passed while the prompt was open.
            deadline = ShutdownDeadline(parts.clock.monotonicMs());
        }
    }
    return DrainEnd::Drained;
}
