#pragma once
// The simulated fleet: N vehicles driving around a base position. Each vehicle drives city-block
// legs (first east-west, then north-south) at 20 to 90 km/h from one random stop inside the
// fleet's radius to the next, waits there a while, and drives on. Its clock advances by its own
// report interval (the fleet's interval jittered by up to a quarter per vehicle) at every report,
// so the tracks depend only on the seed, never on wall-clock time.
//
// Vehicles are numbered 1 to N. Field 6 is "S" plus one hexadecimal digit of status bits: 1 engine
// on, 2 moving, 4 at a stop, 8 alarm (rare). Field 5 is "A", or "V" for the odd report without a
// valid fix. Field 7 is "driving #n" or "at stop #n" with n the vehicle's report count, or
// "polled, driving" / "polled, at stop" for an answer to a poll.

#include "tools/sim/Report.h"
#include "tools/sim/Rng.h"

#include <QList>

namespace sim {

struct FleetConfig
{
    int vehicles = 8;
    double baseLatitude = 60.39299; // Bergen, Torgallmenningen
    double baseLongitude = 5.32415;
    double radiusMeters = 3000;
    double intervalSeconds = 5;
    quint64 seed = 1;
};

class Fleet
{
public:
    explicit Fleet(const FleetConfig& config);

    int size() const { return int(m_vehicles.size()); }
    int vehicleNumber(int index) const { return index + 1; }
    // Index of the vehicle with this number, or -1.
    int indexOf(int vehicleNumber) const;
    // The vehicle's own report interval and the offset of its first report, in seconds.
    double intervalSeconds(int index) const { return m_vehicles[index].interval; }
    double phaseSeconds(int index) const { return m_vehicles[index].phase; }

    // Moves the vehicle on by its interval and returns its next periodic report.
    Report advance(int index);
    // Where the vehicle is now, as its answer to a poll; does not move it.
    Report current(int index) const;

    // Metres east and north of the base (for tests of the tracks).
    double eastMeters(int index) const { return m_vehicles[index].x; }
    double northMeters(int index) const { return m_vehicles[index].y; }

private:
    struct Vehicle
    {
        Rng rng{0};
        double interval = 0;
        double phase = 0;
        double x = 0, y = 0;             // metres from the base
        double targetX = 0, targetY = 0; // the next stop
        double speed = 0;                // km/h
        double cruise = 0;               // km/h the driver aims at on this leg
        double dwell = 0;                // seconds left at the stop
        bool engineOnAtStop = false;
        bool alarm = false;
        bool validFix = true;
        int count = 0;
    };

    void pickTarget(Vehicle& v);
    Report reportOf(int index, const QByteArray& text) const;

    FleetConfig m_config;
    QList<Vehicle> m_vehicles;
};

} // namespace sim
