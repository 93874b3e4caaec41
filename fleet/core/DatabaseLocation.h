#pragma once
// Where the store lives, from the --db argument: an SQLite file (a path, or nothing for the default
// file under $XDG_DATA_HOME), or a PostgreSQL server named by a URL
//   postgresql://user:password@host:port/dbname
//   postgresql:///dbname?host=/run/postgresql      (a Unix socket folder)
// The display form is what log lines and messages show: the argument as given, with any password
// replaced by "***".

#include "common/Failure.h"

#include <QString>

namespace fleet {

struct DatabaseLocation
{
    enum class Kind { Sqlite, Postgresql };
    Kind kind = Kind::Sqlite;
    QString sqlitePath;
    QString host;  // a name, an address, or a socket folder starting with "/"
    int port = -1; // -1: the server's default
    QString user;
    QString password;
    QString database;
    QString display;
};

// The default SQLite file: $XDG_DATA_HOME/Velmarin Ombrel/fleet.sqlite ($XDG_DATA_HOME defaults to
// ~/.local/share).
QString defaultSqlitePath();

Result<DatabaseLocation> parseDatabaseLocation(const QString& argument);

} // namespace fleet
