// The write transaction: ids in the store's order, the rows (prepared INSERTs, on PostgreSQL one
// COPY for the datagrams), each vehicle's latest and the daily counts, the follow states; and how a
// failed write is classed (kRecordsRefused or kDatabaseUnavailable).

#include "fleet/store/PositionRows.h"
#include "fleet/store/Store.h"
#include "fleet/store/StoreInternal.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringEncoder>
#include <QVariant>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace fleet {

using detail::dayText;
using detail::postgresqlHandle;
using detail::SqliteStatements;

namespace {

// PostgreSQL's text cannot hold U+0000; both stores keep the same text, the raw bytes keep all.
QString storableText(const QString& text)
{
    if (!text.contains(QChar(u'\0')))
        return text;
    QString clean = text;
    clean.replace(QChar(u'\0'), QChar(0xFFFD));
    return clean;
}

// Whether a failed write was refused for the records themselves, or the database cannot write now.
// SQLite: a constraint, a type mismatch, a value too big or out of range; PostgreSQL: the classes
// 22 (data exception) and 23 (integrity constraint violation). Everything else (full, busy, locked,
// read-only, I/O, a lost connection, a timeout) is worth writing again later.
int postgresqlFailureCode(const QString& sqlstate)
{
    return sqlstate.startsWith(QLatin1String("22")) || sqlstate.startsWith(QLatin1String("23"))
               ? kRecordsRefused
               : kDatabaseUnavailable;
}

int sqliteFailureCode(int result)
{
    const int code = result & 0xff;
    return code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG ||
                   code == SQLITE_RANGE
               ? kRecordsRefused
               : kDatabaseUnavailable;
}

int failureCode(const QSqlError& error, bool pg)
{
    const QString native = error.nativeErrorCode();
    if (pg)
        return postgresqlFailureCode(native);
    bool ok = false;
    const int code = native.toInt(&ok);
    return ok ? sqliteFailureCode(code) : kDatabaseUnavailable;
}

// Rows per INSERT statement. A server is one round trip per statement, so PostgreSQL gets a hundred
// rows in each; SQLite runs in the process, and its statement preparation grows faster than
// linearly with the number of parameters, so it gets one row per statement, prepared once.
constexpr int kRowsPerServerInsert = 100;

int rowsPerInsert(const QSqlDatabase& db)
{
    return db.driverName() == QStringLiteral("QPSQL") ? kRowsPerServerInsert : 1;
}

// The columns of positions a write gives: the position's, in the order every reader selects them,
// then the raw line and the origin.
const QByteArray& writtenColumns()
{
    static const QByteArray columns = detail::positionColumns() + ", raw, origin";
    return columns;
}
constexpr int kColumnCount = detail::kPositionColumnCount + 2;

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

const char* const kLatestHead = "INSERT INTO latest (vehicle, arrival_ms, day, station, lat, lon, "
                                "field2, field5, field6, report_text, position_id)";
const char* const kDailyCountsHead = "INSERT INTO daily_counts (vehicle, day, reports)";
const char* const kAddCountsSql =
    " ON CONFLICT (day, vehicle) DO UPDATE SET reports = daily_counts.reports + excluded.reports";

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
    return valuesSql(
        QStringLiteral("INSERT INTO positions (%1)").arg(QLatin1String(writtenColumns())),
        kColumnCount, rows,
        ignoreDuplicates ? QStringLiteral(" ON CONFLICT DO NOTHING") : QString());
}

// One row's parameters on an SQLite statement of the write path, in order. Texts are bound as
// UTF-8 from buffers of their own (one per text parameter, kept for the next rows), which live
// until the statement has stepped: SQLite neither copies nor converts them.
class SqliteRow
{
public:
    SqliteRow(sqlite3_stmt* statement, std::string* buffers)
        : m_statement(statement), m_buffers(buffers)
    {
    }

    void integer(qint64 value) { check(sqlite3_bind_int64(m_statement, ++m_index, value)); }
    void real(double value) { check(sqlite3_bind_double(m_statement, ++m_index, value)); }
    void null() { check(sqlite3_bind_null(m_statement, ++m_index)); }
    void optional(const std::optional<QDateTime>& time)
    {
        if (time)
            integer(time->toMSecsSinceEpoch());
        else
            null();
    }
    // A null text (an invalid day's, say) is NULL, as Qt's driver binds it.
    void text(QStringView value)
    {
        if (value.isNull())
            return null();
        // A NUL of the text is kept as U+FFFD, as PostgreSQL's text cannot hold it.
        if (value.contains(QChar(u'\0')))
            return utf8(storableText(value.toString()));
        utf8(value);
    }
    // A text as it is (a record's origin, as Qt's driver bound it).
    void exactText(QStringView value) { utf8(value); }
    void blob(const std::optional<QByteArray>& bytes)
    {
        if (!bytes || bytes->isNull())
            return null();
        // A zero-length blob is a blob, not NULL (sqlite3_bind_blob takes a null pointer as NULL).
        check(sqlite3_bind_blob(m_statement, ++m_index, bytes->isEmpty() ? "" : bytes->constData(),
                                int(bytes->size()), SQLITE_STATIC));
    }
    // SQLITE_OK, or the first binding's failure.
    int result() const { return m_result; }

private:
    void utf8(QStringView value)
    {
        std::string& buffer = m_buffers[m_texts++];
        QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
        buffer.resize(size_t(encoder.requiredSpace(value.size())));
        char* const end = encoder.appendToBuffer(buffer.data(), value);
        check(sqlite3_bind_text(m_statement, ++m_index, buffer.data(), int(end - buffer.data()),
                                SQLITE_STATIC));
    }
    void check(int result)
    {
        if (m_result == SQLITE_OK)
            m_result = result;
    }

    sqlite3_stmt* m_statement;
    std::string* m_buffers;
    int m_index = 0;
    int m_texts = 0;
    int m_result = SQLITE_OK;
};

// The text buffers of one row: a position has at most six texts (day, station, field5, field6,
// report_text, origin).
struct SqliteTexts
{
    std::string buffers[6];
};

// Binds one row through bind(SqliteRow&) and runs the statement; SQLITE_DONE or the failure.
template <typename Bind> int sqliteRun(sqlite3_stmt* statement, SqliteTexts& texts, Bind bind)
{
    SqliteRow row(statement, texts.buffers);
    bind(row);
    int result = row.result();
    if (result == SQLITE_OK)
        result = sqlite3_step(statement);
    sqlite3_reset(statement);
    return result;
}

void bindSqlitePosition(SqliteRow& row, qint64 id, const StoredRecord& record)
{
    const Position& p = record.position;
    row.integer(id);
    row.optional(p.arrival);
    row.text(dayText(p.day));
    row.text(p.station);
    row.integer(p.vehicle);
    row.real(p.lat);
    row.real(p.lon);
    row.integer(p.field2);
    row.text(p.field5);
    row.text(p.field6);
    row.text(p.text);
    row.blob(p.raw);
    if (record.origin.isEmpty())
        row.null();
    else
        row.exactText(record.origin);
}

} // namespace

namespace detail {

SqliteStatements::~SqliteStatements()
{
    for (sqlite3_stmt* statement : m_statements)
        sqlite3_finalize(statement);
}

sqlite3_stmt* SqliteStatements::statement(Slot slot, const QByteArray& sql, QString& error)
{
    sqlite3_stmt*& statement = m_statements[slot];
    if (!statement &&
        sqlite3_prepare_v3(m_handle, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
        error = QString::fromUtf8(sqlite3_errmsg(m_handle));
        statement = nullptr;
    }
    return statement;
}

} // namespace detail

namespace {

// SQLite's one-row INSERT of a position (ignoreDuplicates: ON CONFLICT DO NOTHING).
const QByteArray& positionsSql(bool ignoreDuplicates)
{
    static const QByteArray plain = insertSql(1, false).toUtf8();
    static const QByteArray keyed = insertSql(1, true).toUtf8();
    return ignoreDuplicates ? keyed : plain;
}

// SQLite's one-row upserts of a vehicle's latest and of a day's count.
const QByteArray& latestSql()
{
    static const QByteArray sql =
        QByteArray(kLatestHead) + " VALUES (?,?,?,?,?,?,?,?,?,?,?)" + kReplaceLatestSql;
    return sql;
}

const QByteArray& dailyCountsSql()
{
    static const QByteArray sql = QByteArray(kDailyCountsHead) + " VALUES (?,?,?)" + kAddCountsSql;
    return sql;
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

// One-dimensional arrays in PostgreSQL's binary form, for the parameters of an INSERT ... SELECT
// FROM unnest(...): one statement for any number of rows, its text the same every time.
constexpr Oid kInt4ArrayOid = 1007;
constexpr Oid kInt8ArrayOid = 1016;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kFloat8ArrayOid = 1022;

class BinaryArray
{
public:
    BinaryArray(Oid arrayType, qsizetype count) : m_type(arrayType)
    {
        const quint32 element = arrayType == kInt4ArrayOid   ? 23
                                : arrayType == kInt8ArrayOid ? 20
                                : arrayType == kTextArrayOid ? 25
                                                             : 701;
        appendBinary(m_bytes, 1, 4); // dimensions
        appendBinary(m_bytes, 0, 4); // the has-NULL flag (the server does not rely on it)
        appendBinary(m_bytes, element, 4);
        appendBinary(m_bytes, quint64(count), 4);
        appendBinary(m_bytes, 1, 4); // the lower bound
    }
    void int4(qint32 value) { appendInt4(m_bytes, value); }
    void int8(qint64 value) { appendInt8(m_bytes, value); }
    void float8(double value) { appendFloat8(m_bytes, value); }
    void time(const std::optional<QDateTime>& time)
    {
        if (time)
            appendInt8(m_bytes, time->toMSecsSinceEpoch());
        else
            appendNull(m_bytes);
    }
    // A null text (an invalid day's) is NULL, as Qt's driver bound it.
    void text(const QString& text)
    {
        if (text.isNull())
            appendNull(m_bytes);
        else
            appendField(m_bytes, storableText(text).toUtf8());
    }
    Oid type() const { return m_type; }
    const QByteArray& bytes() const { return m_bytes; }

private:
    Oid m_type;
    QByteArray m_bytes;
};

// Runs the statement name, sql with the arrays as its parameters ($1 to $n in order), prepared on
// the connection the first time (prepared tells). The failure's text, with the server's SQLSTATE in
// sqlstate (empty when the connection failed).
std::optional<QString> execArrays(PGconn* connection, const char* name, const QByteArray& sql,
                                  bool& prepared, const QList<BinaryArray>& arrays,
                                  QString* sqlstate)
{
    auto failed = [&](PGresult* result, ExecStatusType wanted) -> std::optional<QString> {
        std::optional<QString> error;
        if (!result) {
            error = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
        } else if (PQresultStatus(result) != wanted) {
            error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
            if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE))
                *sqlstate = QString::fromLatin1(code);
        }
        PQclear(result);
        return error;
    };
    QList<Oid> types;
    QList<const char*> values;
    QList<int> lengths;
    QList<int> formats;
    for (const BinaryArray& array : arrays) {
        types.append(array.type());
        values.append(array.bytes().constData());
        lengths.append(int(array.bytes().size()));
        formats.append(1);
    }
    if (!prepared) {
        if (auto error = failed(
                PQprepare(connection, name, sql.constData(), int(arrays.size()), types.constData()),
                PGRES_COMMAND_OK))
            return error;
        prepared = true;
    }
    return failed(PQexecPrepared(connection, name, int(arrays.size()), values.constData(),
                                 lengths.constData(), formats.constData(), 0),
                  PGRES_COMMAND_OK);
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
    const QByteArray sql = QByteArrayLiteral("COPY positions (") + writtenColumns() +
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

} // namespace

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

    // SQLite's rows go in on the connection's own handle, inside the transaction Qt began: Qt's
    // binding of values costs more than SQLite's work on them.
    sqlite3* const lite = pg ? nullptr : detail::sqliteHandle(db);
    if (!pg && !lite)
        return abortWith(QStringLiteral("no SQLite handle"));
    if (lite && (!m_sqliteStatements || m_sqliteStatements->handle() != lite))
        m_sqliteStatements = std::make_unique<SqliteStatements>(lite);
    SqliteTexts texts;
    // SQLITE_DONE, or why the slot's statement could not be prepared, bound or run.
    auto sqliteStep = [&](SqliteStatements::Slot slot, const QByteArray& sql, auto bind) {
        sqlite3_stmt* const prepared = m_sqliteStatements->statement(slot, sql, error);
        if (!prepared)
            return SQLITE_ERROR; // as any failure to prepare: the database cannot write now
        return sqliteRun(prepared, texts, bind);
    };
    auto abortSqlite = [&](int result) {
        code = sqliteFailureCode(result);
        return abortWith(QString::fromUtf8(sqlite3_errmsg(lite)));
    };

    // The records' ids, in the batch's order. They are taken before any row is written; a
    // duplicate's id stays unused.
    QList<qint64> ids;
    if (!records.isEmpty()) {
        if (auto f = takeIds(records.size(), ids))
            return abortWith(f->description);
        // The texts of latest as they were before this write (for the messages below), read
        // under the write lock takeIds took: a read first would pin a snapshot that a writer
        // waiting for the lock could not move on from.
        if (!m_latestTextsLoaded) {
            if (const std::optional<QString> why = loadLatestTexts())
                return abortWith(*why);
        }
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
        for (const qsizetype i : std::as_const(keyed)) {
            const int result =
                sqliteStep(SqliteStatements::KeyedPositions, positionsSql(true),
                           [&](SqliteRow& row) { bindSqlitePosition(row, ids[i], records[i]); });
            if (result != SQLITE_DONE)
                return abortSqlite(result);
            stored[i] = sqlite3_changes(lite) > 0;
        }
        for (qsizetype i = 0; i < plain.size(); ++i) {
            const int result =
                sqliteStep(SqliteStatements::Positions, positionsSql(false),
                           [&](SqliteRow& row) { bindSqlitePosition(row, plainIds[i], plain[i]); });
            if (result != SQLITE_DONE)
                return abortSqlite(result);
        }
        plain.clear();
    }
    PGconn* handle = pg && !plain.isEmpty() ? postgresqlHandle(db) : nullptr;
    if (handle) {
        QString sqlstate;
        if (const auto copyError = copyPositions(handle, plain, plainIds, &sqlstate)) {
            code = postgresqlFailureCode(sqlstate);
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
    outcome.ids.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        outcome.ids.append(stored[i] ? ids[i] : 0);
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
        QList<std::pair<QPair<int, QDate>, qint64>> perDay;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            perDay.append({it.key(), it.value()});
        if (lite) {
            for (const Shown& shown : newest) {
                const int result =
                    sqliteStep(SqliteStatements::Latest, latestSql(), [&](SqliteRow& row) {
                        const Position* p = shown.position;
                        row.integer(p->vehicle);
                        row.optional(p->arrival);
                        row.text(dayText(p->day));
                        row.text(p->station);
                        row.real(p->lat);
                        row.real(p->lon);
                        row.integer(p->field2);
                        row.text(p->field5);
                        row.text(p->field6);
                        row.text(p->text);
                        row.integer(shown.id);
                    });
                if (result != SQLITE_DONE)
                    return abortSqlite(result);
            }
            for (const auto& [key, reports] : std::as_const(perDay)) {
                const int result = sqliteStep(SqliteStatements::DailyCounts, dailyCountsSql(),
                                              [&](SqliteRow& row) {
                                                  row.integer(key.first);
                                                  row.text(dayText(key.second));
                                                  row.integer(reports);
                                              });
                if (result != SQLITE_DONE)
                    return abortSqlite(result);
            }
        } else if (PGconn* const connection = postgresqlHandle(db)) {
            BinaryArray vehicle(kInt4ArrayOid, newest.size()),
                arrival(kInt8ArrayOid, newest.size()), day(kTextArrayOid, newest.size()),
                station(kTextArrayOid, newest.size()), lat(kFloat8ArrayOid, newest.size()),
                lon(kFloat8ArrayOid, newest.size()), field2(kInt4ArrayOid, newest.size()),
                field5(kTextArrayOid, newest.size()), field6(kTextArrayOid, newest.size()),
                text(kTextArrayOid, newest.size()), positionId(kInt8ArrayOid, newest.size());
            for (const Shown& shown : newest) {
                const Position* p = shown.position;
                vehicle.int4(p->vehicle);
                arrival.time(p->arrival);
                day.text(dayText(p->day));
                station.text(p->station);
                lat.float8(p->lat);
                lon.float8(p->lon);
                field2.int4(p->field2);
                field5.text(p->field5);
                field6.text(p->field6);
                text.text(p->text);
                positionId.int8(shown.id);
            }
            static const QByteArray latestArraysSql =
                QByteArray(kLatestHead) +
                " SELECT * FROM unnest($1::int[], $2::bigint[], $3::text[], $4::text[], "
                "$5::float8[], $6::float8[], $7::int[], $8::text[], $9::text[], $10::text[], "
                "$11::bigint[])" +
                kReplaceLatestSql;
            QString sqlstate;
            if (const auto failed =
                    execArrays(connection, "ombrel_latest", latestArraysSql, m_pgLatestPrepared,
                               {vehicle, arrival, day, station, lat, lon, field2, field5, field6,
                                text, positionId},
                               &sqlstate)) {
                code = postgresqlFailureCode(sqlstate);
                return abortWith(*failed);
            }
            BinaryArray countVehicle(kInt4ArrayOid, perDay.size()),
                countDay(kTextArrayOid, perDay.size()), reports(kInt8ArrayOid, perDay.size());
            for (const auto& [key, n] : std::as_const(perDay)) {
                countVehicle.int4(key.first);
                countDay.text(dayText(key.second));
                reports.int8(n);
            }
            static const QByteArray countsArraysSql =
                QByteArray(kDailyCountsHead) +
                " SELECT * FROM unnest($1::int[], $2::text[], $3::bigint[])" + kAddCountsSql;
            if (const auto failed =
                    execArrays(connection, "ombrel_daily_counts", countsArraysSql,
                               m_pgCountsPrepared, {countVehicle, countDay, reports}, &sqlstate)) {
                code = postgresqlFailureCode(sqlstate);
                return abortWith(*failed);
            }
        } else {
            if (!execRows(statement, error, rowsPerInsert(db), QString::fromLatin1(kLatestHead), 11,
                          QString::fromLatin1(kReplaceLatestSql), newest,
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
            if (!execRows(statement, error, rowsPerInsert(db),
                          QString::fromLatin1(kDailyCountsHead), 3,
                          QString::fromLatin1(kAddCountsSql), perDay,
                          [](QSqlQuery& q, const std::pair<QPair<int, QDate>, qint64>& c) {
                              q.addBindValue(c.first.first);
                              q.addBindValue(dayText(c.first.second));
                              q.addBindValue(c.second);
                          }))
                return abortWith(error);
        }
    }

    // The texts vehicles sent: each stored report with its time whose text is new for its
    // vehicle. Kept apart until the commit, so that a write that fails changes nothing.
    QHash<int, size_t> newTexts;
    if (outcome.stored > 0) {
        QSqlQuery* message = nullptr;
        for (qsizetype i = 0; i < records.size(); ++i) {
            const Position& p = records[i].position;
            if (!stored[i] || !p.arrival)
                continue;
            const auto known = newTexts.constFind(p.vehicle);
            const auto stored = m_latestTexts.constFind(p.vehicle);
            const QString text = storableText(p.text);
            const size_t key = textKey(text);
            // A vehicle never seen has an empty text before its first.
            const size_t before = known != newTexts.cend() ? *known
                                  : stored != m_latestTexts.cend() ? *stored
                                                                   : textKey(QString());
            if (key == before)
                continue;
            newTexts.insert(p.vehicle, key);
            if (text.isEmpty())
                continue;
            if (!message &&
                !(message = statement(QStringLiteral(
                      "INSERT INTO messages (time_ms, vehicle, station, message_text, "
                      "position_id) VALUES (?,?,?,?,?)"))))
                return abortWith(error);
            message->addBindValue(p.arrival->toMSecsSinceEpoch());
            message->addBindValue(p.vehicle);
            message->addBindValue(p.station.isNull() ? QStringLiteral("") : storableText(p.station));
            message->addBindValue(text);
            message->addBindValue(ids[i]);
            if (!message->exec())
                return abort(*message);
        }
        // Done with it: a statement left open holds on to the connection (SQLite).
        if (message)
            message->finish();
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
    for (auto it = newTexts.cbegin(); it != newTexts.cend(); ++it)
        m_latestTexts.insert(it.key(), it.value());
    return outcome;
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
        // The lock and the ids in one round trip (the texts are numbers of ours).
        if (PGconn* const connection =
                postgresqlHandle(QSqlDatabase::database(m_connection, false))) {
            const QByteArray sql =
                "SELECT pg_advisory_xact_lock(" + QByteArray::number(kWriteLockKey) +
                "); SELECT nextval('positions_id_seq') FROM generate_series(1, " +
                QByteArray::number(count) + ")";
            PGresult* const result = PQexec(connection, sql.constData());
            if (!result || PQresultStatus(result) != PGRES_TUPLES_OK || PQnfields(result) != 1) {
                const QString reason = QString::fromUtf8(result ? PQresultErrorMessage(result)
                                                                : PQerrorMessage(connection))
                                           .trimmed();
                PQclear(result);
                return failed(reason);
            }
            for (int row = 0; row < PQntuples(result); ++row)
                ids.append(std::strtoll(PQgetvalue(result, row, 0), nullptr, 10));
            PQclear(result);
            std::sort(ids.begin(), ids.end());
            return ids.size() == count
                       ? std::nullopt
                       : MaybeFailure(
                             failed(QStringLiteral("the id sequence gave %1 ids for %2 rows")
                                        .arg(ids.size())
                                        .arg(count)));
        }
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

} // namespace fleet
