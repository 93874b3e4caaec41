#pragma once
// What the Store's sources share: Store.cpp (the connection), Schema.cpp (the schema, its upgrades,
// the SQLite file check and PostgreSQL's day partitions), StoreWrite.cpp (the write transaction),
// StoreQueries.cpp (track, the follow states, retention), VehiclesNow.cpp (the fleet now), and the
// exports' cursor (PositionCursor.cpp). How rows become Positions is PositionRows.h. Internal to
// fleet_store.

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

// The name of the partition of positions that holds one day (PostgreSQL).
QString partitionName(const QDate& day);

} // namespace fleet::detail
