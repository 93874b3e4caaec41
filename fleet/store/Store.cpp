#include "fleet/store/Store.h"

#include "fleet/store/PrivateFiles.h"

#include <QAtomicInt>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <libpq-fe.h>
#include <limits>
#include <sqlite3.h>
#include <sys/socket.h>
#include <type_traits>
#include <vector>

namespace fleet {

namespace {

// Rows per INSERT statement. A server is one round trip per statement, so PostgreSQL gets a hundred
// rows in each; SQLite runs in the process, and its statement preparation grows faster than
// linearly with the number of parameters, so it gets one row per statement, prepared once.
constexpr int kRowsPerServerInsert = 100;

int rowsPerInsert(const QSqlDatabase& db)
{
    return db.driverName() == QStringLiteral("QPSQL") ? kRowsPerServerInsert : 1;
}

const char* const kColumns = "id, arrival_ms, day, station, vehicle, lat, lon, field2, field5, "
                             "field6, report_text, raw, origin";
constexpr int kColumnCount = 13;

// A position replaces the latest one shown when it has a known time and comes later in the
// store's order, or when neither has a known time and it is of a later day, or of the same day
// and later in the store's order. A record of unknown time (an import, a followed log's backlog)
// never hides a report of known time; the wall clock takes no part (it may step back).
bool replacesLatest(const Position& p, qint64 id, const Position& shown, qint64 shownId)
{
    if (p.arrival)
        return id > shownId;
    if (shown.arrival)
        return false;
    return p.day > shown.day || (p.day == shown.day && id > shownId);
}

// The same rule between a new latest row (excluded) and the stored one.
const char* const kReplaceLatestSql =
    " ON CONFLICT (vehicle) DO UPDATE SET arrival_ms = excluded.arrival_ms, day = excluded.day, "
    "station = excluded.station, lat = excluded.lat, lon = excluded.lon, field2 = "
    "excluded.field2, field5 = excluded.field5, field6 = excluded.field6, report_text = "
    "excluded.report_text, position_id = excluded.position_id WHERE (excluded.arrival_ms IS NOT "
    "NULL AND excluded.position_id > latest.position_id) OR (excluded.arrival_ms IS NULL AND "
    "latest.arrival_ms IS NULL AND (excluded.day > latest.day OR (excluded.day = latest.day AND "
    "excluded.position_id > latest.position_id)))";

QString dayText(const QDate& day)
{
    // The rows of a batch nearly always share their day: its text is made once.
    thread_local QDate lastDay;
    thread_local QString lastText;
    if (day != lastDay || lastText.isNull()) {
        lastText = day.toString(Qt::ISODate);
        lastDay = day;
    }
    return lastText;
}

// PostgreSQL's text cannot hold U+0000; both stores keep the same text, the raw bytes keep all.
QString storableText(const QString& text)
{
    if (!text.contains(QChar(u'\0')))
        return text;
    QString clean = text;
    clean.replace(QChar(u'\0'), QChar(0xFFFD));
    return clean;
}

QVariant nullOf(QMetaType::Type type)
{
    return QVariant(QMetaType(type));
}

void bindPosition(QSqlQuery& query, qint64 id, const StoredRecord& record)
{
    const Position& p = record.position;
    query.addBindValue(id);
    query.addBindValue(p.arrival ? QVariant(p.arrival->toMSecsSinceEpoch())
                                 : nullOf(QMetaType::LongLong));
    query.addBindValue(dayText(p.day));
    query.addBindValue(storableText(p.station));
    query.addBindValue(p.vehicle);
    query.addBindValue(p.lat);
    query.addBindValue(p.lon);
    query.addBindValue(p.field2);
    query.addBindValue(storableText(p.field5));
    query.addBindValue(storableText(p.field6));
    query.addBindValue(storableText(p.text));
    query.addBindValue(p.raw ? QVariant(*p.raw) : nullOf(QMetaType::QByteArray));
    query.addBindValue(record.origin.isEmpty() ? nullOf(QMetaType::QString)
                                               : QVariant(record.origin));
}

QString valuesSql(const QString& head, int columns, int rows, const QString& tail)
{
    QString row = QStringLiteral("(?");
    for (int i = 1; i < columns; ++i)
        row += QStringLiteral(",?");
    row += QLatin1Char(')');
    QString sql = head + QStringLiteral(" VALUES ");
    for (int r = 0; r < rows; ++r) {
        if (r)
            sql += QLatin1Char(',');
        sql += row;
    }
    return sql + tail;
}

// Runs "head VALUES (...),(...) tail" over the items, rowsPerInsert rows per statement.
// statement gives the prepared query for an SQL text (or null, with the reason in error).
template <typename T, typename Bind>
bool execRows(const std::function<QSqlQuery*(const QString&)>& statement, QString& error,
              int perStatement, const QString& head, int columns, const QString& tail,
              const QList<T>& items, Bind bind)
{
    // The statement's text is made again only when the number of rows changes (at most once,
    // for the last statement): one row per statement is a hundred texts per batch otherwise.
    QSqlQuery* query = nullptr;
    int queryRows = 0;
    for (qsizetype start = 0; start < items.size(); start += perStatement) {
        const int rows = int(std::min<qsizetype>(perStatement, items.size() - start));
        if (rows != queryRows) {
            query = statement(valuesSql(head, columns, rows, tail));
            queryRows = rows;
        }
        if (!query)
            return false;
        for (int r = 0; r < rows; ++r)
            bind(*query, items[start + r]);
        if (!query->exec()) {
            error = query->lastError().text();
            return false;
        }
    }
    return true;
}

QString insertSql(int rows, bool ignoreDuplicates)
{
    QString placeholders = QStringLiteral("(?");
    for (int i = 1; i < kColumnCount; ++i)
        placeholders += QStringLiteral(",?");
    placeholders += QLatin1Char(')');
    QString sql = QStringLiteral("INSERT INTO positions (%1) VALUES ").arg(QLatin1String(kColumns));
    for (int r = 0; r < rows; ++r) {
        if (r)
            sql += QLatin1Char(',');
        sql += placeholders;
    }
    if (ignoreDuplicates)
        sql += QStringLiteral(" ON CONFLICT DO NOTHING");
    return sql;
}

std::optional<QDateTime> arrivalFrom(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
}

QAtomicInt connectionCounter;

PGconn* postgresqlHandle(const QSqlDatabase& db);

// The name of the partition of positions that holds one day (PostgreSQL).
QString partitionName(const QDate& day)
{
    return QStringLiteral("positions_d") + day.toString(QStringLiteral("yyyyMMdd"));
}

// Whether a failed write was refused for the records themselves, or the database cannot write now.
// SQLite: a constraint, a type mismatch, a value too big or out of range; PostgreSQL: the classes
// 22 (data exception) and 23 (integrity constraint violation). Everything else (full, busy, locked,
// read-only, I/O, a lost connection, a timeout) is worth writing again later.
int failureCode(const QSqlError& error, bool pg)
{
    const QString native = error.nativeErrorCode();
    if (pg)
        return native.startsWith(QLatin1String("22")) || native.startsWith(QLatin1String("23"))
                   ? kRecordsRefused
                   : kDatabaseUnavailable;
    bool ok = false;
    const int code = native.toInt(&ok) & 0xff;
    if (ok && (code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG ||
               code == SQLITE_RANGE))
        return kRecordsRefused;
    return kDatabaseUnavailable;
}

// Big-endian binary values of PostgreSQL's COPY format.
void appendBinary(QByteArray& out, quint64 bits, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((bits >> (8 * i)) & 0xff));
}

void appendField(QByteArray& out, const QByteArray& bytes)
{
    appendBinary(out, quint32(bytes.size()), 4);
    out.append(bytes);
}

void appendNull(QByteArray& out)
{
    appendBinary(out, 0xffffffffu, 4);
}

void appendInt8(QByteArray& out, qint64 value)
{
    appendBinary(out, 8, 4);
    appendBinary(out, quint64(value), 8);
}

void appendInt4(QByteArray& out, qint32 value)
{
    appendBinary(out, 4, 4);
    appendBinary(out, quint32(value), 4);
}

void appendFloat8(QByteArray& out, double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    appendInt8(out, qint64(bits));
}

// Rows without an origin in one COPY in PostgreSQL's binary format: no statement text, no
// parameters, no per-row round trip.
// sqlstate: the server's code for a failure (empty when the connection failed).
std::optional<QString> copyPositions(PGconn* connection, const QList<StoredRecord>& rows,
                                     const QList<qint64>& ids, QString* sqlstate)
{
    auto connectionError = [&] { return QString::fromUtf8(PQerrorMessage(connection)).trimmed(); };
    // Every result is read to the end, so that the connection is left as Qt's driver expects it.
    auto stateOf = [&](const PGresult* result) {
        if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE))
            *sqlstate = QString::fromLatin1(code);
    };
    auto finish = [&](std::optional<QString> error) {
        while (PGresult* result = PQgetResult(connection)) {
            if (!error && PQresultStatus(result) != PGRES_COMMAND_OK) {
                error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
                stateOf(result);
            }
            PQclear(result);
        }
        return error;
    };
    const QByteArray sql = QByteArrayLiteral("COPY positions (") + kColumns +
                           QByteArrayLiteral(") FROM STDIN (FORMAT binary)");
    PGresult* start = PQexec(connection, sql.constData());
    const ExecStatusType status = PQresultStatus(start);
    std::optional<QString> error;
    if (status != PGRES_COPY_IN) {
        error = QString::fromUtf8(PQresultErrorMessage(start)).trimmed();
        stateOf(start);
    }
    PQclear(start);
    if (error)
        return finish(error);

    QByteArray out;
    out.reserve(1 << 20);
    out.append("PGCOPY\n\377\r\n\0", 11);
    appendBinary(out, 0, 4); // flags
    appendBinary(out, 0, 4); // no header extension
    auto send = [&] {
        if (PQputCopyData(connection, out.constData(), int(out.size())) != 1)
            return false;
        out.clear();
        return true;
    };
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Position& p = rows[i].position;
        appendBinary(out, kColumnCount, 2);
        appendInt8(out, ids[i]);
        if (p.arrival)
            appendInt8(out, p.arrival->toMSecsSinceEpoch());
        else
            appendNull(out);
        appendField(out, dayText(p.day).toLatin1());
        appendField(out, storableText(p.station).toUtf8());
        appendInt4(out, p.vehicle);
        appendFloat8(out, p.lat);
        appendFloat8(out, p.lon);
        appendInt4(out, p.field2);
        appendField(out, storableText(p.field5).toUtf8());
        appendField(out, storableText(p.field6).toUtf8());
        appendField(out, storableText(p.text).toUtf8());
        if (p.raw)
            appendField(out, *p.raw);
        else
            appendNull(out);
        if (rows[i].origin.isEmpty())
            appendNull(out);
        else
            appendField(out, rows[i].origin.toUtf8());
        if (out.size() > (1 << 20) - 4096 && !send())
            return finish(connectionError());
    }
    appendBinary(out, 0xffff, 2); // the end of the rows
    if (!send() || PQputCopyEnd(connection, nullptr) != 1)
        return finish(connectionError());
    return finish(std::nullopt);
}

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
const char* const kStoreTables[] = {"daily_counts", "fleet_meta", "follow_state", "latest",
                                    "positions"};

// Why the SQLite file at path is not a store this program may change, or nothing when it is one
// (or is new, or empty). It reads the file and changes nothing: the connection is read-only and,
// unless a write-ahead log with content lies beside it, opened as immutable, so that SQLite
// neither locks the file nor leaves -wal or -shm files behind.
std::optional<QString> sqliteRefusal(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.size() == 0)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read it (%1)").arg(file.errorString());
    const QByteArray header = file.read(100);
    file.close();
    static constexpr char kMagic[] = "SQLite format 3";
    if (header.size() < 100 || std::memcmp(header.constData(), kMagic, sizeof kMagic) != 0)
        return QStringLiteral("it is not an SQLite database");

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
} // namespace

QString vehicleStateName(VehicleState state)
{
    switch (state) {
    case VehicleState::Live:
        return QStringLiteral("live");
    case VehicleState::Stale:
        return QStringLiteral("stale");
    case VehicleState::Offline:
        break;
    }
    return QStringLiteral("offline");
}

Store::Store(DatabaseLocation location)
    : m_location(std::move(location)),
      m_connection(QStringLiteral("ombrel-fleet-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
{
}

Store::~Store()
{
    m_prepared.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

Failure Store::failure(const QString& what, const QString& reason) const
{
    return Failure{ErrorCode::FileAccess,
                   QStringLiteral("%1 %2: %3").arg(what, m_location.display, reason)};
}

Result<std::unique_ptr<Store>> Store::open(const DatabaseLocation& location)
{
    std::unique_ptr<Store> store(new Store(location));
    if (MaybeFailure f = store->openConnection())
        return *f;
    if (MaybeFailure f = store->upgradeSchema())
        return *f;
    store->rememberHandles();
    return store;
}

MaybeFailure Store::openConnection()
{
    const bool pg = isPostgresql();
    const QString driver = pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver))
        return failure(QStringLiteral("cannot open database"),
                       pg ? QStringLiteral("the Qt PostgreSQL driver is not installed "
                                           "(Debian: libqt6sql6-psql)")
                          : QStringLiteral("the Qt SQLite driver is not installed "
                                           "(Debian: libqt6sql6-sqlite)"));
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isValid())
        db = QSqlDatabase::addDatabase(driver, m_connection);
    if (pg) {
        db.setHostName(m_location.host);
        if (m_location.port > 0)
            db.setPort(m_location.port);
        db.setUserName(m_location.user);
        db.setPassword(m_location.password);
        db.setDatabaseName(m_location.database);
        // Short timeouts: a server that vanishes without closing the connection is noticed within
        // seconds rather than after the system's TCP timeouts (minutes).
        db.setConnectOptions(QStringLiteral("connect_timeout=2;keepalives_idle=5;"
                                            "keepalives_interval=2;keepalives_count=2"));
    } else {
        const QFileInfo file(m_location.sqlitePath);
        if (file.isDir())
            return failure(QStringLiteral("cannot open database"), QStringLiteral("a folder"));
        // Private, whatever the umask: the positions of vehicles are personal data.
        if (MaybeFailure f = makePrivateFolders(file.absolutePath()))
            return failure(QStringLiteral("cannot open database"), f->description);
        if (MaybeFailure f = makePrivateFile(m_location.sqlitePath))
            return failure(QStringLiteral("cannot open database"), f->description);
        // Nothing is changed in a file that is not ours, not even its journal mode.
        if (const auto refusal = sqliteRefusal(m_location.sqlitePath))
            return failure(QStringLiteral("cannot use database"),
                           *refusal + QStringLiteral("; refusing to change it"));
        db.setDatabaseName(m_location.sqlitePath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!db.open())
        return failure(QStringLiteral("cannot open database"), db.lastError().text());
    QSqlQuery query(db);
    if (pg) {
        if (!query.exec(QStringLiteral("SET client_min_messages TO warning")) ||
            !query.exec(QStringLiteral("SET statement_timeout TO '10s'")))
            return failure(QStringLiteral("cannot use database"), query.lastError().text());
    } else {
        // WAL: readers (the dashboard, "vehicles") never block the writer. NORMAL is durable
        // across a crash of the program; only a power cut may lose the last transactions.
        if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !query.next())
            return failure(QStringLiteral("cannot use database"), query.lastError().text());
        if (query.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0)
            return failure(QStringLiteral("cannot use database"),
                           QStringLiteral("WAL journal mode refused"));
        // A page cache of 64 MiB keeps the indexes' hot pages in memory as the store grows.
        if (!query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
            !query.exec(QStringLiteral("PRAGMA cache_size=-65536")))
            return failure(QStringLiteral("cannot use database"), query.lastError().text());
    }
    return std::nullopt;
}

QSqlQuery* Store::prepared(const QString& sql, QString& error)
{
    auto it = m_prepared.find(sql);
    if (it != m_prepared.end())
        return &it.value();
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(sql)) {
        error = query.lastError().text();
        return nullptr;
    }
    return &m_prepared.insert(sql, std::move(query)).value();
}

MaybeFailure Store::reconnect()
{
    m_prepared.clear();
    m_sqliteHandle = nullptr;
    m_socket = -1;
    forgetPartitions();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    if (MaybeFailure f = openConnection())
        return f;
    QSqlQuery probe(QSqlDatabase::database(m_connection, false));
    if (!probe.exec(QStringLiteral("SELECT 1")))
        return failure(QStringLiteral("cannot use database"), probe.lastError().text());
    rememberHandles();
    return std::nullopt;
}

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

// The schema's versions in order, each made from the one before it by its step. A new version is
// one more step at the end (kSchemaVersion follows).
bool (*const kSchemaSteps[])(SchemaWork&) = {schemaVersion1, schemaVersion2};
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

Result<WriteOutcome> Store::write(const QList<StoredRecord>& records,
                                  const QList<FollowState>& followStates)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isOpen()) {
        Failure f = failure(QStringLiteral("cannot write to database"), QStringLiteral("not open"));
        f.code = kDatabaseUnavailable;
        return f;
    }
    const bool pg = isPostgresql();
    if (pg) {
        if (auto f = ensurePartitions(records)) {
            Failure unavailable = *f;
            unavailable.code = kDatabaseUnavailable;
            return unavailable;
        }
    }
    if (!db.transaction()) {
        Failure f = failure(QStringLiteral("cannot write to database"), db.lastError().text());
        f.code = kDatabaseUnavailable;
        return f;
    }
    WriteOutcome outcome;
    QString error;
    int code = kDatabaseUnavailable;
    auto abortWith = [&](const QString& reason) -> Result<WriteOutcome> {
        db.rollback();
        // A partition another service dropped meanwhile is made again on the next try.
        forgetPartitions();
        Failure f = failure(QStringLiteral("cannot write to database"), reason);
        f.code = code;
        return f;
    };
    auto abort = [&](const QSqlQuery& query) {
        code = failureCode(query.lastError(), isPostgresql());
        return abortWith(query.lastError().text());
    };
    const std::function<QSqlQuery*(const QString&)> statement = [&](const QString& sql) {
        return prepared(sql, error);
    };

    // The records' ids, in the batch's order. They are taken before any row is written; a
    // duplicate's id stays unused.
    QList<qint64> ids;
    if (!records.isEmpty()) {
        if (auto f = takeIds(records.size(), ids))
            return abortWith(f->description);
    }
    QList<bool> stored(records.size(), false);

    // Records with an origin go in with ON CONFLICT DO NOTHING, to learn which of them were new:
    // on SQLite one by one, on PostgreSQL a hundred a statement, the ids of the new ones returned.
    // Datagrams go in many rows per statement, on PostgreSQL in one COPY.
    QList<StoredRecord> plain;
    QList<qint64> plainIds;
    QList<qsizetype> keyed;
    plain.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (!records[i].origin.isEmpty()) {
            keyed.append(i);
            continue;
        }
        plain.append(records[i]);
        plainIds.append(ids[i]);
        stored[i] = true;
    }
    if (pg) {
        QSet<qint64> inserted;
        QSqlQuery* query = nullptr;
        int queryRows = 0;
        for (qsizetype start = 0; start < keyed.size(); start += kRowsPerServerInsert) {
            const int rows = int(std::min<qsizetype>(kRowsPerServerInsert, keyed.size() - start));
            if (rows != queryRows) {
                query = statement(insertSql(rows, true) + QStringLiteral(" RETURNING id"));
                queryRows = rows;
            }
            if (!query)
                return abortWith(error);
            for (int r = 0; r < rows; ++r)
                bindPosition(*query, ids[keyed[start + r]], records[keyed[start + r]]);
            if (!query->exec())
                return abort(*query);
            while (query->next())
                inserted.insert(query->value(0).toLongLong());
            query->finish();
        }
        for (const qsizetype i : std::as_const(keyed))
            stored[i] = inserted.contains(ids[i]);
    } else {
        QSqlQuery* single = nullptr;
        for (const qsizetype i : std::as_const(keyed)) {
            if (!single && !(single = statement(insertSql(1, true))))
                return abortWith(error);
            bindPosition(*single, ids[i], records[i]);
            if (!single->exec())
                return abort(*single);
            stored[i] = single->numRowsAffected() > 0;
        }
    }
    PGconn* handle = pg && !plain.isEmpty() ? postgresqlHandle(db) : nullptr;
    if (handle) {
        QString sqlstate;
        if (const auto copyError = copyPositions(handle, plain, plainIds, &sqlstate)) {
            code = sqlstate.startsWith(QLatin1String("22")) || sqlstate.startsWith(QLatin1String("23"))
                       ? kRecordsRefused
                       : kDatabaseUnavailable;
            return abortWith(*copyError);
        }
        plain.clear();
    }
    const int perStatement = rowsPerInsert(db);
    QSqlQuery* many = nullptr;
    int manyRows = 0;
    for (qsizetype start = 0; start < plain.size(); start += perStatement) {
        const int rows = int(std::min<qsizetype>(perStatement, plain.size() - start));
        if (rows != manyRows) {
            many = statement(insertSql(rows, false));
            manyRows = rows;
        }
        if (!many)
            return abortWith(error);
        for (int r = 0; r < rows; ++r)
            bindPosition(*many, plainIds[start + r], plain[start + r]);
        if (!many->exec())
            return abort(*many);
    }

    // Each vehicle's latest among the new rows, taken in the store's order as the rule of
    // replacesLatest says; the stored latest row is replaced by the same rule below.
    struct Shown
    {
        const Position* position;
        qint64 id;
    };
    QHash<int, Shown> latest;
    QHash<QPair<int, QDate>, qint64> counts;
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (!stored[i]) {
            ++outcome.duplicates;
            continue;
        }
        const Position& p = records[i].position;
        ++outcome.stored;
        auto it = latest.find(p.vehicle);
        if (it == latest.end() || replacesLatest(p, ids[i], *it->position, it->id))
            latest.insert(p.vehicle, {&p, ids[i]});
        ++counts[qMakePair(p.vehicle, p.day)];
    }

    if (!latest.isEmpty()) {
        const QList<Shown> newest = latest.values();
        if (!execRows(statement, error, rowsPerInsert(db),
                      QStringLiteral("INSERT INTO latest (vehicle, arrival_ms, day, station, lat, "
                                     "lon, field2, field5, field6, report_text, position_id)"),
                      11, QString::fromLatin1(kReplaceLatestSql), newest,
                      [](QSqlQuery& q, const Shown& shown) {
                          const Position* p = shown.position;
                          q.addBindValue(p->vehicle);
                          q.addBindValue(p->arrival ? QVariant(p->arrival->toMSecsSinceEpoch())
                                                    : nullOf(QMetaType::LongLong));
                          q.addBindValue(dayText(p->day));
                          q.addBindValue(storableText(p->station));
                          q.addBindValue(p->lat);
                          q.addBindValue(p->lon);
                          q.addBindValue(p->field2);
                          q.addBindValue(storableText(p->field5));
                          q.addBindValue(storableText(p->field6));
                          q.addBindValue(storableText(p->text));
                          q.addBindValue(shown.id);
                      }))
            return abortWith(error);
        QList<std::pair<QPair<int, QDate>, qint64>> perDay;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            perDay.append({it.key(), it.value()});
        if (!execRows(statement, error, rowsPerInsert(db),
                      QStringLiteral("INSERT INTO daily_counts (vehicle, day, reports)"), 3,
                      QStringLiteral(" ON CONFLICT (day, vehicle) DO UPDATE SET reports = "
                                     "daily_counts.reports + excluded.reports"),
                      perDay, [](QSqlQuery& q, const std::pair<QPair<int, QDate>, qint64>& c) {
                          q.addBindValue(c.first.first);
                          q.addBindValue(dayText(c.first.second));
                          q.addBindValue(c.second);
                      }))
            return abortWith(error);
    }

    if (!followStates.isEmpty()) {
        QSqlQuery state(db);
        if (!state.prepare(QStringLiteral(
                "INSERT INTO follow_state (path, file_offset, identity) VALUES (?,?,?) ON "
                "CONFLICT (path) DO UPDATE SET file_offset = excluded.file_offset, identity = "
                "excluded.identity")))
            return abort(state);
        for (const FollowState& f : followStates) {
            state.addBindValue(f.path);
            state.addBindValue(f.offset);
            state.addBindValue(f.identity);
            if (!state.exec())
                return abort(state);
        }
    }
    if (!db.commit()) {
        code = failureCode(db.lastError(), isPostgresql());
        return abortWith(db.lastError().text());
    }
    return outcome;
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

MaybeFailure Store::takeIds(qsizetype count, QList<qint64>& ids)
{
    QString error;
    auto failed = [&](const QString& reason) {
        return failure(QStringLiteral("cannot write to database"), reason);
    };
    ids.clear();
    ids.reserve(count);
    if (isPostgresql()) {
        // Writers of one database take their ids one transaction after the other, each holding
        // this lock until it commits: so ids grow in the order in which the rows become visible,
        // across every service that writes here.
        QSqlQuery* lock =
            prepared(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kWriteLockKey), error);
        if (!lock)
            return failed(error);
        if (!lock->exec())
            return failed(lock->lastError().text());
        lock->finish();
        QSqlQuery* next = prepared(QStringLiteral("SELECT nextval('positions_id_seq') FROM "
                                                  "generate_series(1, ?)"),
                                   error);
        if (!next)
            return failed(error);
        next->addBindValue(qint64(count));
        if (!next->exec())
            return failed(next->lastError().text());
        while (next->next())
            ids.append(next->value(0).toLongLong());
        next->finish();
        std::sort(ids.begin(), ids.end());
    } else {
        // The write lock is taken by the first statement, before the counter is read. Rows
        // written around this program (with SQLite's own ids) are never given an id again.
        QSqlQuery* bump = prepared(
            QStringLiteral("UPDATE fleet_meta SET value = MAX(CAST(value AS INTEGER), (SELECT "
                           "COALESCE(MAX(id), 0) FROM positions)) + ? WHERE key = "
                           "'last_position_id'"),
            error);
        QSqlQuery* read = prepared(QStringLiteral("SELECT CAST(value AS INTEGER) FROM fleet_meta "
                                                  "WHERE key = 'last_position_id'"),
                                   error);
        if (!bump || !read)
            return failed(error);
        bump->addBindValue(qint64(count));
        if (!bump->exec())
            return failed(bump->lastError().text());
        if (!read->exec() || !read->next())
            return failed(read->lastError().isValid() ? read->lastError().text()
                                                      : QStringLiteral("no id counter"));
        const qint64 last = read->value(0).toLongLong();
        read->finish();
        for (qint64 id = last - count + 1; id <= last; ++id)
            ids.append(id);
    }
    if (ids.size() != count)
        return failed(
            QStringLiteral("the id sequence gave %1 ids for %2 rows").arg(ids.size()).arg(count));
    return std::nullopt;
}

namespace {

const char* const kVehiclesNowSql =
    "SELECT l.vehicle, l.arrival_ms, l.day, l.station, l.lat, l.lon, l.field2, l.field5, "
    "l.field6, l.report_text, COALESCE(c.reports, 0), l.position_id FROM latest l LEFT JOIN "
    "daily_counts c ON "
    "c.vehicle = l.vehicle AND c.day = ? ORDER BY l.vehicle";

QDate dayFrom(QByteArrayView text)
{
    // "YYYY-MM-DD", as written by dayText.
    if (text.size() != 10)
        return QDate();
    auto number = [&](qsizetype from, qsizetype n) {
        int value = 0;
        for (qsizetype i = from; i < from + n; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    return QDate(number(0, 4), number(5, 2), number(8, 2));
}

void setState(VehicleNow& v, qint64 nowMs, double staleMinutes, int offlineMinutes)
{
    if (!v.last.arrival)
        return;
    const qint64 age = nowMs - v.last.arrival->toMSecsSinceEpoch();
    if (age < qint64(staleMinutes * 60'000))
        v.state = VehicleState::Live;
    else if (age < qint64(offlineMinutes) * 60'000)
        v.state = VehicleState::Stale;
}

// Qt's SQL drivers turn every column of every row into a QVariant first; for the ten thousand
// rows of the fleet now that was four fifths of the time (measured), so this one query reads the
// rows straight from the connection's own handle. PostgreSQL reads the same tables in two
// statements (below).
std::optional<QString> sqliteVehiclesNow(sqlite3* handle, const QString& today, qint64 nowMs,
                                         double staleMinutes, int offlineMinutes,
                                         QList<VehicleNow>& vehicles)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, kVehiclesNowSql, -1, &statement, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(handle));
    const QByteArray day = today.toUtf8();
    sqlite3_bind_text(statement, 1, day.constData(), int(day.size()), SQLITE_TRANSIENT);
    vehicles.reserve(10'000);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        VehicleNow v;
        Position& p = v.last;
        p.vehicle = sqlite3_column_int(statement, 0);
        if (sqlite3_column_type(statement, 1) != SQLITE_NULL)
            p.arrival = QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(statement, 1), Qt::UTC);
        p.day =
            dayFrom(QByteArrayView(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)),
                                   sqlite3_column_bytes(statement, 2)));
        p.station = columnText(statement, 3);
        p.lat = sqlite3_column_double(statement, 4);
        p.lon = sqlite3_column_double(statement, 5);
        p.field2 = sqlite3_column_int(statement, 6);
        p.field5 = columnText(statement, 7);
        p.field6 = columnText(statement, 8);
        p.text = columnText(statement, 9);
        v.reportsToday = sqlite3_column_int64(statement, 10);
        p.id = sqlite3_column_int64(statement, 11);
        setState(v, nowMs, staleMinutes, offlineMinutes);
        vehicles.append(std::move(v));
    }
    std::optional<QString> error;
    if (rc != SQLITE_DONE)
        error = QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
    return error;
}

// The same for PostgreSQL through libpq (Qt's driver converts every value to a QVariant too), in
// two statements sent together in one round trip (libpq's pipeline mode): today's counts, then the
// latest rows in the order of their key; the two are joined here. The server's own join (a hash
// join and a sort of the wide rows) took more than the reading of the rows itself (measured: 19
// against 8 ms for 10,000 vehicles), and sorting the counts there 3 ms more than here. Results
// come in binary form: numbers are copied, not printed by the server and parsed again here.
const char* const kPgCountsSql = "SELECT vehicle, reports FROM daily_counts WHERE day = $1";
const char* const kPgLatestSql =
    "SELECT vehicle, arrival_ms, day, station, lat, lon, field2, field5, field6, report_text, "
    "position_id FROM latest ORDER BY vehicle";

// A binary column's value, big-endian on the wire.
template <typename T> T binaryValue(const PGresult* result, int row, int column)
{
    using Bits = std::conditional_t<sizeof(T) == 8, quint64, quint32>;
    Bits bits = 0;
    const auto* bytes = reinterpret_cast<const uchar*>(PQgetvalue(result, row, column));
    for (size_t i = 0; i < sizeof(T); ++i)
        bits = Bits(bits << 8) | bytes[i];
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// True when each column has the binary width given (0: text of any length), as this code reads it.
bool hasWidths(const PGresult* result, std::initializer_list<int> widths)
{
    if (PQnfields(result) != int(widths.size()))
        return false;
    int column = 0;
    for (const int width : widths) {
        if (PQfformat(result, column) != 1 || (width > 0 && PQfsize(result, column) != width))
            return false;
        ++column;
    }
    return true;
}

// Texts of consecutive rows are often the same (one station, the same status): those share one
// string instead of each decoding and allocating its own.
class TextColumn
{
public:
    QString take(const PGresult* result, int row, int column)
    {
        const char* data = PQgetvalue(result, row, column);
        const int size = PQgetlength(result, row, column);
        if (size != m_bytes.size() || std::memcmp(data, m_bytes.constData(), size_t(size)) != 0) {
            m_bytes = QByteArray(data, size);
            m_text = QString::fromUtf8(m_bytes);
        }
        return m_text;
    }

private:
    QByteArray m_bytes;
    QString m_text;
};

std::optional<QString> postgresqlVehiclesNow(PGconn* connection, const QString& today, qint64 nowMs,
                                             double staleMinutes, int offlineMinutes,
                                             QList<VehicleNow>& vehicles)
{
    const QByteArray day = today.toUtf8();
    const char* values[1] = {day.constData()};
    auto connectionError = [&] { return QString::fromUtf8(PQerrorMessage(connection)).trimmed(); };
    if (!PQenterPipelineMode(connection))
        return connectionError();
    const bool sent =
        PQsendQueryParams(connection, kPgCountsSql, 1, nullptr, values, nullptr, nullptr, 1) &&
        PQsendQueryParams(connection, kPgLatestSql, 0, nullptr, nullptr, nullptr, nullptr, 1) &&
        PQpipelineSync(connection);
    // Every result up to the pipeline's end is read, whatever happens, so that the connection is
    // left as Qt's driver expects it.
    PGresult* latest = nullptr;
    PGresult* counts = nullptr;
    std::optional<QString> error;
    if (!sent)
        error = connectionError();
    int statement = 0;
    while (sent) {
        PGresult* result = PQgetResult(connection);
        if (!result) {
            // The end of one statement's results; more ends than statements: the connection
            // broke before the pipeline's end.
            if (++statement > 2)
                break;
            continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            break;
        }
        if (status == PGRES_TUPLES_OK && statement == 0 && !counts) {
            counts = result;
            continue;
        }
        if (status == PGRES_TUPLES_OK && statement == 1 && !latest) {
            latest = result;
            continue;
        }
        if (!error)
            error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        PQclear(result);
        if (status == PGRES_FATAL_ERROR && PQstatus(connection) == CONNECTION_BAD)
            break;
    }
    PQexitPipelineMode(connection);
    if (!error && (!latest || !counts))
        error = QStringLiteral("no answer from the server");
    if (!error &&
        (!hasWidths(latest, {4, 8, 0, 0, 8, 8, 4, 0, 0, 0, 8}) || !hasWidths(counts, {4, 8})))
        error = QStringLiteral("unexpected column types in the tables latest and daily_counts");
    if (!error) {
        const int rows = PQntuples(latest);
        std::vector<std::pair<qint32, qint64>> today(size_t(PQntuples(counts)));
        for (size_t c = 0; c < today.size(); ++c)
            today[c] = {binaryValue<qint32>(counts, int(c), 0),
                        binaryValue<qint64>(counts, int(c), 1)};
        std::sort(today.begin(), today.end());
        vehicles.reserve(rows);
        TextColumn station, field5, field6, text;
        size_t c = 0;
        for (int r = 0; r < rows; ++r) {
            VehicleNow v;
            Position& p = v.last;
            p.vehicle = binaryValue<qint32>(latest, r, 0);
            if (!PQgetisnull(latest, r, 1))
                p.arrival =
                    QDateTime::fromMSecsSinceEpoch(binaryValue<qint64>(latest, r, 1), Qt::UTC);
            p.day = dayFrom(QByteArrayView(PQgetvalue(latest, r, 2), PQgetlength(latest, r, 2)));
            p.station = station.take(latest, r, 3);
            p.lat = binaryValue<double>(latest, r, 4);
            p.lon = binaryValue<double>(latest, r, 5);
            p.field2 = binaryValue<qint32>(latest, r, 6);
            p.field5 = field5.take(latest, r, 7);
            p.field6 = field6.take(latest, r, 8);
            p.text = text.take(latest, r, 9);
            p.id = binaryValue<qint64>(latest, r, 10);
            while (c < today.size() && today[c].first < p.vehicle)
                ++c;
            if (c < today.size() && today[c].first == p.vehicle)
                v.reportsToday = today[c].second;
            setState(v, nowMs, staleMinutes, offlineMinutes);
            vehicles.append(std::move(v));
        }
    }
    PQclear(latest);
    PQclear(counts);
    return error;
}

PGconn* postgresqlHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The driver registers the pointer under libpq's struct name.
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

} // namespace

Result<QList<VehicleNow>> Store::vehiclesNow(const QDateTime& now, double staleMinutes,
                                             int offlineMinutes)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    const QString today = dayText(now.toLocalTime().date());
    const qint64 nowMs = now.toMSecsSinceEpoch();
    QList<VehicleNow> vehicles;
    if (sqlite3* handle = isPostgresql() ? nullptr : sqliteHandle(db)) {
        if (const auto error =
                sqliteVehiclesNow(handle, today, nowMs, staleMinutes, offlineMinutes, vehicles))
            return failure(QStringLiteral("cannot read database"), *error);
        return vehicles;
    }
    if (PGconn* handle = isPostgresql() ? postgresqlHandle(db) : nullptr) {
        if (const auto error =
                postgresqlVehiclesNow(handle, today, nowMs, staleMinutes, offlineMinutes, vehicles))
            return failure(QStringLiteral("cannot read database"), *error);
        return vehicles;
    }

    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromLatin1(kVehiclesNowSql)))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    query.addBindValue(today);
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    while (query.next()) {
        VehicleNow v;
        Position& p = v.last;
        p.vehicle = query.value(0).toInt();
        p.arrival = arrivalFrom(query.value(1));
        p.day = dayFrom(query.value(2).toString().toLatin1());
        p.station = query.value(3).toString();
        p.lat = query.value(4).toDouble();
        p.lon = query.value(5).toDouble();
        p.field2 = query.value(6).toInt();
        p.field5 = query.value(7).toString();
        p.field6 = query.value(8).toString();
        p.text = query.value(9).toString();
        v.reportsToday = query.value(10).toLongLong();
        p.id = query.value(11).toLongLong();
        setState(v, nowMs, staleMinutes, offlineMinutes);
        vehicles.append(std::move(v));
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return vehicles;
}

namespace {

// Track's query. Bounded by day first, so that the index on (vehicle, day, arrival_ms) (or the
// one on day, for all vehicles) serves it. A report's day is the local date of its arrival, except
// for a live record read from the end of yesterday's log just after midnight (yesterday's day,
// today's arrival): the outer bound is a day wider on each side for those. SQLite would otherwise
// read the untimed branch through the arrival index, every untimed row of every day ("+" keeps it
// from that index).
QString trackSql(bool oneVehicle, bool pg)
{
    QString sql = QStringLiteral("SELECT id, arrival_ms, day, station, vehicle, lat, lon, field2, "
                                 "field5, field6, report_text, raw FROM positions WHERE ");
    if (oneVehicle)
        sql += QStringLiteral("vehicle = ? AND ");
    sql += QStringLiteral("day >= ? AND day <= ? AND ((arrival_ms >= ? AND arrival_ms <= ?) OR "
                          "(%1arrival_ms IS NULL AND day >= ? AND day <= ?)) ORDER BY vehicle, "
                          "day, id")
               .arg(pg ? QString() : QStringLiteral("+"));
    return sql;
}

QVariantList trackValues(std::optional<int> vehicle, std::optional<QDateTime> from,
                         std::optional<QDateTime> to)
{
    const std::optional<QDate> fromDay =
        from ? std::optional<QDate>(from->toLocalTime().date()) : std::nullopt;
    const std::optional<QDate> toDay =
        to ? std::optional<QDate>(to->toLocalTime().date()) : std::nullopt;
    const QString first = QStringLiteral("0000-00-00");
    const QString last = QStringLiteral("9999-99-99");
    QVariantList values;
    if (vehicle)
        values.append(*vehicle);
    values.append(fromDay ? fromDay->addDays(-1).toString(Qt::ISODate) : first);
    values.append(toDay ? toDay->addDays(1).toString(Qt::ISODate) : last);
    values.append(from ? from->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
    values.append(to ? to->toMSecsSinceEpoch() : std::numeric_limits<qint64>::max());
    values.append(fromDay ? fromDay->toString(Qt::ISODate) : first);
    values.append(toDay ? toDay->toString(Qt::ISODate) : last);
    return values;
}

} // namespace

Result<QStringList> Store::explainTrack(std::optional<int> vehicle, std::optional<QDateTime> from,
                                        std::optional<QDateTime> to)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    const QString sql = trackSql(bool(vehicle), isPostgresql());
    const QVariantList values = trackValues(vehicle, from, to);
    bool ran = false;
    if (isPostgresql()) {
        // A server cannot prepare an EXPLAIN: the values (numbers and dates made here) are
        // written into its text.
        QString text = QStringLiteral("EXPLAIN ");
        qsizetype next = 0;
        for (const QChar c : sql) {
            if (c != QLatin1Char('?')) {
                text += c;
                continue;
            }
            const QVariant& v = values[next++];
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

Result<QList<Position>> Store::track(std::optional<int> vehicle, std::optional<QDateTime> from,
                                     std::optional<QDateTime> to)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    bool ran = query.prepare(trackSql(bool(vehicle), isPostgresql()));
    for (const QVariant& v : trackValues(vehicle, from, to))
        query.addBindValue(v);
    if (!ran || !query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    QList<Position> positions;
    while (query.next()) {
        Position p;
        p.id = query.value(0).toLongLong();
        p.arrival = arrivalFrom(query.value(1));
        p.day = QDate::fromString(query.value(2).toString(), Qt::ISODate);
        p.station = query.value(3).toString();
        p.vehicle = query.value(4).toInt();
        p.lat = query.value(5).toDouble();
        p.lon = query.value(6).toDouble();
        p.field2 = query.value(7).toInt();
        p.field5 = query.value(8).toString();
        p.field6 = query.value(9).toString();
        p.text = query.value(10).toString();
        const QVariant raw = query.value(11);
        if (!raw.isNull())
            p.raw = raw.toByteArray();
        positions.append(std::move(p));
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return positions;
}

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
    if (deleted == 0) {
        QSqlQuery counts(db);
        counts.prepare(QStringLiteral("DELETE FROM daily_counts WHERE day < ?"));
        counts.addBindValue(dayText(firstKeptDay));
        if (!counts.exec())
            return failure(QStringLiteral("cannot delete from database"),
                           counts.lastError().text());
    }
    return deleted;
}

void Store::rememberHandles()
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    m_sqliteHandle = isPostgresql() ? nullptr : sqliteHandle(db);
    const PGconn* pg = isPostgresql() ? postgresqlHandle(db) : nullptr;
    m_socket = pg ? PQsocket(pg) : -1;
}

void Store::interrupt()
{
    if (m_sqliteHandle)
        sqlite3_interrupt(static_cast<sqlite3*>(m_sqliteHandle));
    else if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

int Store::socketDescriptor() const
{
    if (!isPostgresql())
        return -1;
    const PGconn* handle = postgresqlHandle(QSqlDatabase::database(m_connection, false));
    return handle ? PQsocket(handle) : -1;
}

Result<qint64> Store::dropOrDeletePostgresqlDays(const QDate& firstKeptDay, int limit)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    auto failed = [&](const QString& reason) -> Result<qint64> {
        db.rollback();
        forgetPartitions();
        return failure(QStringLiteral("cannot delete from database"), reason);
    };
    if (!db.transaction())
        return failure(QStringLiteral("cannot delete from database"), db.lastError().text());
    // The oldest day partitions first: an empty one goes with the next that has rows.
    qint64 deleted = 0;
    for (;;) {
        if (!query.exec(QStringLiteral(
                "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE "
                "i.inhparent = 'positions'::regclass AND c.relname ~ '^positions_d[0-9]{8}$' "
                "ORDER BY c.relname LIMIT 1")))
            return failed(query.lastError().text());
        const QDate day = query.next() ? QDate::fromString(query.value(0).toString().mid(11),
                                                           QStringLiteral("yyyyMMdd"))
                                       : QDate();
        if (!day.isValid() || day >= firstKeptDay)
            break;
        const QString name = partitionName(day);
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(name)) || !query.next())
            return failed(query.lastError().text());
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
