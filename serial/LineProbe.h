#pragma once
// The ioctl boundary of the serial component: modem lines (TIOCMGET), the driver's line-error and
// line-change counters (TIOCGICOUNT) and its output queue (TIOCOUTQ). A driver that lacks one of
// them (a pseudo-terminal lacks the first two) says so with an empty value, and the component then
// raises none of the events that depend on it. Tests put a fake in its place, since no machine here
// has modem lines.

#include <QtGlobal>

#include <memory>
#include <optional>

namespace ModemLine {
constexpr int Cts = 1;
constexpr int Dsr = 2;
constexpr int Cd = 4;
constexpr int Ring = 8;
} // namespace ModemLine

// The driver's counters since the device was set up; only their increases matter.
struct LineCounters
{
    quint32 cts = 0; // transitions of each input line
    quint32 dsr = 0;
    quint32 cd = 0;
    quint32 ring = 0;
    quint32 brk = 0;        // breaks received
    quint32 frame = 0;      // framing errors
    quint32 overrun = 0;    // the UART's receive overruns
    quint32 parity = 0;     // parity errors
    quint32 bufOverrun = 0; // bytes dropped because the driver's receive buffer was full
};

class LineProbe
{
public:
    virtual ~LineProbe() = default;
    // ModemLine bits of the input lines now, or nothing when the driver has no modem lines.
    virtual std::optional<int> modemLines(int fd) = 0;
    virtual std::optional<LineCounters> counters(int fd) = 0;
    // Bytes the driver holds for sending; 0 when it does not say.
    virtual int driverOutputQueue(int fd) = 0;
};

// The real one, over ioctl.
std::shared_ptr<LineProbe> MakeIoctlLineProbe();
