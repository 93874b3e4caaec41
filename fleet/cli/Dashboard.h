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

#include <functional>

namespace fleet {

// Vehicle names by number, from [Vehicles] in $XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf.
QHash<int, QString> loadVehicleNames();

// The folder with the page: share/ombrel-fleet/web beside the installed program, or, in a build
// tree, the source tree's fleet/web.
QString dashboardPageFolder();

// The server's options for `--http ADDR:PORT`, `--tiles URL|none`, `--token-file FILE` and
// `--stale MIN`. A token file that cannot be read or holds nothing is a failure.
Result<DashboardOptions> dashboardOptions(const Options& options, const QString& pageFolder);

class StoreDashboardBackend : public DashboardBackend
{
public:
    // counters: the ingest's own figures, added to the health answer.
    StoreDashboardBackend(Store& store, double staleMinutes, QHash<int, QString> names,
                          std::function<QJsonObject()> counters);

    QJsonArray vehicles() override;
    QList<Position> positions(const PositionQuery& query, QString* error) override;
    QJsonObject health() override;

private:
    Store& m_store;
    double m_staleMinutes;
    QHash<int, QString> m_names;
    std::function<QJsonObject()> m_counters;
    QString m_lastError; // of the last query that failed, until one succeeds
};

} // namespace fleet
