#pragma once
// The line parameters of the serial port as the station writes them: "speed,parity,data,stop", for
// example 9600,n,8,1 or 19200,e,7,1.5. ParseLineSettings checks the text form alone; what a Linux
// serial driver cannot do (4 data bits, 1.5 stop bits with more than 5 data bits) is a separate
// check, LinuxCanUse, because a text may be held while the port is closed and is only refused for
// Linux when it is put on a device.
//
// Accepted speeds: every speed of the properties dialog (110 to 256000, five of which have no
// termios constant and go through a custom divisor) and every further speed Linux has a constant
// for (50 to 4000000: 230400, 460800, 921600 ...), so a hand-edited store can drive a fast USB
// adapter. Any other number is refused.

#include "common/Failure.h"

#include <QList>
#include <QString>

enum class StopBits { One, OneAndHalf, Two };

struct LineSettings
{
    int speed = 9600;
    char parity = 'n'; // e, o, n, m, s
    int dataBits = 8;  // 4 to 8
    StopBits stopBits = StopBits::One;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// The speeds the properties dialog offers, in its order.
const QList<int>& DialogSpeeds();
// Whether the component accepts the speed (see above).
bool IsAcceptedSpeed(int speed);

// Reads the text form; the parity letter may be in either case. Blanks, missing or extra fields,
// leading zeros and unknown values are refused with InvalidPropertyValue and a description.
Result<LineSettings> ParseLineSettings(const QString& text);

// The component's own form, parity in lower case.
QString FormatLineSettings(const LineSettings& settings);

// Refuses what a Linux serial driver cannot do, with a description that says so.
MaybeFailure LinuxCanUse(const LineSettings& settings);

// How long one character takes on the line in milliseconds: a start bit, the data bits, a parity
// bit unless parity is none, and the stop bits, at the speed in bits per second.
double CharacterTimeMs(const LineSettings& settings);
