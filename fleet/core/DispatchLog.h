#pragma once
// What the fleet keeps of dispatch: every command a desk sent (or tried to send) and its outcome,
// and every change of a vehicle's text (the messages vehicles send). Read by the dashboard's
// conversation and audit trail, and by `ombrel-fleet commands`.

#include <QDateTime>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace fleet {

struct CommandRecord
{
    qint64 id = 0;   // the store's row id; 0 before it is stored
    QString key;     // the id the station was given ("c-..."), unique
    QDateTime time;  // UTC, when the desk sent it
    QString desk;
    QString station; // the station it went to; empty when none could take it
    int vehicle = 0;
    QString kind;    // poll or message
    QString text;
    // sent, port closed, port busy, shutting down, refused: REASON (from the station or the
    // fleet's own checks), unreachable: REASON, link lost, unanswered; "waiting" until answered.
    QString outcome;
    std::optional<QDateTime> outcomeTime;
};

struct MessageRecord
{
    qint64 id = 0;
    QDateTime time; // UTC: the report's arrival
    int vehicle = 0;
    QString station;
    QString text;
    qint64 positionId = 0;
};

inline const QString kOutcomeWaiting = QStringLiteral("waiting");

// The hash by which the store and the dashboard tell a vehicle's new text from its last one
// (kept instead of the texts, which may be 32 KiB each).
inline size_t textKey(const QString& text)
{
    return qHash(text, size_t(0x6f6d6272656c));
}

struct LogQuery
{
    std::optional<int> vehicle;
    std::optional<QDateTime> from; // inclusive, UTC
    std::optional<QDateTime> to;   // inclusive, UTC
    qsizetype limit = 10'000;      // at most this many, the newest when there are more
};

QJsonObject commandJson(const CommandRecord& command);
QJsonObject messageJson(const MessageRecord& message);

// The commands as `ombrel-fleet commands` prints them: text (aligned columns, control characters
// shown as \xNN), json (an array of commandJson) or csv (RFC 4180, a header line).
QByteArray commandsText(const QList<CommandRecord>& commands);
QByteArray commandsJson(const QList<CommandRecord>& commands);
QByteArray commandsCsv(const QList<CommandRecord>& commands);

} // namespace fleet
