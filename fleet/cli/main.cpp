// ombrel-fleet: the companion service that keeps every position report of one or more stations
// with its time, in SQLite or PostgreSQL, and answers for the fleet now, tracks and exports.

#include "common/Version.h"
#include "fleet/cli/CommandLine.h"
#include "fleet/cli/Commands.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/Log.h"
#include "fleet/store/Store.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ombrel-fleet"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OMBREL_VERSION));

    const Result<fleet::Options> parsed = fleet::parseCommandLine(app.arguments().mid(1));
    if (!parsed) {
        fleet::logLine(parsed.failure().description);
        std::fputs("Try 'ombrel-fleet --help'.\n", stderr);
        return 2;
    }
    const fleet::Options& options = parsed.value();
    using Command = fleet::Options::Command;
    if (options.command == Command::Help) {
        std::fputs(fleet::usageText().toUtf8().constData(), stdout);
        return 0;
    }
    if (options.command == Command::Version) {
        std::fputs("ombrel-fleet " OMBREL_VERSION "\n", stdout);
        return 0;
    }

    const Result<fleet::DatabaseLocation> location = fleet::parseDatabaseLocation(options.db);
    if (!location) {
        fleet::logLine(location.failure().description);
        return 2;
    }
    Result<std::unique_ptr<fleet::Store>> store = fleet::Store::open(location.value());
    if (!store) {
        fleet::logLine(store.failure().description);
        return 1;
    }
    fleet::Store& db = *store.value();
    switch (options.command) {
    case Command::Import:
        return fleet::runImport(options, db);
    case Command::Export:
        return fleet::runExport(options, db);
    case Command::Vehicles:
        return fleet::runVehicles(options, db);
    default:
        return fleet::runServe(options, db);
    }
}
