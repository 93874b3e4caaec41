/*
 * Turns a JSON command from the fleet into the frame for the radio line, or into a refusal with
 * its reason. CheckLinkCommand takes id, kind, vehicle, text and desk in that order and stops at
 * the first that fails; the id comes first because a refusal has to carry it back. The frame is
 * built last, from values that have passed. The functions keep no state between calls, and
 * OutcomeMessage wraps an outcome for the way back.
 */
#include "link/LinkCommand.h"

#include "app/VehicleCommands.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace {

const QString kRefused = QStringLiteral("refused: ");

// Takes ASCII digits only: QChar::isDigit also accepts the digits of other scripts, for which the
// subtraction of '0' in VehicleProblem would give a wrong value.
bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool usableId(const QString& id)
{
    if (id.isEmpty() || id.size() > kMaxCommandIdLength)
        return false;
    for (QChar c : id) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

std::optional<QString> deskProblem(const QJsonValue& desk)
{
    const QString reason = QStringLiteral("desk must be a name of 1 to %1 characters without "
                                          "control characters")
                               .arg(kMaxDeskLength);
    if (!desk.isString())
        return reason;
    const QString name = desk.toString();
    if (name.isEmpty() || name.size() > kMaxDeskLength)
        return reason;
    for (QChar c : name) {
        if (isControl(c.unicode()))
            return reason;
    }
    return std::nullopt;
}

CheckedCommand refuse(QString id, const QString& reason)
{
    return {std::move(id), std::nullopt, kRefused + reason};
}

} // namespace

std::optional<QString> VehicleProblem(const QString& vehicle, QString* plain)
{
    const QString reason = QStringLiteral("vehicle must be a whole number from -32768 to 32767");
    const qsizetype start = vehicle.startsWith(QLatin1Char('-')) ? 1 : 0;
    const qsizetype digits = vehicle.size() - start;
    if (digits < 1 || digits > 5)
        return reason;
    // At most five digits get this far, so the value stays within 99999 and cannot overflow an
    // int. The range is tested after the sign is applied because -32768 is allowed and 32768 is
    // not. For "-00012" start is 1, digits is 5, value becomes 12 and then -12, and plain receives
    // "-12".
    int value = 0;
    for (qsizetype i = start; i < vehicle.size(); ++i) {
        if (!isDigit(vehicle[i]))
            return reason;
        value = value * 10 + (vehicle[i].unicode() - '0');
    }
    if (start)
        value = -value;
    if (value < -32768 || value > 32767)
        return reason;
    // Written on success only; after a refusal the caller's string is as it was.
    if (plain)
        *plain = QString::number(value);
    return std::nullopt;
}

std::optional<QString> MessageTextProblem(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("text is empty");
    if (text.size() > kMaxCommandTextLength)
        return QStringLiteral("text longer than %1 characters").arg(kMaxCommandTextLength);
    // Only noted in the loop, so that a control character further on decides the reason: a euro
    // sign followed by a CR is refused for the CR.
    bool uncarried = false;
    for (QChar c : text) {
        if (isControl(c.unicode()))
            return QStringLiteral("text has a control character");
        if (c.unicode() > 0xff)
            uncarried = true;
    }
    if (uncarried)
        return QStringLiteral("text has a character the radio line cannot carry");
    return std::nullopt;
}

CheckedCommand CheckLinkCommand(const QJsonObject& message)
{
    const QJsonValue idValue = message.value(QLatin1String("id"));
    QString id = idValue.isString() ? idValue.toString() : QString();
    if (!usableId(id))
        return {QString(), std::nullopt, kRefused + QStringLiteral("the command has no usable id")};

    const QJsonValue kind = message.value(QLatin1String("kind"));
    // A kind that is missing or not a string equals neither constant and is refused below.
    const bool poll = kind == QJsonValue(kCommandPoll);
    if (!poll && kind != QJsonValue(kCommandMessage))
        return refuse(id, QStringLiteral("kind must be poll or message"));

    // The vehicle comes as a JSON string; a number is refused as any other malformed vehicle, so
    // that 12.5 or 1e3 never have to be read as a whole number.
    const QJsonValue vehicleValue = message.value(QLatin1String("vehicle"));
    QString vehicle;
    if (const auto problem =
            VehicleProblem(vehicleValue.isString() ? vehicleValue.toString() : QString(), &vehicle))
        return refuse(id, *problem);

    const QJsonValue textValue = message.value(QLatin1String("text"));
    // Absent and null both read as empty text below, which suits a poll and makes a message fail
    // with "text is empty".
    if (!textValue.isUndefined() && !textValue.isNull() && !textValue.isString())
        return refuse(id, QStringLiteral("text must be a string"));
    const QString text = textValue.toString();
    if (poll && !text.isEmpty())
        return refuse(id, QStringLiteral("a poll carries no text"));
    if (!poll) {
        if (const auto problem = MessageTextProblem(text))
            return refuse(id, *problem);
    }

    const QJsonValue desk = message.value(QLatin1String("desk"));
    if (const auto problem = deskProblem(desk))
        return refuse(id, *problem);

    // The frame gets the plain digits VehicleProblem wrote into vehicle, not the text as received.
    LinkCommand command{id,
                        poll ? kCommandPoll : kCommandMessage,
                        vehicle,
                        text,
                        desk.toString(),
                        poll ? PollFrame(vehicle) : MessageFrame(vehicle, text)};
    return {std::move(id), std::move(command), QString()};
}

QByteArray OutcomeMessage(const QString& id, const QString& outcome)
{
    // QJsonObject keeps its keys sorted, so the text has id, outcome, type in that order whatever
    // the order here.
    const QJsonObject object{{QStringLiteral("type"), QStringLiteral("outcome")},
                             {QStringLiteral("id"), id},
                             {QStringLiteral("outcome"), outcome}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
