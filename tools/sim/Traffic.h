#pragma once
// What the modem sends once the station has opened the line, chosen once from the command line:
// nothing, each vehicle on its own interval, a burst of reports at once, or the records of a daily
// log one by one. The source hands out the report lines; the modem queues, shapes and paces them.

#include "tools/sim/Fleet.h"
#include "tools/sim/SimOptions.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace sim {

class TrafficSource
{
public:
    enum class Kind { None, Periodic, Burst, Replay };

    // `replay`: the report lines of the daily log to replay, empty without one. A burst takes its
    // lines from the replay when there is one, from the fleet otherwise.
    TrafficSource(const SimOptions& options, QList<QByteArray> replay);

    Kind kind() const { return m_kind; }

    // Burst: up to `max` next lines; the fleet's vehicles take turns. Empty once all are out.
    QList<QByteArray> takeBurst(Fleet& fleet, qsizetype max);
    qint64 burstLeft() const { return m_burstLeft; }

    // Replay: the next record's line; none once all are out.
    std::optional<QByteArray> takeReplay();

    // The burst or the replay is all handed out. Never for periodic traffic or none.
    bool done() const { return m_done; }
    // After its burst the fleet goes on reporting on its intervals, unless the run ends with the
    // burst or a replay supplied it.
    bool periodicAfterBurst() const { return m_periodicAfterBurst; }

private:
    Kind m_kind = Kind::None;
    QList<QByteArray> m_replay;
    qsizetype m_replayNext = 0;
    qint64 m_burstLeft = 0;
    int m_burstVehicle = 0;
    bool m_periodicAfterBurst = false;
    bool m_done = false;
};

} // namespace sim
