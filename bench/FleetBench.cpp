// The fleet store's speed: reports per second into SQLite and PostgreSQL (parsed with the
// per-sender parser, written in the batches the ingest writes), on an empty store and on one that
// already holds the large store's positions; and the two queries the dashboard asks most,
// vehicles-now and one vehicle's day track, on large stores.
//
// The large store has 10,000 vehicles and OMBREL_FLEET_BENCH_POSITIONS positions (default
// 10,000,000) over ten days; the year store 20 vehicles reporting once a minute for 365 days
// (10.5 million positions), for the day track of one vehicle with a year of history. They are
// built once (that takes a while; see FleetBenchSupport.h for OMBREL_FLEET_BENCH_CACHE, which keeps
// them between runs), for SQLite through the store's own writes, and for PostgreSQL by the server
// itself into the tables the store made. OMBREL_FLEET_BENCH_PG_POSITIONS sets the PostgreSQL size
// apart (default: the same); OMBREL_FLEET_BENCH_PG_STORE names a large PostgreSQL store built
// before (a --db URL) for the read cases.
//
// The PostgreSQL server is a private one with fsync on (OMBREL_FLEET_BENCH_PG_FSYNC=off to turn it
// off); each PostgreSQL case's label says which.

#include "bench/FleetBenchSupport.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/ReportSources.h"
#include "fleet/store/Store.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

using namespace fleet;
using fleetbench::BenchResources;
using fleetbench::StoreShape;

namespace {

const QDateTime kStart(QDate(2026, 12, 14), QTime(0, 0), Qt::UTC);

// The stores the cases keep open between them; owned by main(), so that they close before the
// application object goes (a Store's connection needs it).
struct OpenStores
{
    std::unique_ptr<Store> large[2];
    std::unique_ptr<Store> year[2];
};
OpenStores* g_stores = nullptr;

std::unique_ptr<Store> openStore(const QString& argument)
{
    auto store = Store::open(parseDatabaseLocation(argument).value());
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(store.failure().description));
        return nullptr;
    }
    return std::move(const_cast<std::unique_ptr<Store>&>(store.value()));
}

QString label(bool pg)
{
    return pg ? QStringLiteral("fsync=%1").arg(BenchResources::current()->postgresFsync())
              : QString();
}

QString freshDatabase(bool pg)
{
    BenchResources* resources = BenchResources::current();
    if (!pg)
        return resources->freshSqlitePath();
    fleetbench::PgServer* server = resources->postgres();
    const QString name = server ? server->createFresh() : QString();
    return name.isEmpty() ? QString() : server->url(name);
}

// A copy of the large store to write into.
QString largeCopy(bool pg)
{
    // The template of a PostgreSQL copy must have no connection open.
    g_stores->large[pg ? 1 : 0].reset();
    return BenchResources::current()->largeCopy(pg);
}

void ingest(benchmark::State& state, bool pg, bool large)
{
    const QString db = large ? largeCopy(pg) : freshDatabase(pg);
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
    // After the large store's last day, so that each batch's positions are the vehicles' latest.
    const QDateTime start = large ? kStart.addDays(fleetbench::largeShape(pg).days) : kStart;
    qint64 n = 0;
    for (auto _ : state) {
        QList<StoredRecord> records;
        records.reserve(batch);
        const QDateTime now = start.addMSecs(n);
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
    state.SetLabel(label(pg).toStdString());
}

void BM_IngestSqlite(benchmark::State& state)
{
    ingest(state, false, false);
}
void BM_IngestPostgresql(benchmark::State& state)
{
    ingest(state, true, false);
}
void BM_IngestSqliteLarge(benchmark::State& state)
{
    ingest(state, false, true);
}
void BM_IngestPostgresqlLarge(benchmark::State& state)
{
    ingest(state, true, true);
}
// A batch is what 200 ms bring: 2,000 reports at 10,000/s; 200 at a quiet moment.
BENCHMARK(BM_IngestSqlite)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestPostgresql)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestSqliteLarge)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestPostgresqlLarge)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A large store opened for reading, once per kind and shape.
Store* readStore(bool pg, bool year)
{
    std::unique_ptr<Store>& store = (year ? g_stores->year : g_stores->large)[pg ? 1 : 0];
    if (store)
        return store.get();
    BenchResources* resources = BenchResources::current();
    const QString existing =
        pg && !year ? qEnvironmentVariable("OMBREL_FLEET_BENCH_PG_STORE") : QString();
    if (!existing.isEmpty()) {
        store = openStore(existing);
        return store.get();
    }
    const StoreShape shape = year ? fleetbench::yearShape() : fleetbench::largeShape(pg);
    QString db;
    if (!pg) {
        db = resources->largeSqlite(shape);
    } else {
        const QString name = resources->largePostgresql(shape);
        db = name.isEmpty() ? QString() : resources->postgres()->url(name);
    }
    store = db.isEmpty() ? nullptr : openStore(db);
    return store.get();
}

void vehiclesNow(benchmark::State& state, bool pg)
{
    Store* store = readStore(pg, false);
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const StoreShape shape = fleetbench::largeShape(pg);
    const QDateTime now = kStart.addDays(shape.days - 1).addSecs(12 * 3600);
    for (auto _ : state) {
        const auto vehicles = store->vehiclesNow(now, 5, 60);
        if (!vehicles || vehicles.value().size() != shape.vehicles)
            state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(vehicles.value().size());
    }
    state.counters["positions"] = double(store->positionCount().value());
    state.SetLabel(label(pg).toStdString());
}

void dayTrack(benchmark::State& state, bool pg, bool year)
{
    Store* store = readStore(pg, year);
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const StoreShape shape = year ? fleetbench::yearShape() : fleetbench::largeShape(pg);
    const QDateTime from(shape.start.addDays(shape.days / 2), QTime(0, 0), Qt::UTC);
    qint64 rows = 0;
    int vehicle = 0;
    for (auto _ : state) {
        const auto track = store->track(vehicle, from, from.addMSecs(86'400'000 - 1));
        if (!track || track.value().size() != shape.perVehicleDay)
            state.SkipWithError("wrong answer");
        rows = track.value().size();
        vehicle = (vehicle + 7919) % shape.vehicles;
    }
    state.counters["rows"] = double(rows);
    state.counters["positions"] = double(store->positionCount().value());
    state.SetLabel(label(pg).toStdString());
}

void BM_VehiclesNowSqlite(benchmark::State& state)
{
    vehiclesNow(state, false);
}
void BM_DayTrackSqlite(benchmark::State& state)
{
    dayTrack(state, false, false);
}
void BM_VehiclesNowPostgresql(benchmark::State& state)
{
    vehiclesNow(state, true);
}
void BM_DayTrackPostgresql(benchmark::State& state)
{
    dayTrack(state, true, false);
}
void BM_YearDayTrackSqlite(benchmark::State& state)
{
    dayTrack(state, false, true);
}
void BM_YearDayTrackPostgresql(benchmark::State& state)
{
    dayTrack(state, true, true);
}
BENCHMARK(BM_VehiclesNowSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayTrackSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VehiclesNowPostgresql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayTrackPostgresql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YearDayTrackSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YearDayTrackPostgresql)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return fleetbench::benchMain(argc, argv, [] {
        OpenStores stores;
        g_stores = &stores;
        benchmark::RunSpecifiedBenchmarks();
        g_stores = nullptr;
    });
}
