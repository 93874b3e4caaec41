#pragma once
// An event, and what the ingest remembers of each vehicle to raise events on changes only.
//
// Kinds: "stale", "offline" (a vehicle fell silent that long), "live" (it reports again), "status"
// and "status-end" (field 5 or 6 starts or stops carrying a configured value), "geofence-enter"
// and "geofence-exit", "speed" and "speed-end". An event is one of a kind per report and detail:
// the store keeps (report, kind, detail) unique, so services sharing a store write it once.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace fleet {

struct AlertEvent
{
    qint64 id = 0;  // the store's; 0 before it is stored
    QDateTime time; // UTC: the report's arrival, or when the vehicle's silence passed a threshold
    int vehicle = 0;
    QString station;
    QString kind;
    QString detail; // the fence's or status's name, the value
    double lat = 0, lon = 0;
    qint64 report = 0; // the position's row id (for stale and offline: the last one heard)
    QString ackedBy;
    std::optional<QDateTime> ackedAt;

    // {"id","time","vehicle","station","kind","detail","lat","lon","report","acked_by",
    // "acked_at"} (the last two null until acknowledged).
    QJsonObject toJson() const;
};

// Every kind, in the order the page lists them.
const QStringList& alertKinds();

// Which events to read: newest first, at most limit.
struct EventQuery
{
    std::optional<QDateTime> from; // UTC, inclusive
    std::optional<QDateTime> to;   // UTC, inclusive
    QStringList kinds;             // empty: every kind
    std::optional<int> vehicle;
    bool unacknowledgedOnly = false;
    int limit = 500;
};

enum class Liveness { Live = 0, Stale = 1, Offline = 2 };

struct VehicleAlertState
{
    int vehicle = 0;
    QList<qint64> inside; // the fences it is in, ascending ids
    QString status5;      // the configured value its field 5 matches, or empty
    QString status6;
    bool speeding = false;
    Liveness liveness = Liveness::Live;
    qint64 lastReport = 0;
    std::optional<qint64> lastArrivalMs; // wall clock, of the last report with an arrival time
    double lat = 0, lon = 0;
    QString station;

    friend bool operator==(const VehicleAlertState&, const VehicleAlertState&) = default;
};

} // namespace fleet
