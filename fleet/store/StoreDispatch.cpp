// Dispatch's log in the store: the commands desks sent and their outcomes, the texts vehicles
// sent, their reads, and what --keep-days deletes of them.

#include "fleet/store/Store.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace fleet {

namespace {

QVariant optionalMs(const std::optional<QDateTime>& time)
{
    // A time that is missing or invalid becomes a NULL that still has the integer type of the
    // column, not a number that would read back as a real time.
    return time && time->isValid() ? QVariant(time->toMSecsSinceEpoch())
                                   : QVariant(QMetaType(QMetaType::LongLong));
}

// Qt binds a null QString as NULL: the log's texts are never NULL, only empty.
QString notNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

QDateTime fromMs(const QVariant& value)
{
    // The inverse of storing toMSecsSinceEpoch(): the columns hold milliseconds since 1970, given
    // back as UTC. A NULL would come out as 1970 itself, so callers test columns that may be NULL
    // first.
    return QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
}

// The WHERE clause and its values for a log query over the table's time_ms and vehicle.
QString logWhere(const LogQuery& q, QVariantList* values)
{
    // Each condition and its value are added together, so the values stand in the order of the
    // marks. The caller binds them first and any parameter of its own, such as the limit, after
    // them.
    QStringList parts;
    if (q.vehicle) {
        parts.append(QStringLiteral("vehicle = ?"));
        values->append(*q.vehicle);
    }
    if (q.from) {
        parts.append(QStringLiteral("time_ms >= ?"));
        values->append(q.from->toMSecsSinceEpoch());
    }
    if (q.to) {
        parts.append(QStringLiteral("time_ms <= ?"));
        values->append(q.to->toMSecsSinceEpoch());
    }
    // With no filter the clause is empty and the query covers the whole table. With a vehicle and
    // a start it reads " WHERE vehicle = ? AND time_ms >= ?"; the leading space lets it follow the
    // table name directly.
    return parts.isEmpty() ? QString() : QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
}

} // namespace

// Adds one row to the log and gives std::nullopt on success. An outcome time that is not set is
// stored as NULL, which commands() reads back as no time.
MaybeFailure Store::addCommand(const CommandRecord& c)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(QStringLiteral("INSERT INTO commands (command_key, time_ms, desk, station, "
                                      "vehicle, kind, command_text, outcome, outcome_ms) VALUES "
                                      "(?,?,?,?,?,?,?,?,?)")))
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    // A copy, as the record is const. Each NUL is replaced by U+FFFD, the replacement character,
    // so the text keeps its length and the insert is not refused.
    QString text = c.text;
    text.replace(QChar(u'\0'), QChar(0xFFFD)); // PostgreSQL's text holds no NUL
    query.addBindValue(notNull(c.key));
    query.addBindValue(c.time.toMSecsSinceEpoch());
    query.addBindValue(notNull(c.desk));
    query.addBindValue(notNull(c.station));
    query.addBindValue(c.vehicle);
    query.addBindValue(notNull(c.kind));
    query.addBindValue(notNull(text));
    query.addBindValue(notNull(c.outcome));
    query.addBindValue(optionalMs(c.outcomeTime));
    if (!query.exec())
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    return std::nullopt;
}

// Sets the outcome of a command that is still waiting. When the key is unknown or the outcome
// already given, no row matches and the result is still success, so a caller cannot tell from it
// whether anything changed.
MaybeFailure Store::setCommandOutcome(const QString& key, const QString& outcome,
                                      const QDateTime& time)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // An outcome is given once: a late answer after "unanswered" does not rewrite the log.
    if (!query.prepare(QStringLiteral("UPDATE commands SET outcome = ?, outcome_ms = ? WHERE "
                                      "command_key = ? AND outcome = ?")))
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    query.addBindValue(notNull(outcome));
    query.addBindValue(time.toMSecsSinceEpoch());
    query.addBindValue(key);
    // The old outcome is part of the condition, so the check and the change are one statement: of
    // two answers to the same command, only the first finds it waiting.
    query.addBindValue(kOutcomeWaiting);
    if (!query.exec())
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    return std::nullopt;
}

// Reads the commands that match the filter, at most the newest q.limit of them.
Result<QList<CommandRecord>> Store::commands(const LogQuery& q)
{
    QVariantList values;
    const QString where = logWhere(q, &values);
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // The newest `limit`, given back oldest first.
    const QString sql =
        QStringLiteral("SELECT id, command_key, time_ms, desk, station, vehicle, kind, "
                       "command_text, outcome, outcome_ms FROM (SELECT * FROM commands%1 ORDER BY "
                       "time_ms DESC, id DESC LIMIT ?) newest ORDER BY time_ms, id")
            .arg(where);
    if (!query.prepare(sql))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    for (const QVariant& v : std::as_const(values))
        query.addBindValue(v);
    // Must be bound after the filter's values, because its mark comes last in the SQL.
    query.addBindValue(qint64(q.limit));
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<CommandRecord> out;
    while (query.next()) {
        CommandRecord c;
        c.id = query.value(0).toLongLong();
        c.key = query.value(1).toString();
        c.time = fromMs(query.value(2));
        c.desk = query.value(3).toString();
        c.station = query.value(4).toString();
        c.vehicle = query.value(5).toInt();
        c.kind = query.value(6).toString();
        c.text = query.value(7).toString();
        c.outcome = query.value(8).toString();
        if (!query.value(9).isNull())
            c.outcomeTime = fromMs(query.value(9));
        out.append(std::move(c));
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return out;
}

Result<QList<MessageRecord>> Store::messages(const LogQuery& q)
{
    QVariantList values;
    const QString where = logWhere(q, &values);
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    const QString sql = QStringLiteral("SELECT id, time_ms, vehicle, station, message_text, "
                                       "position_id FROM (SELECT * FROM messages%1 ORDER BY "
                                       "time_ms DESC, id DESC LIMIT ?) newest ORDER BY time_ms, id")
                            .arg(where);
    if (!query.prepare(sql))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    for (const QVariant& v : std::as_const(values))
        query.addBindValue(v);
    query.addBindValue(qint64(q.limit));
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<MessageRecord> out;
    while (query.next()) {
        MessageRecord m;
        m.id = query.value(0).toLongLong();
        m.time = fromMs(query.value(1));
        m.vehicle = query.value(2).toInt();
        m.station = query.value(3).toString();
        m.text = query.value(4).toString();
        // A NULL position id reads as 0.
        m.positionId = query.value(5).toLongLong();
        out.append(std::move(m));
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return out;
}

// Fills m_latestTexts with the key of each vehicle's latest report text, the result of textKey
// rather than the text itself. Returns the error text on failure and std::nullopt on success, so a
// value here means that it failed.
std::optional<QString> Store::loadLatestTexts()
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT vehicle, report_text FROM latest")))
        return query.lastError().text();
    // Collected in a local table and moved into the member only after the whole read went through.
    // A read that breaks off leaves both the old table and the loaded flag as they were.
    QHash<int, size_t> texts;
    while (query.next())
        texts.insert(query.value(0).toInt(), textKey(query.value(1).toString()));
    if (query.lastError().isValid())
        return query.lastError().text();
    m_latestTexts = std::move(texts);
    m_latestTextsLoaded = true;
    return std::nullopt;
}

// Deletes old rows from both logs and returns the total. The limit holds for each table, so a
// limit of 500 can delete up to 1000 rows. Rows exactly at beforeMs stay.
Result<qint64> Store::deleteLogsBefore(qint64 beforeMs, int limit)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    qint64 deleted = 0;
    // No transaction is opened around the two deletes. If the second fails, the caller gets the
    // failure without the count of what the first one deleted.
    for (const char* table : {"commands", "messages"}) {
        QSqlQuery query(db);
        // Table names of our own, never from outside.
        if (!query.prepare(QStringLiteral("DELETE FROM %1 WHERE id IN (SELECT id FROM %1 WHERE "
                                          "time_ms < ? LIMIT ?)")
                               .arg(QLatin1String(table))))
            return failure(QStringLiteral("cannot delete from database"), query.lastError().text());
        query.addBindValue(beforeMs);
        query.addBindValue(limit);
        if (!query.exec())
            return failure(QStringLiteral("cannot delete from database"), query.lastError().text());
        deleted += query.numRowsAffected();
    }
    return deleted;
}

} // namespace fleet
