#pragma once
// Day reports: what each vehicle did in a window of time, worked out from its stored positions as
// they come, a batch at a time, so that a day of the whole fleet never sits in memory.
//
// A vehicle's positions are taken in the store's order (Store::track()). A position without a time
// of day is skipped and counted, and so is one outside the globe, one whose time comes before the
// last one taken (a stepped clock), and one that would mean moving faster than maxSpeedKmh from
// the last position taken (a GPS jump: it is left out, and the next is measured from the last good
// one). Only when kAgreeingJumps such positions in a row agree among themselves (each one within
// the speed of the one before) was the stray one the last one taken, or the vehicle is there now:
// the track breaks, counted as one jump, and goes on from them (the trip before it ends at its
// last position, the step between is no distance). Distances are great circles on a sphere of
// kEarthRadiusMeters (haversine).
//
// A stop is a run of positions that all lie within stopRadiusMeters of the run's first one and
// last at least stopMinutes: from the first of them (arrival) to the last (departure), at their
// mean place. A trip is what lies between two stops (or the window's first or last report and a
// stop) when the vehicle left the radius in it: from the last position of one stop to the first
// of the next, its distance the sum of its steps. Field 2's maximum and mean are those of the
// trip's positions that are not in a stop, when field 2 is a speed ([Fields]
// Field2IsSpeed). A vehicle's distance and driving time are those of its trips; its stop time
// that of its stops.

#include "fleet/core/FieldSettings.h"
#include "fleet/core/Position.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class QSettings;

namespace fleet {

constexpr double kEarthRadiusMeters = 6'371'008.8;
constexpr int kAgreeingJumps = 3;

// Great-circle distance in metres between two points given in degrees.
double haversineMeters(double lat1, double lon1, double lat2, double lon2);

// [Reports] of the fleet's settings file, and whether field 2 is a speed ([Fields]).
struct ReportSettings
{
    double stopRadiusMeters = 50;
    double stopMinutes = 5;
    double maxSpeedKmh = 250;
    FieldSettings fields; // field 2's name and unit, and whether it is a speed
};
// A value that is not a positive number keeps the default, and is logged.
ReportSettings readReportSettings(QSettings& settings);
// From $XDG_CONFIG_HOME/Velmarin Ombrel/ombrel-fleet.conf.
ReportSettings loadReportSettings();

struct ReportPoint
{
    QDateTime time; // UTC
    double lat = 0;
    double lon = 0;
};

struct Trip
{
    ReportPoint start;
    ReportPoint end;
    double distanceMeters = 0;
    qint64 positions = 0; // taken positions from start to end, both included
    std::optional<double> field2Max;
    std::optional<double> field2Mean;
    qint64 durationMs() const { return start.time.msecsTo(end.time); }
};

struct Stop
{
    double lat = 0; // the mean place of its positions
    double lon = 0;
    QDateTime arrival;   // UTC
    QDateTime departure; // UTC
    qint64 positions = 0;
    qint64 durationMs() const { return arrival.msecsTo(departure); }
};

struct VehicleReport
{
    int vehicle = 0;
    QList<Trip> trips; // in time order
    QList<Stop> stops; // in time order
    double distanceMeters = 0;
    qint64 drivingMs = 0;
    qint64 stopMs = 0;
    std::optional<QDateTime> firstReport; // UTC, of the positions taken
    std::optional<QDateTime> lastReport;
    qint64 positions = 0;    // every position read, taken or not
    qint64 taken = 0;        // those that went into the report
    qint64 untimed = 0;      // skipped: no time of day
    qint64 outsideGlobe = 0; // skipped: no valid coordinates
    qint64 backwards = 0;    // skipped: a time before the last one taken
    qint64 jumps = 0;        // left out: an impossible speed from the last one taken
};

struct Report
{
    QDateTime from; // UTC, the window asked for
    QDateTime to;
    ReportSettings settings;
    QHash<int, QString> names;     // vehicle names ([Vehicles]) for the outputs
    QList<VehicleReport> vehicles; // ascending vehicle number; only vehicles with positions
};

// Takes positions ordered by vehicle, then in track order (as PositionCursor gives them), and
// keeps of each vehicle only what its report needs: the open stop candidate's sums, not its
// positions.
class ReportBuilder
{
public:
    ReportBuilder(const ReportSettings& settings, const QDateTime& from, const QDateTime& to);
    void add(const QList<Position>& batch);
    void add(const Position& position);
    // The report of everything added; the builder is empty afterwards.
    Report finish();

private:
    struct Run
    {
        ReportPoint first;
        ReportPoint last;
        double sumLat = 0;
        double sumLon = 0;
        qint64 count = 0;
        double distance = 0; // of the steps inside the run
        double field2Max = 0;
        double field2Sum = 0;
    };
    struct Taken
    {
        ReportPoint point;
        int field2 = 0;
    };
    bool possible(const ReportPoint& from, const ReportPoint& to) const;
    void take(const Taken& taken);
    void breakTrack();
    void closeRun(bool atEnd);
    void endTrip(const ReportPoint& end);
    void finishVehicle();

    Report m_report;
    double m_stopMs;
    bool m_inVehicle = false;
    VehicleReport m_vehicle;
    std::optional<ReportPoint> m_lastTaken;
    QList<Taken> m_strays; // jumps in a row that agree among themselves
    std::optional<Run> m_run; // positions within the radius of its first one, so far
    // The trip being built: from its start up to (not including) the open run.
    std::optional<ReportPoint> m_tripStart;
    double m_tripDistance = 0;
    qint64 m_tripPositions = 0;
    bool m_tripMoved = false;
    qint64 m_tripField2Count = 0;
    double m_tripField2Max = 0;
    double m_tripField2Sum = 0;
};

} // namespace fleet
