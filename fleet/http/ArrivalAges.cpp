/*
 * Keeps the monotonic time at which a vehicle last reported and turns it into an age and a state
 * for the vehicles answer. seen() stores the times and apply() reads them back through ageMs(),
 * falling back on the wall clock and last_seen for a vehicle without one. Both sides share the
 * hash under m_lock.
 */
#include "fleet/http/ArrivalAges.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMutexLocker>

#include <time.h>

namespace fleet {

qint64 ArrivalAges::nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void ArrivalAges::seen(const QList<Position>& positions)
{
    const qint64 now = nowMs();
    QMutexLocker lock(&m_lock);
    for (const Position& p : positions) {
        if (!p.arrival)
            continue; // a record read from an old log says nothing of now
        // A new vehicle at the bound empties the whole map; ages then come from last_seen until
        // the vehicles report again.
        if (m_lastMs.size() >= kMaxVehicles && !m_lastMs.contains(p.vehicle))
            m_lastMs.clear();
        m_lastMs.insert(p.vehicle, now);
    }
}

std::optional<qint64> ArrivalAges::ageMs(int vehicle) const
{
    QMutexLocker lock(&m_lock);
    const auto it = m_lastMs.constFind(vehicle);
    if (it == m_lastMs.cend())
        return std::nullopt;
    return nowMs() - it.value();
}

void ArrivalAges::apply(QJsonArray& vehicles, double staleMinutes, double offlineMinutes) const
{
    const qint64 wallNow = QDateTime::currentMSecsSinceEpoch();
    for (qsizetype i = 0; i < vehicles.size(); ++i) {
        QJsonObject o = vehicles[i].toObject();
        std::optional<qint64> age = ageMs(o.value(QStringLiteral("vehicle")).toInt());
        if (!age) {
            const QString seen = o.value(QStringLiteral("last_seen")).toString();
            if (!seen.isEmpty())
                age = std::max<qint64>(
                    0, wallNow - QDateTime::fromString(seen, Qt::ISODateWithMs).toMSecsSinceEpoch());
        }
        // With staleMinutes 5 the border is 300000 ms: an age of 299999 is live, 300000 is no
        // longer. Without an age the state stays as the backend gave it.
        if (age) {
            o.insert(QStringLiteral("age_ms"), double(*age));
            o.insert(QStringLiteral("state"),
                     *age < qint64(staleMinutes * 60'000)         ? QStringLiteral("live")
                     : *age < qint64(offlineMinutes * 60'000) ? QStringLiteral("stale")
                                                               : QStringLiteral("offline"));
        } else {
            o.insert(QStringLiteral("age_ms"), QJsonValue(QJsonValue::Null));
        }
        vehicles[i] = o;
    }
}

} // namespace fleet
