// The fleet now: each vehicle's latest row and today's count, read straight from the connection's
// own handle (SQLite's statement, libpq's binary results), through Qt SQL only where neither is
// there.

#include "fleet/store/PositionRows.h"
#include "fleet/store/Store.h"
#include "fleet/store/StoreInternal.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <utility>
#include <vector>

namespace fleet {

namespace {

using detail::binaryValue;
using detail::dayText;
using detail::hasPositionColumns;
using detail::PositionTexts;
using detail::readPosition;

// The position's columns of latest (its id the position_id), then today's count.
const QByteArray& vehiclesNowSql()
{
    static const QByteArray sql =
        "SELECT " + detail::positionColumns("l.", "position_id") +
        ", COALESCE(c.reports, 0) FROM latest l LEFT JOIN daily_counts c ON c.vehicle = "
        "l.vehicle AND c.day = ? ORDER BY l.vehicle";
    return sql;
}
constexpr int kReportsColumn = detail::kPositionColumnCount;

void setState(VehicleNow& v, qint64 nowMs, double staleMinutes, double offlineMinutes)
{
    if (!v.last.arrival)
        return;
    const qint64 age = nowMs - v.last.arrival->toMSecsSinceEpoch();
    if (age < qint64(staleMinutes * 60'000))
        v.state = VehicleState::Live;
    else if (age < qint64(offlineMinutes * 60'000))
        v.state = VehicleState::Stale;
}

// Qt's SQL drivers turn every column of every row into a QVariant first; for the ten thousand
// rows of the fleet now that was four fifths of the time (measured), so this one query reads the
// rows straight from the connection's own handle. PostgreSQL reads the same tables in two
// statements (below).
std::optional<QString> sqliteVehiclesNow(sqlite3* handle, const QString& today, qint64 nowMs,
                                         double staleMinutes, double offlineMinutes,
                                         QList<VehicleNow>& vehicles)
{
    sqlite3_stmt* statement = nullptr;
    const QByteArray& sql = vehiclesNowSql();
    if (sqlite3_prepare_v2(handle, sql.constData(), int(sql.size()), &statement, nullptr) !=
        SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(handle));
    const QByteArray day = today.toUtf8();
    sqlite3_bind_text(statement, 1, day.constData(), int(day.size()), SQLITE_TRANSIENT);
    vehicles.reserve(10'000);
    PositionTexts texts;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        VehicleNow v;
        readPosition(statement, v.last, texts);
        v.reportsToday = sqlite3_column_int64(statement, kReportsColumn);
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

const QByteArray& pgLatestSql()
{
    static const QByteArray sql =
        "SELECT " + detail::positionColumns({}, "position_id") + " FROM latest ORDER BY vehicle";
    return sql;
}

std::optional<QString> postgresqlVehiclesNow(PGconn* connection, const QString& today, qint64 nowMs,
                                             double staleMinutes, double offlineMinutes,
                                             QList<VehicleNow>& vehicles)
{
    const QByteArray day = today.toUtf8();
    const char* values[1] = {day.constData()};
    auto connectionError = [&] { return QString::fromUtf8(PQerrorMessage(connection)).trimmed(); };
    if (!PQenterPipelineMode(connection))
        return connectionError();
    const bool sent =
        PQsendQueryParams(connection, kPgCountsSql, 1, nullptr, values, nullptr, nullptr, 1) &&
        PQsendQueryParams(connection, pgLatestSql().constData(), 0, nullptr, nullptr, nullptr,
                          nullptr, 1) &&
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
    if (!error && (!hasPositionColumns(latest) || !detail::hasBinaryColumns(counts, {4, 8})))
        error = QStringLiteral("unexpected column types in the tables latest and daily_counts");
    if (!error) {
        const int rows = PQntuples(latest);
        std::vector<std::pair<qint32, qint64>> today(size_t(PQntuples(counts)));
        for (size_t c = 0; c < today.size(); ++c)
            today[c] = {binaryValue<qint32>(counts, int(c), 0),
                        binaryValue<qint64>(counts, int(c), 1)};
        std::sort(today.begin(), today.end());
        vehicles.reserve(rows);
        PositionTexts texts;
        size_t c = 0;
        for (int r = 0; r < rows; ++r) {
            VehicleNow v;
            readPosition(latest, r, v.last, texts);
            const int vehicle = v.last.vehicle;
            while (c < today.size() && today[c].first < vehicle)
                ++c;
            if (c < today.size() && today[c].first == vehicle)
                v.reportsToday = today[c].second;
            setState(v, nowMs, staleMinutes, offlineMinutes);
            vehicles.append(std::move(v));
        }
    }
    PQclear(latest);
    PQclear(counts);
    return error;
}

} // namespace

Result<QList<VehicleNow>> Store::vehiclesNow(const QDateTime& now, double staleMinutes,
                                             double offlineMinutes)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    const QString today = dayText(now.toLocalTime().date());
    const qint64 nowMs = now.toMSecsSinceEpoch();
    QList<VehicleNow> vehicles;
    if (sqlite3* handle = isPostgresql() ? nullptr : detail::sqliteHandle(db)) {
        if (const auto error =
                sqliteVehiclesNow(handle, today, nowMs, staleMinutes, offlineMinutes, vehicles))
            return failure(QStringLiteral("cannot read database"), *error);
        return vehicles;
    }
    if (PGconn* handle = isPostgresql() ? detail::postgresqlHandle(db) : nullptr) {
        if (const auto error =
                postgresqlVehiclesNow(handle, today, nowMs, staleMinutes, offlineMinutes, vehicles))
            return failure(QStringLiteral("cannot read database"), *error);
        return vehicles;
    }

    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QString::fromLatin1(vehiclesNowSql())))
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    query.addBindValue(today);
    if (!query.exec())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    while (query.next()) {
        VehicleNow v;
        readPosition(query, v.last);
        v.reportsToday = query.value(kReportsColumn).toLongLong();
        setState(v, nowMs, staleMinutes, offlineMinutes);
        vehicles.append(std::move(v));
    }
    if (query.lastError().isValid())
        return failure(QStringLiteral("cannot read database"), query.lastError().text());
    return vehicles;
}

} // namespace fleet
