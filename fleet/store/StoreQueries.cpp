// The store's reads and deletes through Qt SQL: track (and its plan), a followed log's state,
// the count of positions, and retention (SQLite deletes in small steps, PostgreSQL drops whole
// day partitions).

#include "fleet/store/PositionRows.h"
#include "fleet/store/Store.h"
#include "fleet/store/StoreInternal.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace fleet {

using detail::dayText;
using detail::partitionName;

namespace {

// Track's query as Qt SQL runs it ("?" for each parameter), with the raw line.
QString trackSql(bool oneVehicle, bool pg)
{
    detail::TrackSelect select;
    select.oneVehicle = oneVehicle;
    select.postgresql = pg;
    return QString::fromLatin1(detail::trackSql(select));
}

} // namespace

// Builds its statement from the same trackSql and trackParameters as track(), so the same
// arguments explain the query that track() would run. The query itself is only planned, not run:
// the result is the plan, one string for each row the database returns.
Result<QStringList> Store::explainTrack(std::optional<int> vehicle, std::optional<QDateTime> from,
                                        std::optional<QDateTime> to)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // The text depends on whether a vehicle is given; trackParameters must return as many values
    // as this text has question marks, in the same order.
    const QString sql = trackSql(bool(vehicle), isPostgresql());
    const QVariantList values = detail::trackParameters(vehicle, from, to);
    bool ran = false;
    if (isPostgresql()) {
        // A server cannot prepare an EXPLAIN: the values (numbers and dates made here) are
        // written into its text.
        QString text = QStringLiteral("EXPLAIN ");
        // Counts the values used so far. Each question mark in the text takes the next one, so "a
        // = ? AND b < ?" with 7 and 9 becomes "a = 7 AND b < 9". The query may therefore hold no
        // question mark that is not a parameter.
        qsizetype next = 0;
        for (const QChar c : sql) {
            if (c != QLatin1Char('?')) {
                text += c;
                continue;
            }
            const QVariant& v = values[next++];
            // Only strings are quoted; any other type goes through a 64-bit integer, so a
            // fractional parameter would not keep its fraction.
            text += v.typeId() == QMetaType::QString
                        ? QLatin1Char('\'') + v.toString() + QLatin1Char('\'')
                        : QString::number(v.toLongLong());
        }
        ran = query.exec(text);
    } else {
        ran = query.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
        for (const QVariant& v : values)
            query.addBindValue(v);
        ran = ran && query.exec();
    }
    if (!ran)
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    // SQLite: (id, parent, unused, detail); PostgreSQL: one column of text.
    const int column = isPostgresql() ? 0 : 3;
    QStringList plan;
    while (query.next())
        plan.append(query.value(column).toString());
    return plan;
}

// Reads the whole track into one list, so memory grows with the number of positions matched.
Result<QList<Position>> Store::track(std::optional<int> vehicle, std::optional<QDateTime> from,
                                     std::optional<QDateTime> to)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    bool ran = query.prepare(trackSql(bool(vehicle), isPostgresql()));
    for (const QVariant& v : detail::trackParameters(vehicle, from, to))
        query.addBindValue(v);
    if (!ran || !query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<Position> positions;
    while (query.next()) {
        Position p;
        detail::readPosition(query, p);
        // The raw line is selected right after the position's own columns, so its index equals
        // their count. NULL leaves p.raw unset, which keeps "no line stored" apart from an empty
        // line.
        const QVariant raw = query.value(detail::kPositionColumnCount);
        if (!raw.isNull())
            p.raw = raw.toByteArray();
        positions.append(std::move(p));
    }
    // next() returns false at the end of the rows and on an error alike; without this check a
    // track cut short would pass for a complete one.
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return positions;
}

// A path without a row is a success holding an empty optional; a failure means that the database
// could not be read.
Result<std::optional<FollowState>> Store::followState(const QString& path)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(
            QStringLiteral("SELECT file_offset, identity FROM follow_state WHERE path = ?")))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    query.addBindValue(path);
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    if (!query.next())
        return std::optional<FollowState>();
    return std::optional<FollowState>(
        FollowState{path, query.value(0).toLongLong(), query.value(1).toString()});
}

// One step of retention; firstKeptDay itself stays. Called again until it returns 0, it works
// through the old positions first, then the daily counts and the logs. On PostgreSQL a partition
// goes whole, whatever the limit.
Result<qint64> Store::deleteDaysBefore(const QDate& firstKeptDay, int limit)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    qint64 deleted = 0;
    if (isPostgresql()) {
        const Result<qint64> dropped = dropOrDeletePostgresqlDays(firstKeptDay, limit);
        if (!dropped)
            return dropped;
        deleted = dropped.value();
    } else {
        QSqlQuery query(db);
        // The inner SELECT carries the LIMIT that bounds the step. INDEXED BY makes the statement
        // fail if the index is missing, instead of scanning the table.
        if (!query.prepare(QStringLiteral("DELETE FROM positions WHERE id IN (SELECT id FROM "
                                          "positions INDEXED BY positions_day WHERE day < ? "
                                          "LIMIT ?)")))
            return failure(QStringLiteral("cannot delete from database"), query.lastError().text());
        query.addBindValue(dayText(firstKeptDay));
        query.addBindValue(limit);
        if (!query.exec())
            return failure(QStringLiteral("cannot delete from database"), query.lastError().text());
        deleted = query.numRowsAffected();
    }
    // Counts wait for a step that finds no old positions, so a day still being deleted keeps its
    // counts. They go without a limit, being one row per vehicle and day.
    if (deleted == 0) {
        QSqlQuery counts(db);
        counts.prepare(QStringLiteral("DELETE FROM daily_counts WHERE day < ?"));
        counts.addBindValue(dayText(firstKeptDay));
        if (!counts.exec())
            return failure(QStringLiteral("cannot delete from database"),
                           counts.lastError().text());
        // Then dispatch's log of the same days (from the first kept day's local midnight).
        return deleteLogsBefore(
            QDateTime(firstKeptDay, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch(), limit);
    }
    return deleted;
}

// Everything here is one transaction: PostgreSQL rolls back a DROP TABLE like any other change, so
// a failure brings the dropped days back.
Result<qint64> Store::dropOrDeletePostgresqlDays(const QDate& firstKeptDay, int limit)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    // Days may already have left m_partitions when the rollback restores their tables, so what is
    // remembered of the partitions is forgotten too.
    auto failed = [&](const QString& reason) -> Result<qint64> {
        db.rollback();
        forgetPartitions();
        return failure(QStringLiteral("cannot delete from database"), reason);
    };
    if (!db.transaction())
        return failure(QStringLiteral("cannot delete from database"), db.lastError().text());
    // The oldest day partitions first: an empty one goes with the next that has rows.
    qint64 deleted = 0;
    // With partitions of 1 May (empty), 2 May (500 rows) and 3 May (400 rows), all old, one call
    // drops the first two and returns 500; 3 May waits for the next call.
    for (;;) {
        if (!query.exec(QStringLiteral(
                "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE "
                "i.inhparent = 'positions'::regclass AND c.relname ~ '^positions_d[0-9]{8}$' "
                "ORDER BY c.relname LIMIT 1")))
            return failed(query.lastError().text());
        // "positions_d" is 11 characters, so positions_d20240501 leaves 20240501. No row, or
        // digits that form no date, gives an invalid day and ends the loop.
        const QDate day = query.next() ? QDate::fromString(query.value(0).toString().mid(11),
                                                           QStringLiteral("yyyyMMdd"))
                                       : QDate();
        if (!day.isValid() || day >= firstKeptDay)
            break;
        const QString name = partitionName(day);
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(name)) || !query.next())
            return failed(query.lastError().text());
        // Counted before the drop, since DROP TABLE does not report how many rows went.
        deleted += query.value(0).toLongLong();
        if (!query.exec(QStringLiteral("DROP TABLE %1").arg(name)))
            return failed(query.lastError().text());
        m_partitions.remove(day);
        if (deleted > 0)
            break;
    }
    if (deleted == 0) {
        if (auto f = readPartitions())
            return failed(f->description);
        // The bound is exclusive: with both dates at 1 May, the newest legacy row is of 30 April,
        // so equality still means that all are old.
        if (m_legacyBefore.isValid() && m_legacyBefore <= firstKeptDay) {
            // Every day of the rows stored before partitioning is old: the table goes whole.
            if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM positions_legacy")) ||
                !query.next())
                return failed(query.lastError().text());
            deleted = query.value(0).toLongLong();
            if (!query.exec(QStringLiteral("DROP TABLE positions_legacy")) ||
                !query.exec(
                    QStringLiteral("DELETE FROM fleet_meta WHERE key = 'legacy_positions_before'")))
                return failed(query.lastError().text());
            m_legacyBefore = QDate();
        } else if (m_legacyBefore.isValid()) {
            // The first kept day falls within the legacy rows, so only the older ones go, at most
            // limit per call.
            if (!query.prepare(QStringLiteral(
                    "DELETE FROM positions_legacy WHERE id IN (SELECT id FROM positions_legacy "
                    "WHERE day < ? LIMIT ?)")))
                return failed(query.lastError().text());
            query.addBindValue(dayText(firstKeptDay));
            query.addBindValue(limit);
            if (!query.exec())
                return failed(query.lastError().text());
            deleted = query.numRowsAffected();
        }
    }
    // Reached with deleted at 0 as well: empty partitions may have been dropped, and that must be
    // committed.
    if (!db.commit())
        return failed(db.lastError().text());
    return deleted;
}

Result<qint64> Store::positionCount()
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM positions")) || !query.next())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return query.value(0).toLongLong();
}

} // namespace fleet
