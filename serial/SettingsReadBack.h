#pragma once
// Whether a device holds the line settings the component put on it.
//
// tcsetattr reports success when any part of a change took effect, and Debian's C library reads
// the device back itself and reports EINVAL when the device changed the parity or the data bits on
// its own. So the component reads back what the device holds and judges it here, by the kind of
// device:
// - A serial port must hold everything it was given. A changed parity or data-bits field (EINVAL)
//   refuses the settings, and so does a speed more than 3 % off (drivers round a speed to what
//   their clock can divide) or flow control the driver dropped.
// - A pseudo-terminal has no parity and no character size: it clears PARENB and forces CS8 by
//   itself, whatever it is given. That alone is not a refusal; the speed and flow control, which
//   it does hold, are judged as for a serial port.

#include "common/Failure.h"
#include "serial/LineSettings.h"
#include "serial/TermiosConfig.h"

#include <QString>

#include <optional>
#include <termios.h>

enum class DeviceKind { SerialPort, PseudoTerminal };

// The kind of the open device fd (by its device number); SerialPort when it cannot tell.
DeviceKind DeviceKindOf(int fd);

// What the device said and holds after the settings were put on it.
struct HeldSettings
{
    int setError = 0;            // errno of tcsetattr, 0 when it reported success
    std::optional<termios> held; // what tcgetattr reads now, if it could
    int speed = -1;              // the speed the device runs at, -1 when it does not say
};

// Nothing when the device holds what the plan asked of it as far as its kind can; otherwise the
// failure to report, naming the device path and the settings.
MaybeFailure CheckHeldSettings(const QString& path, const LineSettings& line, qint32 handshaking,
                               const TermiosPlan& plan, DeviceKind kind, const HeldSettings& held);
