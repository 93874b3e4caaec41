/*
 * Decides once, in the constructor, where report lines come from, then hands them out until done
 * is set. A burst outranks a replay, which outranks the vehicles' intervals; when none applies the
 * kind stays None.
 */
#include "tools/sim/Traffic.h"

#include "tools/sim/Report.h"

namespace sim {

TrafficSource::TrafficSource(const SimOptions& options, QList<QByteArray> replay)
    : m_replay(std::move(replay))
{
    if (options.burst > 0) {
        m_kind = Kind::Burst;
        m_burstLeft = options.burst;
        m_periodicAfterBurst =
            !options.exitAfterBurst && m_replay.isEmpty() && options.fleet.intervalSeconds > 0;
    } else if (!m_replay.isEmpty()) {
        m_kind = Kind::Replay;
    } else if (options.fleet.intervalSeconds > 0) {
        m_kind = Kind::Periodic;
    }
}

QList<QByteArray> TrafficSource::takeBurst(Fleet& fleet, qsizetype max)
{
    QList<QByteArray> lines;
    if (m_kind != Kind::Burst)
        return lines;
    while (m_burstLeft > 0 && lines.size() < max) {
        // Replayed lines wrap round when the burst is longer: 3 records and a burst of 5 give
        // records 0, 1, 2, 0, 1.
        if (!m_replay.isEmpty()) {
            lines.append(m_replay[m_replayNext]);
            m_replayNext = (m_replayNext + 1) % m_replay.size();
        } else {
            lines.append(reportLine(fleet.advance(m_burstVehicle)));
            m_burstVehicle = (m_burstVehicle + 1) % fleet.size();
        }
        --m_burstLeft;
    }
    if (m_burstLeft == 0)
        m_done = true;
    return lines;
}

std::optional<QByteArray> TrafficSource::takeReplay()
{
    if (m_kind != Kind::Replay || m_replayNext >= m_replay.size())
        return std::nullopt;
    const QByteArray line = m_replay[m_replayNext++];
    // Set along with the last line, so done means handed out, not yet written.
    if (m_replayNext >= m_replay.size())
        m_done = true;
    return line;
}

} // namespace sim
