/*
 * Prepares the databases that the benchmark cases run on: empty ones, large ones filled with a
 * computed pattern of positions, and copies of these to write into. benchMain() makes one
 * BenchResources for the run, which the cases reach through current(), and the PostgreSQL server
 * is started when a case first asks for it. A large store is built under a temporary name and gets
 * its final name, derived from its shape, only once complete, so finding that name is enough to
 * reuse it. Writing cases get a fresh database or a copy, which leaves the large stores unchanged
 * for the read cases.
 */
#include "bench/FleetBenchSupport.h"

#include "fleet/core/DatabaseLocation.h"
#include "fleet/store/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleetbench {

namespace {

// Not owned: the constructor of BenchResources sets it and the destructor clears it, so it is null
// outside that object's life and only one such object may exist at a time.
BenchResources* g_current = nullptr;

// Goes to stderr, which keeps progress messages out of the results the benchmark library prints to
// stdout.
void say(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// A missing note gives an empty string. The note is only shown to the reader; whether a store is
// reused depends on the store itself.
QString builtNote(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// A note that cannot be opened is skipped without a message, since the finished store is usable
// without it.
void writeNote(const QString& file, const QString& text)
{
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.toUtf8() + '\n');
}

} // namespace

// Unset and empty both give the fallback. Text that is not a number gives 0, which largeShape()
// raises to one position per vehicle and day.
qint64 envCount(const char* name, qint64 fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : value.toLongLong();
}

// Names the cached files and databases, so stores of different sizes never share one: the year
// store gives v20_d365_k1440_20260101. It must stay in lower case, because CREATE DATABASE gets it
// unquoted and folds it, while exists() compares the exact name.
QString StoreShape::key() const
{
    return QStringLiteral("v%1_d%2_k%3_%4")
        .arg(vehicles)
        .arg(days)
        .arg(perVehicleDay)
        .arg(start.toString(QStringLiteral("yyyyMMdd")));
}

// The wanted total is spread evenly and rounded down: 10,000,000 over 10,000 vehicles and ten days
// is 100 per vehicle and day, and 10,050,000 still gives 100. The lower bound of 1 keeps every
// vehicle present on every day.
StoreShape largeShape(bool pg)
{
    const qint64 positions = envCount("OMBREL_FLEET_BENCH_POSITIONS", 10'000'000);
    const qint64 total = pg ? envCount("OMBREL_FLEET_BENCH_PG_POSITIONS", positions) : positions;
    StoreShape shape;
    shape.perVehicleDay = std::max<qint64>(1, total / shape.vehicles / shape.days);
    return shape;
}

// One position a minute is 1,440 a day, so 20 vehicles over 365 days make 10,512,000 positions.
StoreShape yearShape()
{
    StoreShape shape;
    shape.vehicles = 20;
    shape.days = 365;
    shape.perVehicleDay = 1440;
    shape.start = QDate(2026, 1, 1);
    return shape;
}

// Returns a running server, or null with the reason in *why, which must point to a string. An
// early return destroys the half-made object; its destructor stops a server only if m_running was
// set and removes the socket folder only if one was recorded. An empty dataParent means a
// temporary data folder.
std::unique_ptr<PgServer> PgServer::start(const QString& dataParent, bool fsync, QString* why)
{
    std::unique_ptr<PgServer> server(new PgServer);
    // The first version found in this order wins: with 14 and 16 installed, 16 is taken. A data
    // folder kept in the cache can only be started by the major version that made it, so changing
    // the order can make an existing cache unusable.
    for (const char* version : {"15", "16", "14", "13"}) {
        const QString bin =
            QStringLiteral("/usr/lib/postgresql/%1/bin").arg(QLatin1String(version));
        if (QFile::exists(bin + QStringLiteral("/initdb"))) {
            server->m_bin = bin;
            break;
        }
    }
    if (server->m_bin.isEmpty()) {
        *why = QStringLiteral("PostgreSQL (initdb) is not installed");
        return nullptr;
    }
    server->m_fsync = fsync;
    // PostgreSQL refuses to run as root, so under root its commands run as the postgres user.
    // Otherwise pg stays null and giveToServer has nothing to change.
    server->m_asPostgres = ::geteuid() == 0;
    const passwd* pg = server->m_asPostgres ? ::getpwnam("postgres") : nullptr;
    if (server->m_asPostgres && !pg) {
        *why = QStringLiteral("no postgres user to run the server as");
        return nullptr;
    }
    auto giveToServer = [&](const QString& path) {
        return !pg || ::chown(QFile::encodeName(path).constData(), pg->pw_uid, pg->pw_gid) == 0;
    };
    QString home = dataParent;
    if (home.isEmpty()) {
        // Kept in a member because the data must outlast the server: the destructor's body stops
        // the server before members are destroyed.
        server->m_temporary =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ofbench-XXXXXX"));
        home = server->m_temporary->path();
        // The server's user must reach its folder inside ours.
        ::chmod(QFile::encodeName(home).constData(), 0711);
    }
    const QString pgHome = home + QStringLiteral("/pg");
    QDir().mkpath(pgHome);
    // Not created here: initdb makes it inside pgHome, which is why pgHome must belong to the
    // server's user.
    server->m_data = pgHome + QStringLiteral("/data");
    // The socket's path must stay under 108 bytes: a short folder of its own.
    char socketTemplate[] = "/tmp/ofbs.XXXXXX";
    // The order matters: mkdtemp fills in the X characters of the array in place, and the last
    // call then reads the finished name.
    if (!::mkdtemp(socketTemplate) || !giveToServer(pgHome) ||
        !giveToServer(QString::fromLocal8Bit(socketTemplate))) {
        *why = QStringLiteral("cannot make the server's folders");
        return nullptr;
    }
    server->m_socketDir = QString::fromLocal8Bit(socketTemplate);
    // initdb writes PG_VERSION, so its presence means a cluster from an earlier run, whose
    // databases are kept and reused.
    if (!QFile::exists(server->m_data + QStringLiteral("/PG_VERSION"))) {
        // The superuser is named after the user running the bench, because neither url() nor
        // connect() names a user and libpq then takes the operating system's. With trust
        // authentication this also works when the server itself runs as postgres.
        const passwd* me = ::getpwuid(::geteuid());
        const QString role = QString::fromLocal8Bit(me ? me->pw_name : "root");
        if (server->run(QStringLiteral("%1/initdb -D %2 -A trust -U %3 --no-sync -E UTF8 "
                                       ">%4/initdb.log 2>&1")
                            .arg(server->m_bin, server->m_data, role, pgHome)) != 0) {
            *why = QStringLiteral("initdb failed (see %1/initdb.log)").arg(pgHome);
            return nullptr;
        }
    }
    // A server left running by a run that was killed: stopped, so that ours has our settings.
    if (server->run(QStringLiteral("%1/pg_ctl -D %2 status >/dev/null 2>&1")
                        .arg(server->m_bin, server->m_data)) == 0)
        server->run(QStringLiteral("%1/pg_ctl -D %2 -w -m fast stop >/dev/null 2>&1")
                        .arg(server->m_bin, server->m_data));
    // -w returns only once the server accepts connections, or after 120 seconds. The empty
    // listen_addresses turns TCP off, so the server is reached only through its socket folder and
    // cannot clash with another server's port.
    server->m_running =
        server->run(QStringLiteral("%1/pg_ctl -D %2 -w -t 120 -l %3/server.log -o \"-c "
                                   "listen_addresses= -k %4 -c fsync=%5\" start >/dev/null")
                        .arg(server->m_bin, server->m_data, pgHome, server->m_socketDir,
                             fsync ? QStringLiteral("on") : QStringLiteral("off"))) == 0;
    if (!server->m_running) {
        *why = QStringLiteral("the server did not start (see %1/server.log)").arg(pgHome);
        return nullptr;
    }
    return server;
}

// The server is stopped before its socket folder is removed. Fast mode ends open sessions instead
// of waiting for them, and the long limit leaves time to flush a large store to disk.
PgServer::~PgServer()
{
    if (m_running)
        run(QStringLiteral("%1/pg_ctl -D %2 -w -t 300 -m fast stop >/dev/null 2>&1")
                .arg(m_bin, m_data));
    if (!m_socketDir.isEmpty())
        QDir(m_socketDir).removeRecursively();
}

// Returns the status from system(), which callers only compare with 0. Under root the command is
// wrapped in single quotes, so it must contain none itself; pg_ctl's options use double quotes for
// that reason. Redirections then happen in the inner shell, so the log files are opened as
// postgres, the owner of the folder.
int PgServer::run(const QString& command) const
{
    const QString full =
        m_asPostgres ? QStringLiteral("runuser -u postgres -- sh -c '%1'").arg(command) : command;
    return std::system(full.toLocal8Bit().constData());
}

// The part before the database name stays empty and the socket folder goes in as the host
// parameter; libpq takes a host that starts with a slash as a socket folder.
QString PgServer::url(const QString& database) const
{
    return QStringLiteral("postgresql:///%1?host=%2").arg(database, m_socketDir);
}

// The caller must check PQstatus and call PQfinish even when the connection failed. The final 0
// makes libpq take the database name literally, not as a connection string.
PGconn* PgServer::connect(const QString& database) const
{
    const QByteArray host = m_socketDir.toUtf8();
    const QByteArray name = database.toUtf8();
    const char* keys[] = {"host", "dbname", nullptr};
    const char* values[] = {host.constData(), name.constData(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    // "does not exist, skipping" and the like: nothing a bench reader needs.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return c;
}

// Connects to the postgres database, since a database cannot be dropped from a session of its own
// and a template must have no other session. The statement goes out alone because CREATE and DROP
// DATABASE cannot run inside a transaction block.
bool PgServer::exec(const QString& sql)
{
    PGconn* c = connect(QStringLiteral("postgres"));
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.toUtf8().constData());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            say(QString::fromUtf8(PQresultErrorMessage(r)).trimmed());
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

// False also means that the server could not be asked, so a caller cannot tell that from a
// database that is absent.
bool PgServer::exists(const QString& database)
{
    PGconn* c = connect(QStringLiteral("postgres"));
    bool found = false;
    if (PQstatus(c) == CONNECTION_OK) {
        const QByteArray name = database.toUtf8();
        const char* values[] = {name.constData()};
        PGresult* r = PQexecParams(c, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr,
                                   values, nullptr, nullptr, 0);
        found = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        PQclear(r);
    }
    PQfinish(c);
    return found;
}

// Names go in unquoted and must be plain lower-case identifiers. The template must have no open
// connection, or the server rejects the copy.
bool PgServer::create(const QString& database, const QString& from)
{
    // A file copy of the template: the default (through the WAL) writes a large store twice.
    return exec(from.isEmpty() ? QStringLiteral("CREATE DATABASE %1").arg(database)
                               : QStringLiteral("CREATE DATABASE %1 TEMPLATE %2 STRATEGY FILE_COPY")
                                     .arg(database, from));
}

bool PgServer::drop(const QString& database)
{
    return exec(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(database));
}

// The process number and a counter make the name, such as bench_4711_1 and then bench_4711_2. The
// drop comes first because a cached server may still hold a database from an earlier run with the
// same process number.
QString PgServer::createFresh()
{
    const QString name = QStringLiteral("bench_%1_%2").arg(::getpid()).arg(++m_fresh);
    drop(name);
    return create(name) ? name : QString();
}

BenchResources::BenchResources()
    : m_cache(qEnvironmentVariable("OMBREL_FLEET_BENCH_CACHE")),
      m_temporary(QDir::tempPath() + QStringLiteral("/ofbench-XXXXXX"))
{
    // Made absolute because the path also goes into the shell commands that start the server and
    // into its data folder setting.
    if (!m_cache.isEmpty()) {
        m_cache = QFileInfo(m_cache).absoluteFilePath();
        QDir().mkpath(m_cache);
    }
    g_current = this;
}

// The PostgreSQL copy is dropped while the server still runs, since its data may live in the
// cache. The SQLite copy needs no such step: it lies in m_temporary and goes with it.
BenchResources::~BenchResources()
{
    // The copies made for writing go; the large stores stay in the cache.
    if (m_postgres && !m_largeCopy[1].isEmpty())
        m_postgres->drop(QStringLiteral("copy_%1").arg(::getpid()));
    m_postgres.reset();
    g_current = nullptr;
}

BenchResources* BenchResources::current()
{
    return g_current;
}

// Without a cache the large stores go to the temporary folder, where later cases of the same run
// still find them.
QString BenchResources::folder() const
{
    return m_cache.isEmpty() ? m_temporary.path() : m_cache;
}

// Returns a new name without creating the file, always outside the cache. largeCopy() relies on
// the name being unused, because QFile::copy does not overwrite.
QString BenchResources::freshSqlitePath()
{
    return m_temporary.filePath(QStringLiteral("bench-%1.sqlite").arg(++m_sqliteFiles));
}

// Tries once per run. After a failure each later call returns null at once, so the cases neither
// wait for another start nor repeat the message.
PgServer* BenchResources::postgres()
{
    if (m_postgresTried)
        return m_postgres.get();
    m_postgresTried = true;
    // Only the exact text "off" turns fsync off; unset or any other value leaves it on.
    const bool fsync = qEnvironmentVariable("OMBREL_FLEET_BENCH_PG_FSYNC") != QStringLiteral("off");
    QString why;
    m_postgres = PgServer::start(m_cache, fsync, &why);
    if (!m_postgres)
        say(QStringLiteral("no PostgreSQL server: %1").arg(why));
    return m_postgres.get();
}

// Reports on the server in use and never starts one, so a case reading the store named by
// OMBREL_FLEET_BENCH_PG_STORE can be labelled "not started".
QString BenchResources::postgresFsync() const
{
    if (!m_postgres)
        return QStringLiteral("not started");
    return m_postgres->fsync() ? QStringLiteral("on") : QStringLiteral("off");
}

// Returns the path of the finished store, or an empty string if a step failed.
QString BenchResources::largeSqlite(const StoreShape& shape)
{
    const QString path = folder() + QStringLiteral("/sqlite-%1.sqlite").arg(shape.key());
    const QString note = folder() + QStringLiteral("/sqlite-%1.built").arg(shape.key());
    if (QFile::exists(path)) {
        say(QStringLiteral("SQLite store of %1 positions from the cache (%2)")
                .arg(shape.positions())
                .arg(builtNote(note)));
        return path;
    }
    say(QStringLiteral("building the SQLite store: %1 positions...").arg(shape.positions()));
    QElapsedTimer took;
    took.start();
    // Built under another name, so that a run stopped halfway leaves no half store in the cache.
    const QString building = path + QStringLiteral(".building");
    // The side files go too: a WAL left by a stopped build does not belong to the new database of
    // the same name.
    QFile::remove(building);
    QFile::remove(building + QStringLiteral("-wal"));
    QFile::remove(building + QStringLiteral("-shm"));
    {
        // The store lives only in this block. Closing its last connection folds any WAL into the
        // main file, which is the only one renamed below.
        auto opened = fleet::Store::open(fleet::parseDatabaseLocation(building).value());
        if (!opened) {
            say(opened.failure().description);
            return {};
        }
        fleet::Store& store = *opened.value();
        const QDateTime start(shape.start, QTime(0, 0), Qt::UTC);
        // Spreads a day's positions evenly, rounded down so that none slips into the next day. The
        // year store has 28,800 a day, so 3,000 ms apart: k = 1 and v = 3 give 23 * 3,000 = 69,000
        // ms, or 00:01:09.
        const qint64 step = 86'400'000 / (shape.perVehicleDay * shape.vehicles);
        QList<fleet::StoredRecord> records;
        for (int day = 0; day < shape.days; ++day) {
            for (qint64 k = 0; k < shape.perVehicleDay; ++k) {
                // Vehicles are the innermost loop, so rows are written in time order with the
                // vehicles interleaved, as reports arrive from a running fleet.
                for (int v = 0; v < shape.vehicles; ++v) {
                    const QDateTime t =
                        start.addDays(day).addMSecs((k * shape.vehicles + v) * step);
                    fleet::Position p;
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
                    // The same bytes for every position. They are stored, not parsed, so they need
                    // not match the coordinates above.
                    p.raw = QByteArray("1|5|6039000|532000|A|x3|report\r\n");
                    records.append({std::move(p), {}});
                    // Writing in batches bounds the memory used. A batch may span two days.
                    if (records.size() == 20'000) {
                        if (!store.write(records, {}).ok())
                            return {};
                        records.clear();
                    }
                }
            }
        }
        // The rest after the last full batch: for the year store, 525 batches of 20,000 leave
        // 12,000.
        if (!records.isEmpty() && !store.write(records, {}).ok())
            return {};
    }
    if (!QFile::rename(building, path))
        return {};
    const QString text = QStringLiteral("built in %1 s through the store's writes")
                             .arg(took.elapsed() / 1000.0, 0, 'f', 0);
    writeNote(note, text);
    say(text);
    return path;
}

// Returns the database's name, not its URL, or an empty string without a server or after a failed
// build.
QString BenchResources::largePostgresql(const StoreShape& shape)
{
    PgServer* server = postgres();
    if (!server)
        return {};
    const QString name = QStringLiteral("large_%1").arg(shape.key());
    const QString note = folder() + QStringLiteral("/pg-%1.built").arg(shape.key());
    if (server->exists(name)) {
        say(QStringLiteral("PostgreSQL store of %1 positions from the cache (%2)")
                .arg(shape.positions())
                .arg(builtNote(note)));
        return name;
    }
    say(QStringLiteral("building the PostgreSQL store: %1 positions...").arg(shape.positions()));
    QElapsedTimer took;
    took.start();
    const QString building = QStringLiteral("building_%1").arg(shape.key());
    // Removes what a build stopped halfway left behind. The new database starts empty, for
    // Store::open to put the schema in.
    server->drop(building);
    if (!server->create(building))
        return {};
    {
        // The schema as the fleet makes it, then the rows written by the server itself
        // (INSERT ... SELECT over generate_series: the rows the SQLite build writes, in the same
        // order, where writing them through the client takes many times longer); then the
        // per-vehicle tables the ingest keeps, and the planner's statistics (which autovacuum
        // gathers on its own in a store that grew by ingest).
        auto opened =
            fleet::Store::open(fleet::parseDatabaseLocation(server->url(building)).value());
        if (!opened) {
            say(opened.failure().description);
            return {};
        }
    }
    // The SQL below derives each row from its number i with the same arithmetic as the SQLite
    // loops. In the year store i = 23 gives vehicle 23 mod 20 = 3, k = 23 / 20 = 1, day 23 /
    // 28,800 = 0 and a time of 69,000 ms after the start.
    const qint64 perDay = shape.perVehicleDay * shape.vehicles;
    const qint64 start = QDateTime(shape.start, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // positions is partitioned by day: each day's partition first, as the store makes them.
    const qint64 days = (shape.positions() + perDay - 1) / perDay;
    // The loop includes its upper end, so 365 days get 366 partitions, the last one empty. A
    // partition's upper bound is exclusive, hence d + 1. The %s and %L belong to PostgreSQL's
    // format(); arg() leaves them alone because no digit follows.
    const QString partitions =
        QStringLiteral("DO $$ DECLARE d date; BEGIN FOR i IN 0..%1 LOOP d := DATE '%2' + i; "
                       "EXECUTE format('CREATE TABLE IF NOT EXISTS positions_d%s PARTITION OF "
                       "positions (PRIMARY KEY (day, id), UNIQUE (day, origin)) FOR VALUES FROM "
                       "(%L) TO (%L)', to_char(d, 'YYYYMMDD'), to_char(d, 'YYYY-MM-DD'), "
                       "to_char(d + 1, 'YYYY-MM-DD')); END LOOP; END $$")
            .arg(days)
            .arg(shape.start.toString(Qt::ISODate));
    // The order matters: rows need their partitions, and latest and daily_counts are computed from
    // the rows. latest takes the highest id per vehicle, which is the newest report because the
    // rows go in ordered by i.
    const QString steps[] = {
        QStringLiteral("SET maintenance_work_mem TO '512MB'"),
        partitions,
        QStringLiteral(
            "INSERT INTO positions (arrival_ms, day, station, vehicle, lat, lon, field2, field5, "
            "field6, report_text, raw) SELECT t, to_char(to_timestamp(t / 1000.0) AT TIME ZONE "
            "'UTC', 'YYYY-MM-DD'), '127.0.0.1:40000', v, 60 + v * 1e-4, 5 + k * 1e-4, 5, 'A', "
            "'x3', 'report', '1|5|6039000|532000|A|x3|report\r\n'::bytea FROM (SELECT i, mod(i, "
            "%2) AS v, mod(i / %2, %3) AS k, %1 + (i / %4) * 86400000 + mod(i, %4) * (86400000 / "
            "%4) AS t FROM generate_series(0::bigint, %5 - 1) AS i) AS g ORDER BY i")
            .arg(start)
            .arg(shape.vehicles)
            .arg(shape.perVehicleDay)
            .arg(perDay)
            .arg(shape.positions()),
        QStringLiteral("INSERT INTO latest (vehicle, arrival_ms, day, station, lat, lon, field2, "
                       "field5, field6, report_text, position_id) SELECT DISTINCT ON (vehicle) "
                       "vehicle, arrival_ms, day, station, lat, lon, field2, field5, field6, "
                       "report_text, id FROM positions ORDER BY vehicle, id DESC"),
        QStringLiteral("INSERT INTO daily_counts (day, vehicle, reports) SELECT day, vehicle, "
                       "COUNT(*) FROM positions GROUP BY day, vehicle"),
        QStringLiteral("VACUUM ANALYZE"),
    };
    // One connection for all steps, since SET lasts only for its session. Each step is sent
    // separately because VACUUM cannot run inside a transaction block.
    PGconn* c = server->connect(building);
    bool ok = PQstatus(c) == CONNECTION_OK;
    for (const QString& sql : steps) {
        if (!ok)
            break;
        PGresult* r = PQexec(c, sql.toUtf8().constData());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            say(QString::fromUtf8(PQresultErrorMessage(r)).trimmed());
        PQclear(r);
    }
    // Closed before the copy, because building now serves as a template. The final name appears
    // only through this copy, after every step succeeded.
    PQfinish(c);
    if (!ok || !server->create(name, building))
        return {};
    server->drop(building);
    const QString text = QStringLiteral("built in %1 s by the server, fsync=%2")
                             .arg(took.elapsed() / 1000.0, 0, 'f', 0)
                             .arg(postgresFsync());
    writeNote(note, text);
    say(text);
    return name;
}

// Made once per run and shared, so the reports one ingest case writes are still there for the
// next. Gives a URL for PostgreSQL and a file path for SQLite; a failure is not remembered, so the
// next call tries again.
QString BenchResources::largeCopy(bool pg)
{
    // A reference, so that filling it below also tells the destructor there is a copy to drop.
    QString& copy = m_largeCopy[pg ? 1 : 0];
    if (!copy.isEmpty())
        return copy;
    const StoreShape shape = largeShape(pg);
    const QString from = pg ? largePostgresql(shape) : largeSqlite(shape);
    if (from.isEmpty())
        return {};
    QElapsedTimer took;
    took.start();
    if (pg) {
        const QString name = QStringLiteral("copy_%1").arg(::getpid());
        m_postgres->drop(name);
        if (!m_postgres->create(name, from))
            return {};
        copy = m_postgres->url(name);
    } else {
        const QString to = freshSqlitePath();
        if (!QFile::copy(from, to))
            return {};
        copy = to;
    }
    say(QStringLiteral("copied in %1 s").arg(took.elapsed() / 1000.0, 0, 'f', 1));
    return copy;
}

// The block ends the resources, and with them the server, while the application object still
// exists. run must close its stores before it returns, so that no connection is open when the
// copies are dropped.
int benchMain(int argc, char** argv, const std::function<void()>& run)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Read from the environment because no server has been started at this point.
    benchmark::AddCustomContext(
        "postgresql_fsync",
        qEnvironmentVariable("OMBREL_FLEET_BENCH_PG_FSYNC") == QStringLiteral("off") ? "off"
                                                                                     : "on");
    {
        BenchResources resources;
        run();
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace fleetbench
