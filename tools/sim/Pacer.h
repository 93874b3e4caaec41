#pragma once
// When the modem may start its next write, so that the line runs no faster than its speed (ten bit
// times a byte) and the pauses the noise shaper asks for come between writes. Pure: the caller
// passes the time, in milliseconds on any clock that only moves forward.

#include <QtGlobal>

#include <algorithm>

namespace sim {

class Pacer
{
public:
    explicit Pacer(int baud) : m_baud(baud) {} // 0: as fast as the line takes it

    // The earliest time a write asking for `gapMs` of quiet after the last one may start.
    double earliestStart(double gapMs) const
    {
        return std::max(m_lineFreeAtMs, m_lastWriteMs + gapMs);
    }
    // A write of `bytes` starts at `nowMs`: the line is busy until they have gone out.
    void started(double nowMs, qsizetype bytes)
    {
        if (m_baud > 0)
            m_lineFreeAtMs = std::max(nowMs, m_lineFreeAtMs) + double(bytes) * 10000.0 / m_baud;
    }
    // The last byte of the write is handed to the device at `nowMs`.
    void finished(double nowMs) { m_lastWriteMs = nowMs; }

private:
    int m_baud;
    double m_lineFreeAtMs = 0;
    double m_lastWriteMs = 0;
};

} // namespace sim
