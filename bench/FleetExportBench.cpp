// Exports of 100,000 positions (100 vehicles, 1,000 reports each over two days) in every format,
// beside a baseline that only turns each position's texts into UTF-8 once: the ratio shows what
// the escaping and the format's own structure cost on top of touching every position.

#include "fleet/export/Export.h"

#include <QBuffer>
#include <QTimeZone>

#include <benchmark/benchmark.h>

namespace {

// Reports come vehicle by vehicle, so arrivals rise within each run of 1,000 and jump back at the
// next vehicle. Both variants differ in the text field alone.
QList<fleet::Position> makePositions(bool hostile)
{
    QList<fleet::Position> positions;
    positions.reserve(100000);
    const QDateTime start(QDate(2026, 12, 22), QTime(6, 0), QTimeZone::utc());
    for (int vehicle = 1; vehicle <= 100; ++vehicle) {
        for (int i = 0; i < 1000; ++i) {
            fleet::Position p;
            p.vehicle = vehicle;
            // The vehicle number staggers arrivals by a second each. Reports 0 to 539 fall on 22
            // December and 540 to 999 on the 23rd: for vehicle 1, i = 540 is 18 h and 1 s after
            // 06:00, so 00:00:01.
            p.arrival = start.addSecs(i * 120 + vehicle);
            p.day = p.arrival->date();
            p.station = QStringLiteral("127.0.0.1:40001");
            p.lat = 60.39 + vehicle * 0.001 + i * 0.00001;
            p.lon = 5.32 - vehicle * 0.001 + i * 0.00002;
            p.field2 = i % 360;
            p.field5 = QStringLiteral("12.5");
            p.field6 = QStringLiteral("N");
            // The Latin-1 byte becomes a two-byte character in UTF-8. Markup, the quotes and
            // comma, the control character, the CDATA end and the newline each strain a different
            // format's rules.
            p.text = hostile ? QString::fromLatin1("<b>caf\xe9 & \"x\", \x01 ]]>\n</b>")
                             : QStringLiteral("on route 12, all well");
            positions.append(p);
        }
    }
    return positions;
}

// The first call builds both lists, whichever is asked for. Callers fetch the reference before
// their timed loop, so building is not measured.
const QList<fleet::Position>& positions(bool hostile)
{
    static const QList<fleet::Position> plain = makePositions(false);
    static const QList<fleet::Position> bad = makePositions(true);
    return hostile ? bad : plain;
}

void BM_Baseline_TextsToUtf8(benchmark::State& state)
{
    const QList<fleet::Position>& input = positions(state.range(0) != 0);
    for (auto _ : state) {
        // A new array each pass keeps the cost of growing it in the time, as in BM_Export.
        QByteArray out;
        for (const fleet::Position& p : input) {
            out += p.station.toUtf8();
            out += p.field5.toUtf8();
            out += p.field6.toUtf8();
            out += p.text.toUtf8();
        }
        benchmark::DoNotOptimize(out.data());
        // Assigned, not added, so the counter holds the size of one pass.
        state.counters["bytes"] = double(out.size());
    }
    state.SetItemsProcessed(state.iterations() * input.size());
}

void BM_Export(benchmark::State& state, fleet::ExportFormat format)
{
    const QList<fleet::Position>& input = positions(state.range(0) != 0);
    for (auto _ : state) {
        QByteArray bytes;
        // Declared after the array it writes into, so it is destroyed first.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        fleet::writeExport(format, input, buffer);
        benchmark::DoNotOptimize(bytes.data());
        state.counters["bytes"] = double(bytes.size());
    }
    state.SetItemsProcessed(state.iterations() * input.size());
}

} // namespace

// Argument: 0 plain texts, 1 texts that need escaping in every format.
BENCHMARK(BM_Baseline_TextsToUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The captured name and argument form the case's name, such as BM_Export/gpx/0.
BENCHMARK_CAPTURE(BM_Export, gpx, fleet::ExportFormat::Gpx)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, kml, fleet::ExportFormat::Kml)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, geojson, fleet::ExportFormat::GeoJson)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, csv, fleet::ExportFormat::Csv)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
