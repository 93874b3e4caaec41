// The webhooks' outbox through Qt SQL: events queued per target, read in id order, deleted once
// delivered, and each target bounded (the oldest dropped first).
//
// On PostgreSQL several services may share the outbox. Entries are added under one advisory lock,
// so that their ids grow in the order they become visible (a sender reading "ids above the last
// one read" never passes over one committed later), and one service at a time sends a target's
// entries: the one whose connection holds the target's sender lock.
//
// On SQLite the outbox's connection is a second writer beside the batch writer's: its
// transactions are short, and begin with BEGIN IMMEDIATE so that the write lock is taken (or
// waited for under the busy timeout) before anything is read. A deferred transaction that read
// first and then wrote would fail at once with SQLITE_BUSY whenever the batch writer committed in
// between, without waiting.

#include "fleet/store/Store.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace fleet {

Result<QHash<QString, OutboxTargetState>> Store::changeOutbox(const OutboxChange& change)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    auto failed = [&](const QString& reason) -> Result<QHash<QString, OutboxTargetState>> {
        query.finish();
        if (isPostgresql())
            db.rollback();
        else
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return failure(QStringLiteral("cannot write the webhook outbox to"), reason);
    };
    const bool begun =
        isPostgresql() ? db.transaction() : query.exec(QStringLiteral("BEGIN IMMEDIATE"));
    if (!begun)
        return failure(QStringLiteral("cannot write the webhook outbox to"),
                       isPostgresql() ? db.lastError().text() : query.lastError().text());

    if (isPostgresql() && !change.bodies.isEmpty() && !change.targets.isEmpty() &&
        !query.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kOutboxLockKey)))
        return failed(query.lastError().text());
    QHash<QString, qint64> deleted;
    if (!change.delivered.isEmpty()) {
        if (!query.prepare(
                QStringLiteral("DELETE FROM webhook_outbox WHERE id = ? AND target = ?")))
            return failed(query.lastError().text());
        for (const auto& [target, id] : change.delivered) {
            query.addBindValue(id);
            query.addBindValue(target);
            if (!query.exec())
                return failed(query.lastError().text());
            deleted[target] += query.numRowsAffected();
        }
    }
    if (!change.bodies.isEmpty() && !change.targets.isEmpty()) {
        if (!query.prepare(QStringLiteral(
                "INSERT INTO webhook_outbox (target, queued_ms, body) VALUES (?, ?, ?)")))
            return failed(query.lastError().text());
        // Body by body, each for every target: a target's entries are in the order raised.
        for (const QByteArray& body : change.bodies) {
            for (const QString& target : change.targets) {
                query.addBindValue(target);
                query.addBindValue(change.queuedMs);
                query.addBindValue(body);
                if (!query.exec())
                    return failed(query.lastError().text());
            }
        }
    }
    QHash<QString, OutboxTargetState> states;
    for (const QString& target : change.targets) {
        OutboxTargetState state;
        const auto known = change.waitingBefore.constFind(target);
        if (known != change.waitingBefore.cend()) {
            state.waiting =
                std::max<qint64>(0, *known + change.bodies.size() - deleted.value(target));
        } else {
            if (!query.prepare(
                    QStringLiteral("SELECT COUNT(*) FROM webhook_outbox WHERE target = ?")))
                return failed(query.lastError().text());
            query.addBindValue(target);
            if (!query.exec() || !query.next())
                return failed(query.lastError().text());
            state.waiting = query.value(0).toLongLong();
            query.finish();
        }
        if (change.maxPerTarget > 0 && state.waiting > change.maxPerTarget) {
            if (!query.prepare(QStringLiteral(
                    "DELETE FROM webhook_outbox WHERE id IN (SELECT id FROM webhook_outbox "
                    "WHERE target = ? ORDER BY id LIMIT ?)")))
                return failed(query.lastError().text());
            query.addBindValue(target);
            query.addBindValue(state.waiting - change.maxPerTarget);
            if (!query.exec())
                return failed(query.lastError().text());
            state.dropped = query.numRowsAffected();
            state.waiting -= state.dropped;
        }
        // Through the index: one step.
        if (!query.prepare(QStringLiteral("SELECT MIN(id) FROM webhook_outbox WHERE target = ?")))
            return failed(query.lastError().text());
        query.addBindValue(target);
        if (!query.exec() || !query.next())
            return failed(query.lastError().text());
        state.firstId = query.value(0).toLongLong();
        query.finish();
        states.insert(target, state);
    }
    query.finish();
    const bool committed = isPostgresql() ? db.commit() : query.exec(QStringLiteral("COMMIT"));
    if (!committed)
        return failed(isPostgresql() ? db.lastError().text() : query.lastError().text());
    return states;
}

Result<QList<OutboxEntry>> Store::outboxEntries(const QString& target, qint64 afterId, int limit)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT id, body FROM webhook_outbox WHERE target = ? AND "
                                      "id > ? ORDER BY id LIMIT ?")))
        return failure(QStringLiteral("cannot read the webhook outbox of"),
                       query.lastError().text());
    query.addBindValue(target);
    query.addBindValue(afterId);
    query.addBindValue(limit);
    if (!query.exec())
        return failure(QStringLiteral("cannot read the webhook outbox of"),
                       query.lastError().text());
    QList<OutboxEntry> entries;
    while (query.next())
        entries.append({query.value(0).toLongLong(), query.value(1).toByteArray()});
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read the webhook outbox of"),
                       query.lastError().text());
    return entries;
}

Result<QStringList> Store::claimOutboxTargets(const QStringList& targets)
{
    if (!isPostgresql())
        return targets;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // The target's digest in hex: its first 32 bits as the lock's second key.
    auto lockKey = [](const QString& target) { return qint32(target.left(8).toUInt(nullptr, 16)); };
    if (!query.exec(QStringLiteral("SELECT objid FROM pg_locks WHERE locktype = 'advisory' AND "
                                   "pid = pg_backend_pid() AND objsubid = 2 AND classid = %1")
                        .arg(kOutboxSenderLockKey)))
        return failure(QStringLiteral("cannot read the webhook outbox of"),
                       query.lastError().text());
    QSet<qint32> held;
    while (query.next())
        held.insert(qint32(query.value(0).toLongLong()));
    query.finish();
    QStringList out;
    for (const QString& target : targets) {
        const qint32 key = lockKey(target);
        if (held.contains(key)) {
            out.append(target);
            continue;
        }
        if (!query.exec(QStringLiteral("SELECT pg_try_advisory_lock(%1, %2)")
                            .arg(kOutboxSenderLockKey)
                            .arg(key)) ||
            !query.next())
            return failure(QStringLiteral("cannot read the webhook outbox of"),
                           query.lastError().text());
        if (query.value(0).toBool()) {
            out.append(target);
            held.insert(key);
        }
        query.finish();
    }
    return out;
}

Result<qint64> Store::dropOutboxTargetsExcept(const QStringList& keep)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    QString sql = QStringLiteral("DELETE FROM webhook_outbox");
    if (!keep.isEmpty()) {
        QStringList marks(keep.size(), QStringLiteral("?"));
        sql += QStringLiteral(" WHERE target NOT IN (%1)").arg(marks.join(QLatin1Char(',')));
    }
    if (!query.prepare(sql))
        return failure(QStringLiteral("cannot write the webhook outbox to"),
                       query.lastError().text());
    for (const QString& target : keep)
        query.addBindValue(target);
    if (!query.exec())
        return failure(QStringLiteral("cannot write the webhook outbox to"),
                       query.lastError().text());
    return qint64(query.numRowsAffected());
}

} // namespace fleet
