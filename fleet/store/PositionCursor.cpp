#include "fleet/store/PositionCursor.h"

#include <QByteArrayView>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <libpq-fe.h>
#include <limits>
#include <sqlite3.h>

namespace fleet {

namespace {

// The selection and order of Store::track(): it must stay the same as track()'s WHERE and ORDER
// BY, so that an export streamed from here writes what one written from track()'s list would.
// Bounded by day first (a day wider on each side for the timed branch, as a live record read from
// yesterday's log has today's arrival), so the (vehicle, day, arrival_ms) index serves it; on
// SQLite the "+" keeps the untimed branch off the arrival index. `placeholder(n)` is the n-th
// parameter's mark ("?" for SQLite, "$n" for PostgreSQL). `after`: only the days after a
// vehicle's day (three more parameters: vehicle, vehicle, day), for a statement that starts again
// where one left off.
template <typename Placeholder>
QByteArray trackSql(bool oneVehicle, Placeholder placeholder, bool after = false)
{
    const bool pg = placeholder(1) != "?";
    int n = 0;
    QByteArray sql = "SELECT id, arrival_ms, day, station, vehicle, lat, lon, field2, field5, "
                     "field6, report_text FROM positions WHERE ";
    if (oneVehicle)
        sql += "vehicle = " + placeholder(++n) + " AND ";
    sql += "day >= " + placeholder(++n);
    sql += " AND day <= " + placeholder(++n);
    sql += " AND ((arrival_ms >= " + placeholder(++n);
    sql += " AND arrival_ms <= " + placeholder(++n);
    sql += QByteArray(") OR (") + (pg ? "" : "+") + "arrival_ms IS NULL AND day >= " +
           placeholder(++n);
    sql += " AND day <= " + placeholder(++n);
    sql += "))";
    if (after) {
        sql += " AND (vehicle > " + placeholder(++n);
        sql += " OR (vehicle = " + placeholder(++n);
        sql += " AND day > " + placeholder(++n);
        sql += "))";
    }
    sql += " ORDER BY vehicle, day, id";
    return sql;
}

// The values for trackSql's parameters, in order, as text (as Store::track binds them).
QList<QByteArray> trackParameters(std::optional<int> vehicle, std::optional<QDateTime> from,
                                  std::optional<QDateTime> to)
{
    const std::optional<QDate> fromDay =
        from ? std::optional<QDate>(from->toLocalTime().date()) : std::nullopt;
    const std::optional<QDate> toDay =
        to ? std::optional<QDate>(to->toLocalTime().date()) : std::nullopt;
    const QByteArray first("0000-00-00");
    const QByteArray last("9999-99-99");
    QList<QByteArray> values;
    if (vehicle)
        values.append(QByteArray::number(*vehicle));
    values.append(fromDay ? fromDay->addDays(-1).toString(Qt::ISODate).toLatin1() : first);
    values.append(toDay ? toDay->addDays(1).toString(Qt::ISODate).toLatin1() : last);
    values.append(
        QByteArray::number(from ? from->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min()));
    values.append(
        QByteArray::number(to ? to->toMSecsSinceEpoch() : std::numeric_limits<qint64>::max()));
    values.append(fromDay ? fromDay->toString(Qt::ISODate).toLatin1() : first);
    values.append(toDay ? toDay->toString(Qt::ISODate).toLatin1() : last);
    return values;
}

QDate dayFrom(QByteArrayView text)
{
    // "YYYY-MM-DD" as the store writes it; "" for a position without a day.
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

// Consecutive rows mostly share their texts (one station, the same status): those share one
// string instead of each decoding its own.
class SharedText
{
public:
    const QString& take(const char* data, qsizetype size)
    {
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

struct TextColumns
{
    SharedText station, field5, field6, text;
};


class SqliteCursor final : public PositionCursor
{
public:
    SqliteCursor(Store& store, int batchRows, int holdMs, sqlite3* handle)
        : PositionCursor(store, batchRows), m_handle(handle), m_holdMs(holdMs)
    {
    }
    ~SqliteCursor() override { sqlite3_finalize(m_statement); }

    std::optional<QString> prepare(std::optional<int> vehicle, std::optional<QDateTime> from,
                                   std::optional<QDateTime> to)
    {
        m_vehicle = vehicle;
        m_values = trackParameters(vehicle, from, to);
        m_from = from ? from->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
        m_to = to ? to->toMSecsSinceEpoch() : std::numeric_limits<qint64>::max();
        // A small page cache: an export reads each page once; the default of the store's
        // connection (64 MiB) would only grow the process.
        sqlite3_exec(m_handle, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr);
        return open();
    }

    void interrupt() override { sqlite3_interrupt(m_handle); }

protected:
    // A statement that has been stepped holds a read transaction, which a WAL checkpoint cannot
    // pass; one that has held it for holdMs lets go between two batches and starts again after
    // the last day it gave.
    bool releaseAfter(int vehicle, const QDate& day) override
    {
        if (!m_statement || m_held.elapsed() < m_holdMs)
            return false;
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        m_after = std::make_pair(vehicle, day.isValid() ? day.toString(Qt::ISODate).toLatin1()
                                                        : QByteArray(""));
        return true;
    }

    Step step(Position& p, QString& error) override
    {
        if (!m_statement) {
            if (const auto failed = open()) {
                error = *failed;
                return Step::Failed;
            }
        }
        return read(p, error);
    }

private:
    std::optional<QString> open()
    {
        const QByteArray sql = trackSql(
            bool(m_vehicle), [](int) { return QByteArray("?"); }, bool(m_after));
        if (sqlite3_prepare_v2(m_handle, sql.constData(), int(sql.size()), &m_statement, nullptr) !=
            SQLITE_OK)
            return QString::fromUtf8(sqlite3_errmsg(m_handle));
        int n = 0;
        if (m_vehicle)
            sqlite3_bind_int(m_statement, ++n, *m_vehicle);
        // The values as trackParameters() gives them: two days, two times, two days.
        const qsizetype days = m_values.size() - 6;
        auto bindText = [&](qsizetype i) {
            sqlite3_bind_text(m_statement, ++n, m_values[i].constData(), int(m_values[i].size()),
                              SQLITE_TRANSIENT);
        };
        bindText(days);
        bindText(days + 1);
        sqlite3_bind_int64(m_statement, ++n, m_from);
        sqlite3_bind_int64(m_statement, ++n, m_to);
        bindText(days + 4);
        bindText(days + 5);
        if (m_after) {
            sqlite3_bind_int(m_statement, ++n, m_after->first);
            sqlite3_bind_int(m_statement, ++n, m_after->first);
            sqlite3_bind_text(m_statement, ++n, m_after->second.constData(),
                              int(m_after->second.size()), SQLITE_TRANSIENT);
        }
        m_held.start();
        return std::nullopt;
    }

    Step read(Position& p, QString& error)
    {
        const int rc = sqlite3_step(m_statement);
        if (rc == SQLITE_DONE)
            return Step::End;
        if (rc != SQLITE_ROW) {
            error = QString::fromUtf8(sqlite3_errmsg(m_handle));
            return Step::Failed;
        }
        auto text = [&](int column) {
            return QByteArrayView(
                reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column)),
                sqlite3_column_bytes(m_statement, column));
        };
        auto shared = [&](SharedText& column, int index) {
            const QByteArrayView bytes = text(index);
            return column.take(bytes.data(), bytes.size());
        };
        p.id = sqlite3_column_int64(m_statement, 0);
        if (sqlite3_column_type(m_statement, 1) != SQLITE_NULL)
            p.arrival =
                QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(m_statement, 1), Qt::UTC);
        p.day = dayFrom(text(2));
        p.station = shared(m_texts.station, 3);
        p.vehicle = sqlite3_column_int(m_statement, 4);
        p.lat = sqlite3_column_double(m_statement, 5);
        p.lon = sqlite3_column_double(m_statement, 6);
        p.field2 = sqlite3_column_int(m_statement, 7);
        p.field5 = shared(m_texts.field5, 8);
        p.field6 = shared(m_texts.field6, 9);
        p.text = shared(m_texts.text, 10);
        return Step::Row;
    }

    sqlite3* m_handle;
    const int m_holdMs;
    sqlite3_stmt* m_statement = nullptr;
    std::optional<int> m_vehicle;
    qint64 m_from = 0;
    qint64 m_to = 0;
    QList<QByteArray> m_values;                        // trackParameters()
    std::optional<std::pair<int, QByteArray>> m_after; // the last vehicle and day given
    QElapsedTimer m_held;                              // since the statement was prepared
    TextColumns m_texts;
};

class PostgresqlCursor final : public PositionCursor
{
public:
    PostgresqlCursor(Store& store, int batchRows, PGconn* connection)
        : PositionCursor(store, batchRows), m_connection(connection)
    {
    }
    ~PostgresqlCursor() override
    {
        PQclear(m_result);
        // The transaction (and the cursor with it) ends here, so that the store's own queries find
        // the connection as Qt's driver left it.
        if (m_inTransaction && PQstatus(m_connection) == CONNECTION_OK)
            PQclear(PQexec(m_connection, "ROLLBACK"));
    }

    std::optional<QString> declare(std::optional<int> vehicle, std::optional<QDateTime> from,
                                   std::optional<QDateTime> to)
    {
        if (!run("BEGIN READ ONLY"))
            return m_error;
        m_inTransaction = true;
        const QByteArray sql =
            "DECLARE fleet_export NO SCROLL CURSOR FOR " +
            trackSql(bool(vehicle), [](int n) { return '$' + QByteArray::number(n); });
        const QList<QByteArray> values = trackParameters(vehicle, from, to);
        std::vector<const char*> pointers;
        for (const QByteArray& value : values)
            pointers.push_back(value.constData());
        PGresult* result = PQexecParams(m_connection, sql.constData(), int(pointers.size()),
                                        nullptr, pointers.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok)
            m_error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        PQclear(result);
        if (!ok)
            return m_error;
        m_fetch = "FETCH " + QByteArray::number(batchRows()) + " FROM fleet_export";
        return std::nullopt;
    }

    // Not PQcancel(): it connects to the server again and would wait, on the caller's thread, as
    // long as a server that does not answer makes it; the FETCH under way ends first (within the
    // connection's statement timeout).
    void interrupt() override { m_interrupted = true; }

protected:
    Step step(Position& p, QString& error) override
    {
        if (!m_result || m_row >= PQntuples(m_result)) {
            if (m_result && PQntuples(m_result) == 0)
                return Step::End;
            PQclear(m_result);
            m_row = 0;
            m_result = m_interrupted ? nullptr : PQexec(m_connection, m_fetch.constData());
            if (PQresultStatus(m_result) != PGRES_TUPLES_OK || PQnfields(m_result) != 11) {
                error = m_interrupted ? QStringLiteral("the export was cancelled")
                                      : QString::fromUtf8(m_result ? PQresultErrorMessage(m_result)
                                                                   : PQerrorMessage(m_connection))
                                            .trimmed();
                PQclear(m_result);
                m_result = nullptr;
                return Step::Failed;
            }
            if (PQntuples(m_result) == 0)
                return Step::End;
        }
        const int r = m_row++;
        auto bytes = [&](int column) {
            return QByteArrayView(PQgetvalue(m_result, r, column),
                                  PQgetlength(m_result, r, column));
        };
        auto shared = [&](SharedText& column, int index) {
            return column.take(PQgetvalue(m_result, r, index), PQgetlength(m_result, r, index));
        };
        p.id = bytes(0).toLongLong();
        if (!PQgetisnull(m_result, r, 1))
            p.arrival = QDateTime::fromMSecsSinceEpoch(bytes(1).toLongLong(), Qt::UTC);
        p.day = dayFrom(bytes(2));
        p.station = shared(m_texts.station, 3);
        p.vehicle = bytes(4).toInt();
        // PostgreSQL writes a double with the shortest digits that read back the same.
        p.lat = bytes(5).toDouble();
        p.lon = bytes(6).toDouble();
        p.field2 = bytes(7).toInt();
        p.field5 = shared(m_texts.field5, 8);
        p.field6 = shared(m_texts.field6, 9);
        p.text = shared(m_texts.text, 10);
        return Step::Row;
    }

private:
    bool run(const char* sql)
    {
        PGresult* result = PQexec(m_connection, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok)
            m_error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        PQclear(result);
        return ok;
    }
    PGconn* m_connection;
    std::atomic<bool> m_interrupted = false;
    bool m_inTransaction = false;
    QByteArray m_fetch;
    QString m_error;
    PGresult* m_result = nullptr;
    int m_row = 0;
    TextColumns m_texts;
};

template <typename Handle> Handle* driverHandle(const QSqlDatabase& db, const char* const names[2])
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), names[0]) != 0 && qstrcmp(handle.typeName(), names[1]) != 0))
        return nullptr;
    return *static_cast<Handle* const*>(handle.constData());
}

} // namespace

PositionCursor::PositionCursor(Store& store, int batchRows)
    : m_store(store), m_batchRows(std::max(1, batchRows))
{
}

PositionCursor::~PositionCursor() = default;

Failure PositionCursor::failure(const QString& reason) const
{
    return Failure{
        ErrorCode::FileAccess,
        QStringLiteral("cannot read database %1: %2").arg(m_store.location().display, reason)};
}

Result<std::unique_ptr<PositionCursor>>
PositionCursor::open(Store& store, std::optional<int> vehicle, std::optional<QDateTime> from,
                     std::optional<QDateTime> to, int batchRows, int holdMs)
{
    const QSqlDatabase db = QSqlDatabase::database(store.connectionName(), false);
    auto unusable = [&](const QString& reason) {
        return Failure{
            ErrorCode::FileAccess,
            QStringLiteral("cannot read database %1: %2").arg(store.location().display, reason)};
    };
    if (store.isPostgresql()) {
        static const char* const names[2] = {"PGconn*", "pg_conn*"};
        PGconn* connection = driverHandle<PGconn>(db, names);
        if (!connection)
            return unusable(QStringLiteral("no PostgreSQL connection"));
        auto cursor = std::make_unique<PostgresqlCursor>(store, batchRows, connection);
        if (const auto error = cursor->declare(vehicle, from, to))
            return unusable(*error);
        return std::unique_ptr<PositionCursor>(std::move(cursor));
    }
    static const char* const names[2] = {"sqlite3*", "sqlite3*"};
    sqlite3* handle = driverHandle<sqlite3>(db, names);
    if (!handle)
        return unusable(QStringLiteral("no SQLite connection"));
    auto cursor = std::make_unique<SqliteCursor>(store, batchRows, holdMs, handle);
    if (const auto error = cursor->prepare(vehicle, from, to))
        return unusable(*error);
    return std::unique_ptr<PositionCursor>(std::move(cursor));
}

Result<QList<Position>> PositionCursor::next()
{
    QList<Position> batch = std::move(m_carried);
    m_carried.clear();
    batch.reserve(m_batchRows + 1);
    while (!m_ended) {
        Position p;
        QString error;
        const Step step = this->step(p, error);
        if (step == Step::Failed) {
            m_ended = true;
            return failure(error);
        }
        if (step == Step::End) {
            m_ended = true;
            break;
        }
        // A batch ends where a vehicle's day does, once it is long enough.
        if (batch.size() >= m_batchRows &&
            (p.vehicle != batch.back().vehicle || p.day != batch.back().day)) {
            m_carried.append(std::move(p));
            break;
        }
        batch.append(std::move(p));
    }
    // A day is never split between two statements: the next starts after the last day given.
    if (!m_ended && !batch.isEmpty() && releaseAfter(batch.back().vehicle, batch.back().day))
        m_carried.clear();
    return batch;
}

} // namespace fleet
