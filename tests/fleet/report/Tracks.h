#pragma once
// Hand-built tracks for the report tests: a vehicle moved by metres north and east, with a report
// after each step, so that distances and durations are known without the code under test.

#include "fleet/core/Position.h"
#include "fleet/report/Report.h"

#include <QDateTime>
#include <QList>

#include <cmath>
#include <numbers>

namespace fleet {

inline const QDateTime kTrackStart(QDate(2026, 12, 23), QTime(8, 0), Qt::UTC);
inline constexpr double kDegree =
    kEarthRadiusMeters * std::numbers::pi / 180.0; // metres per degree

// Builds a vehicle's track step by step: moves by metres north and east, as a sphere has them at
// the current latitude (east-west along the parallel, which short steps follow closely).
class Track
{
public:
    Track(int vehicle, double lat, double lon, QDateTime time = kTrackStart)
        : m_vehicle(vehicle), m_lat(lat), m_lon(lon), m_time(std::move(time))
    {
        report();
    }
    Track& report(int field2 = 0)
    {
        Position p;
        p.vehicle = m_vehicle;
        p.arrival = m_time;
        p.day = m_time.toLocalTime().date();
        p.lat = m_lat;
        p.lon = m_lon;
        p.field2 = field2;
        p.station = QStringLiteral("127.0.0.1:3601");
        p.field5 = QStringLiteral("A");
        p.field6 = QStringLiteral("B");
        p.text = QStringLiteral("");
        positions.append(p);
        return *this;
    }
    // `steps` reports, each `seconds` after the last, moving north and east by the given metres.
    Track& move(int steps, int seconds, double north, double east, int field2 = 36)
    {
        for (int i = 0; i < steps; ++i) {
            m_lat += north / kDegree;
            m_lon += east / (kDegree * std::cos(m_lat * std::numbers::pi / 180.0));
            m_time = m_time.addSecs(seconds);
            report(field2);
        }
        return *this;
    }
    Track& wait(int steps, int seconds) { return move(steps, seconds, 0, 0, 0); }
    // Moves without reporting.
    Track& shift(double north)
    {
        m_lat += north / kDegree;
        return *this;
    }
    Track& later(int seconds)
    {
        m_time = m_time.addSecs(seconds);
        return *this;
    }
    QDateTime time() const { return m_time; }
    double lat() const { return m_lat; }
    double lon() const { return m_lon; }

    QList<Position> positions;

private:
    int m_vehicle;
    double m_lat;
    double m_lon;
    QDateTime m_time;
};

} // namespace fleet
