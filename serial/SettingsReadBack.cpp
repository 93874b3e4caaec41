#include "serial/SettingsReadBack.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Device numbers of pseudo-terminal subordinates: the Unix 98 ones (/dev/pts/N) and the old BSD
// ones (/dev/ttyp0 ...).
constexpr unsigned kUnix98PtySlaveMajorFirst = 136;
constexpr unsigned kUnix98PtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

// Parity and character size, which a pseudo-terminal cannot hold. The speed bits are left out of
// every comparison: the speed is judged by what the device runs at.
constexpr tcflag_t kPtyUnholdable = PARENB | PARODD | CMSPAR | CSIZE;
constexpr tcflag_t kSpeedBits = CBAUD | CBAUDEX | CIBAUD;

bool holdsAllButUnholdable(const termios& asked, const termios& held, DeviceKind kind)
{
    const tcflag_t ignored = kSpeedBits | (kind == DeviceKind::PseudoTerminal ? kPtyUnholdable : 0);
    if ((asked.c_cflag & ~ignored) != (held.c_cflag & ~ignored))
        return false;
    if (asked.c_iflag != held.c_iflag || asked.c_oflag != held.c_oflag ||
        asked.c_lflag != held.c_lflag)
        return false;
    for (const int index : {VMIN, VTIME, VSTART, VSTOP}) {
        if (asked.c_cc[index] != held.c_cc[index])
            return false;
    }
    return true;
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

DeviceKind DeviceKindOf(int fd)
{
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return DeviceKind::SerialPort;
    const unsigned m = major(st.st_rdev);
    if ((m >= kUnix98PtySlaveMajorFirst && m <= kUnix98PtySlaveMajorLast) || m == kBsdPtySlaveMajor)
        return DeviceKind::PseudoTerminal;
    return DeviceKind::SerialPort;
}

MaybeFailure CheckHeldSettings(const QString& path, const LineSettings& line, qint32 handshaking,
                               const TermiosPlan& plan, DeviceKind kind, const HeldSettings& held)
{
    if (held.setError != 0) {
        // EINVAL with everything else in place is the C library telling that the device changed
        // the parity or data bits, which a pseudo-terminal always does.
        const bool onlyWhatItCannotHold = held.setError == EINVAL &&
                                          kind == DeviceKind::PseudoTerminal && held.held &&
                                          holdsAllButUnholdable(plan.tio, *held.held, kind);
        if (!onlyWhatItCannotHold)
            return fail(ErrorCode::InvalidPropertyValue,
                        QStringLiteral("The serial port %1 refused the settings %2: %3.")
                            .arg(path, FormatLineSettings(line), systemText(held.setError)));
    }
    if (held.speed > 0 && std::abs(held.speed - line.speed) * 100 > line.speed * 3)
        return fail(ErrorCode::InvalidPropertyValue,
                    QStringLiteral("The serial port %1 cannot run at %2 bits per second (its "
                                   "driver set %3). Choose another speed.")
                        .arg(path)
                        .arg(line.speed)
                        .arg(held.speed));
    if (held.held) {
        const tcflag_t wantC = plan.tio.c_cflag & CRTSCTS;
        const tcflag_t wantI = plan.tio.c_iflag & (IXON | IXOFF);
        if ((held.held->c_cflag & CRTSCTS) != wantC ||
            (held.held->c_iflag & (IXON | IXOFF)) != wantI)
            return fail(ErrorCode::InvalidPropertyValue,
                        QStringLiteral("The serial port %1 does not support handshaking %2. "
                                       "Choose another handshaking.")
                            .arg(path)
                            .arg(handshaking));
    }
    return std::nullopt;
}
