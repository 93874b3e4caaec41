#pragma once
// A command that arrives over the station link: outside input that becomes bytes on the radio
// line, so nothing of it is trusted. The vehicle must be a decimal number in the range of the
// reports' vehicle field (an optional "-", 1 to 5 digits, -32768 to 32767, no blanks, no "+") and
// goes into the frame as its plain digits ("007" as "7", "-0" as "0"). A message's text is 1 to
// 160 UTF-16 code units, each a character the line's 8-bit code page carries (U+0020..U+007E or
// U+00A0..U+00FF): a CR or LF would start a second frame, and the frame has no escaping. A poll
// carries no text. What passes becomes exactly the frame the operator's menu writes
// (VehicleCommands.h); what does not is refused with a reason and goes nowhere.
//
// The fleet service checks the same rules with its own code; each side has its own tests.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

inline const QString kCommandPoll = QStringLiteral("poll");
inline const QString kCommandMessage = QStringLiteral("message");

// The outcomes a station answers besides "refused: <reason>".
inline const QString kOutcomeSent = QStringLiteral("sent");
inline const QString kOutcomePortClosed = QStringLiteral("port closed");
inline const QString kOutcomePortBusy = QStringLiteral("port busy");
inline const QString kOutcomeShuttingDown = QStringLiteral("shutting down");

constexpr int kMaxCommandTextLength = 160;
constexpr int kMaxCommandIdLength = 64;
constexpr int kMaxDeskLength = 64;

struct LinkCommand
{
    QString id;
    QString kind;    // kCommandPoll or kCommandMessage
    QString vehicle; // plain decimal digits, as the frame carries them
    QString text;    // empty for a poll
    QString desk;
    QString frame; // the menu's frame: "<vehicle>W\r\n" or "<vehicle>m<text>\r\n"
};

// What became of one {"type":"command", ...} message.
struct CheckedCommand
{
    // The command's id when it is one that can be answered (1 to 64 printable ASCII characters);
    // empty otherwise, and then the command can only be dropped.
    QString id;
    std::optional<LinkCommand> command;
    QString refusal; // "refused: <reason>" when there is no command
};

CheckedCommand CheckLinkCommand(const QJsonObject& message);

// The reason a vehicle text is refused, or nothing; plain receives the digits the frame carries.
std::optional<QString> VehicleProblem(const QString& vehicle, QString* plain = nullptr);
// The reason a message text is refused, or nothing.
std::optional<QString> MessageTextProblem(const QString& text);

// {"type":"outcome","id":...,"outcome":...} as compact JSON.
QByteArray OutcomeMessage(const QString& id, const QString& outcome);
