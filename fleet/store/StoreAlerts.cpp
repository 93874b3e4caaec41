// The store's side of the alerts: events written with the vehicles' alert states in one
// transaction, read newest first and acknowledged; the geofences; the alert states read back at
// start. Every value from outside is bound, never written into the SQL.

#include "fleet/store/Store.h"
#include "fleet/store/StoreInternal.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <utility>

namespace fleet {

namespace {

// Qt binds a null QString as NULL: the columns hold "" instead.
QString text(const QString& s)
{
    // Bound this way, an empty detail equals itself in the conflict check on report, kind and
    // detail and in the later lookup. In SQL a NULL equals nothing, so a repeated event would
    // neither conflict nor be found.
    return s.isNull() ? QStringLiteral("") : s;
}

// Fence ids as one column value: 3, 7 and 12 become "3,7,12", and an empty list becomes "" rather
// than NULL.
QString insideText(const QList<qint64>& ids)
{
    QStringList parts;
    for (qint64 id : ids)
        parts.append(QString::number(id));
    return text(parts.join(QLatin1Char(',')));
}

// The reverse of insideText. Empty parts and parts that are not numbers are dropped without an
// error, and the result comes back in ascending order whatever order was stored: "7,,x,3" gives 3
// and 7, and "" gives an empty list.
QList<qint64> insideIds(const QString& text)
{
    QList<qint64> ids;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 id = part.toLongLong(&ok);
        if (ok)
            ids.append(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Qt's SQLite driver looks each parameter up by its place, a cost that grows with the
// statement's parameters: a few dozen rows a statement, not hundreds.
constexpr qsizetype kRowsPerStatement = 16;

// readEvent reads these columns by position, so the order here and its indexes 0 to 10 must change
// together. Both the event query and the lookup of already stored events select exactly this list.
constexpr const char* kEventColumns =
    "id, time_ms, vehicle, station, kind, detail, lat, lon, report, acked_by, acked_at_ms";

// Turns the current row of a query over kEventColumns into an event. The query must already stand
// on a row, that is, next() has returned true.
AlertEvent readEvent(const QSqlQuery& q)
{
    AlertEvent e;
    e.id = q.value(0).toLongLong();
    e.time = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong(), Qt::UTC);
    e.vehicle = q.value(2).toInt();
    e.station = q.value(3).toString();
    e.kind = q.value(4).toString();
    e.detail = q.value(5).toString();
    e.lat = q.value(6).toDouble();
    e.lon = q.value(7).toDouble();
    e.report = q.value(8).toLongLong();
    // The acknowledgement time decides whether an event counts as acknowledged, the same test the
    // SQL makes with acked_at_ms IS NULL. While it is NULL both acknowledgement fields keep their
    // defaults.
    if (!q.value(10).isNull()) {
        e.ackedBy = q.value(9).toString();
        e.ackedAt = QDateTime::fromMSecsSinceEpoch(q.value(10).toLongLong(), Qt::UTC);
    }
    return e;
}

// One statement on SQLite's own handle, finalized when it goes; each row bound, stepped and reset
// (Qt's binding costs more than SQLite's work on a few small rows).
class LiteRows
{
public:
    LiteRows(sqlite3* handle, const char* sql) : m_handle(handle)
    {
        // The length -1 makes SQLite read the SQL up to its terminating NUL. A failed prepare
        // leaves no statement, which ok() reports; finalizing a null statement does nothing, so
        // the destructor needs no check.
        if (sqlite3_prepare_v2(handle, sql, -1, &m_statement, nullptr) != SQLITE_OK)
            m_statement = nullptr;
    }
    ~LiteRows() { sqlite3_finalize(m_statement); }
    // The object owns its statement. A copy would finalize the same statement a second time.
    LiteRows(const LiteRows&) = delete;
    LiteRows& operator=(const LiteRows&) = delete;

    // To be checked before the first bind or step, since those use the statement without looking.
    bool ok() const { return m_statement; }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(m_handle)); }
    // Parameters count from 1, matching ?1, ?2 and so on in the SQL, while the result column read
    // in step() counts from 0.
    void integer(int column, qint64 value) { sqlite3_bind_int64(m_statement, column, value); }
    void real(int column, double value) { sqlite3_bind_double(m_statement, column, value); }
    void text(int column, const QString& value)
    {
        // The UTF-8 bytes live only until this method returns, so SQLITE_TRANSIENT has SQLite take
        // its own copy. A null QString arrives as empty text, not NULL, so callers need not pass
        // it through the free text() helper.
        const QByteArray utf8 = value.toUtf8();
        sqlite3_bind_text(m_statement, column, utf8.constData(), int(utf8.size()),
                          SQLITE_TRANSIENT);
    }
    // Runs the bound row; the first column of the row it returns, if any, in *returned.
    bool step(std::optional<qint64>* returned = nullptr)
    {
        // An INSERT with RETURNING first yields its row and is done only on the next step, hence
        // the second call. When ON CONFLICT DO NOTHING skips the row, the first call is already
        // done and *returned stays untouched. Anything but SQLITE_DONE at the end is a failure,
        // and that includes a second returned row.
        int rc = sqlite3_step(m_statement);
        if (rc == SQLITE_ROW) {
            if (returned)
                *returned = sqlite3_column_int64(m_statement, 0);
            rc = sqlite3_step(m_statement);
        }
        // Reset and cleared on failure as well, so the statement can take the next row and no
        // value of this one carries over into it.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        return rc == SQLITE_DONE;
    }

private:
    // Borrowed from the Qt connection and not closed here; it must outlive this object.
    sqlite3* m_handle;
    sqlite3_stmt* m_statement = nullptr;
};

} // namespace

// Writes the events, then the changed alert states, then removes the states of forgotten vehicles,
// all or nothing. Events come in with id 0 and go back in the same order, each with its database
// id; one already stored is replaced by its stored version. On any failure the transaction is
// rolled back and the caller gets kDatabaseUnavailable.
Result<QList<AlertEvent>> Store::writeAlerts(const QList<AlertEvent>& events,
                                             const QList<VehicleAlertState>& states,
                                             const QList<int>& forgotten)
{
    // The false keeps Qt from opening a closed connection here, so a closed one shows up as an
    // error at the first use. A Qt connection may be used only from the thread it belongs to.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // The reason is a finished string by the time this runs, so the rollback cannot overwrite the
    // error it describes. It also runs when the transaction never began; the rollback's own result
    // is ignored.
    auto failed = [&](const QString& reason) -> Result<QList<AlertEvent>> {
        db.rollback();
        Failure f = failure(QStringLiteral("cannot write events to database"), reason);
        f.code = kDatabaseUnavailable;
        return f;
    };
    if (!db.transaction())
        return failed(db.lastError().text());
    // Many rows a statement: the events of a batch cost the store about one statement, not one
    // each.
    QList<AlertEvent> out = events;
    // The unit separator 0x1f keeps neighbouring fields apart: kind "ab" with detail "c" and kind
    // "a" with detail "bc" would otherwise give the same key.
    auto key = [](qint64 report, const QString& kind, const QString& detail) {
        return QString::number(report) + QChar(0x1f) + kind + QChar(0x1f) + detail;
    };
    // Leads from a row the database returns back to its place in the batch. If two events share a
    // key, the later one holds the entry; the earlier keeps id 0 and is filled in by the lookup
    // further down.
    QHash<QString, qsizetype> byKey;
    for (qsizetype i = 0; i < out.size(); ++i)
        byKey.insert(key(out[i].report, out[i].kind, text(out[i].detail)), i);
    // With a handle the rows go through LiteRows one at a time; without one the loops below run
    // the same writes through Qt, many rows a statement. Both use the transaction opened above,
    // because the handle belongs to the same connection.
    sqlite3* const lite = isPostgresql() ? nullptr : detail::sqliteHandle(db);
    if (lite && !events.isEmpty()) {
        LiteRows insert(lite, "INSERT INTO events (time_ms, vehicle, station, kind, detail, lat, "
                              "lon, report) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT (report, "
                              "kind, detail) DO NOTHING RETURNING id");
        if (!insert.ok())
            return failed(insert.error());
        for (AlertEvent& e : out) {
            insert.integer(1, e.time.toMSecsSinceEpoch());
            insert.integer(2, e.vehicle);
            insert.text(3, e.station);
            insert.text(4, e.kind);
            insert.text(5, e.detail);
            insert.real(6, e.lat);
            insert.real(7, e.lon);
            insert.integer(8, e.report);
            // Stays empty when the event was already stored, since DO NOTHING returns no row. The
            // id then becomes 0, which marks the event for the lookup below.
            std::optional<qint64> id;
            if (!insert.step(&id))
                return failed(insert.error());
            e.id = id.value_or(0);
        }
    }
    // The !lite in the condition skips the whole loop when the handle path has done the work.
    // Batches are cut by start: 40 events make statements of 16, 16 and 8 rows.
    for (qsizetype start = 0; !lite && start < events.size(); start += kRowsPerStatement) {
        const qsizetype rows = std::min<qsizetype>(kRowsPerStatement, events.size() - start);
        // One group of eight marks a row, so a full statement has 128 parameters. The bind calls
        // below must follow the column order exactly, as the marks are filled purely by position.
        QStringList marks(rows, QStringLiteral("(?,?,?,?,?,?,?,?)"));
        QSqlQuery insert(db);
        insert.setForwardOnly(true);
        if (!insert.prepare(QStringLiteral("INSERT INTO events (time_ms, vehicle, station, kind, "
                                           "detail, lat, lon, report) VALUES %1 ON CONFLICT "
                                           "(report, kind, detail) DO NOTHING RETURNING id, "
                                           "report, kind, detail")
                                .arg(marks.join(QLatin1Char(',')))))
            return failed(insert.lastError().text());
        for (qsizetype i = start; i < start + rows; ++i) {
            const AlertEvent& e = events[i];
            insert.addBindValue(e.time.toMSecsSinceEpoch());
            insert.addBindValue(e.vehicle);
            insert.addBindValue(text(e.station));
            insert.addBindValue(text(e.kind));
            insert.addBindValue(text(e.detail));
            insert.addBindValue(e.lat);
            insert.addBindValue(e.lon);
            insert.addBindValue(e.report);
        }
        if (!insert.exec())
            return failed(insert.lastError().text());
        // Rows skipped as already stored are missing from the answer, so position says nothing
        // about which event a row belongs to: of three events with the second stored before, two
        // rows come back. That is why the key columns are returned along with the id.
        while (insert.next()) {
            const auto it =
                byKey.constFind(key(insert.value(1).toLongLong(), insert.value(2).toString(),
                                    insert.value(3).toString()));
            if (it != byKey.cend())
                out[it.value()].id = insert.value(0).toLongLong();
        }
    }
    // Written before (by this service before a restart, or by another sharing the store): the
    // stored one, with its acknowledgement.
    QSqlQuery existing(db);
    bool existingPrepared = false;
    // Id 0 is the only sign that an event was not inserted just now, so an event handed in with
    // another id would be passed over here.
    for (AlertEvent& e : out) {
        if (e.id != 0)
            continue;
        // Prepared at the first event that needs it and reused after that; a batch of only new
        // events never pays for it. std::exchange gives false the first time and true from then
        // on.
        if (!std::exchange(existingPrepared, true) &&
            !existing.prepare(QStringLiteral("SELECT %1 FROM events WHERE "
                                             "report = ? AND kind = ? AND "
                                             "detail = ?")
                                  .arg(QLatin1String(kEventColumns))))
            return failed(existing.lastError().text());
        existing.addBindValue(e.report);
        existing.addBindValue(text(e.kind));
        existing.addBindValue(text(e.detail));
        // Two cases end here: the query failed, or it ran and found nothing. The second leaves no
        // database error to report, so it gets a text of its own.
        if (!existing.exec() || !existing.next())
            return failed(existing.lastError().isValid()
                              ? existing.lastError().text()
                              : QStringLiteral("an event neither new nor stored"));
        // The whole event is replaced, not just its id, so the caller sees the time, position and
        // acknowledgement as first stored.
        e = readEvent(existing);
        // Lets go of the result before the next run and before the commit; an open read can hold
        // up a commit on SQLite.
        existing.finish();
    }
    if (lite && !states.isEmpty()) {
        // One row per vehicle: the first write inserts it, later ones overwrite every other column
        // with the new values, which SQL names excluded.
        LiteRows upsert(lite, "INSERT INTO alert_state (vehicle, inside, status5, status6, "
                              "speeding, liveness) VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT "
                              "(vehicle) DO UPDATE SET inside = excluded.inside, status5 = "
                              "excluded.status5, status6 = excluded.status6, speeding = "
                              "excluded.speeding, liveness = excluded.liveness");
        if (!upsert.ok())
            return failed(upsert.error());
        for (const VehicleAlertState& st : states) {
            upsert.integer(1, st.vehicle);
            upsert.text(2, insideText(st.inside));
            upsert.text(3, st.status5);
            upsert.text(4, st.status6);
            upsert.integer(5, st.speeding ? 1 : 0);
            upsert.integer(6, int(st.liveness));
            if (!upsert.step())
                return failed(upsert.error());
        }
    }
    // The same upsert through Qt, with six parameters a row and so at most 96 a statement.
    // PostgreSQL refuses an upsert that touches one row twice, so a vehicle must not appear twice
    // within a statement.
    for (qsizetype start = 0; !lite && start < states.size(); start += kRowsPerStatement) {
        const qsizetype rows = std::min<qsizetype>(kRowsPerStatement, states.size() - start);
        QStringList marks(rows, QStringLiteral("(?,?,?,?,?,?)"));
        QSqlQuery upsert(db);
        if (!upsert.prepare(
                QStringLiteral(
                    "INSERT INTO alert_state (vehicle, inside, status5, status6, speeding, "
                    "liveness) "
                    "VALUES %1 ON CONFLICT (vehicle) DO UPDATE SET inside = excluded.inside, "
                    "status5 "
                    "= excluded.status5, status6 = excluded.status6, speeding = excluded.speeding, "
                    "liveness = excluded.liveness")
                    .arg(marks.join(QLatin1Char(',')))))
            return failed(upsert.lastError().text());
        for (qsizetype i = start; i < start + rows; ++i) {
            const VehicleAlertState& s = states[i];
            upsert.addBindValue(s.vehicle);
            upsert.addBindValue(insideText(s.inside));
            upsert.addBindValue(text(s.status5));
            upsert.addBindValue(text(s.status6));
            upsert.addBindValue(s.speeding ? 1 : 0);
            upsert.addBindValue(int(s.liveness));
        }
        if (!upsert.exec())
            return failed(upsert.lastError().text());
    }
    // Comes after the upserts, so a vehicle listed both in states and in forgotten ends up without
    // a row. Deleting a vehicle that has none is not an error.
    if (!forgotten.isEmpty()) {
        QSqlQuery remove(db);
        if (!remove.prepare(QStringLiteral("DELETE FROM alert_state WHERE vehicle = ?")))
            return failed(remove.lastError().text());
        for (int vehicle : forgotten) {
            // After each exec Qt starts counting added values from the first parameter again, so
            // one prepared statement serves the whole list.
            remove.addBindValue(vehicle);
            if (!remove.exec())
                return failed(remove.lastError().text());
        }
    }
    if (!db.commit())
        return failed(db.lastError().text());
    return out;
}

// Builds the SQL and the list of values side by side: each filter adds its question marks and its
// values in the same step, so the two stay in the same order. Filters that are not set add
// nothing. Both ends of the time range are inclusive.
Result<QList<AlertEvent>> Store::events(const EventQuery& q)
{
    // The condition that is always true lets each filter start with AND, whether or not another
    // came before it.
    QString sql =
        QStringLiteral("SELECT %1 FROM events WHERE 1 = 1").arg(QLatin1String(kEventColumns));
    QVariantList values;
    if (q.from) {
        sql += QStringLiteral(" AND time_ms >= ?");
        values.append(q.from->toMSecsSinceEpoch());
    }
    if (q.to) {
        sql += QStringLiteral(" AND time_ms <= ?");
        values.append(q.to->toMSecsSinceEpoch());
    }
    if (q.vehicle) {
        sql += QStringLiteral(" AND vehicle = ?");
        values.append(*q.vehicle);
    }
    if (!q.kinds.isEmpty()) {
        // One mark for each kind: three kinds give kind IN (?,?,?). An empty list is skipped above
        // because IN () is not valid in PostgreSQL.
        QStringList marks;
        for (const QString& kind : q.kinds) {
            marks.append(QStringLiteral("?"));
            values.append(kind);
        }
        sql += QStringLiteral(" AND kind IN (%1)").arg(marks.join(QLatin1Char(',')));
    }
    if (q.unacknowledgedOnly)
        sql += QStringLiteral(" AND acked_at_ms IS NULL");
    // The id settles the order of events with the same millisecond. The limit is an integer and at
    // least 1: 0 or -5 becomes 1, where SQLite would read a negative limit as no limit at all.
    sql += QStringLiteral(" ORDER BY time_ms DESC, id DESC LIMIT %1").arg(std::max(1, q.limit));
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    for (const QVariant& v : std::as_const(values))
        query.addBindValue(v);
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<AlertEvent> out;
    while (query.next())
        out.append(readEvent(query));
    // next() returns false both at the end and on an error, so without this check a read that
    // broke off would pass for a complete, shorter list.
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return out;
}

// Acknowledges one event or, with all, each open event up to and including the id: with 40, events
// 40 and below are marked and 41 stays open. Events already acknowledged keep their first name and
// time. Returns how many changed, which is 0 for an unknown or already acknowledged id.
Result<qint64> Store::acknowledge(qint64 id, bool all, const QString& by, const QDateTime& at)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(QStringLiteral("UPDATE events SET acked_by = ?, acked_at_ms = ? WHERE "
                                      "acked_at_ms IS NULL AND id %1 ?")
                           .arg(all ? QStringLiteral("<=") : QStringLiteral("="))))
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    query.addBindValue(text(by));
    query.addBindValue(at.toMSecsSinceEpoch());
    query.addBindValue(id);
    if (!query.exec())
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    return qint64(query.numRowsAffected());
}

Result<qint64> Store::unacknowledgedCount()
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM events WHERE acked_at_ms IS NULL")) ||
        !query.next())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return query.value(0).toLongLong();
}

// Reads the alert states together with each vehicle's latest report, at most limit of them,
// ordered by arrival with the newest first.
Result<QList<VehicleAlertState>> Store::alertStates(qsizetype limit)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // The LEFT JOIN keeps a vehicle that has an alert state but no row in latest; its joined
    // columns are then NULL and read as 0 or an empty string.
    if (!query.prepare(QStringLiteral(
            "SELECT a.vehicle, a.inside, a.status5, a.status6, a.speeding, a.liveness, "
            "l.position_id, l.arrival_ms, l.lat, l.lon, l.station FROM alert_state a LEFT JOIN "
            "latest l ON l.vehicle = a.vehicle ORDER BY l.arrival_ms DESC LIMIT ?")))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    query.addBindValue(qint64(limit));
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<VehicleAlertState> out;
    while (query.next()) {
        VehicleAlertState s;
        s.vehicle = query.value(0).toInt();
        s.inside = insideIds(query.value(1).toString());
        s.status5 = query.value(2).toString();
        s.status6 = query.value(3).toString();
        s.speeding = query.value(4).toInt() != 0;
        // The column is a plain integer, so it is forced into 0 to 2 before the cast: a stored 7
        // becomes 2 and a -1 becomes 0.
        s.liveness = Liveness(std::clamp(query.value(5).toInt(), 0, 2));
        s.lastReport = query.value(6).toLongLong();
        // Left at its default when there is no arrival, so that a missing arrival is not turned
        // into time 0.
        if (!query.value(7).isNull())
            s.lastArrivalMs = query.value(7).toLongLong();
        s.lat = query.value(8).toDouble();
        s.lon = query.value(9).toDouble();
        s.station = query.value(10).toString();
        out.append(s);
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return out;
}

Result<QList<Fence>> Store::fences()
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, name, colour, geometry FROM fences ORDER BY id")))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<Fence> out;
    while (query.next()) {
        // Text that is not valid JSON gives an empty object here rather than an error, and
        // fenceFromGeometry decides what becomes of it.
        const QJsonObject geometry =
            QJsonDocument::fromJson(query.value(3).toString().toUtf8()).object();
        Result<Fence> fence =
            fenceFromGeometry(geometry, query.value(1).toString(), query.value(2).toString());
        if (!fence)
            continue; // checked as it went in; a row changed by hand that no longer passes
        Fence f = fence.value();
        f.id = query.value(0).toLongLong();
        out.append(f);
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return out;
}

// Inserts the fence when its id is 0, otherwise updates the one with that id. A fence that fails
// validation is refused before the database is touched. The returned fence carries its id and the
// trimmed name as stored.
Result<Fence> Store::saveFence(const Fence& fence)
{
    if (MaybeFailure f = validFence(fence))
        return Failure{kRecordsRefused, f->description};
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    auto failed = [&](const QString& reason) -> Result<Fence> {
        db.rollback();
        return failure(QStringLiteral("cannot write to database"), reason);
    };
    if (!db.transaction())
        return failed(db.lastError().text());
    QSqlQuery query(db);
    const QString geometry =
        QString::fromUtf8(QJsonDocument(fence.geometryJson()).toJson(QJsonDocument::Compact));
    Fence out = fence;
    if (fence.id == 0) {
        if (!query.prepare(QStringLiteral("INSERT INTO fences (name, colour, geometry, "
                                          "changed_ms) VALUES (?,?,?,?) RETURNING id")))
            return failed(query.lastError().text());
    } else if (!query.prepare(QStringLiteral("UPDATE fences SET name = ?, colour = ?, geometry = "
                                             "?, changed_ms = ? WHERE id = ?"))) {
        return failed(query.lastError().text());
    }
    // The first four values serve both statements, which list these columns in the same order;
    // only the UPDATE has a fifth mark, for the id.
    query.addBindValue(fence.name.trimmed());
    query.addBindValue(text(fence.colour));
    query.addBindValue(geometry);
    query.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (fence.id != 0)
        query.addBindValue(fence.id);
    if (!query.exec())
        return failed(query.lastError().text());
    if (fence.id == 0) {
        if (!query.next())
            return failed(QStringLiteral("no id for the new fence"));
        out.id = query.value(0).toLongLong();
        // Closes the result of RETURNING so that the same query object can run the next statement
        // and the commit finds no open read.
        query.finish();
    } else if (query.numRowsAffected() == 0) {
        // An update that matches no row is the caller's mistake, not a database fault, so it is
        // answered with kRecordsRefused instead of going through failed(), and the version stays
        // as it was.
        db.rollback();
        return Failure{kRecordsRefused, QStringLiteral("there is no fence %1").arg(fence.id)};
    }
    // The version is kept as text, so it is cast to a number, raised and cast back: "7" becomes
    // "8". Being in the same transaction, the new number becomes visible together with the changed
    // fence, never before it.
    if (!query.exec(QStringLiteral("UPDATE fleet_meta SET value = CAST(CAST(value AS BIGINT) + 1 "
                                   "AS TEXT) WHERE key = 'fences_version'")))
        return failed(query.lastError().text());
    if (!db.commit())
        return failed(db.lastError().text());
    out.name = out.name.trimmed();
    return out;
}

// Returns whether a fence was there to delete; an unknown id gives false, not a failure.
Result<bool> Store::deleteFence(qint64 id)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    auto failed = [&](const QString& reason) -> Result<bool> {
        db.rollback();
        return failure(QStringLiteral("cannot write to database"), reason);
    };
    if (!db.transaction())
        return failed(db.lastError().text());
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("DELETE FROM fences WHERE id = ?")))
        return failed(query.lastError().text());
    query.addBindValue(id);
    if (!query.exec())
        return failed(query.lastError().text());
    const bool deleted = query.numRowsAffected() > 0;
    // The version rises only when a row really went, so a delete that changed nothing does not
    // look like a change to those who compare versions.
    if (deleted && !query.exec(QStringLiteral("UPDATE fleet_meta SET value = CAST(CAST(value AS "
                                              "BIGINT) + 1 AS TEXT) WHERE key = "
                                              "'fences_version'")))
        return failed(query.lastError().text());
    if (!db.commit())
        return failed(db.lastError().text());
    return deleted;
}

// The number that saveFence and deleteFence raise; comparing it with an earlier one shows whether
// the fences changed without reading them. Without a row the answer is 0.
Result<qint64> Store::fencesVersion()
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT value FROM fleet_meta WHERE key = 'fences_version'")))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return query.next() ? query.value(0).toLongLong() : 0;
}

// Deletes at most limit events older than the given time, oldest first; an event exactly at that
// time stays. A result below limit means that no older ones were left, so a caller can repeat the
// call in small steps until then.
Result<qint64> Store::deleteEventsBefore(const QDateTime& before, int limit)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // The limit sits in a subquery because PostgreSQL's DELETE has no LIMIT and SQLite's has one
    // only when built with that option.
    if (!query.prepare(QStringLiteral("DELETE FROM events WHERE id IN (SELECT id FROM events "
                                      "WHERE time_ms < ? ORDER BY time_ms LIMIT ?)")))
        return failure(QStringLiteral("cannot delete from database"), query.lastError().text());
    query.addBindValue(before.toMSecsSinceEpoch());
    query.addBindValue(limit);
    if (!query.exec())
        return failure(QStringLiteral("cannot delete from database"), query.lastError().text());
    return qint64(query.numRowsAffected());
}

} // namespace fleet
