// The spool's speed: records per second appended in batches of 2000, each batch written in one
// write and fdatasync'd, on the machine's disk (a folder under /var/tmp, or
// OMBREL_SPOOL_BENCH_DISK) and on tmpfs (/dev/shm), where the sync costs nothing; the replay
// (take 2000, commit) and the scan a restart does of what an earlier run left.

#include "fleet/ingest/Spool.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

using namespace fleet;

namespace {

constexpr int kBatch = 2000;

// A record as the log follower makes it: a report line with its text, raw bytes and origin.
QList<StoredRecord> batchOfRecords(int first)
{
    QList<StoredRecord> batch;
    for (int i = first; i < first + kBatch; ++i) {
        StoredRecord r;
        Position& p = r.position;
        p.arrival = QDateTime::fromMSecsSinceEpoch(1'798'000'000'000 + i, Qt::UTC);
        p.day = QDate(2026, 12, 25);
        p.station = QStringLiteral("192.168.10.20:4001");
        p.vehicle = i % 500;
        p.lat = 60.39 + i * 1e-6;
        p.lon = 5.32 - i * 1e-6;
        p.field2 = 5;
        p.field5 = QStringLiteral("A");
        p.field6 = QStringLiteral("x3");
        p.text = QStringLiteral("on route 12");
        p.raw =
            QStringLiteral("%1|5|60390000|5320000|A|x3|on route 12\r\n").arg(p.vehicle).toLatin1();
        r.origin = QStringLiteral("/srv/station/log/20261225.txt:%1").arg(qint64(i) * 48);
        batch.append(r);
    }
    return batch;
}

QString baseFor(int where)
{
    if (where == 1)
        return QStringLiteral("/dev/shm");
    const QByteArray disk = qgetenv("OMBREL_SPOOL_BENCH_DISK");
    return disk.isEmpty() ? QStringLiteral("/var/tmp") : QString::fromLocal8Bit(disk);
}

std::unique_ptr<Spool> openSpool(const QString& folder)
{
    auto spool = Spool::open(folder);
    if (!spool) {
        std::fprintf(stderr, "%s\n", qPrintable(spool.failure().description));
        return nullptr;
    }
    return std::move(const_cast<std::unique_ptr<Spool>&>(spool.value()));
}

void appendBatches(benchmark::State& state)
{
    QTemporaryDir dir(baseFor(int(state.range(0))) + QStringLiteral("/spool-bench-XXXXXX"));
    auto spool = openSpool(dir.path() + QStringLiteral("/spool"));
    if (!spool) {
        state.SkipWithError("cannot open the spool");
        return;
    }
    const QList<StoredRecord> batch = batchOfRecords(0);
    for (auto _ : state) {
        if (!spool->append(batch).ok()) {
            state.SkipWithError("append failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["bytes_per_record"] = double(spool->bytes()) / double(spool->recordCount());
    state.SetLabel(baseFor(int(state.range(0))).toStdString());
}
BENCHMARK(appendBatches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Replays 100 batches (take, commit) spooled before, and opens a folder of 100 batches as a
// restart would.
void replayAndReopen(benchmark::State& state)
{
    QTemporaryDir dir(baseFor(int(state.range(0))) + QStringLiteral("/spool-bench-XXXXXX"));
    const QString folder = dir.path() + QStringLiteral("/spool");
    const QList<StoredRecord> batch = batchOfRecords(0);
    const bool reopen = state.range(1) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto spool = openSpool(folder);
            for (int b = 0; b < 100; ++b)
                (void)spool->append(batch);
        }
        state.ResumeTiming();
        auto spool = openSpool(folder);
        if (reopen) {
            benchmark::DoNotOptimize(spool->recordCount());
            state.PauseTiming();
        }
        while (!spool->isEmpty()) {
            benchmark::DoNotOptimize(spool->takeBatch(kBatch));
            (void)spool->commitTaken();
        }
        if (reopen)
            state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100 * kBatch);
    state.SetLabel(baseFor(int(state.range(0))).toStdString() + (reopen ? " open" : " open+replay"));
}
BENCHMARK(replayAndReopen)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
