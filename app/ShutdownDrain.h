#pragma once
// The shutdown wait for output still in the port's buffer. While bytes wait it serves the
// window's events a short while at a time (reports are still shown, menus still work). Past the
// deadline (ten seconds from the start, to the nearest whole second of the monotonic clock, halves
// to even) it asks the operator "Data cannot be sent": Abort ends the wait and keeps the station
// running, Retry waits ten seconds more, counted from then, and Ignore ends the wait with the bytes
// unsent.

#include "common/Clock.h"
#include "common/OperatorPrompts.h"

#include <functional>

enum class DrainEnd {
    Drained, // nothing waits any more
    Ignored, // the operator gave the bytes up
    Aborted, // the operator keeps the station running
};

struct DrainParts
{
    std::function<int()> waitingBytes; // bytes still to send
    std::function<void()> serveEvents; // serves waiting events, returning after a short while
    const Clock& clock;
    OperatorPrompts& prompts;
};

DrainEnd DrainOutput(const DrainParts& parts);

// The deadline in seconds on the monotonic clock for a wait that starts (again) at monotonicMs.
double ShutdownDeadline(qint64 monotonicMs);
