/*
 * Builds the termios for a port from the line settings, and decodes the marks that this termios
 * makes the driver put into received data. TermiosFor starts from the device's current termios,
 * clears each field it is about to choose, then sets bits for parity, data bits, stop bits,
 * handshaking and speed in turn. It touches no device; the caller applies the plan.
 * ParityMarkDecoder belongs to the parity case, the one in which PARMRK is set.
 */
#include "serial/TermiosConfig.h"

namespace {

struct SpeedEntry
{
    int speed;
    speed_t constant;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

speed_t SpeedConstant(int speed)
{
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.speed == speed)
            return entry.constant;
    }
    // B0 is free to mean "none" because the table has no entry for it.
    return B0;
}

Result<TermiosPlan> TermiosFor(const LineSettings& settings, qint32 handshaking,
                               const termios& current)
{
    // Checked before anything is built, so the default branches below need not report bad values.
    if (MaybeFailure refused = LinuxCanUse(settings))
        return *refused;
    if (handshaking < 0 || handshaking > 3)
        return Failure{ErrorCode::InvalidPropertyValue,
                       QStringLiteral("Handshaking %1 is not valid: use 0 (none), 1 (XON/XOFF), 2 "
                                      "(RTS/CTS) or 3 (RTS/CTS and XON/XOFF).")
                           .arg(handshaking)};

    TermiosPlan plan;
    termios& tio = plan.tio;
    tio = current;
    cfmakeraw(&tio);
    tio.c_lflag &= ~tcflag_t(ECHOE | ECHOK | ECHOCTL | ECHOKE);
    // cfmakeraw leaves IGNPAR, INPCK, IXOFF and IXANY as they were. An inherited IGNPAR would drop
    // bytes with errors instead of letting PARMRK mark them.
    tio.c_iflag &= ~tcflag_t(IGNPAR | INPCK | PARMRK | IXON | IXOFF | IXANY);
    // The size and parity bits are ORed in below, so old ones must go: cfmakeraw has just set CS8,
    // and CS8 | CS7 would still read as CS8.
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // XON and XOFF are set whatever the handshaking, so no inherited characters remain.
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;

    switch (settings.parity) {
    case 'e':
        tio.c_cflag |= PARENB;
        break;
    case 'o':
        tio.c_cflag |= PARENB | PARODD;
        break;
    case 'm':
        tio.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 's':
        tio.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // Without parity neither flag is set, and a received 0xFF then arrives single, not doubled.
    if (tio.c_cflag & PARENB)
        tio.c_iflag |= INPCK | PARMRK;

    switch (settings.dataBits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    default:
        tio.c_cflag |= CS8;
        break;
    }
    if (settings.stopBits != StopBits::One)
        tio.c_cflag |= CSTOPB;

    if (handshaking == 1 || handshaking == 3)
        tio.c_iflag |= IXON | IXOFF;
    if (handshaking == 2 || handshaking == 3)
        tio.c_cflag |= CRTSCTS;

    plan.speed = settings.speed;
    speed_t constant = SpeedConstant(settings.speed);
    plan.customSpeed = constant == B0;
    // For 14400 the plan carries speed 14400, customSpeed true and B38400 in the termios. B0
    // itself must not go in, as an output speed of B0 asks the driver to hang up the line.
    if (plan.customSpeed)
        constant = B38400;
    cfsetispeed(&tio, constant);
    cfsetospeed(&tio, constant);
    return plan;
}

// Appends to out without clearing it. The data must come from a line with PARMRK on: on an
// unmarked stream a single 0xFF would be swallowed. For example 41 FF FF FF 00 42 (hex) gives 41,
// FF and "?". If a read ends after the last FF, m_state stays SawFF and the next call carries on
// from there.
void ParityMarkDecoder::decode(const char* data, qsizetype size, QByteArray& out)
{
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        switch (m_state) {
        case Plain:
            if (c == '\377')
                m_state = SawFF;
            else
                out.append(c);
            break;
        case SawFF:
            if (c == '\0') {
                m_state = SawFF00;
            } else {
                // Only "\377\377" occurs here; it stands for one 0xFF.
                out.append(c);
                m_state = Plain;
            }
            break;
        case SawFF00:
            // The damaged byte itself is discarded, whatever its value; a break, FF 00 00, also
            // gives one "?".
            out.append('?');
            m_state = Plain;
            break;
        }
    }
}
