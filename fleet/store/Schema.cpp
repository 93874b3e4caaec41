// The store's schema: the checks that an SQLite file is ours before anything in it is changed,
// the versions and the steps between them (kSchemaSteps), the application id, and PostgreSQL's
// day partitions (made as writes need them, and the rows stored before partitioning attached
// whole as positions_legacy).

#include "fleet/store/Store.h"
#include "fleet/store/StoreInternal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

namespace fleet {

namespace {

QString columnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
}

QString newerSchema(int version)
{
    return QStringLiteral("its schema version %1 is newer than this program's %2; upgrade "
                          "ombrel-fleet")
        .arg(version)
        .arg(Store::kSchemaVersion);
}

// The tables a store of any schema version so far may hold.
const char* const kStoreTables[] = {"alert_state",  "commands",     "daily_counts",
                                    "events",       "fences",       "fleet_meta",
                                    "follow_state", "latest",       "messages",
                                    "positions",    "webhook_outbox"};

} // namespace

namespace detail {

// Why the SQLite file at path is not a store this program may change, or nothing when it is one
// (or is new, or empty). It reads the file and changes nothing: the connection is read-only and,
// unless a write-ahead log with content lies beside it, opened as immutable, so that SQLite
// neither locks the file nor leaves -wal or -shm files behind.
std::optional<QString> sqliteRefusal(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.size() == 0)
        return std::nullopt;
    // The file is read through SQLite only: a descriptor of our own, closed, would drop every
    // POSIX lock this process holds on the file (those of the store's other connections, the
    // writer's among them), and another process could then checkpoint and remove the
    // write-ahead log under a connection still using it. SQLite keeps such a descriptor open
    // while the process holds locks on the file.
    const QFileInfo wal(path + QStringLiteral("-wal"));
    QUrl url = QUrl::fromLocalFile(info.absoluteFilePath());
    url.setQuery(wal.exists() && wal.size() > 0 ? QStringLiteral("mode=ro")
                                                : QStringLiteral("immutable=1"));
    sqlite3* handle = nullptr;
    const QByteArray uri = url.toEncoded();
    const int rc =
        sqlite3_open_v2(uri.constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(handle, sqlite3_close_v2);
    if (rc != SQLITE_OK)
        return QStringLiteral("cannot read it (%1)")
            .arg(QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
    sqlite3_file* file = nullptr;
    char header[100] = {};
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods)
        return QStringLiteral("cannot read it (no file)");
    const int read = file->pMethods->xRead(file, header, sizeof header, 0);
    if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)
        return QStringLiteral("cannot read it (%1)").arg(QString::fromUtf8(sqlite3_errstr(read)));
    static constexpr char kMagic[] = "SQLite format 3";
    if (read == SQLITE_IOERR_SHORT_READ || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return QStringLiteral("it is not an SQLite database");

    // The rows of one query, as texts; an error's message in error.
    QString error;
    auto rows = [&](const char* sql) {
        QStringList values;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) != SQLITE_OK) {
            error = QString::fromUtf8(sqlite3_errmsg(handle));
            return values;
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW)
            values.append(columnText(statement, 0));
        if (step != SQLITE_DONE)
            error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_finalize(statement);
        return values;
    };
    const QStringList id = rows("PRAGMA application_id");
    const QStringList tables =
        rows("SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE "
             "'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    if (!error.isEmpty() || id.size() != 1)
        return QStringLiteral("it cannot be read as an SQLite database (%1)").arg(error);
    const quint32 applicationId = quint32(id[0].toLongLong());
    if (applicationId != 0 && applicationId != Store::kSqliteApplicationId)
        return QStringLiteral("it belongs to another program (its application id is 0x%1)")
            .arg(applicationId, 8, 16, QLatin1Char('0'));
    // Stores made before the application id was set are known by their tables.
    QStringList foreign;
    for (const QString& table : tables)
        if (std::find(std::begin(kStoreTables), std::end(kStoreTables), table.toLatin1()) ==
            std::end(kStoreTables))
            foreign.append(table);
    const bool hasMeta = tables.contains(QStringLiteral("fleet_meta"));
    const QStringList version =
        hasMeta ? rows("SELECT value FROM fleet_meta WHERE key = 'schema_version'") : QStringList();
    if (applicationId == 0 && !tables.isEmpty() && (!foreign.isEmpty() || version.size() != 1))
        return QStringLiteral("it is not an ombrel-fleet store (it holds the %1 %2)")
            .arg(tables.size() == 1 ? QStringLiteral("table") : QStringLiteral("tables"),
                 tables.join(QStringLiteral(", ")));
    if (!error.isEmpty())
        return QStringLiteral("it cannot be read as an SQLite database (%1)").arg(error);
    if (version.size() == 1 && version[0].toInt() > Store::kSchemaVersion)
        return newerSchema(version[0].toInt());
    return std::nullopt;
}

// The name of the partition of positions that holds one day (PostgreSQL).
QString partitionName(const QDate& day)
{
    return QStringLiteral("positions_d") + day.toString(QStringLiteral("yyyyMMdd"));
}

} // namespace detail

using detail::partitionName;

namespace {

// One upgrade step's statements run on the store's connection; the first failure is kept.
struct SchemaWork
{
    QSqlQuery& query;
    bool pg;
    QString error;

    bool run(const QString& sql)
    {
        if (query.exec(sql))
            return true;
        error =
            query.lastError().text() + QStringLiteral(" (") + sql.left(60) + QStringLiteral(")");
        return false;
    }
    bool runAll(const QStringList& statements)
    {
        for (const QString& sql : statements)
            if (!run(sql))
                return false;
        return true;
    }
};

// Version 1: the positions, each vehicle's latest, the daily counts and the follow states.
bool schemaVersion1(SchemaWork& w)
{
    const QString id =
        w.pg ? QStringLiteral("BIGSERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY");
    const QString blob = w.pg ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    return w.runAll({
        QStringLiteral("CREATE TABLE positions (id %1, arrival_ms BIGINT, day VARCHAR(10) NOT "
                       "NULL, station TEXT NOT NULL, vehicle INTEGER NOT NULL, lat DOUBLE "
                       "PRECISION NOT NULL, lon DOUBLE PRECISION NOT NULL, field2 INTEGER NOT "
                       "NULL, field5 TEXT NOT NULL, field6 TEXT NOT NULL, report_text TEXT NOT "
                       "NULL, raw %2, origin TEXT)")
            .arg(id, blob),
        QStringLiteral("CREATE UNIQUE INDEX positions_origin ON positions (origin)"),
        QStringLiteral(
            "CREATE INDEX positions_vehicle_day ON positions (vehicle, day, arrival_ms)"),
        QStringLiteral("CREATE INDEX positions_arrival ON positions (arrival_ms)"),
        QStringLiteral("CREATE INDEX positions_day ON positions (day)"),
        QStringLiteral("CREATE TABLE latest (vehicle INTEGER PRIMARY KEY, arrival_ms BIGINT, "
                       "day VARCHAR(10) NOT NULL, station TEXT NOT NULL, lat DOUBLE PRECISION "
                       "NOT NULL, lon DOUBLE PRECISION NOT NULL, field2 INTEGER NOT NULL, "
                       "field5 TEXT NOT NULL, field6 TEXT NOT NULL, report_text TEXT NOT NULL)"),
        // Keyed by day first: the fleet now looks up today's count of every vehicle. In SQLite
        // the rows live in the key's own B-tree (one lookup per vehicle instead of two).
        QStringLiteral("CREATE TABLE daily_counts (day VARCHAR(10) NOT NULL, vehicle INTEGER "
                       "NOT NULL, reports BIGINT NOT NULL, PRIMARY KEY (day, vehicle))%1")
            .arg(w.pg ? QString() : QStringLiteral(" WITHOUT ROWID")),
        QStringLiteral("CREATE TABLE follow_state (path TEXT PRIMARY KEY, file_offset BIGINT "
                       "NOT NULL, identity TEXT NOT NULL)"),
    });
}

// PostgreSQL's positions become a table partitioned by day, one partition per day (made as
// batches need them, see Store::ensurePartitions). The rows stored so far stay where they are: the
// old table becomes the partition positions_legacy of every day up to its last, with its own keys
// and indexes (those the new table has in common are taken over, not built again), so the upgrade
// copies no row and builds no index. Keys live in each partition: a key of the partitioned table
// would have to be built over every old row. Ids still come from positions_id_seq.
bool partitionPositions(SchemaWork& w)
{
    if (!w.run(QStringLiteral("SELECT MAX(day) FROM positions")))
        return false;
    const QVariant lastDay = w.query.next() ? w.query.value(0) : QVariant();
    const QDate last = QDate::fromString(lastDay.toString(), Qt::ISODate);
    if (!lastDay.isNull() && !last.isValid()) {
        w.error = QStringLiteral("positions holds a day that is not a date (%1)")
                      .arg(lastDay.toString().left(40));
        return false;
    }
    if (!w.runAll({
            QStringLiteral("ALTER TABLE positions RENAME TO positions_legacy"),
            QStringLiteral("ALTER INDEX positions_origin RENAME TO positions_legacy_origin"),
            QStringLiteral("ALTER INDEX positions_vehicle_day RENAME TO "
                           "positions_legacy_vehicle_day"),
            QStringLiteral("ALTER INDEX positions_arrival RENAME TO positions_legacy_arrival"),
            QStringLiteral("ALTER INDEX positions_day RENAME TO positions_legacy_day"),
            QStringLiteral("ALTER TABLE positions_legacy RENAME CONSTRAINT positions_pkey TO "
                           "positions_legacy_pkey"),
            QStringLiteral("CREATE TABLE positions (id BIGINT NOT NULL DEFAULT "
                           "nextval('positions_id_seq'), arrival_ms BIGINT, day VARCHAR(10) NOT "
                           "NULL, station TEXT NOT NULL, vehicle INTEGER NOT NULL, lat DOUBLE "
                           "PRECISION NOT NULL, lon DOUBLE PRECISION NOT NULL, field2 INTEGER NOT "
                           "NULL, field5 TEXT NOT NULL, field6 TEXT NOT NULL, report_text TEXT NOT "
                           "NULL, raw BYTEA, origin TEXT) PARTITION BY RANGE (day)"),
            QStringLiteral("ALTER SEQUENCE positions_id_seq OWNED BY positions.id"),
            QStringLiteral("ALTER TABLE positions_legacy ALTER COLUMN id DROP DEFAULT"),
            QStringLiteral(
                "CREATE INDEX positions_vehicle_day ON positions (vehicle, day, arrival_ms)"),
            QStringLiteral("CREATE INDEX positions_arrival ON positions (arrival_ms)"),
        }))
        return false;
    if (lastDay.isNull()) // no rows
        return w.run(QStringLiteral("DROP TABLE positions_legacy"));
    // The bound is a date made here, not text from the table.
    const QString before = last.addDays(1).toString(Qt::ISODate);
    return w.runAll({
        QStringLiteral("ALTER TABLE positions ATTACH PARTITION positions_legacy FOR VALUES FROM "
                       "(MINVALUE) TO ('%1')")
            .arg(before),
        QStringLiteral("INSERT INTO fleet_meta (key, value) VALUES ('legacy_positions_before', "
                       "'%1')")
            .arg(before),
    });
}

// Version 2: the store's own order. Each latest row keeps the id of the position it shows, and
// ids are never given twice: SQLite reuses the largest id once its row is deleted, so its ids
// come from a counter in fleet_meta (PostgreSQL's come from the id column's sequence).
bool schemaVersion2(SchemaWork& w)
{
    if (!w.runAll({
            QStringLiteral("ALTER TABLE latest ADD COLUMN position_id BIGINT NOT NULL DEFAULT 0"),
            // The position a latest row shows, where it is still stored (0 otherwise: any later
            // position replaces it).
            QStringLiteral(
                "UPDATE latest SET position_id = COALESCE((SELECT MAX(p.id) FROM positions p "
                "WHERE p.vehicle = latest.vehicle AND p.day = latest.day AND (p.arrival_ms = "
                "latest.arrival_ms OR (p.arrival_ms IS NULL AND latest.arrival_ms IS NULL)) AND "
                "p.lat = latest.lat AND p.lon = latest.lon), 0)"),
        }))
        return false;
    if (!w.pg)
        return w.run(QStringLiteral("INSERT INTO fleet_meta (key, value) SELECT "
                                    "'last_position_id', COALESCE(MAX(id), 0) FROM positions"));
    return partitionPositions(w);
}

// Version 3: the alerts. The events raised at ingest (one of a kind per report and detail, so
// services sharing a store write each once; acknowledged with who and when), the geofences (each
// a GeoJSON geometry), and what the ingest remembers of each vehicle between runs (the fences it
// is in, the status values it matches, whether it is speeding, how silent it was). The last
// position heard of a vehicle is latest's.
bool schemaVersion3(SchemaWork& w)
{
    const QString id = w.pg ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                            : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    return w.runAll({
        QStringLiteral("CREATE TABLE events (id %1, time_ms BIGINT NOT NULL, vehicle INTEGER NOT "
                       "NULL, station TEXT NOT NULL, kind VARCHAR(32) NOT NULL, detail TEXT NOT "
                       "NULL, lat DOUBLE PRECISION NOT NULL, lon DOUBLE PRECISION NOT NULL, "
                       "report BIGINT NOT NULL, acked_by TEXT, acked_at_ms BIGINT, UNIQUE "
                       "(report, kind, detail))")
            .arg(id),
        QStringLiteral("CREATE INDEX events_time ON events (time_ms)"),
        QStringLiteral("CREATE TABLE fences (id %1, name TEXT NOT NULL, colour VARCHAR(7) NOT "
                       "NULL, geometry TEXT NOT NULL, changed_ms BIGINT NOT NULL)")
            .arg(id),
        QStringLiteral("CREATE TABLE alert_state (vehicle INTEGER PRIMARY KEY, inside TEXT NOT "
                       "NULL, status5 TEXT NOT NULL, status6 TEXT NOT NULL, speeding INTEGER NOT "
                       "NULL, liveness INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO fleet_meta (key, value) VALUES ('fences_version', '0')"),
    });
}

// Version 4: the webhooks' outbox. One row per event and URL (target: the URL's digest, so that
// a URL's secret parts stay out of the store), delivered in id order per target and deleted once
// its receiver answered 2xx. SQLite's ids never come back (AUTOINCREMENT), so a receiver can tell
// a delivery it has seen from a new one by its id.
bool schemaVersion4(SchemaWork& w)
{
    const QString id = w.pg ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                            : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    const QString blob = w.pg ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    return w.runAll({
        QStringLiteral("CREATE TABLE webhook_outbox (id %1, target VARCHAR(64) NOT NULL, "
                       "queued_ms BIGINT NOT NULL, body %2 NOT NULL)")
            .arg(id, blob),
        QStringLiteral("CREATE INDEX webhook_outbox_target ON webhook_outbox (target, id)"),
    });
}

// Version 5: dispatch's log: the commands desks sent through stations, with their outcomes, and the texts
// vehicles sent (each change of a vehicle's text). Both are read by time, and by vehicle and time.
bool schemaVersion5(SchemaWork& w)
{
    const QString id =
        w.pg ? QStringLiteral("BIGSERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY");
    return w.runAll({
        QStringLiteral("CREATE TABLE commands (id %1, command_key VARCHAR(64) NOT NULL UNIQUE, "
                       "time_ms BIGINT NOT NULL, desk TEXT NOT NULL, station TEXT NOT NULL, "
                       "vehicle INTEGER NOT NULL, kind VARCHAR(16) NOT NULL, command_text TEXT "
                       "NOT NULL, outcome TEXT NOT NULL, outcome_ms BIGINT)")
            .arg(id),
        QStringLiteral("CREATE INDEX commands_time ON commands (time_ms)"),
        QStringLiteral("CREATE INDEX commands_vehicle_time ON commands (vehicle, time_ms)"),
        QStringLiteral("CREATE TABLE messages (id %1, time_ms BIGINT NOT NULL, vehicle INTEGER "
                       "NOT NULL, station TEXT NOT NULL, message_text TEXT NOT NULL, position_id "
                       "BIGINT NOT NULL)")
            .arg(id),
        QStringLiteral("CREATE INDEX messages_time ON messages (time_ms)"),
        QStringLiteral("CREATE INDEX messages_vehicle_time ON messages (vehicle, time_ms)"),
    });
}

// The schema's versions in order, each made from the one before it by its step. A new version is
// one more step at the end (kSchemaVersion follows).
bool (*const kSchemaSteps[])(SchemaWork&) = {schemaVersion1, schemaVersion2, schemaVersion3,
                                              schemaVersion4, schemaVersion5};
static_assert(std::size(kSchemaSteps) == Store::kSchemaVersion);

} // namespace

MaybeFailure Store::upgradeSchema()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    const bool pg = isPostgresql();
    SchemaWork work{query, pg, {}};
    auto abort = [&](const QString& reason) -> MaybeFailure {
        db.rollback();
        return failure(QStringLiteral("cannot set up database"), reason);
    };

    if (!db.transaction())
        return failure(QStringLiteral("cannot set up database"), db.lastError().text());
    // Several fleet instances may open a store at once; one upgrades it, the others wait.
    if (pg && !work.run(QStringLiteral("SELECT pg_advisory_xact_lock(4242001)")))
        return abort(work.error);
    if (!work.run(QStringLiteral("CREATE TABLE IF NOT EXISTS fleet_meta (key VARCHAR(64) PRIMARY "
                                 "KEY, value TEXT NOT NULL)")) ||
        !work.run(QStringLiteral("SELECT value FROM fleet_meta WHERE key = 'schema_version'")))
        return abort(work.error);
    const int version = query.next() ? query.value(0).toInt() : 0;
    if (version > kSchemaVersion) {
        db.rollback();
        return failure(QStringLiteral("cannot use database"), newerSchema(version));
    }
    for (int next = version + 1; next <= kSchemaVersion; ++next) {
        if (!kSchemaSteps[next - 1](work))
            return abort(work.error);
    }
    if (version < kSchemaVersion &&
        !work.run(QStringLiteral("INSERT INTO fleet_meta (key, value) VALUES ('schema_version', "
                                 "'%1') ON CONFLICT (key) DO UPDATE SET value = excluded.value")
                      .arg(kSchemaVersion)))
        return abort(work.error);
    if (!pg) {
        // New files, empty ones and stores made before the id was set are stamped as ours.
        if (!work.run(QStringLiteral("PRAGMA application_id")))
            return abort(work.error);
        if ((!query.next() || quint32(query.value(0).toLongLong()) != kSqliteApplicationId) &&
            !work.run(
                QStringLiteral("PRAGMA application_id = %1").arg(qint32(kSqliteApplicationId))))
            return abort(work.error);
    }
    if (!db.commit())
        return failure(QStringLiteral("cannot set up database"), db.lastError().text());
    return std::nullopt;
}

void Store::forgetPartitions()
{
    m_partitions.clear();
    m_legacyBefore = QDate();
    m_partitionsRead = false;
}

MaybeFailure Store::readPartitions()
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT value FROM fleet_meta WHERE key = "
                                   "'legacy_positions_before' AND to_regclass('positions_legacy') "
                                   "IS NOT NULL")))
        return failure(QStringLiteral("cannot write to database"), query.lastError().text());
    m_legacyBefore =
        query.next() ? QDate::fromString(query.value(0).toString(), Qt::ISODate) : QDate();
    m_partitionsRead = true;
    return std::nullopt;
}

MaybeFailure Store::ensurePartitions(const QList<StoredRecord>& records)
{
    if (!m_partitionsRead) {
        if (auto f = readPartitions())
            return f;
    }
    QList<QDate> missing;
    QDate previous;
    for (const StoredRecord& record : records) {
        const QDate& day = record.position.day;
        if (day == previous)
            continue;
        previous = day;
        if (!day.isValid() || (m_legacyBefore.isValid() && day < m_legacyBefore) ||
            m_partitions.contains(day) || missing.contains(day))
            continue;
        missing.append(day);
    }
    if (missing.isEmpty())
        return std::nullopt;
    // Under the writers' lock: two services needing the same new day make it once.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    auto failed = [&](const QString& reason) {
        db.rollback();
        return failure(QStringLiteral("cannot write to database"), reason);
    };
    if (!db.transaction())
        return failure(QStringLiteral("cannot write to database"), db.lastError().text());
    if (!query.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kWriteLockKey)))
        return failed(query.lastError().text());
    for (const QDate& day : std::as_const(missing)) {
        // Names and bounds are made from dates, not from outside text.
        if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 PARTITION OF positions "
                                       "(PRIMARY KEY (day, id), UNIQUE (day, origin)) FOR VALUES "
                                       "FROM ('%2') TO ('%3')")
                            .arg(partitionName(day), day.toString(Qt::ISODate),
                                 day.addDays(1).toString(Qt::ISODate))))
            return failed(query.lastError().text());
    }
    if (!db.commit())
        return failed(db.lastError().text());
    for (const QDate& day : std::as_const(missing))
        m_partitions.insert(day);
    return std::nullopt;
}

} // namespace fleet
