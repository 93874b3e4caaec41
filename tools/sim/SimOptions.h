#pragma once
// The simulator's command line. Every option is described in docs/simulator.md; `ombrel-sim
// --help` prints the same list.

#include "tools/sim/Fleet.h"
#include "tools/sim/Noise.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace sim {

struct SimOptions
{
    FleetConfig fleet;
    bool seedGiven = false;
    int baud = 9600;  // 0: as fast as the line takes it
    qint64 burst = 0; // reports sent at once when the station opens the line
    bool exitAfterBurst = false;
    int lingerMs = 500; // wait after the last write before exiting on our own
    NoiseKinds noise;   // all false: no noise
    QString replayFile;
    int replayGapMs = 1000;
    QString linkPath;
    bool printPathOnly = false;
    bool keepRunning = false;
};

struct ParsedOptions
{
    std::optional<SimOptions> options; // empty when the run should stop at once
    QString message;                   // help text, version or error
    int exitCode = 0;                  // 0 after --help/--version, 2 for a bad command line
};

ParsedOptions parseSimOptions(const QStringList& arguments);

} // namespace sim
