/*
 * Turns position reports and the passing of time into alert events, keeping a small state for each
 * vehicle so that changes are reported rather than conditions. take handles reports: liveness,
 * status fields, speed and then fences; tick finds vehicles that have gone silent. Both append to
 * the caller's event list and mark altered states, which takeChanges hands over for saving. Call
 * setFences before restore, because restore drops memberships of fences the index does not know.
 * Vehicles and their fence memberships share one size limit, kept by makeRoom.
 */
#include "fleet/alerts/AlertEngine.h"

#include <QJsonValue>

#include <algorithm>

namespace fleet {

// Times are written in UTC with milliseconds. The numbers go through double, as JSON numbers do,
// so ids are exact up to 2^53. Both acknowledgement fields are null until ackedAt is set.
QJsonObject AlertEvent::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), double(id)},
        {QStringLiteral("time"), time.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("vehicle"), vehicle},
        {QStringLiteral("station"), station},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("detail"), detail},
        {QStringLiteral("lat"), lat},
        {QStringLiteral("lon"), lon},
        {QStringLiteral("report"), double(report)},
        {QStringLiteral("acked_by"), ackedAt ? QJsonValue(ackedBy) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("acked_at"), ackedAt
                                         ? QJsonValue(ackedAt->toUTC().toString(Qt::ISODateWithMs))
                                         : QJsonValue(QJsonValue::Null)},
    };
}

// These texts must match the kinds that the methods below pass to eventFor.
const QStringList& alertKinds()
{
    static const QStringList kinds{
        QStringLiteral("offline"),       QStringLiteral("stale"),
        QStringLiteral("live"),          QStringLiteral("status"),
        QStringLiteral("status-end"),    QStringLiteral("geofence-enter"),
        QStringLiteral("geofence-exit"), QStringLiteral("speed"),
        QStringLiteral("speed-end"),
    };
    return kinds;
}

// Ages are measured with the monotonic clock, so setting the system time does not make vehicles
// stale. The wall clock dates events and bridges the gap across a restart. A limit below 2 is
// raised to 2.
AlertEngine::AlertEngine(AlertRules rules, qsizetype maxStates, Clock monotonicMs, Clock wallMs)
    : m_rules(std::move(rules)), m_maxStates(std::max<qsizetype>(2, maxStates)),
      m_monotonic(std::move(monotonicMs)), m_wall(std::move(wallMs))
{
}

void AlertEngine::setFences(const QList<Fence>& fences)
{
    m_fences = fences;
    m_index = FenceIndex(fences, m_rules.fenceMarginM);
    // A vehicle inside a fence that is gone is in it no longer; one that changed keeps its
    // membership, and its next report is measured against the new shape.
    for (auto it = m_vehicles.begin(); it != m_vehicles.end(); ++it) {
        QList<qint64>& inside = it->state.inside;
        const qsizetype before = inside.size();
        // A removed fence raises no exit event; the membership just goes and the state is marked
        // for saving. m_memberships is the sum of the lengths of the inside lists and must follow
        // each edit of them.
        inside.removeIf([this](qint64 id) { return !m_index.byId(id); });
        if (inside.size() != before) {
            m_memberships -= before - inside.size();
            m_changed.insert(it.key());
        }
    }
}

// The inside list of a state must be in ascending order, because fenceChanges searches it by
// halving.
void AlertEngine::restore(const QList<VehicleAlertState>& states)
{
    const qint64 now = m_monotonic();
    const qint64 wall = m_wall();
    for (const VehicleAlertState& s : states) {
        Vehicle v;
        v.state = s;
        v.state.inside.removeIf([this](qint64 id) { return !m_index.byId(id); });
        // Carries the silence before the restart over to the monotonic clock. If the last arrival
        // was 90000 ms ago and the clock reads 5000, heardMs becomes -85000 and tick sees an age
        // of 90000. An arrival that lies in the future counts as heard just now.
        if (s.lastArrivalMs)
            v.heardMs = now - std::max<qint64>(0, wall - *s.lastArrivalMs);
        v.touchedMs = v.heardMs.value_or(now);
        // A state already held for this vehicle is replaced, so its memberships are taken off
        // before the new ones are added.
        if (auto old = m_vehicles.find(s.vehicle); old != m_vehicles.end())
            m_memberships -= old->state.inside.size();
        m_memberships += v.state.inside.size();
        m_vehicles.insert(s.vehicle, v);
    }
    makeRoom(-1);
}

std::optional<VehicleAlertState> AlertEngine::state(int vehicle) const
{
    const auto it = m_vehicles.constFind(vehicle);
    if (it == m_vehicles.cend())
        return std::nullopt;
    return it->state;
}

// Drops the vehicles untouched for longest until vehicles plus memberships fit the limit. With a
// limit of 5, three vehicles and four memberships make 7; dropping one that is in two fences
// leaves 4. The vehicle given as keep is spared, and the last remaining vehicle stays even when it
// alone exceeds the limit.
void AlertEngine::makeRoom(int keep)
{
    while (m_vehicles.size() + m_memberships > m_maxStates && m_vehicles.size() > 1) {
        auto oldest = m_vehicles.end();
        for (auto it = m_vehicles.begin(); it != m_vehicles.end(); ++it)
            if (it.key() != keep &&
                (oldest == m_vehicles.end() || it->touchedMs < oldest->touchedMs))
                oldest = it;
        if (oldest == m_vehicles.end())
            return;
        m_memberships -= oldest->state.inside.size();
        // A forgotten vehicle must not also be handed over as a changed state.
        m_changed.remove(oldest.key());
        m_forgotten.append(oldest.key());
        m_vehicles.erase(oldest);
    }
}

AlertEngine::Vehicle& AlertEngine::vehicleFor(int number, qint64 now)
{
    auto it = m_vehicles.find(number);
    if (it == m_vehicles.end()) {
        Vehicle v;
        v.state.vehicle = number;
        v.touchedMs = now;
        it = m_vehicles.insert(number, v);
        // A vehicle dropped earlier and heard again before takeChanges is no longer forgotten;
        // otherwise its new state and its removal would be handed over together.
        m_forgotten.removeOne(number);
        makeRoom(number);
        // makeRoom may have erased other entries, so the iterator from before is not relied on.
        it = m_vehicles.find(number);
    }
    return it.value();
}

// Copies the vehicle's current state, so the state must be updated before the call. The position
// is the last valid one, which may be older than the report named. The caller sets the time.
AlertEvent AlertEngine::eventFor(const Vehicle& v, const QString& kind, const QString& detail) const
{
    AlertEvent e;
    e.vehicle = v.state.vehicle;
    e.station = v.state.station;
    e.kind = kind;
    e.detail = detail;
    e.lat = v.state.lat;
    e.lon = v.state.lon;
    e.report = v.state.lastReport;
    return e;
}

// Compares the value of the matching rule, not the raw text, with the one held; the empty value
// means that no rule matches. Going from one rule to another gives "status-end" for the old and
// then "status" for the new, while a repeated status gives nothing.
void AlertEngine::statusChange(Vehicle& v, int field, const QString& text, const Position& p,
                               QList<AlertEvent>* events)
{
    QString& held = field == 5 ? v.state.status5 : v.state.status6;
    const StatusRule* now = m_rules.match(field, text);
    const QString value = now ? now->value : QString();
    if (value == held)
        return;
    const QString fieldName = field == 5 ? m_rules.fields.field5Name : m_rules.fields.field6Name;
    const QList<StatusRule>& rules = field == 5 ? m_rules.status5 : m_rules.status6;
    // Gives a text such as "Alarm (Code 7)". A held value whose rule is no longer configured is
    // shown in place of the name.
    auto describe = [&](const QString& v) {
        QString name = v;
        for (const StatusRule& r : rules)
            if (r.value == v)
                name = r.name;
        return QStringLiteral("%1 (%2 %3)").arg(name, fieldName, v);
    };
    const QDateTime time = p.arrival.value_or(QDateTime::fromMSecsSinceEpoch(m_wall(), Qt::UTC));
    if (!held.isEmpty()) {
        AlertEvent e = eventFor(v, QStringLiteral("status-end"), describe(held));
        e.time = time;
        events->append(e);
    }
    if (!value.isEmpty()) {
        AlertEvent e = eventFor(v, QStringLiteral("status"), describe(value));
        e.time = time;
        events->append(e);
    }
    // Must come after the events, since "status-end" describes the old value.
    held = value;
    m_changed.insert(v.state.vehicle);
}

// The margin stops a vehicle on the boundary from flickering. Distances are positive inside: with
// a margin of 20 m it enters once more than 20 m inside and leaves once more than 20 m outside;
// anything between changes nothing.
void AlertEngine::fenceChanges(Vehicle& v, const Position& p, QList<AlertEvent>* events)
{
    QList<qint64>& inside = v.state.inside;
    if (m_fences.isEmpty() && inside.isEmpty())
        return;
    const double margin = m_rules.fenceMarginM;
    const QDateTime time = p.arrival.value_or(QDateTime::fromMSecsSinceEpoch(m_wall(), Qt::UTC));
    // Changes are collected first because the loop below walks the inside list, which must not be
    // edited meanwhile.
    QList<std::pair<qint64, bool>> changes; // fence id, entered
    m_index.near(p.lat, p.lon, &m_near);
    for (const FenceIndex::Entry* e : m_near) {
        if (std::binary_search(inside.cbegin(), inside.cend(), e->fence.id))
            continue; // measured below with the others it is in
        ++m_fenceTests;
        if (e->shape.signedDistanceM(p.lat, p.lon) > margin)
            changes.append({e->fence.id, true});
    }
    // Fences the vehicle is in are measured whether or not the index finds them near, so a jump
    // far away still gives an exit.
    for (const qint64 id : std::as_const(inside)) {
        const FenceIndex::Entry* e = m_index.byId(id);
        ++m_fenceTests;
        if (!e || e->shape.signedDistanceM(p.lat, p.lon) < -margin)
            changes.append({id, false});
    }
    if (changes.isEmpty())
        return;
    // Orders the events by fence id, whatever order the index returned.
    std::sort(changes.begin(), changes.end());
    for (const auto& [id, entered] : std::as_const(changes)) {
        const FenceIndex::Entry* e = m_index.byId(id);
        if (entered) {
            // Inserting at the lower bound keeps the list ascending, as the binary search above
            // requires.
            inside.insert(std::lower_bound(inside.begin(), inside.end(), id), id);
            ++m_memberships;
        } else {
            inside.removeOne(id);
            --m_memberships;
        }
        AlertEvent event = eventFor(
            v, entered ? QStringLiteral("geofence-enter") : QStringLiteral("geofence-exit"),
            e ? e->fence.name : QString());
        event.time = time;
        events->append(event);
    }
    m_changed.insert(v.state.vehicle);
}

void AlertEngine::take(const QList<Position>& positions, QList<AlertEvent>* events)
{
    const qint64 now = m_monotonic();
    for (const Position& p : positions) {
        // Must be read before vehicleFor, which adds a missing vehicle. A first report therefore
        // raises no "live" event.
        const bool known = m_vehicles.contains(p.vehicle);
        Vehicle& v = vehicleFor(p.vehicle, now);
        v.touchedMs = now;
        v.state.lastReport = p.id;
        v.state.station = p.station;
        // A report without a valid position leaves the last good one in place for the events.
        if (p.hasValidPosition()) {
            v.state.lat = p.lat;
            v.state.lon = p.lon;
        }
        // Written when what the rules remember changes, not for every report: the last
        // position and report are latest's in the store.
        if (!known)
            m_changed.insert(p.vehicle);
        // A report without an arrival time does not count as a sign of life, though its status,
        // speed and position are still examined.
        if (p.arrival) {
            if (known && v.state.liveness != Liveness::Live) {
                m_changed.insert(p.vehicle);
                AlertEvent e = eventFor(v, QStringLiteral("live"), QString());
                e.time = *p.arrival;
                events->append(e);
            }
            v.state.liveness = Liveness::Live;
            // Silence is counted from the moment of processing; the arrival time itself is kept
            // for restore.
            v.heardMs = now;
            v.state.lastArrivalMs = p.arrival->toMSecsSinceEpoch();
        }
        statusChange(v, 5, p.field5, p, events);
        statusChange(v, 6, p.field6, p, events);
        if (m_rules.speedEvents()) {
            const double limit = *m_rules.speedLimit;
            const QString unit = m_rules.fields.field2Unit.isEmpty()
                                     ? QString()
                                     : QLatin1Char(' ') + m_rules.fields.field2Unit;
            const QDateTime time =
                p.arrival.value_or(QDateTime::fromMSecsSinceEpoch(m_wall(), Qt::UTC));
            // Start and end use different thresholds. With a limit of 100 and speedEndPercent at
            // 90, speeding starts above 100 and ends below 90; at 95 the state stays as it is.
            if (!v.state.speeding && p.field2 > limit) {
                v.state.speeding = true;
                m_changed.insert(p.vehicle);
                AlertEvent e = eventFor(
                    v, QStringLiteral("speed"),
                    QStringLiteral("%1%2 (limit %3%2)").arg(p.field2).arg(unit).arg(limit));
                e.time = time;
                events->append(e);
            } else if (v.state.speeding && p.field2 < limit * m_rules.speedEndPercent / 100) {
                m_changed.insert(p.vehicle);
                v.state.speeding = false;
                AlertEvent e = eventFor(
                    v, QStringLiteral("speed-end"),
                    QStringLiteral("%1%2 (limit %3%2)").arg(p.field2).arg(unit).arg(limit));
                e.time = time;
                events->append(e);
            }
        }
        if (p.hasValidPosition())
            fenceChanges(v, p, events);
        // Fence changes may have added memberships. This comes last because v must not be used
        // once entries may have been erased.
        makeRoom(p.vehicle);
    }
}

// Raises "stale" and "offline" and returns the milliseconds until the next one can fall due, or -1
// when no vehicle is waiting for one. With a stale time of 5 minutes, a live vehicle last heard 2
// minutes ago gives 180000.
qint64 AlertEngine::tick(QList<AlertEvent>* events)
{
    const qint64 now = m_monotonic();
    const qint64 staleMs = qint64(m_rules.staleMinutes * 60'000);
    const qint64 offlineMs = qint64(m_rules.offlineMinutes * 60'000);
    qint64 next = -1;
    auto sooner = [&](qint64 ms) { next = next < 0 ? ms : std::min(next, ms); };
    for (auto it = m_vehicles.begin(); it != m_vehicles.end(); ++it) {
        Vehicle& v = it.value();
        if (!v.heardMs)
            continue;
        const qint64 age = now - *v.heardMs;
        const Liveness due = age >= offlineMs ? Liveness::Offline
                             : age >= staleMs ? Liveness::Stale
                                              : Liveness::Live;
        // Liveness only gets worse here; take brings it back. This relies on Live, Stale and
        // Offline having rising values. A vehicle already past the offline time goes there
        // directly, without a "stale" event.
        if (int(due) > int(v.state.liveness)) {
            v.state.liveness = due;
            AlertEvent e = eventFor(
                v, due == Liveness::Offline ? QStringLiteral("offline") : QStringLiteral("stale"),
                QString());
            e.time = QDateTime::fromMSecsSinceEpoch(m_wall(), Qt::UTC);
            events->append(e);
            m_changed.insert(it.key());
        }
        // An offline vehicle has no further deadline and does not shorten the wait.
        if (v.state.liveness == Liveness::Live)
            sooner(staleMs - age);
        else if (v.state.liveness == Liveness::Stale)
            sooner(offlineMs - age);
    }
    return next < 0 ? -1 : std::max<qint64>(0, next);
}

// Hands over the current state of the changed vehicles and the numbers of the forgotten ones, then
// starts empty. The caller must keep the result, since a second call does not repeat it.
AlertEngine::Changes AlertEngine::takeChanges()
{
    Changes out;
    for (const int vehicle : std::as_const(m_changed)) {
        const auto it = m_vehicles.constFind(vehicle);
        if (it != m_vehicles.cend())
            out.states.append(it->state);
    }
    // Sorting by vehicle number makes the order independent of that of the set.
    std::sort(out.states.begin(), out.states.end(),
              [](const VehicleAlertState& a, const VehicleAlertState& b) {
                  return a.vehicle < b.vehicle;
              });
    m_changed.clear();
    out.forgotten = std::exchange(m_forgotten, {});
    return out;
}

} // namespace fleet
