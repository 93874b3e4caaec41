// ombrel-fleet: the companion service that keeps every position report of one or more stations
// with its time, in SQLite or PostgreSQL, and answers for the fleet now, tracks and exports.

#include "common/Version.h"
#include "fleet/cli/CommandLine.h"
#include "fleet/cli/Commands.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/Log.h"
#include "fleet/core/SecretFile.h"
#include "fleet/http/GuardedTcpServer.h"
#include "fleet/store/Store.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    // The arguments as given; then a password in them is overwritten where every local user can
    // read it (ps, /proc/PID/cmdline).
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const bool passwordGiven = fleet::hidePasswordsInArguments(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ombrel-fleet"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OMBREL_VERSION));

    const Result<fleet::Options> parsed = fleet::parseCommandLine(arguments);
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

    Result<fleet::DatabaseLocation> location = fleet::parseDatabaseLocation(options.db);
    if (!location) {
        fleet::logLine(location.failure().description);
        return 2;
    }
    fleet::DatabaseLocation where = location.value();
    if (passwordGiven)
        fleet::logLine(QStringLiteral("a password on the command line can be read by every user "
                                      "of this machine while it runs (ps): put it in ~/.pgpass "
                                      "or a file for --db-password-file instead"));
    if (!options.dbPasswordFile.isEmpty()) {
        QString warning;
        const Result<QByteArray> password = fleet::readSecretFile(
            options.dbPasswordFile, QStringLiteral("password file"), &warning);
        if (!password) {
            fleet::logLine(password.failure().description);
            return 1;
        }
        if (!warning.isEmpty())
            fleet::logLine(QStringLiteral("warning: %1").arg(warning));
        where.password = QString::fromUtf8(password.value());
    }
    Result<std::unique_ptr<fleet::Store>> store = fleet::Store::open(where);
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
    case Command::Report:
        return fleet::runReport(options, db);
    case Command::Vehicles:
        return fleet::runVehicles(options, db);
    case Command::Events:
        return fleet::runEvents(options, db);
    case Command::Fences:
        return fleet::runFences(options, db);
    case Command::Commands:
        return fleet::runCommands(options, db);
    default:
        // The dashboard's connection caps, not systemd's default soft limit of 1024 files,
        // decide how many clients it holds.
        fleet::raiseOpenFileLimit();
        return fleet::runServe(options, db);
    }
}
