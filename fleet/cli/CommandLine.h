#pragma once
// The command line of ombrel-fleet:
//   ombrel-fleet [serve] [--udp ADDR:PORT]... [--follow DIR]... [--db PATH|postgresql://...]
//                [--stale MIN] [--offline MIN] [--keep-days N] [--http ADDR:PORT|none]
//                [--tiles URL|mbtiles:FILE|dir:FOLDER|none] [--token-file FILE] [--public-origin URL] [--max-pages N]
//                [--max-connections N] [--max-connections-per-peer N]
//                [--export-max-days N] [--desks FILE] [--local-dispatch]
//   ombrel-fleet import FILE... [--db ...]
//   ombrel-fleet export --format gpx|kml|geojson|csv [--vehicle N] [--from T] [--to T] [-o FILE]
//                [--export-max-days N] [--db ...]
//   ombrel-fleet report [--format text|csv|ods|json] [--vehicle N] [--from T] [--to T] [-o FILE]
//                [--export-max-days N] [--db ...]
//   ombrel-fleet vehicles [--db ...] [--format text|json] [--stale MIN]
//   ombrel-fleet events [--from T] [--to T] [--format text|json|csv] [--db ...]
//   ombrel-fleet fences import FILE.geojson... | fences export [-o FILE] [--db ...]
//   ombrel-fleet commands [--format text|json|csv] [--vehicle N] [--from T] [--to T] [--db ...]
//   ombrel-fleet --help | --version
// Times are ISO 8601 ("2026-12-23T10:40:00Z"; without a zone, local time). Options take their
// value as the next argument or after "=". An export (the command's or the dashboard's) covers a
// window of at most --export-max-days days: today (local) without --from and --to. A report takes
// its window as an export does.

#include "common/Failure.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace fleet {

struct Options
{
    enum class Command { Serve, Import, Export, Report, Vehicles, Events, Fences, Commands, Help, Version };
    Command command = Command::Serve;
    QStringList udp;
    QStringList follow;
    QString db;
    QString dbPasswordFile; // empty: the URL's, or libpq's own (~/.pgpass, PGPASSFILE)
    double staleMinutes = 5; // fractions of a minute are allowed
    double offlineMinutes = 60; // more than staleMinutes
    QString fencesAction;       // fences: import or export
    std::optional<int> keepDays;
    QString http = QStringLiteral("127.0.0.1:8080");
    // The map's tile URL template ({z}/{x}/{y}), mbtiles:FILE or dir:FOLDER (tiles of this
    // machine); "none": no tiles. Empty: the default server.
    QString tiles;
    QString tokenFile;    // empty: no token
    QString publicOrigin; // where browsers reach the dashboard through a proxy; empty: none
    QString desksFile;    // who may change things (fleet/http/Desks.h); empty: no desks
    bool localDispatch = false; // without desks, the page on this machine dispatches
    // The dashboard's caps; none: the defaults of DashboardOptions and ConnectionLimits.
    std::optional<int> maxPages;
    std::optional<int> maxConnections;
    std::optional<int> maxConnectionsPerPeer;
    QStringList files;
    // export: gpx, kml, geojson, csv; report: text (default), csv, ods, json; vehicles: text
    // (default) or json
    QString format;
    std::optional<int> vehicle;
    std::optional<QDateTime> from;
    std::optional<QDateTime> to;
    QString output;         // empty: standard output
    int exportMaxDays = 31; // the longest window of an export, in local days
};

// The arguments after the program name.
Result<Options> parseCommandLine(const QStringList& arguments);

QString usageText();

// The minutes after which a vehicle without reports is offline, unless --offline says otherwise.
constexpr int kOfflineMinutes = 60;

} // namespace fleet
