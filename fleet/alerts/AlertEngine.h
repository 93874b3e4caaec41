#pragma once
// The event rules applied at ingest: each stored position is compared with its vehicle's
// previous state, kept here in memory, so no report costs a query; a report is tested only
// against the fences near it (FenceIndex) and those its vehicle is inside. Silence is measured on
// a monotonic clock from each vehicle's last arrival, so no step of the wall clock raises or
// hides a stale or offline event.
//
// The states that changed are handed out (takeChanges) to be written with the events, and given
// back at the next start (restore), so a vehicle inside a fence when the service stopped does not
// enter it again. At most maxStates vehicle states and fence memberships are kept (the [Limits]
// bound of per-vehicle state): past it the vehicle heard least lately is forgotten, which only
// means its next report is taken as a first one.
//
// Runs on the event thread; no call waits for anything.

#include "fleet/alerts/AlertEvent.h"
#include "fleet/alerts/AlertRules.h"
#include "fleet/alerts/FenceIndex.h"
#include "fleet/core/Position.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <optional>

namespace fleet {

class AlertEngine
{
public:
    using Clock = std::function<qint64()>; // milliseconds

    // monotonicMs: for the ages; wallMs: for the times of stale and offline events.
    AlertEngine(AlertRules rules, qsizetype maxStates, Clock monotonicMs, Clock wallMs);

    const AlertRules& rules() const { return m_rules; }
    void setFences(const QList<Fence>& fences);
    const QList<Fence>& fences() const { return m_fences; }

    // The states the store kept, at start (ages from their last arrivals on the wall clock).
    void restore(const QList<VehicleAlertState>& states);

    // Positions as the store took them (with their row ids), in their order: the events they
    // raise are appended.
    void take(const QList<Position>& positions, QList<AlertEvent>* events);

    // Raises the stale and offline events due now; returns the milliseconds until the next one
    // may be due (-1: none).
    qint64 tick(QList<AlertEvent>* events);

    struct Changes
    {
        QList<VehicleAlertState> states;
        QList<int> forgotten;
        bool isEmpty() const { return states.isEmpty() && forgotten.isEmpty(); }
    };
    Changes takeChanges();

    qsizetype stateCount() const { return m_vehicles.size(); }
    std::optional<VehicleAlertState> state(int vehicle) const;
    // Fence tests made so far (for measurements).
    qint64 fenceTests() const { return m_fenceTests; }

private:
    struct Vehicle
    {
        VehicleAlertState state;
        std::optional<qint64> heardMs; // monotonic, last arrival
        qint64 touchedMs = 0;          // monotonic, last report of any kind (for forgetting)
    };
    Vehicle& vehicleFor(int number, qint64 now);
    void makeRoom(int keep);
    AlertEvent eventFor(const Vehicle& v, const QString& kind, const QString& detail) const;
    void statusChange(Vehicle& v, int field, const QString& text, const Position& p,
                      QList<AlertEvent>* events);
    void fenceChanges(Vehicle& v, const Position& p, QList<AlertEvent>* events);

    AlertRules m_rules;
    qsizetype m_maxStates;
    Clock m_monotonic;
    Clock m_wall;
    QList<Fence> m_fences;
    FenceIndex m_index;
    QHash<int, Vehicle> m_vehicles;
    qsizetype m_memberships = 0;
    QSet<int> m_changed;
    QList<int> m_forgotten;
    qint64 m_fenceTests = 0;
    std::vector<const FenceIndex::Entry*> m_near; // reused between reports
};

} // namespace fleet
