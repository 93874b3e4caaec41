#pragma once
// The pure translation from the station's line settings and handshaking code to a termios: raw
// mode (no echo, no line editing, no character translation), VMIN = 1 and VTIME = 0 so that on a
// non-blocking port "no data" is EAGAIN and only a hang-up reads 0, and CLOCAL so that a carrier
// drop is reported as a CD change instead of hanging the line up.
//
// Parity: e PARENB, o PARENB|PARODD, m PARENB|CMSPAR|PARODD, s PARENB|CMSPAR. With parity on,
// INPCK|PARMRK mark each byte received with a parity or framing error so the component can show it
// as "?" (ParityMarkDecoder). Data bits CS5..CS8; CSTOPB for 2 stop bits, and for 1.5 stop bits
// with 5 data bits (what a UART sends for CSTOPB|CS5). Handshaking 1 IXON|IXOFF, 2 CRTSCTS, 3 both.
//
// Speeds without a termios constant (14400, 28800, 56000, 128000, 256000) are marked customSpeed;
// the termios then carries B38400 as a placeholder and Termios2.h puts the real speed on the
// device.

#include "common/Failure.h"
#include "serial/LineSettings.h"

#include <QByteArray>

#include <termios.h>

struct TermiosPlan
{
    termios tio{};
    bool customSpeed = false;
    int speed = 0;
};

// The termios constant for a speed, or B0 when termios has none.
speed_t SpeedConstant(int speed);

// Refuses what Linux cannot do (LinuxCanUse) and handshaking codes outside 0..3.
Result<TermiosPlan> TermiosFor(const LineSettings& settings, qint32 handshaking,
                               const termios& current);

// Undoes PARMRK marking: "\377\377" is a received 0xFF, "\377\0" followed by a byte is a byte
// received with a parity or framing error (or a break) and becomes "?". Keeps its state across
// reads, since a mark can be split between two of them.
class ParityMarkDecoder
{
public:
    void reset() { m_state = Plain; }
    void decode(const char* data, qsizetype size, QByteArray& out);

private:
    enum State { Plain, SawFF, SawFF00 } m_state = Plain;
};
