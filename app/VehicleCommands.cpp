/*
 * Turns the operator's answers into frames for the radio modem. AskPollFrame and AskMessageFrame
 * run their prompts through ask() and hand the answers to PollFrame or MessageFrame, which only
 * join strings; sending is left to the caller.
 */
#include "app/VehicleCommands.h"

namespace {

const QString kPromptTitle = QStringLiteral("Dial Number");

// Asks one question, offering the last answer; false when the answer is empty.
bool ask(OperatorPrompts& prompts, const QString& prompt, QString& last)
{
    last = prompts.inputBox(prompt, kPromptTitle, last);
    return !last.isEmpty();
}

bool askVehicle(OperatorPrompts& prompts, QString& lastVehicle)
{
    return ask(prompts, QStringLiteral("Enter Vehicle Number:"), lastVehicle);
}

} // namespace

QString PollFrame(const QString& vehicle)
{
    return vehicle + QStringLiteral("W\r\n");
}

QString MessageFrame(const QString& vehicle, const QString& message)
{
    // Vehicle "12" and message "hi" give "12mhi" and the line end.
    return vehicle + QLatin1Char('m') + message + QStringLiteral("\r\n");
}

std::optional<QString> AskPollFrame(OperatorPrompts& prompts, QString& lastVehicle)
{
    if (!askVehicle(prompts, lastVehicle))
        return std::nullopt;
    return PollFrame(lastVehicle);
}

std::optional<QString> AskMessageFrame(OperatorPrompts& prompts, QString& lastVehicle,
                                       QString& lastMessage)
{
    // The || stops at the first empty answer, so the message prompt does not appear without a
    // vehicle number.
    if (!askVehicle(prompts, lastVehicle) ||
        !ask(prompts, QStringLiteral("Message:"), lastMessage))
        return std::nullopt;
    return MessageFrame(lastVehicle, lastMessage);
}
