// What the alerts cost the ingest: reports per second through the ingest's own steps (parsed,
// written to a fresh SQLite store in batches of 2,000, the row ids back, the events raised from
// each vehicle's previous state, and the events and changed states written) with no fences and
// with 1,000 beside it; and the engine alone per report. The goal: 1,000 fences cost at most 10 %.
//
// The 1,000 fences are depots of about 300 m (octagons) spread over 0.5 degrees around Bergen, the
// 2,000 vehicles drive about the same area (each report moves its vehicle by up to 100 m), so some
// reports enter and leave fences as a fleet's would.

#include "bench/FleetBenchSupport.h"
#include "fleet/alerts/AlertEngine.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/ReportSources.h"
#include "fleet/store/Store.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>

using namespace fleet;

namespace {

constexpr double kLat0 = 60.39, kLon0 = 5.32;
constexpr int kVehicles = 2000;
constexpr int kBatch = 2000;
qint64 g_alertWriteNs = 0;

QList<Fence> depots(int count)
{
    QList<Fence> out;
    QRandomGenerator random(7);
    for (int i = 0; i < count; ++i) {
        const double lat = kLat0 - 0.25 + random.generateDouble() * 0.5;
        const double lon = kLon0 - 0.5 + random.generateDouble();
        Fence f;
        f.id = i + 1;
        f.name = QStringLiteral("Depot %1").arg(i + 1);
        QList<QPointF> ring;
        for (int k = 0; k < 8; ++k) {
            const double a = k * M_PI / 4;
            ring.append(QPointF(lon + 0.0027 * std::cos(a) * 2, lat + 0.0027 * std::sin(a)));
        }
        f.rings = {ring};
        out.append(f);
    }
    return out;
}

// Lines of a fleet driving about: each vehicle a random walk.
class Fleet
{
public:
    Fleet() : m_random(11)
    {
        for (int v = 0; v < kVehicles; ++v)
            m_at.append(QPointF(kLon0 - 0.5 + m_random.generateDouble(),
                                kLat0 - 0.25 + m_random.generateDouble() * 0.5));
    }
    QList<QByteArray> next(int count)
    {
        QList<QByteArray> lines;
        lines.reserve(count);
        for (int i = 0; i < count; ++i) {
            const int v = m_vehicle++ % kVehicles;
            QPointF& p = m_at[v];
            p += QPointF((m_random.generateDouble() - 0.5) * 0.0036,
                         (m_random.generateDouble() - 0.5) * 0.0018);
            lines.append(QStringLiteral("%1|%2|%3|%4|A|x|report\r\n")
                             .arg(v + 1)
                             .arg(40 + v % 60)
                             .arg(std::lround(p.y() * 1e5))
                             .arg(std::lround(p.x() * 1e5))
                             .toLatin1());
        }
        return lines;
    }

private:
    QRandomGenerator m_random;
    QList<QPointF> m_at;
    int m_vehicle = 0;
};

std::unique_ptr<Store> freshStore()
{
    auto store = Store::open(
        parseDatabaseLocation(fleetbench::BenchResources::current()->freshSqlitePath()).value());
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(store.failure().description));
        return nullptr;
    }
    return std::move(const_cast<std::unique_ptr<Store>&>(store.value()));
}

void BM_IngestWithFences(benchmark::State& state)
{
    std::unique_ptr<Store> store = freshStore();
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const bool alerts = state.range(1) != 0;
    g_alertWriteNs = 0;
    qint64 mono = 0;
    AlertEngine engine(
        {}, 100'000, [&] { return mono; }, [&] { return mono; });
    engine.setFences(depots(int(state.range(0))));
    ReportSources sources;
    Fleet fleet;
    const QString sender = QStringLiteral("127.0.0.1:40000");
    const QDateTime start(QDate(2026, 12, 14), QTime(0, 0), Qt::UTC);
    qint64 n = 0, events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<QByteArray> lines = fleet.next(kBatch);
        state.ResumeTiming();
        QList<StoredRecord> records;
        records.reserve(kBatch);
        const QDateTime now = start.addMSecs(n);
        for (const QByteArray& line : lines) {
            std::optional<Position> p = sources.parse(sender, line);
            p->arrival = now;
            p->day = now.date();
            p->station = sender;
            records.append({std::move(*p), {}});
        }
        const Result<WriteOutcome> written = store->write(records, {});
        if (!written) {
            state.SkipWithError("write failed");
            break;
        }
        if (!alerts)
            continue;
        QList<Position> positions;
        positions.reserve(records.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            positions.append(records[i].position);
            positions.last().id = written.value().ids[i];
        }
        QList<AlertEvent> raised;
        engine.take(positions, &raised);
        mono += 100;
        const AlertEngine::Changes changes = engine.takeChanges();
        // {.., 2}: an empty transaction after each batch, to see what a transaction alone costs.
        if (state.range(1) == 2 || !raised.isEmpty() || !changes.isEmpty()) {
            QElapsedTimer t;
            t.start();
            const bool ok = store->writeAlerts(raised, changes.states, changes.forgotten).ok();
            g_alertWriteNs += t.nsecsElapsed();
            if (!ok) {
                state.SkipWithError("alerts write failed");
                break;
            }
        }
        events += raised.size();
        n += kBatch;
    }
    if (!alerts)
        n = qint64(state.iterations()) * kBatch;
    state.SetItemsProcessed(n);
    state.counters["events_per_batch"] =
        benchmark::Counter(double(events) / std::max<double>(1, double(state.iterations())));
    state.counters["alerts_write_ms_per_batch"] =
        benchmark::Counter(double(std::exchange(g_alertWriteNs, 0)) / 1e6 /
                           std::max<double>(1, double(state.iterations())));
    state.counters["fence_tests_per_report"] =
        benchmark::Counter(double(engine.fenceTests()) / std::max<double>(1, double(n)));
}

void BM_EngineAlone(benchmark::State& state)
{
    qint64 mono = 0;
    AlertEngine engine(
        {}, 100'000, [&] { return mono; }, [&] { return mono; });
    engine.setFences(depots(int(state.range(0))));
    ReportSources sources;
    Fleet fleet;
    const QString sender = QStringLiteral("127.0.0.1:40000");
    qint64 n = 0, id = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<Position> positions;
        for (const QByteArray& line : fleet.next(kBatch)) {
            positions.append(*sources.parse(sender, line));
            positions.last().id = ++id;
            positions.last().arrival = QDateTime::fromMSecsSinceEpoch(mono, Qt::UTC);
        }
        state.ResumeTiming();
        QList<AlertEvent> raised;
        engine.take(positions, &raised);
        benchmark::DoNotOptimize(engine.takeChanges());
        mono += 100;
        n += kBatch;
    }
    state.SetItemsProcessed(n);
}

} // namespace

// {fences, alerts on}: the ingest alone, with the engine and no fences, with 1,000 fences.
BENCHMARK(BM_IngestWithFences)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1000, 1})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EngineAlone)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return fleetbench::benchMain(argc, argv, [] { benchmark::RunSpecifiedBenchmarks(); });
}
