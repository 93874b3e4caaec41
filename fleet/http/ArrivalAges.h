#pragma once
// How long ago each vehicle's last report arrived here, on the monotonic clock: the age that makes
// a vehicle live, stale or offline, which no step of the wall clock (back an hour, a day ahead and
// corrected) may change. Vehicles not heard since the service started have no age here; their age
// comes from the wall clock, as the store alone can tell it.
//
// Fed on the event thread as batches are stored, read by the dashboard's reader thread.

#include "fleet/core/Position.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMutex>

#include <optional>

namespace fleet {

class ArrivalAges
{
public:
    // Vehicle numbers are 16-bit in the reports; a bound all the same.
    static constexpr qsizetype kMaxVehicles = 65'536;

    void seen(const QList<Position>& positions);
    std::optional<qint64> ageMs(int vehicle) const;

    // Gives each vehicle of a vehicles answer its "age_ms" (null when unknown) and the state that
    // follows from it.
    void apply(QJsonArray& vehicles, double staleMinutes, double offlineMinutes) const;

private:
    static qint64 nowMs();

    mutable QMutex m_lock;
    QHash<int, qint64> m_lastMs;
};

} // namespace fleet
