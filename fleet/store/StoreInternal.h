#pragma once
// What the Store's sources share: Store.cpp (the connection), Schema.cpp (the schema, its upgrades,
// the SQLite file check and PostgreSQL's day partitions), StoreWrite.cpp (the write transaction),
// StoreQueries.cpp (track, the follow states, retention), VehiclesNow.cpp (the fleet now), and the
// exports' cursor (PositionCursor.cpp). How rows become Positions is PositionRows.h. Internal to
// fleet_store.

#include <QByteArray>
#include <QDate>
#include <QString>

#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>

class QSqlDatabase;

namespace fleet::detail {

// The connection's own handles under Qt's drivers, or null.
PGconn* postgresqlHandle(const QSqlDatabase& db);
sqlite3* sqliteHandle(const QSqlDatabase& db);

// Why the SQLite file at path is not a store this program may change, or nothing when it is one
// (or is new, or empty). Changes nothing in the file (Schema.cpp).
std::optional<QString> sqliteRefusal(const QString& path);

// The write path's SQLite statements, on the connection's own handle: each prepared once for the
// connection's life, and finalized before the connection closes (a statement left open keeps
// SQLite from closing it). Made for one handle, used on the store's thread only.
class SqliteStatements
{
public:
    enum Slot { Positions, KeyedPositions, Latest, DailyCounts, SlotCount };
    explicit SqliteStatements(sqlite3* handle) : m_handle(handle) {}
    ~SqliteStatements();
    SqliteStatements(const SqliteStatements&) = delete;
    SqliteStatements& operator=(const SqliteStatements&) = delete;

    sqlite3* handle() const { return m_handle; }
    // The slot's statement, prepared from sql on first use; null with SQLite's reason in error.
    sqlite3_stmt* statement(Slot slot, const QByteArray& sql, QString& error);

private:
    sqlite3* m_handle;
    sqlite3_stmt* m_statements[SlotCount] = {};
};

// The name of the partition of positions that holds one day (PostgreSQL).
QString partitionName(const QDate& day);

} // namespace fleet::detail
