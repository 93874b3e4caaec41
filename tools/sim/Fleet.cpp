/*
 * Moves each vehicle along its random track and turns its state into a report. The constructor
 * gives each vehicle its own random stream, start point and first target; advance() then takes one
 * step per report, and current() reads the same state without changing it. Both end in reportOf(),
 * which converts metres and flags into report fields. The index they take is not checked here and
 * must lie between 0 and size() - 1.
 */
#include "tools/sim/Fleet.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

constexpr double kMetersPerDegree = 111320.0;

// A point uniformly inside a disc of the given radius.
void pointInDisc(Rng& rng, double radius, double& x, double& y)
{
    // The square root spreads the points evenly over the area: a draw of 0.25 gives half the
    // radius, and the disc inside that holds a quarter of the area.
    const double r = radius * std::sqrt(rng.uniform());
    const double a = rng.uniform(0, 2 * std::numbers::pi);
    x = r * std::cos(a);
    y = r * std::sin(a);
}

} // namespace

Fleet::Fleet(const FleetConfig& config) : m_config(config)
{
    m_vehicles.resize(std::max(0, config.vehicles));
    for (int i = 0; i < size(); ++i) {
        Vehicle& v = m_vehicles[i];
        // Streams start at 1 because the modem's noise uses stream 0. The order of the draws is
        // part of the track: moving one changes the run a seed gives.
        v.rng = Rng(streamSeed(config.seed, quint64(i) + 1));
        v.interval = config.intervalSeconds * v.rng.uniform(0.75, 1.25);
        v.phase = v.interval * v.rng.uniform();
        pointInDisc(v.rng, config.radiusMeters, v.x, v.y);
        pickTarget(v);
        v.speed = v.cruise * v.rng.uniform(0.5, 1.0);
    }
}

int Fleet::indexOf(int vehicleNumber) const
{
    return vehicleNumber >= 1 && vehicleNumber <= size() ? vehicleNumber - 1 : -1;
}

void Fleet::pickTarget(Vehicle& v)
{
    pointInDisc(v.rng, m_config.radiusMeters, v.targetX, v.targetY);
    v.cruise = v.rng.uniform(30, 70);
}

Report Fleet::advance(int index)
{
    Vehicle& v = m_vehicles[index];
    const double dt = v.interval;
    if (v.dwell > 0) {
        // A stop of 12 s at a 5 s interval counts 7, 2, then below 0, so the third report shows
        // the vehicle leaving, still at the old position.
        v.dwell -= dt;
        v.speed = 0;
        if (v.dwell <= 0) {
            v.dwell = 0;
            pickTarget(v);
            v.speed = v.cruise * 0.4;
        }
    } else {
        const double change = std::clamp(v.cruise - v.speed, -15.0, 15.0);
        v.speed = std::clamp(v.speed + change + v.rng.uniform(-5, 5), 20.0, 90.0);
        // At 36 km/h and a 5 s interval the step is 50 m; with 30 m left to the east, 20 m remain
        // for the north-south leg.
        double step = v.speed / 3.6 * dt;
        // City blocks: the east-west leg first, then the north-south one.
        const double dx = v.targetX - v.x;
        const double moveX = std::min(step, std::abs(dx));
        v.x += std::copysign(moveX, dx);
        step -= moveX;
        const double dy = v.targetY - v.y;
        const double moveY = std::min(step, std::abs(dy));
        v.y += std::copysign(moveY, dy);
        if (v.x == v.targetX && v.y == v.targetY) {
            v.dwell = v.rng.uniform(15, 90);
            v.engineOnAtStop = v.rng.chance(0.5);
            v.speed = 0;
        }
    }
    v.validFix = !v.rng.chance(0.03);
    if (v.rng.chance(0.01))
        v.alarm = !v.alarm;
    ++v.count;
    const bool driving = v.dwell <= 0;
    return reportOf(index, (driving ? "driving #" : "at stop #") + QByteArray::number(v.count));
}

Report Fleet::current(int index) const
{
    const bool driving = m_vehicles[index].dwell <= 0;
    return reportOf(index, driving ? "polled, driving" : "polled, at stop");
}

Report Fleet::reportOf(int index, const QByteArray& text) const
{
    const Vehicle& v = m_vehicles[index];
    const double lat = m_config.baseLatitude + v.y / kMetersPerDegree;
    const double lon =
        m_config.baseLongitude +
        v.x / (kMetersPerDegree * std::cos(m_config.baseLatitude * std::numbers::pi / 180));
    const bool driving = v.dwell <= 0;
    // Driving gives S3, a stop S4, or S5 with the engine on; an alarm turns these into SB, SC and
    // SD.
    int bits = driving ? 0x3 : (0x4 | (v.engineOnAtStop ? 0x1 : 0));
    if (v.alarm)
        bits |= 0x8;

    Report r;
    r.vehicle = vehicleNumber(index);
    r.speed = int(std::lround(v.speed));
    r.latitude = std::llround(lat * 1e5);
    r.longitude = std::llround(lon * 1e5);
    r.fix = v.validFix ? "A" : "V";
    r.status = QByteArray("S") + "0123456789ABCDEF"[bits];
    r.text = text;
    return r;
}

} // namespace sim
