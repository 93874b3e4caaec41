/*
 * Converts between the comma-separated text and LineSettings, and derives from the parsed values
 * whether Linux can use them and how long a character lasts. Parsing goes field by field and stops
 * at the first bad one, with a failure that quotes the whole text. Passing the parser is not
 * enough for a device: LinuxCanUse has to agree as well.
 */
#include "serial/LineSettings.h"

#include "serial/TermiosConfig.h"

#include <QStringList>

namespace {

QString speedList()
{
    QStringList texts;
    for (int speed : DialogSpeeds())
        texts << QString::number(speed);
    return texts.join(QStringLiteral(", "));
}

Failure refused(const QString& text, const QString& why)
{
    // Both arguments go in with one call, so a "%2" typed by the user is not taken for the place
    // of the reason.
    return Failure{ErrorCode::InvalidPropertyValue,
                   QStringLiteral("The port settings \"%1\" are not valid: %2.").arg(text, why)};
}

} // namespace

const QList<int>& DialogSpeeds()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<int> speeds{110,   300,   600,   1200,  2400,  4800,   9600,   14400,
                                   19200, 28800, 38400, 56000, 57600, 115200, 128000, 256000};
    return speeds;
}

bool IsAcceptedSpeed(int speed)
{
    // Besides the dialog's speeds, any speed termios has a constant for.
    return DialogSpeeds().contains(speed) || SpeedConstant(speed) != B0;
}

Result<LineSettings> ParseLineSettings(const QString& text)
{
    const QString form = QStringLiteral(
        "write speed, parity, data bits and stop bits separated by commas, for example 9600,n,8,1");
    const QStringList fields = text.split(QLatin1Char(','));
    // Empty fields are kept by the split: "9600,n,8" has three and fails here, while "9600,n,8,"
    // has four and fails at the stop bits.
    if (fields.size() != 4)
        return refused(text, form);

    LineSettings settings;

    const QString& speedText = fields[0];
    // Checked before toInt, which would also take a sign or surrounding blanks. The test for empty
    // text is needed because all_of is true for no characters.
    const bool digitsOnly =
        !speedText.isEmpty() && std::all_of(speedText.begin(), speedText.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
    if (!digitsOnly)
        return refused(text, form);
    bool ok = false;
    settings.speed = speedText.toInt(&ok);
    // Digits alone can still overflow an int, which clears ok. The leading zero is tested on the
    // text, since "09600" would otherwise read as 9600.
    if (!ok || speedText.startsWith(QLatin1Char('0')) || !IsAcceptedSpeed(settings.speed))
        return refused(text, QStringLiteral("the speed %1 is not offered; choose one of %2 bits "
                                            "per second")
                                 .arg(speedText, speedList()));

    const QString parity = fields[1].toLower();
    // The length counts as much as the letter: contains looks for a substring, so "on" or an empty
    // field would pass without it.
    if (parity.size() != 1 || !QStringLiteral("eonms").contains(parity))
        return refused(text, QStringLiteral("the parity must be one of the letters e (even), o "
                                            "(odd), n (none), m (mark) or s (space)"));
    settings.parity = parity.at(0).toLatin1();

    const QString& data = fields[2];
    // The length is tested first, so an empty field never reaches at(0).
    if (data.size() != 1 || data.at(0) < QLatin1Char('4') || data.at(0) > QLatin1Char('8'))
        return refused(text, QStringLiteral("the data bits must be 4, 5, 6, 7 or 8"));
    settings.dataBits = data.at(0).digitValue();

    const QString& stop = fields[3];
    if (stop == QLatin1String("1"))
        settings.stopBits = StopBits::One;
    else if (stop == QLatin1String("1.5"))
        settings.stopBits = StopBits::OneAndHalf;
    else if (stop == QLatin1String("2"))
        settings.stopBits = StopBits::Two;
    else
        return refused(text, QStringLiteral("the stop bits must be 1, 1.5 or 2"));

    return settings;
}

QString FormatLineSettings(const LineSettings& settings)
{
    const char* stop = settings.stopBits == StopBits::One          ? "1"
                       : settings.stopBits == StopBits::OneAndHalf ? "1.5"
                                                                   : "2";
    return QStringLiteral("%1,%2,%3,%4")
        .arg(settings.speed)
        .arg(QLatin1Char(settings.parity))
        .arg(settings.dataBits)
        .arg(QLatin1String(stop));
}

MaybeFailure LinuxCanUse(const LineSettings& settings)
{
    const QString text = FormatLineSettings(settings);
    if (settings.dataBits < 5)
        return fail(ErrorCode::InvalidPropertyValue,
                    QStringLiteral("The port settings \"%1\" cannot be used: Linux serial ports "
                                   "cannot send or receive 4 data bits. Choose 5, 6, 7 or 8 data "
                                   "bits.")
                        .arg(text));
    // 19200,e,7,1.5 parses but is refused here; 5 data bits pass with any of the stop bit choices.
    if (settings.stopBits == StopBits::OneAndHalf && settings.dataBits != 5)
        return fail(ErrorCode::InvalidPropertyValue,
                    QStringLiteral("The port settings \"%1\" cannot be used: Linux serial ports "
                                   "can use 1.5 stop bits only with 5 data bits. Choose 1 or 2 "
                                   "stop bits.")
                        .arg(text));
    return std::nullopt;
}

double CharacterTimeMs(const LineSettings& settings)
{
    const double stop = settings.stopBits == StopBits::One          ? 1.0
                        : settings.stopBits == StopBits::OneAndHalf ? 1.5
                                                                    : 2.0;
    // 9600,n,8,1 gives 1 + 8 + 0 + 1 = 10 bits, about 1.04 ms; 19200,e,7,1.5 gives 10.5 bits,
    // about 0.55 ms.
    const double bits = 1.0 + settings.dataBits + (settings.parity == 'n' ? 0.0 : 1.0) + stop;
    // A speed of zero or less yields 0 instead of an infinite or negative time.
    return settings.speed > 0 ? 1000.0 * bits / settings.speed : 0.0;
}
