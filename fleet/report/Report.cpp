/*
 * Turns ordered positions into trips and stops, one vehicle at a time. add() sorts out positions
 * that cannot be used and hands the rest to take(), which gathers them in an open run; closeRun()
 * then decides whether that run was a stop or a stretch of the current trip, and endTrip() books a
 * finished trip. A change of vehicle number, or finish(), closes the open run and files the
 * vehicle's report. The members carry this state from one add() to the next, so a batch may end
 * anywhere.
 */
#include "fleet/report/Report.h"

#include "fleet/core/Log.h"

#include <QSettings>

#include <cmath>
#include <numbers>
#include <utility>

namespace fleet {

double haversineMeters(double lat1, double lon1, double lat2, double lon2)
{
    constexpr double toRadians = std::numbers::pi / 180.0;
    const double phi1 = lat1 * toRadians;
    const double phi2 = lat2 * toRadians;
    const double sinHalfDPhi = std::sin((phi2 - phi1) / 2);
    const double sinHalfDLambda = std::sin((lon2 - lon1) * toRadians / 2);
    const double a = sinHalfDPhi * sinHalfDPhi +
                     std::cos(phi1) * std::cos(phi2) * sinHalfDLambda * sinHalfDLambda;
    // Rounding may take a just past 1 for points at opposite ends of the globe.
    return 2 * kEarthRadiusMeters * std::asin(std::sqrt(std::min(1.0, a)));
}

ReportSettings readReportSettings(QSettings& settings)
{
    ReportSettings out;
    // Read before beginGroup(), because an open group would prefix these keys with Reports/.
    out.fields = readFieldSettings(settings);
    settings.beginGroup(QStringLiteral("Reports"));
    auto number = [&](const char* key, double* into) {
        if (!settings.contains(QLatin1String(key)))
            return;
        bool ok = false;
        const double value = settings.value(QLatin1String(key)).toString().trimmed().toDouble(&ok);
        if (ok && std::isfinite(value) && value > 0) {
            *into = value;
            return;
        }
        logLine(QStringLiteral("[Reports] %1=%2 is not a positive number: keeping %3")
                    .arg(QLatin1String(key), settings.value(QLatin1String(key)).toString())
                    .arg(*into));
    };
    number("StopRadiusMeters", &out.stopRadiusMeters);
    number("StopMinutes", &out.stopMinutes);
    number("MaxSpeedKmh", &out.maxSpeedKmh);
    settings.endGroup();
    return out;
}

ReportSettings loadReportSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    return readReportSettings(settings);
}

ReportBuilder::ReportBuilder(const ReportSettings& settings, const QDateTime& from,
                             const QDateTime& to)
    : m_stopMs(settings.stopMinutes * 60'000.0)
{
    m_report.from = from.toUTC();
    m_report.to = to.toUTC();
    m_report.settings = settings;
}

void ReportBuilder::add(const QList<Position>& batch)
{
    for (const Position& p : batch)
        add(p);
}

void ReportBuilder::add(const Position& p)
{
    // Only a change of number ends a vehicle, so one whose positions came in two separate
    // stretches would get two reports.
    if (m_inVehicle && p.vehicle != m_vehicle.vehicle)
        finishVehicle();
    if (!m_inVehicle) {
        m_inVehicle = true;
        m_vehicle = VehicleReport{};
        m_vehicle.vehicle = p.vehicle;
    }
    ++m_vehicle.positions;
    if (!p.arrival || !p.arrival->isValid()) {
        ++m_vehicle.untimed;
        return;
    }
    if (!p.hasValidPosition() || std::isnan(p.lat) || std::isnan(p.lon)) {
        ++m_vehicle.outsideGlobe;
        return;
    }
    const Taken taken{ReportPoint{p.arrival->toUTC(), p.lat, p.lon}, p.field2};
    if (m_lastTaken) {
        // An equal time goes on to possible(), which then accepts only a step of zero.
        if (m_lastTaken->time > taken.point.time) {
            ++m_vehicle.backwards;
            return;
        }
        // Faster than the bound from the last good position: a jump, measured past.
        if (!possible(*m_lastTaken, taken.point)) {
            ++m_vehicle.jumps;
            // A candidate is compared with the latest stray only; if they disagree, the series
            // starts again with this one.
            if (!m_strays.isEmpty() && !possible(m_strays.back().point, taken.point))
                m_strays.clear();
            m_strays.append(taken);
            if (m_strays.size() < kAgreeingJumps)
                return;
            // They agree: the track goes on from them, and their break is one jump.
            m_vehicle.jumps -= kAgreeingJumps - 1;
            // The three strays were counted one by one, and 3 - 2 leaves one jump, though all
            // three now count as taken too. Breaking first empties m_lastTaken, so the first of
            // them adds no distance.
            breakTrack();
            for (const Taken& stray : std::exchange(m_strays, {}))
                take(stray);
            return;
        }
    }
    // One good position discards the waiting strays; they stay counted as jumps.
    m_strays.clear();
    take(taken);
}

bool ReportBuilder::possible(const ReportPoint& from, const ReportPoint& to) const
{
    const qint64 ms = from.time.msecsTo(to.time);
    const double step = haversineMeters(from.lat, from.lon, to.lat, to.lon);
    // At 250 km/h, 10 s allow 250 / 3.6 * 10 = 694 m; with 0 ms only the same place passes.
    return ms >= 0 && step <= m_report.settings.maxSpeedKmh / 3.6 * (double(ms) / 1000.0);
}

// Ends what the positions taken so far make (a stop, a trip), as the window's end would, and
// starts again with no last position.
void ReportBuilder::breakTrack()
{
    // Has to come before the resets, because closeRun() still needs the trip's start and sums.
    if (m_run)
        closeRun(true);
    m_lastTaken.reset();
    m_tripStart.reset();
    m_tripDistance = 0;
    m_tripPositions = 0;
    m_tripMoved = false;
    m_tripField2Count = 0;
    m_tripField2Max = 0;
    m_tripField2Sum = 0;
}

void ReportBuilder::take(const Taken& taken)
{
    const ReportPoint& point = taken.point;
    const QDateTime& time = point.time;
    const double step = m_lastTaken ? haversineMeters(m_lastTaken->lat, m_lastTaken->lon,
                                                      point.lat, point.lon)
                                    : 0.0;
    m_lastTaken = point;
    ++m_vehicle.taken;
    if (!m_vehicle.firstReport)
        m_vehicle.firstReport = time;
    m_vehicle.lastReport = time;

    const double field2 = double(taken.field2);
    // Measured from the run's first position, not the previous one, so a slow drift cannot carry
    // the run along with it.
    if (m_run && haversineMeters(m_run->first.lat, m_run->first.lon, point.lat, point.lon) <=
                     m_report.settings.stopRadiusMeters) {
        Run& run = *m_run;
        run.last = point;
        run.sumLat += point.lat;
        run.sumLon += point.lon;
        ++run.count;
        // Kept apart from the trip: it counts there only if the run proves too short for a stop.
        run.distance += step;
        run.field2Max = std::max(run.field2Max, field2);
        run.field2Sum += field2;
        return;
    }
    // Out of the radius: the run ends (a stop, or a stretch of the trip), and the step that left it
    // belongs to the trip either way.
    if (m_run) {
        // closeRun() goes first: after a stop it restarts the trip at zero, and the step out of
        // the stop must land in that new trip.
        closeRun(false);
        m_tripDistance += step;
        m_tripMoved = true;
    }
    if (!m_tripStart)
        m_tripStart = point;
    m_run = Run{point, point, point.lat, point.lon, 1, 0.0, field2, field2};
}

void ReportBuilder::closeRun(bool atEnd)
{
    const Run run = *m_run;
    m_run.reset();
    if (double(run.first.time.msecsTo(run.last.time)) >= m_stopMs) {
        // m_tripMoved is still false when the track began with this stop, and then there is no
        // trip to end.
        if (m_tripStart && m_tripMoved) {
            ++m_tripPositions; // the stop's first position ends the trip
            endTrip(run.first);
        }
        Stop stop;
        stop.lat = run.sumLat / double(run.count);
        stop.lon = run.sumLon / double(run.count);
        stop.arrival = run.first.time;
        stop.departure = run.last.time;
        stop.positions = run.count;
        m_vehicle.stopMs += stop.durationMs();
        m_vehicle.stops.append(stop);
        // The next trip leaves from the stop's last position.
        m_tripStart = run.last;
        m_tripDistance = 0;
        // The stop's last position is the trip's first: with a stretch of 4 and the next stop's
        // first, the trip has 1 + 4 + 1 = 6 positions.
        m_tripPositions = 1;
        m_tripMoved = false;
        m_tripField2Count = 0;
        m_tripField2Max = 0;
        m_tripField2Sum = 0;
        return;
    }
    m_tripDistance += run.distance;
    m_tripPositions += run.count;
    // The first stretch sets the maximum instead of competing with 0, so negative values survive.
    m_tripField2Max = m_tripField2Count ? std::max(m_tripField2Max, run.field2Max) : run.field2Max;
    m_tripField2Sum += run.field2Sum;
    m_tripField2Count += run.count;
    if (atEnd && m_tripStart && m_tripMoved)
        endTrip(run.last);
}

// The caller must have m_tripStart set and resets the sums itself, since only the start is cleared
// here. Maximum and mean are set together or not at all; a trip straight from one stop to the next
// has no positions outside the stops, and so has neither.
void ReportBuilder::endTrip(const ReportPoint& end)
{
    Trip trip;
    trip.start = *m_tripStart;
    trip.end = end;
    trip.distanceMeters = m_tripDistance;
    trip.positions = m_tripPositions;
    if (m_report.settings.fields.field2IsSpeed && m_tripField2Count > 0) {
        trip.field2Max = m_tripField2Max;
        trip.field2Mean = m_tripField2Sum / double(m_tripField2Count);
    }
    m_vehicle.distanceMeters += trip.distanceMeters;
    m_vehicle.drivingMs += trip.durationMs();
    m_vehicle.trips.append(trip);
    m_tripStart.reset();
}

void ReportBuilder::finishVehicle()
{
    if (m_run)
        closeRun(true);
    m_report.vehicles.append(std::move(m_vehicle));
    m_vehicle = VehicleReport{};
    m_inVehicle = false;
    m_lastTaken.reset();
    m_strays.clear();
    m_run.reset();
    m_tripStart.reset();
    m_tripDistance = 0;
    m_tripPositions = 0;
    m_tripMoved = false;
    m_tripField2Count = 0;
    m_tripField2Max = 0;
    m_tripField2Sum = 0;
}

Report ReportBuilder::finish()
{
    if (m_inVehicle)
        finishVehicle();
    Report out = std::move(m_report);
    // Window and settings are put back so that the builder can take another round; the names stay
    // empty for the caller to fill in.
    m_report = Report{};
    m_report.from = out.from;
    m_report.to = out.to;
    m_report.settings = out.settings;
    return out;
}

} // namespace fleet
