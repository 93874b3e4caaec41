/*
 * Checks what a desk wants sent by radio, and maps command kinds to their names and back. The
 * checks send nothing and change nothing: a refusal comes back as a readable reason, which the
 * caller must heed before it builds a frame.
 */
#include "fleet/core/RadioCommand.h"

namespace fleet {

QString commandKindName(CommandKind kind)
{
    return kind == CommandKind::Poll ? QStringLiteral("poll") : QStringLiteral("message");
}

std::optional<CommandKind> commandKindFromName(const QString& name)
{
    if (name == QLatin1String("poll"))
        return CommandKind::Poll;
    if (name == QLatin1String("message"))
        return CommandKind::Message;
    return std::nullopt;
}

std::optional<int> checkedVehicle(const QString& text, QString* why)
{
    const QString refusal = QStringLiteral("vehicle must be a whole number from -32768 to 32767");
    const qsizetype start = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    const qsizetype digits = text.size() - start;
    // At most five digits keep toInt far from overflow, and the digit loop shuts out the blanks
    // and "+" that toInt would accept. 99999 passes both and falls to the range check.
    bool ok = digits >= 1 && digits <= 5;
    for (qsizetype i = start; ok && i < text.size(); ++i)
        ok = text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9');
    const int value = ok ? text.toInt(&ok) : 0;
    if (!ok || value < -32768 || value > 32767) {
        if (why)
            *why = refusal;
        return std::nullopt;
    }
    return value;
}

QString textRefusal(CommandKind kind, const QString& text)
{
    if (kind == CommandKind::Poll)
        return text.isEmpty() ? QString() : QStringLiteral("a poll has no text");
    if (text.isEmpty())
        return QStringLiteral("a message needs a text");
    // Both flags are gathered before answering, so the reason does not depend on where the
    // characters stand: control characters come first, then the length, then characters past
    // U+00FF.
    bool control = false, outside = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            control = true;
        else if (u > 0xff)
            outside = true;
    }
    if (control)
        return QStringLiteral("text has a control character");
    if (text.size() > kMaxMessageText)
        return QStringLiteral("text longer than %1 characters").arg(kMaxMessageText);
    if (outside)
        return QStringLiteral("text has a character the radio line cannot carry");
    return {};
}

} // namespace fleet
