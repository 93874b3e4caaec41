/*
 * Answers each query with a single ioctl on the caller's descriptor and keeps nothing between
 * calls, so comparing with earlier values is left to the caller. A failed call becomes an empty
 * value, or 0 for the output queue.
 */
#include "serial/LineProbe.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {

class IoctlLineProbe final : public LineProbe
{
public:
    std::optional<int> modemLines(int fd) override
    {
        int bits = 0;
        if (ioctl(fd, TIOCMGET, &bits) != 0)
            return std::nullopt;
        // The kernel's bits are translated one by one, so callers depend on the ModemLine values
        // alone.
        int lines = 0;
        if (bits & TIOCM_CTS)
            lines |= ModemLine::Cts;
        if (bits & TIOCM_DSR)
            lines |= ModemLine::Dsr;
        if (bits & TIOCM_CD)
            lines |= ModemLine::Cd;
        if (bits & TIOCM_RI)
            lines |= ModemLine::Ring;
        return lines;
    }

    std::optional<LineCounters> counters(int fd) override
    {
        serial_icounter_struct icount{};
        if (ioctl(fd, TIOCGICOUNT, &icount) != 0)
            return std::nullopt;
        LineCounters c;
        c.cts = quint32(icount.cts);
        c.dsr = quint32(icount.dsr);
        c.cd = quint32(icount.dcd);
        c.ring = quint32(icount.rng);
        c.brk = quint32(icount.brk);
        c.frame = quint32(icount.frame);
        c.overrun = quint32(icount.overrun);
        c.parity = quint32(icount.parity);
        c.bufOverrun = quint32(icount.buf_overrun);
        return c;
    }

    int driverOutputQueue(int fd) override
    {
        int queued = 0;
        // MSComm adds this to its own unsent bytes, so an error or a negative count must not lower
        // that sum.
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0)
            return 0;
        return queued;
    }
};

} // namespace

std::shared_ptr<LineProbe> MakeIoctlLineProbe()
{
    return std::make_shared<IoctlLineProbe>();
}
