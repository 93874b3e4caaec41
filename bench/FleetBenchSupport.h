#pragma once
// What the fleet's benches share: a private PostgreSQL server (fsync on unless asked otherwise),
// the folder that keeps large stores between runs, and the large stores themselves, built through
// the fleet's own Store (or, for PostgreSQL, by the server into the tables the Store created), so
// every bench reads and writes the schema the service makes.
//
// Environment:
//   OMBREL_FLEET_BENCH_CACHE      a folder that keeps the large stores (SQLite files, and the
//                                 PostgreSQL server's data in pg/) from one run to the next;
//                                 without it they are built in a temporary folder and go at exit
//   OMBREL_FLEET_BENCH_PG_FSYNC   on (default) or off: the private server's fsync setting
//
// One BenchResources lives in main(), made after QCoreApplication and gone before it, so that no
// store, connection or server outlives the application object.

#include <QDate>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <libpq-fe.h>
#include <memory>

namespace fleetbench {

qint64 envCount(const char* name, qint64 fallback);

// A private PostgreSQL server listening only on a Unix socket. As root it runs as the "postgres"
// user (initdb refuses root), with a superuser role named after our own user.
class PgServer
{
public:
    // Data in dataParent/pg (kept, and used again by the next run) or in a temporary folder.
    static std::unique_ptr<PgServer> start(const QString& dataParent, bool fsync, QString* why);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool fsync() const { return m_fsync; }
    QString socketDir() const { return m_socketDir; }
    // The --db argument of a database on this server.
    QString url(const QString& database) const;
    // A connection to a database (PQstatus tells whether it worked; the caller PQfinishes it).
    PGconn* connect(const QString& database) const;
    bool exists(const QString& database);
    // Names are ours (letters, digits, '_'), never outside input.
    bool create(const QString& database, const QString& from = {});
    bool drop(const QString& database);
    // A new empty database with a name of its own.
    QString createFresh();

private:
    PgServer() = default;
    int run(const QString& command) const;
    bool exec(const QString& sql);

    QString m_bin;
    QString m_data;
    QString m_socketDir;
    std::unique_ptr<QTemporaryDir> m_temporary;
    bool m_asPostgres = false;
    bool m_fsync = true;
    bool m_running = false;
    int m_fresh = 0;
};

// A large store: vehicles reporting perVehicleDay times a day, evenly spread, for days days from
// start; row i is day i / (per day), round (i / vehicles) % perVehicleDay, vehicle i % vehicles.
struct StoreShape
{
    int vehicles = 10'000;
    int days = 10;
    qint64 perVehicleDay = 100;
    QDate start = QDate(2026, 12, 14);

    qint64 positions() const { return qint64(vehicles) * days * perVehicleDay; }
    QString key() const; // names the cached store
};

// The large store of the fleet-now cases: 10,000 vehicles over ten days,
// OMBREL_FLEET_BENCH_POSITIONS positions (default 10 million; OMBREL_FLEET_BENCH_PG_POSITIONS for
// PostgreSQL apart).
StoreShape largeShape(bool pg);
// The year store: 20 vehicles reporting once a minute for 365 days (10.5 million positions).
StoreShape yearShape();

class BenchResources
{
public:
    BenchResources();
    ~BenchResources();
    static BenchResources* current();

    // The cache folder, or a temporary one.
    QString folder() const;
    bool cached() const { return !m_cache.isEmpty(); }
    // A path for a new SQLite store in the temporary folder.
    QString freshSqlitePath();
    // The private server, started on first use; null (with the reason on stderr) when it cannot.
    PgServer* postgres();
    // "on", "off", or "not started".
    QString postgresFsync() const;

    // The SQLite file of a large store: from the cache, or built now through the fleet's Store
    // (it says so on stderr, with how long it took, which the cache also remembers).
    QString largeSqlite(const StoreShape& shape);
    // The same in PostgreSQL: the name of a database on postgres().
    QString largePostgresql(const StoreShape& shape);
    // A copy of largeShape(pg) to write into, made once per run (SQLite: a file in the temporary
    // folder; PostgreSQL: a database made from the large one as its template); the --db argument.
    QString largeCopy(bool pg);

private:
    QString m_cache;
    QTemporaryDir m_temporary;
    std::unique_ptr<PgServer> m_postgres;
    bool m_postgresTried = false;
    int m_sqliteFiles = 0;
    QString m_largeCopy[2];
};

// main() of a fleet bench: the application, Google Benchmark's arguments and context (the
// PostgreSQL fsync setting), and the BenchResources around run, which runs the benchmarks.
int benchMain(int argc, char** argv, const std::function<void()>& run);

} // namespace fleetbench
