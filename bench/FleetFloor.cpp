// fleet_floor: the ingest's forced work done the cheapest sound way we know, as a measuring stick
// for fleet_bench's ingest cases (bench/fleet-floor runs the two side by side). The same reports as
// BM_Ingest* (the same lines, 200 vehicles, one arrival per batch), into the same store: its
// schema and indexes are the fleet's own, since every store here is one that fleet::Store::open
// made (an empty one, or a copy of the large store of 10 M positions). Per batch, nothing else:
//   - each line split at its '|' into the stored fields, numbers converted;
//   - one transaction holding the batch's positions and one upsert per vehicle of the batch into
//     latest (the newest position wins, as the store's rule) and into daily_counts (added);
//   - SQLite through its C API: prepared statements bound with the line's own bytes, the
//     store's pragmas (WAL, synchronous NORMAL, a 64 MiB cache);
//   - PostgreSQL through libpq: the positions in one binary COPY, latest and daily_counts in one
//     INSERT ... SELECT FROM unnest(...) ON CONFLICT each, all prepared once.
// Cases: BM_FloorSqlite, BM_FloorPostgresql (empty store), BM_FloorSqliteLarge,
// BM_FloorPostgresqlLarge (the large store), each at batch 200 and 2000; the environment as
// fleet_bench's (FleetBenchSupport.h).

#include "bench/FleetBenchSupport.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/store/Store.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

using fleetbench::BenchResources;

namespace {

constexpr qint64 kStartMs = 1'797'206'400'000; // 2026-12-14T00:00:00Z, fleet_bench's start
constexpr std::string_view kStation = "127.0.0.1:40000";

// A report's stored fields, pointing into its line.
struct Fields
{
    int vehicle = 0;
    double lat = 0, lon = 0;
    int field2 = 0;
    std::string_view field5, field6, text, raw;
};

bool split(std::string_view line, Fields& f)
{
    std::string_view part[7];
    size_t from = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t bar = line.find('|', from);
        if (bar == std::string_view::npos)
            return false;
        part[i] = line.substr(from, bar - from);
        from = bar + 1;
    }
    part[6] = line.substr(from);
    while (!part[6].empty() && (part[6].back() == '\n' || part[6].back() == '\r'))
        part[6].remove_suffix(1);
    auto number = [](std::string_view s, auto& out) {
        return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
    };
    long long c1 = 0, c2 = 0;
    if (!number(part[0], f.vehicle) || !number(part[1], f.field2) || !number(part[2], c1) ||
        !number(part[3], c2))
        return false;
    f.lat = c1 / 1e5;
    f.lon = c2 / 1e5;
    f.field5 = part[4];
    f.field6 = part[5];
    f.text = part[6];
    f.raw = line;
    return true;
}

std::vector<std::string> reportLines(int batch)
{
    std::vector<std::string> lines;
    for (int i = 0; i < batch; ++i)
        lines.push_back(std::to_string(i % 200) + "|5|" + std::to_string(6039000 + i) + "|" +
                        std::to_string(532000 - i) + "|A|x3|report " + std::to_string(i) + "\r\n");
    return lines;
}

std::string dayOf(qint64 ms)
{
    const time_t seconds = time_t(ms / 1000);
    tm t{};
    gmtime_r(&seconds, &t);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &t);
    return text;
}

// The batch's newest position per vehicle and its count per vehicle and day. All positions of a
// batch share one arrival here (as in fleet_bench), so the newest is the last one read.
struct PerVehicle
{
    std::vector<int> last = std::vector<int>(32768, -1);
    std::vector<int> count = std::vector<int>(32768, 0);
    std::vector<int> touched;

    void clear()
    {
        for (int v : touched) {
            last[v] = -1;
            count[v] = 0;
        }
        touched.clear();
    }
    void add(int vehicle, int index)
    {
        if (last[vehicle] < 0)
            touched.push_back(vehicle);
        last[vehicle] = index;
        ++count[vehicle];
    }
};

// The upserts as the store writes them (fleet/store/StoreWrite.cpp, Store::write).
const char* const kLatestConflict =
    " ON CONFLICT (vehicle) DO UPDATE SET arrival_ms = excluded.arrival_ms, day = excluded.day, "
    "station = excluded.station, lat = excluded.lat, lon = excluded.lon, field2 = "
    "excluded.field2, field5 = excluded.field5, field6 = excluded.field6, report_text = "
    "excluded.report_text WHERE excluded.day > latest.day OR (excluded.day = latest.day AND "
    "COALESCE(excluded.arrival_ms, -1) >= COALESCE(latest.arrival_ms, -1))";
const char* const kCountsConflict = " ON CONFLICT (day, vehicle) DO UPDATE SET reports = "
                                    "daily_counts.reports + excluded.reports";

// An empty store made by the fleet, or a copy of the large one.
QString storeFor(bool pg, bool large)
{
    BenchResources* resources = BenchResources::current();
    if (large) {
        // The --db argument: a path, or a URL whose database name is wanted here.
        const QString copy = resources->largeCopy(pg);
        // Opened once by the store, as the service's case does: a store of an older schema is
        // brought to the current one (PostgreSQL's positions partitioned by day) before the floor
        // writes into it.
        if (copy.isEmpty() || !fleet::Store::open(fleet::parseDatabaseLocation(copy).value()))
            return {};
        return pg ? fleet::parseDatabaseLocation(copy).value().database : copy;
    }
    if (!pg) {
        const QString path = resources->freshSqlitePath();
        return fleet::Store::open(fleet::parseDatabaseLocation(path).value()) ? path : QString();
    }
    fleetbench::PgServer* server = resources->postgres();
    if (!server)
        return {};
    const QString name = server->createFresh();
    if (name.isEmpty())
        return name;
    return fleet::Store::open(fleet::parseDatabaseLocation(server->url(name)).value()) ? name
                                                                                       : QString();
}

// SQLite ---------------------------------------------------------------------------------------

void sqliteFloor(benchmark::State& state, bool large)
{
    const QString path = storeFor(false, large);
    sqlite3* db = nullptr;
    if (path.isEmpty() || sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) {
        state.SkipWithError("no store");
        sqlite3_close(db);
        return;
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *insert = nullptr, *latest = nullptr,
                 *counts = nullptr;
    const std::string latestSql = std::string("INSERT INTO latest (vehicle, arrival_ms, day, "
                                              "station, lat, lon, field2, field5, field6, "
                                              "report_text) VALUES (?,?,?,?,?,?,?,?,?,?)") +
                                  kLatestConflict;
    const std::string countsSql =
        std::string("INSERT INTO daily_counts (vehicle, day, reports) VALUES (?,?,?)") +
        kCountsConflict;
    bool ok =
        sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "INSERT INTO positions (arrival_ms, day, station, vehicle, lat, lon, "
                           "field2, field5, field6, report_text, raw, origin) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?,?,NULL)",
                           -1, &insert, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, latestSql.c_str(), -1, &latest, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, countsSql.c_str(), -1, &counts, nullptr) == SQLITE_OK;
    if (!ok)
        state.SkipWithError(sqlite3_errmsg(db));
    const int batch = int(state.range(0));
    const std::vector<std::string> lines = reportLines(batch);
    std::vector<Fields> fields(static_cast<size_t>(batch));
    PerVehicle per;
    const qint64 start = kStartMs + (large ? fleetbench::largeShape(false).days * 86'400'000LL : 0);
    qint64 n = 0;
    auto text = [](sqlite3_stmt* s, int i, std::string_view t) {
        sqlite3_bind_text(s, i, t.data(), int(t.size()), SQLITE_STATIC);
    };
    auto run = [&](sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE && ok) {
            ok = false;
            state.SkipWithError(sqlite3_errmsg(db));
        }
    };
    for (auto _ : state) {
        if (!ok)
            break;
        const qint64 arrival = start + n;
        const std::string day = dayOf(arrival);
        run(begin);
        per.clear();
        for (int i = 0; i < batch; ++i) {
            Fields& f = fields[size_t(i)];
            if (!split(lines[size_t(i)], f))
                continue;
            sqlite3_bind_int64(insert, 1, arrival);
            text(insert, 2, day);
            text(insert, 3, kStation);
            sqlite3_bind_int(insert, 4, f.vehicle);
            sqlite3_bind_double(insert, 5, f.lat);
            sqlite3_bind_double(insert, 6, f.lon);
            sqlite3_bind_int(insert, 7, f.field2);
            text(insert, 8, f.field5);
            text(insert, 9, f.field6);
            text(insert, 10, f.text);
            sqlite3_bind_blob(insert, 11, f.raw.data(), int(f.raw.size()), SQLITE_STATIC);
            run(insert);
            per.add(f.vehicle, i);
        }
        for (int v : per.touched) {
            const Fields& f = fields[size_t(per.last[v])];
            sqlite3_bind_int(latest, 1, v);
            sqlite3_bind_int64(latest, 2, arrival);
            text(latest, 3, day);
            text(latest, 4, kStation);
            sqlite3_bind_double(latest, 5, f.lat);
            sqlite3_bind_double(latest, 6, f.lon);
            sqlite3_bind_int(latest, 7, f.field2);
            text(latest, 8, f.field5);
            text(latest, 9, f.field6);
            text(latest, 10, f.text);
            run(latest);
            sqlite3_bind_int(counts, 1, v);
            text(counts, 2, day);
            sqlite3_bind_int64(counts, 3, per.count[v]);
            run(counts);
        }
        run(commit);
        n += batch;
    }
    for (sqlite3_stmt* s : {begin, commit, insert, latest, counts})
        sqlite3_finalize(s);
    sqlite3_close(db);
    state.SetItemsProcessed(n);
}

// PostgreSQL -----------------------------------------------------------------------------------

// COPY's binary form, big-endian.
void putInt16(std::string& out, qint16 v)
{
    const quint16 be = htons(quint16(v));
    out.append(reinterpret_cast<const char*>(&be), 2);
}
void putInt32(std::string& out, qint32 v)
{
    const quint32 be = htonl(quint32(v));
    out.append(reinterpret_cast<const char*>(&be), 4);
}
void putInt64(std::string& out, qint64 v)
{
    putInt32(out, qint32(quint64(v) >> 32));
    putInt32(out, qint32(quint64(v) & 0xffffffffu));
}
void putDouble(std::string& out, double v)
{
    qint64 bits;
    std::memcpy(&bits, &v, 8);
    putInt64(out, bits);
}
void putField(std::string& out, qint32 size)
{
    putInt32(out, size);
}
void putText(std::string& out, std::string_view t)
{
    putField(out, qint32(t.size()));
    out.append(t);
}

// An array's text form for unnest(): {"a","b"} with '"' and '\' escaped.
void arrayText(std::string& out, std::string_view t)
{
    out += '"';
    for (char c : t) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

bool commandOk(PGresult* r, benchmark::State& state, bool& ok)
{
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && ok) {
        ok = false;
        state.SkipWithError(PQresultErrorMessage(r));
    }
    PQclear(r);
    return ok;
}

void postgresqlFloor(benchmark::State& state, bool large)
{
    BenchResources* resources = BenchResources::current();
    const QString name = storeFor(true, large);
    if (name.isEmpty()) {
        state.SkipWithError("no store");
        return;
    }
    PGconn* c = resources->postgres()->connect(name);
    if (PQstatus(c) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(c));
        PQfinish(c);
        return;
    }
    bool ok = true;
    const std::string latestSql =
        std::string("INSERT INTO latest (vehicle, arrival_ms, day, station, lat, lon, field2, "
                    "field5, field6, report_text) SELECT * FROM unnest($1::int4[], $2::int8[], "
                    "$3::varchar[], $4::text[], $5::float8[], $6::float8[], $7::int4[], "
                    "$8::text[], $9::text[], $10::text[])") +
        kLatestConflict;
    const std::string countsSql =
        std::string("INSERT INTO daily_counts (vehicle, day, reports) SELECT * FROM "
                    "unnest($1::int4[], $2::varchar[], $3::int8[])") +
        kCountsConflict;
    commandOk(PQprepare(c, "latest", latestSql.c_str(), 10, nullptr), state, ok);
    commandOk(PQprepare(c, "counts", countsSql.c_str(), 3, nullptr), state, ok);
    const int batch = int(state.range(0));
    const std::vector<std::string> lines = reportLines(batch);
    std::vector<Fields> fields(static_cast<size_t>(batch));
    PerVehicle per;
    const qint64 start = kStartMs + (large ? fleetbench::largeShape(true).days * 86'400'000LL : 0);
    qint64 n = 0;
    std::string copy;
    std::string partitionDay;
    std::string arrays[10];
    static const char kHeader[] = "PGCOPY\n\377\r\n\0";
    char number[32];
    auto numberText = [&](std::string& out, auto v) {
        if (out.size() > 1)
            out += ',';
        out.append(number, std::to_chars(number, number + sizeof number, v).ptr);
    };
    for (auto _ : state) {
        if (!ok)
            break;
        const qint64 arrival = start + n;
        const std::string day = dayOf(arrival);
        if (day != partitionDay) {
            // positions is partitioned by day: the day's partition first, once, as the store
            // makes it (Store::ensurePartitions).
            std::string next = dayOf(arrival + 86'400'000);
            std::string table =
                "positions_d" + day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
            const std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                                    " PARTITION OF positions (PRIMARY KEY (day, id), UNIQUE (day, "
                                    "origin)) FOR VALUES FROM ('" +
                                    day + "') TO ('" + next + "')";
            commandOk(PQexec(c, sql.c_str()), state, ok);
            partitionDay = day;
        }
        commandOk(PQexec(c, "BEGIN"), state, ok);
        copy.assign(kHeader, sizeof kHeader - 1);
        putInt32(copy, 0);
        putInt32(copy, 0);
        per.clear();
        for (int i = 0; i < batch; ++i) {
            Fields& f = fields[size_t(i)];
            if (!split(lines[size_t(i)], f))
                continue;
            putInt16(copy, 11);
            putField(copy, 8);
            putInt64(copy, arrival);
            putText(copy, day);
            putText(copy, kStation);
            putField(copy, 4);
            putInt32(copy, f.vehicle);
            putField(copy, 8);
            putDouble(copy, f.lat);
            putField(copy, 8);
            putDouble(copy, f.lon);
            putField(copy, 4);
            putInt32(copy, f.field2);
            putText(copy, f.field5);
            putText(copy, f.field6);
            putText(copy, f.text);
            putText(copy, f.raw);
            per.add(f.vehicle, i);
        }
        putInt16(copy, -1);
        PGresult* r = PQexec(c, "COPY positions (arrival_ms, day, station, vehicle, lat, lon, "
                                "field2, field5, field6, report_text, raw) FROM STDIN (FORMAT "
                                "binary)");
        if (PQresultStatus(r) != PGRES_COPY_IN) {
            commandOk(r, state, ok);
            break;
        }
        PQclear(r);
        if (PQputCopyData(c, copy.data(), int(copy.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
            ok = false;
        commandOk(PQgetResult(c), state, ok);
        for (std::string& a : arrays)
            a.assign("{");
        for (int v : per.touched) {
            const Fields& f = fields[size_t(per.last[v])];
            numberText(arrays[0], v);
            numberText(arrays[1], arrival);
            const std::string_view texts[] = {day, kStation, f.field5, f.field6, f.text};
            const int columns[] = {2, 3, 7, 8, 9};
            for (int t = 0; t < 5; ++t) {
                std::string& a = arrays[columns[t]];
                if (a.size() > 1)
                    a += ',';
                arrayText(a, texts[t]);
            }
            numberText(arrays[4], f.lat);
            numberText(arrays[5], f.lon);
            numberText(arrays[6], f.field2);
        }
        for (std::string& a : arrays)
            a += '}';
        const char* latestValues[10];
        for (int i = 0; i < 10; ++i)
            latestValues[i] = arrays[i].c_str();
        commandOk(PQexecPrepared(c, "latest", 10, latestValues, nullptr, nullptr, 0), state, ok);
        // daily_counts: vehicle, day, reports (the arrays of latest hold the vehicles and days).
        std::string reports = "{";
        for (int v : per.touched)
            numberText(reports, per.count[v]);
        reports += '}';
        const char* countValues[3] = {arrays[0].c_str(), arrays[2].c_str(), reports.c_str()};
        commandOk(PQexecPrepared(c, "counts", 3, countValues, nullptr, nullptr, 0), state, ok);
        commandOk(PQexec(c, "COMMIT"), state, ok);
        n += batch;
    }
    PQfinish(c);
    state.SetItemsProcessed(n);
    state.SetLabel("fsync=" + resources->postgresFsync().toStdString());
}

void BM_FloorSqlite(benchmark::State& state)
{
    sqliteFloor(state, false);
}
void BM_FloorSqliteLarge(benchmark::State& state)
{
    sqliteFloor(state, true);
}
void BM_FloorPostgresql(benchmark::State& state)
{
    postgresqlFloor(state, false);
}
void BM_FloorPostgresqlLarge(benchmark::State& state)
{
    postgresqlFloor(state, true);
}
BENCHMARK(BM_FloorSqlite)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorPostgresql)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorSqliteLarge)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorPostgresqlLarge)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return fleetbench::benchMain(argc, argv, [] { benchmark::RunSpecifiedBenchmarks(); });
}
