// The day report of 10,000 vehicles over a day of 1,000,000 positions (100 a vehicle), read
// through the store's cursor on SQLite and PostgreSQL and written as JSON, CSV and ODS, beside a
// baseline that only reads the same positions through the cursor. The stores are the benches'
// large stores of one day (FleetBenchSupport.h); their vehicles creep 5.5 m a report, so each one's
// day is about a dozen stops and the trips between them: some 230,000 rows of report in all.
//
// Peak memory is a process's, so it is measured on the command line instead (docs/development.md):
//   /usr/bin/time -v ombrel-fleet report --db FILE --from ... --to ... --format ods -o day.ods

#include "FleetBenchSupport.h"

#include "fleet/core/DatabaseLocation.h"
#include "fleet/report/ReportOutput.h"
#include "fleet/store/PositionCursor.h"

#include <QBuffer>

#include <benchmark/benchmark.h>

using namespace fleet;

namespace {

fleetbench::StoreShape dayShape()
{
    fleetbench::StoreShape shape;
    shape.vehicles = 10'000;
    shape.days = 1;
    shape.perVehicleDay = 100;
    return shape;
}

QString storeArgument(bool pg)
{
    fleetbench::BenchResources* resources = fleetbench::BenchResources::current();
    if (!pg)
        return resources->largeSqlite(dayShape());
    fleetbench::PgServer* server = resources->postgres();
    if (!server)
        return {};
    const QString name = resources->largePostgresql(dayShape());
    return name.isEmpty() ? QString() : server->url(name);
}

// format < 0: the cursor alone.
void BM_DayReport(benchmark::State& state, bool pg, int format)
{
    const QString db = storeArgument(pg);
    if (db.isEmpty()) {
        state.SkipWithError("no store");
        return;
    }
    auto opened = Store::open(parseDatabaseLocation(db).value());
    if (!opened) {
        state.SkipWithError(opened.failure().description.toUtf8().constData());
        return;
    }
    Store& store = *opened.value();
    const QDateTime from(dayShape().start, QTime(0, 0), Qt::UTC);
    const QDateTime to = from.addDays(1).addMSecs(-1);
    qint64 positions = 0;
    qint64 bytes = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        auto cursor = PositionCursor::open(store, std::nullopt, from, to);
        if (!cursor) {
            state.SkipWithError("no cursor");
            return;
        }
        ReportBuilder builder({}, from, to);
        positions = 0;
        for (;;) {
            const Result<QList<Position>> batch = cursor.value()->next();
            if (!batch) {
                state.SkipWithError("cursor failed");
                return;
            }
            if (batch.value().isEmpty())
                break;
            positions += batch.value().size();
            if (format >= 0)
                builder.add(batch.value());
        }
        if (format >= 0) {
            const Report report = builder.finish();
            rows = 0;
            for (const VehicleReport& v : report.vehicles)
                rows += 1 + v.trips.size() + v.stops.size();
            QByteArray out;
            QBuffer buffer(&out);
            buffer.open(QIODevice::WriteOnly);
            writeReport(ReportFormat(format), report, buffer);
            bytes = out.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["positions"] = double(positions);
    state.counters["bytes"] = double(bytes);
    state.counters["report_rows"] = double(rows);
    state.SetItemsProcessed(state.iterations() * positions);
}

} // namespace

int main(int argc, char** argv)
{
    return fleetbench::benchMain(argc, argv, [] {
        for (const bool pg : {false, true}) {
            const std::string store = pg ? "Postgresql" : "Sqlite";
            benchmark::RegisterBenchmark(("BM_DayCursorOnly/" + store).c_str(), BM_DayReport, pg,
                                         -1)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
            for (const ReportFormat format :
                 {ReportFormat::Json, ReportFormat::Csv, ReportFormat::Ods}) {
                benchmark::RegisterBenchmark(("BM_DayReport/" + store + "/" +
                                              reportFormatName(format).toStdString())
                                                 .c_str(),
                                             BM_DayReport, pg, int(format))
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(3);
            }
        }
        benchmark::RunSpecifiedBenchmarks();
    });
}
