#pragma once
// The dashboard of `ombrel-fleet serve`: its options from the command line (address, tiles,
// token file, the page's folder), and the store seen through the questions the server asks.

#include "common/Failure.h"
#include "fleet/cli/CommandLine.h"
#include "fleet/http/DashboardBackend.h"
#include "fleet/http/DashboardServer.h"
#include "fleet/store/Store.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

namespace fleet {

// Vehicle names by number, from [Vehicles] in $XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf.
QHash<int, QString> loadVehicleNames();

// How the page writes times, from [Page] TimeFormat: "iso" (the default: 2026-12-25 19:40:05,
// 24-hour) or "locale" (the browser's own form); any other value keeps "iso" and is logged.
QString loadPageTimeFormat();

// The folder with the page: share/ombrel-fleet/web beside the installed program, or, in a build
// tree, the source tree's fleet/web.
QString dashboardPageFolder();

// The server's options for `--http ADDR:PORT`, `--tiles URL|mbtiles:FILE|dir:FOLDER|none`, `--token-file FILE` and
// `--stale MIN`. A token file that cannot be read or holds nothing is a failure.
Result<DashboardOptions> dashboardOptions(const Options& options, const QString& pageFolder);

class DatabaseThread;
class StoreReader;

// The store seen by the dashboard. Its queries run on a reader thread with a connection of its
// own (opened on the first query, and again after one failed), so a PostgreSQL server that stops
// answering holds up the dashboard's answers, never the event loop. At most kMaxWaiting queries
// wait for the reader; more are answered at once as unavailable.
class StoreDashboardBackend : public DashboardBackend
{
public:
    static constexpr int kMaxWaiting = 32;

    // counters: the ingest's own figures, added to the health answer.
    StoreDashboardBackend(const DatabaseLocation& location, double staleMinutes,
                          QHash<int, QString> names, std::function<QJsonObject()> counters,
                          double offlineMinutes = kOfflineMinutes);
    ~StoreDashboardBackend() override;

    // These wait for the reader thread's answer; the dashboard uses submit(), which does not.
    QJsonArray vehicles() override;
    QList<Position> positions(const PositionQuery& query, QString* error) override;
    QJsonObject health() override;
    QList<AlertEvent> events(const EventQuery& query, qint64* unacknowledged,
                             QString* error) override;
    void submit(Query query, Done done) override;
    std::function<void()> submitCancellable(Query query, Done done) override;

    // Ends the reader thread, waiting at most waitMs; false when it is stuck in the database
    // (left behind: the process must end without joining it).
    bool stop(int waitMs);
    // A store of the export's own, opened on the calling thread, and the store's cursor over it.
    std::unique_ptr<ExportCursor> openExport(const PositionQuery& query, QString* error) override;

private:
    void finished(const QString& failure);

    DatabaseLocation m_location;
    std::unique_ptr<StoreReader> m_reader; // used on the reader thread only
    std::unique_ptr<DatabaseThread> m_db;
    QObject m_context; // on the caller's thread: the answers come back through it
    bool m_stuck = false;
    std::function<QJsonObject()> m_counters;
    int m_waiting = 0;
    QString m_lastError; // of the last query that failed, until one succeeds
};
} // namespace fleet
