// The store's connection: opening it (the SQLite file checked first, see Schema.cpp), the
// connection's settings, reconnecting, and the handles for interrupting a statement from another
// thread. The schema is Schema.cpp, the write StoreWrite.cpp, the reads StoreQueries.cpp and
// VehiclesNow.cpp.

#include "fleet/store/Store.h"

#include "fleet/store/PrivateFiles.h"

#include "fleet/store/StoreInternal.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sys/socket.h>

namespace fleet {

namespace {

QAtomicInt connectionCounter;

} // namespace

namespace detail {

// The driver registers the pointer under libpq's struct name.
PGconn* postgresqlHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

} // namespace detail

using detail::postgresqlHandle;
using detail::sqliteHandle;

QString vehicleStateName(VehicleState state)
{
    switch (state) {
    case VehicleState::Live:
        return QStringLiteral("live");
    case VehicleState::Stale:
        return QStringLiteral("stale");
    case VehicleState::Offline:
        break;
    }
    return QStringLiteral("offline");
}

Store::Store(DatabaseLocation location)
    : m_location(std::move(location)),
      m_connection(QStringLiteral("ombrel-fleet-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
{
}

Store::~Store()
{
    m_prepared.clear();
    m_sqliteStatements.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

Failure Store::failure(const QString& what, const QString& reason) const
{
    return Failure{ErrorCode::FileAccess,
                   QStringLiteral("%1 %2: %3").arg(what, m_location.display, reason)};
}

Result<std::unique_ptr<Store>> Store::open(const DatabaseLocation& location)
{
    std::unique_ptr<Store> store(new Store(location));
    if (MaybeFailure f = store->openConnection())
        return *f;
    if (MaybeFailure f = store->upgradeSchema())
        return *f;
    store->rememberHandles();
    return store;
}

MaybeFailure Store::openConnection()
{
    const bool pg = isPostgresql();
    const QString driver = pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver))
        return failure(QStringLiteral("cannot open database"),
                       pg ? QStringLiteral("the Qt PostgreSQL driver is not installed "
                                           "(Debian: libqt6sql6-psql)")
                          : QStringLiteral("the Qt SQLite driver is not installed "
                                           "(Debian: libqt6sql6-sqlite)"));
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isValid())
        db = QSqlDatabase::addDatabase(driver, m_connection);
    if (pg) {
        db.setHostName(m_location.host);
        if (m_location.port > 0)
            db.setPort(m_location.port);
        db.setUserName(m_location.user);
        db.setPassword(m_location.password);
        db.setDatabaseName(m_location.database);
        // Short timeouts: a server that vanishes without closing the connection is noticed within
        // seconds rather than after the system's TCP timeouts (minutes).
        db.setConnectOptions(QStringLiteral("connect_timeout=2;keepalives_idle=5;"
                                            "keepalives_interval=2;keepalives_count=2"));
    } else {
        const QFileInfo file(m_location.sqlitePath);
        if (file.isDir())
            return failure(QStringLiteral("cannot open database"), QStringLiteral("a folder"));
        // Private, whatever the umask: the positions of vehicles are personal data.
        if (MaybeFailure f = makePrivateFolders(file.absolutePath()))
            return failure(QStringLiteral("cannot open database"), f->description);
        if (MaybeFailure f = makePrivateFile(m_location.sqlitePath))
            return failure(QStringLiteral("cannot open database"), f->description);
        // Nothing is changed in a file that is not ours, not even its journal mode.
        if (const auto refusal = detail::sqliteRefusal(m_location.sqlitePath))
            return failure(QStringLiteral("cannot use database"),
                           *refusal + QStringLiteral("; refusing to change it"));
        db.setDatabaseName(m_location.sqlitePath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!db.open())
        return failure(QStringLiteral("cannot open database"), db.lastError().text());
    QSqlQuery query(db);
    if (pg) {
        if (!query.exec(QStringLiteral("SET client_min_messages TO warning")) ||
            !query.exec(QStringLiteral("SET statement_timeout TO '10s'")))
            return failure(QStringLiteral("cannot use database"), query.lastError().text());
    } else {
        // WAL: readers (the dashboard, "vehicles") never block the writer. NORMAL is durable
        // across a crash of the program; only a power cut may lose the last transactions.
        if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !query.next())
            return failure(QStringLiteral("cannot use database"), query.lastError().text());
        if (query.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0)
            return failure(QStringLiteral("cannot use database"),
                           QStringLiteral("WAL journal mode refused"));
        // A page cache of 64 MiB keeps the indexes' hot pages in memory as the store grows.
        if (!query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
            !query.exec(QStringLiteral("PRAGMA cache_size=-65536")))
            return failure(QStringLiteral("cannot use database"), query.lastError().text());
    }
    return std::nullopt;
}

MaybeFailure Store::reconnect()
{
    m_prepared.clear();
    m_sqliteStatements.reset();
    m_pgLatestPrepared = m_pgCountsPrepared = false;
    m_sqliteHandle = nullptr;
    m_socket = -1;
    forgetPartitions();
    m_latestTextsLoaded = false;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    if (MaybeFailure f = openConnection())
        return f;
    QSqlQuery probe(QSqlDatabase::database(m_connection, false));
    if (!probe.exec(QStringLiteral("SELECT 1")))
        return failure(QStringLiteral("cannot use database"), probe.lastError().text());
    rememberHandles();
    return std::nullopt;
}

void Store::rememberHandles()
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    m_sqliteHandle = isPostgresql() ? nullptr : sqliteHandle(db);
    const PGconn* pg = isPostgresql() ? postgresqlHandle(db) : nullptr;
    m_socket = pg ? PQsocket(pg) : -1;
    installCancelCheck();
}

namespace {

int askCancelCheck(void* store)
{
    const auto& check = *static_cast<const std::function<bool()>*>(store);
    return check && check() ? 1 : 0;
}

} // namespace

void Store::setCancelCheck(std::function<bool()> check)
{
    m_cancelCheck = std::move(check);
    installCancelCheck();
}

void Store::installCancelCheck()
{
    if (!m_sqliteHandle)
        return;
    // Every thousand virtual machine steps: a few microseconds apart.
    sqlite3_progress_handler(static_cast<sqlite3*>(m_sqliteHandle), m_cancelCheck ? 1000 : 0,
                             m_cancelCheck ? askCancelCheck : nullptr, &m_cancelCheck);
}

void Store::interrupt()
{
    if (m_sqliteHandle)
        sqlite3_interrupt(static_cast<sqlite3*>(m_sqliteHandle));
    else if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

int Store::socketDescriptor() const
{
    if (!isPostgresql())
        return -1;
    const PGconn* handle = postgresqlHandle(QSqlDatabase::database(m_connection, false));
    return handle ? PQsocket(handle) : -1;
}

} // namespace fleet
