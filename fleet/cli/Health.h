#pragma once
// What /api/health and the log say of the service: "ok", or "degraded" with the reasons, and the
// figures behind them. A fault that stops writing shows at once; records that have waited more
// than a few seconds show; drops (by the kernel, by the queue's bound, refused by the database)
// and a store file removed or replaced keep the service degraded for a minute after the last one,
// so that a poll every few seconds sees them.

#include "fleet/ingest/BatchWriter.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace fleet {

struct HealthFigures
{
    WriterHealth writer;
    qint64 kernelDrops = 0;        // datagrams the kernel dropped for our sockets
    qint64 receiveBuffer = 0;      // bytes granted to the smallest of them
    qint64 receiveBufferAsked = 0; // bytes asked
    qint64 udpReports = 0;
    qint64 udpNotReports = 0;
    qint64 udpCut = 0;        // cut at the line limit
    qint64 udpBadVehicle = 0; // refused: a vehicle number that does not convert
    qint64 logRecords = 0;
    qint64 logRefused = 0;
    qint64 stored = 0;
    // The webhooks' part of the answer (Webhooks::health()), when there are webhooks.
    QJsonObject webhooks;
};

class HealthMonitor
{
public:
    // Degraded once the oldest record has waited this long: a fault that stops writing shows
    // within 5 s of it, health's own tick included.
    static constexpr qint64 kWaitBoundMs = 3500;
    static constexpr qint64 kDropMemoryMs = 60'000;
    // A store file removed or replaced is mended at once (the file at the path is opened): said
    // for a shorter while.
    static constexpr qint64 kReplacedMemoryMs = 10'000;

    // The answer for the figures as they are at nowMs (monotonic).
    QJsonObject evaluate(const HealthFigures& figures, qint64 nowMs);
    // The reasons of the last evaluation (empty: ok), and what kind each is ("writing",
    // "waiting", "spool", "kernel", "overflow", "refused", "store", "webhooks"): the log hears of a change of kinds, not
    // of every new figure.
    const QStringList& reasons() const { return m_reasons; }
    const QStringList& reasonKinds() const { return m_kinds; }

private:
    struct Drops
    {
        qint64 seen = 0;
        qint64 lastGrewMs = -1;
        qint64 sinceOk = 0; // how many since the service was last ok
    };
    bool grew(Drops& drops, qint64 count, qint64 nowMs, qint64 memoryMs = kDropMemoryMs);

    Drops m_kernel, m_overflow, m_refused, m_replaced, m_webhookDrops;
    QStringList m_reasons;
    QStringList m_kinds;
};

} // namespace fleet
