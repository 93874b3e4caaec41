#include "fleet/store/PositionCursor.h"

#include "fleet/store/PositionRows.h"
#include "fleet/store/StoreInternal.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <vector>

namespace fleet {

namespace {

using detail::PositionTexts;
using detail::TrackSelect;

// The cursor runs Store::track()'s own query (detail::trackSql), so that an export streamed from
// here writes what one written from track()'s list would; without the raw line, which no export
// writes.
QByteArray cursorSql(bool oneVehicle, bool postgresql, bool afterDay = false)
{
    TrackSelect select;
    select.oneVehicle = oneVehicle;
    select.postgresql = postgresql;
    select.numbered = postgresql;
    select.raw = false;
    select.afterDay = afterDay;
    return detail::trackSql(select);
}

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
        m_values = detail::trackParameters(vehicle, from, to);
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
        const QByteArray sql = cursorSql(bool(m_vehicle), false, bool(m_after));
        if (sqlite3_prepare_v2(m_handle, sql.constData(), int(sql.size()), &m_statement, nullptr) !=
            SQLITE_OK)
            return QString::fromUtf8(sqlite3_errmsg(m_handle));
        int n = 0;
        for (const QVariant& value : std::as_const(m_values)) {
            if (value.typeId() == QMetaType::QString) {
                const QByteArray text = value.toString().toUtf8();
                sqlite3_bind_text(m_statement, ++n, text.constData(), int(text.size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(m_statement, ++n, value.toLongLong());
            }
        }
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
        detail::readPosition(m_statement, p, m_texts);
        return Step::Row;
    }

    sqlite3* m_handle;
    const int m_holdMs;
    sqlite3_stmt* m_statement = nullptr;
    std::optional<int> m_vehicle;
    QVariantList m_values;                             // detail::trackParameters()
    std::optional<std::pair<int, QByteArray>> m_after; // the last vehicle and day given
    QElapsedTimer m_held;                              // since the statement was prepared
    PositionTexts m_texts;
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
        // In binary form, as the fleet now reads latest: the same values as track()'s, read by the
        // same code (detail::readPosition).
        const QByteArray sql =
            "DECLARE fleet_export BINARY NO SCROLL CURSOR FOR " + cursorSql(bool(vehicle), true);
        QList<QByteArray> values;
        for (const QVariant& value : detail::trackParameters(vehicle, from, to))
            values.append(value.typeId() == QMetaType::QString
                              ? value.toString().toUtf8()
                              : QByteArray::number(value.toLongLong()));
        std::vector<const char*> pointers;
        for (const QByteArray& value : std::as_const(values))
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
            const bool rows = PQresultStatus(m_result) == PGRES_TUPLES_OK;
            if (!rows || !detail::hasPositionColumns(m_result)) {
                if (m_interrupted)
                    error = QStringLiteral("the export was cancelled");
                else if (rows)
                    error = QStringLiteral("unexpected column types in the table positions");
                else
                    error = QString::fromUtf8(m_result ? PQresultErrorMessage(m_result)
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
        detail::readPosition(m_result, r, p, m_texts);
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
    PositionTexts m_texts;
};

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
        PGconn* connection = detail::postgresqlHandle(db);
        if (!connection)
            return unusable(QStringLiteral("no PostgreSQL connection"));
        auto cursor = std::make_unique<PostgresqlCursor>(store, batchRows, connection);
        if (const auto error = cursor->declare(vehicle, from, to))
            return unusable(*error);
        return std::unique_ptr<PositionCursor>(std::move(cursor));
    }
    sqlite3* handle = detail::sqliteHandle(db);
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
