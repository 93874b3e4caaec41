#pragma once
// The commands of ombrel-fleet, each given the parsed options and an open store. They return
// the process's exit code.

#include "fleet/cli/CommandLine.h"
#include "fleet/store/Store.h"

#include <QHash>
#include <QString>

namespace fleet {

// Sender names by address, from [Stations] in $XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf.
// Only keys that read as an address: any other key names a station that links to the fleet.
QHash<QString, QString> loadStationNames();
// The tokens of the stations that link to the fleet, by name: [Stations] Name=token file, each a
// secret file (fleet/core/SecretFile.h). A file that cannot be used stops the start.
Result<QHash<QString, QByteArray>> loadStationTokens();

// Bounds on what unauthenticated input may make the service keep, from [Limits] of the same file.
struct Limits
{
    qsizetype parseStates = 100'000; // (sender, vehicle) parse states
    int statementSeconds = 15;       // a PostgreSQL statement without an answer is cut after it
    qint64 spoolMiB = 1024;          // the spool's bound; beyond it its oldest records go
};
Limits loadLimits();

int runServe(const Options& options, Store& store);
int runImport(const Options& options, Store& store);
int runExport(const Options& options, Store& store);
int runReport(const Options& options, Store& store);
int runVehicles(const Options& options, Store& store);
int runEvents(const Options& options, Store& store);
int runFences(const Options& options, Store& store);
int runCommands(const Options& options, Store& store);

} // namespace fleet
