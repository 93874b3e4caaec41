// The fleet store's speed: reports per second into SQLite and PostgreSQL (parsed with the
// per-sender parser, written in the batches the ingest writes), and the two queries the dashboard
// asks most, vehicles-now and one vehicle's day track, on a large store.
//
// The large store has 10,000 vehicles and OMBREL_FLEET_BENCH_POSITIONS positions (default
// 10,000,000) over ten days; it is built once per run (that takes a while), for SQLite in a
// temporary folder through the store's own writes, and for PostgreSQL in a private server by the
// server itself (INSERT ... SELECT over generate_series: the same rows in the same order, ten
// million in about a minute, where writing them through the client takes many).
// OMBREL_FLEET_BENCH_PG_POSITIONS sets the PostgreSQL size apart (default: the same);
// OMBREL_FLEET_BENCH_PG_STORE names a large PostgreSQL store built before (a --db URL), to compare
// builds on the same rows without building them again.

#include "tests/fleet/support/PgCluster.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/ReportSources.h"
#include "fleet/store/Store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

using namespace fleet;

namespace {

constexpr int kVehicles = 10'000;
constexpr int kDays = 10;
const QDateTime kStart(QDate(2026, 12, 14), QTime(0, 0), Qt::UTC);

qint64 envCount(const char* name, qint64 fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : value.toLongLong();
}

std::unique_ptr<Store> openStore(const QString& argument)
{
    auto store = Store::open(parseDatabaseLocation(argument).value());
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(store.failure().description));
        return nullptr;
    }
    return std::move(const_cast<std::unique_ptr<Store>&>(store.value()));
}

QTemporaryDir& tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString freshDatabase(bool pg)
{
    static int n = 0;
    if (!pg)
        return tempDir().filePath(QStringLiteral("bench-%1.sqlite").arg(++n));
    PgCluster* cluster = PgCluster::shared();
    return cluster ? cluster->createDatabase() : QString();
}

void ingest(benchmark::State& state, bool pg)
{
    const QString db = freshDatabase(pg);
    std::unique_ptr<Store> store = db.isEmpty() ? nullptr : openStore(db);
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const int batch = int(state.range(0));
    ReportSources sources;
    QList<QByteArray> lines;
    for (int i = 0; i < batch; ++i)
        lines.append(QStringLiteral("%1|5|%2|%3|A|x3|report %4\r\n")
                         .arg(i % 200)
                         .arg(6039000 + i)
                         .arg(532000 - i)
                         .arg(i)
                         .toLatin1());
    const QString sender = QStringLiteral("127.0.0.1:40000");
    qint64 n = 0;
    for (auto _ : state) {
        QList<StoredRecord> records;
        records.reserve(batch);
        const QDateTime now = kStart.addMSecs(n);
        for (const QByteArray& line : std::as_const(lines)) {
            std::optional<Position> p = sources.parse(sender, line);
            p->arrival = now;
            p->day = now.date();
            p->station = sender;
            records.append({std::move(*p), {}});
        }
        if (!store->write(records, {}).ok())
            state.SkipWithError("write failed");
        n += batch;
    }
    state.SetItemsProcessed(n);
}

void BM_IngestSqlite(benchmark::State& state)
{
    ingest(state, false);
}
void BM_IngestPostgresql(benchmark::State& state)
{
    ingest(state, true);
}
// A batch is what 200 ms bring: 2,000 reports at 10,000/s; 200 at a quiet moment.
BENCHMARK(BM_IngestSqlite)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestPostgresql)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The large store's positions in PostgreSQL, written by the server: row i is day i / (per day),
// round k = (i / vehicles) % perVehicleDay, vehicle i % vehicles, as the client loop below writes
// them; then the per-vehicle tables the ingest keeps, and the planner's statistics (which the
// server's autovacuum gathers on its own in a store that grew by ingest).
bool fillPostgresql(const QString& argument, qint64 perVehicleDay)
{
    const DatabaseLocation location = parseDatabaseLocation(argument).value();
    bool ok = true;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-fill"));
        db.setHostName(location.host);
        db.setDatabaseName(location.database);
        ok = db.open();
        QSqlQuery query(db);
        const qint64 perDay = perVehicleDay * kVehicles;
        const QString steps[] = {
            QStringLiteral("SET maintenance_work_mem TO '512MB'"),
            QStringLiteral(
                "INSERT INTO positions (arrival_ms, day, station, vehicle, lat, lon, field2, "
                "field5, field6, report_text, raw) SELECT t, to_char(to_timestamp(t / 1000.0) AT "
                "TIME ZONE 'UTC', 'YYYY-MM-DD'), '127.0.0.1:40000', v, 60 + v * 1e-4, 5 + k * "
                "1e-4, 5, 'A', 'x3', 'report', '1|5|6039000|532000|A|x3|report\r\n'::bytea FROM "
                "(SELECT i, mod(i, %2) AS v, mod(i / %2, %3) AS k, %1 + (i / %4) * 86400000 + "
                "mod(i, %4) * (86400000 / %4) AS t FROM generate_series(0::bigint, %5 - 1) AS "
                "i) AS g ORDER BY i")
                .arg(kStart.toMSecsSinceEpoch())
                .arg(kVehicles)
                .arg(perVehicleDay)
                .arg(perDay)
                .arg(perDay * kDays),
            QStringLiteral("INSERT INTO latest (vehicle, arrival_ms, day, station, lat, lon, "
                           "field2, field5, field6, report_text) SELECT DISTINCT ON (vehicle) "
                           "vehicle, arrival_ms, day, station, lat, lon, field2, field5, field6, "
                           "report_text FROM positions ORDER BY vehicle, day DESC, arrival_ms "
                           "DESC"),
            QStringLiteral("INSERT INTO daily_counts (day, vehicle, reports) SELECT day, "
                           "vehicle, COUNT(*) FROM positions GROUP BY day, vehicle"),
            QStringLiteral("VACUUM ANALYZE"),
        };
        for (const QString& sql : steps) {
            if (!ok)
                break;
            ok = query.exec(sql);
            if (!ok)
                std::fprintf(stderr, "%s\n", qPrintable(query.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-fill"));
    return ok;
}

// The large store, built once per kind.
Store* largeStore(bool pg)
{
    static std::unique_ptr<Store> stores[2];
    std::unique_ptr<Store>& store = stores[pg ? 1 : 0];
    if (store)
        return store.get();
    const QString existing = pg ? qEnvironmentVariable("OMBREL_FLEET_BENCH_PG_STORE") : QString();
    if (!existing.isEmpty()) {
        store = openStore(existing);
        return store.get();
    }
    const QString db = freshDatabase(pg);
    store = db.isEmpty() ? nullptr : openStore(db);
    if (!store)
        return nullptr;
    const qint64 positions = envCount("OMBREL_FLEET_BENCH_POSITIONS", 10'000'000);
    const qint64 total = pg ? envCount("OMBREL_FLEET_BENCH_PG_POSITIONS", positions) : positions;
    const qint64 perVehicleDay = std::max<qint64>(1, total / kVehicles / kDays);
    std::fprintf(stderr, "building the %s store: %lld positions...\n", pg ? "PostgreSQL" : "SQLite",
                 static_cast<long long>(perVehicleDay * kVehicles * kDays));
    if (pg) {
        QElapsedTimer took;
        took.start();
        if (!fillPostgresql(db, perVehicleDay))
            store.reset();
        else
            std::fprintf(stderr, "built in %.0f s\n", took.elapsed() / 1000.0);
        return store.get();
    }
    QList<StoredRecord> records;
    for (int day = 0; day < kDays; ++day) {
        for (qint64 k = 0; k < perVehicleDay; ++k) {
            for (int v = 0; v < kVehicles; ++v) {
                const QDateTime t = kStart.addDays(day).addMSecs(
                    (k * kVehicles + v) * (86'400'000 / (perVehicleDay * kVehicles)));
                Position p;
                p.arrival = t;
                p.day = t.date();
                p.station = QStringLiteral("127.0.0.1:40000");
                p.vehicle = v;
                p.lat = 60 + v * 1e-4;
                p.lon = 5 + k * 1e-4;
                p.field2 = 5;
                p.field5 = QStringLiteral("A");
                p.field6 = QStringLiteral("x3");
                p.text = QStringLiteral("report");
                p.raw = QByteArray("1|5|6039000|532000|A|x3|report\r\n");
                records.append({std::move(p), {}});
                if (records.size() == 20'000) {
                    if (!store->write(records, {}).ok())
                        return nullptr;
                    records.clear();
                }
            }
        }
    }
    if (!records.isEmpty() && !store->write(records, {}).ok())
        return nullptr;
    return store.get();
}

void vehiclesNow(benchmark::State& state, bool pg)
{
    Store* store = largeStore(pg);
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const QDateTime now = kStart.addDays(kDays - 1).addSecs(12 * 3600);
    for (auto _ : state) {
        const auto vehicles = store->vehiclesNow(now, 5, 60);
        if (!vehicles || vehicles.value().size() != kVehicles)
            state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(vehicles.value().size());
    }
    state.counters["positions"] = double(store->positionCount().value());
}

void dayTrack(benchmark::State& state, bool pg)
{
    Store* store = largeStore(pg);
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const QDateTime from = kStart.addDays(kDays / 2);
    qint64 rows = 0;
    int vehicle = 0;
    for (auto _ : state) {
        const auto track = store->track(vehicle, from, from.addMSecs(86'400'000 - 1));
        if (!track)
            state.SkipWithError("query failed");
        rows = track.value().size();
        vehicle = (vehicle + 7919) % kVehicles;
    }
    state.counters["rows"] = double(rows);
    state.counters["positions"] = double(store->positionCount().value());
}

void BM_VehiclesNowSqlite(benchmark::State& state)
{
    vehiclesNow(state, false);
}
void BM_DayTrackSqlite(benchmark::State& state)
{
    dayTrack(state, false);
}
void BM_VehiclesNowPostgresql(benchmark::State& state)
{
    vehiclesNow(state, true);
}
void BM_DayTrackPostgresql(benchmark::State& state)
{
    dayTrack(state, true);
}
BENCHMARK(BM_VehiclesNowSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayTrackSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VehiclesNowPostgresql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayTrackPostgresql)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
