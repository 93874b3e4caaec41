// The day report's computation against hand-built tracks whose answers are known without the
// code under test: a square of known side, stops of known length, a GPS jump, positions without a
// time or outside the globe, a clock stepped back, and the same positions fed in any batches.

#include "fleet/report/Report.h"

#include "tests/fleet/report/Tracks.h"

#include <QSettings>
#include <QTemporaryDir>

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using namespace fleet;

namespace {

const QDateTime kStart = kTrackStart;

Report reportOf(const QList<Position>& positions, ReportSettings settings = {})
{
    ReportBuilder builder(settings, kStart, kStart.addDays(1));
    builder.add(positions);
    return builder.finish();
}

} // namespace

TEST(Haversine, givesTheKnownArcsOfTheSphere)
{
    struct Case
    {
        double lat1, lon1, lat2, lon2, metres;
    };
    const double quarter = kEarthRadiusMeters * std::numbers::pi / 2;
    const QList<Case> cases = {
        {0, 0, 90, 0, quarter},                               // equator to pole
        {0, 0, 0, 90, quarter},                               // a quarter of the equator
        {0, 0, 0, 180, 2 * quarter},                          // opposite ends of the globe
        {-45, 10, 45, -170, 2 * quarter},                     // antipodes off the axes
        {60, 5, 60, 5, 0},                                    // no move
        {60, 179.9995, 60, -179.9995, 0.001 * kDegree * 0.5}, // across the antimeridian
        {10, 20, 10.001, 20, 0.001 * kDegree},                // along a meridian
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(haversineMeters(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, 1e-3)
            << c.lat1 << "," << c.lon1 << " to " << c.lat2 << "," << c.lon2;
    }
}

TEST(DayReport, aSquareOfKnownSideIsOneTripOfFourSides)
{
    // Side L, a report every 100 m at 10 m/s. The southern and northern sides lie on parallels:
    // at the equator both are L; at 60 degrees the northern side, drawn with the same longitude
    // span as the southern one, is shorter by cos(lat north) / cos(lat south).
    for (const double lat : {0.0, 60.0}) {
        const double side = 1000;
        Track t(7, lat, 5.0);
        t.move(10, 10, 0, 100);
        const double lonSpan = t.lon() - 5.0;
        t.move(10, 10, 100, 0);
        const double northLat = t.lat();
        // Back west over the same span of longitude, in ten equal steps.
        const double westStep =
            -lonSpan / 10 * kDegree * std::cos(northLat * std::numbers::pi / 180);
        t.move(10, 10, 0, westStep);
        t.move(10, 10, -100, 0);
        const double north = side * std::cos(northLat * std::numbers::pi / 180) /
                             std::cos(lat * std::numbers::pi / 180);

        const Report r = reportOf(t.positions);
        ASSERT_EQ(r.vehicles.size(), 1);
        const VehicleReport& v = r.vehicles.front();
        EXPECT_EQ(v.vehicle, 7);
        ASSERT_EQ(v.trips.size(), 1) << "at latitude " << lat;
        EXPECT_TRUE(v.stops.isEmpty());
        const Trip& trip = v.trips.front();
        EXPECT_NEAR(trip.distanceMeters, 3 * side + north, 0.01) << "at latitude " << lat;
        EXPECT_NEAR(trip.end.lat, lat, 1e-9);
        EXPECT_NEAR(trip.end.lon, 5.0, 1e-9);
        EXPECT_EQ(trip.start.time, kStart);
        EXPECT_EQ(trip.durationMs(), 400'000);
        EXPECT_EQ(trip.positions, 41);
        EXPECT_DOUBLE_EQ(v.distanceMeters, trip.distanceMeters);
        EXPECT_EQ(v.drivingMs, 400'000);
        EXPECT_EQ(v.stopMs, 0);
        EXPECT_EQ(v.firstReport, kStart);
        EXPECT_EQ(v.lastReport, kStart.addSecs(400));
        EXPECT_EQ(v.taken, 41);
        EXPECT_EQ(v.jumps + v.untimed + v.backwards + v.outsideGlobe, 0);
    }
}

TEST(DayReport, aPauseIsAStopFromItsMinimumDurationOn)
{
    // 1 km north, a pause at one spot with reports every 30 s (the middle ones up to 40 m off
    // it, within the radius of 50 m), then 1 km east.
    struct Case
    {
        int pauseReports; // after the arrival, 30 s apart
        bool jitter;
        bool stop;
    };
    const QList<Case> cases = {
        {24, false, true}, // 12 min
        {24, true, true},  // 12 min, wandering within the radius
        {10, false, true}, // exactly 5 min
        {9, false, false}, // 4.5 min: within the one trip
    };
    for (const Case& c : cases) {
        Track t(3, 60.0, 5.0);
        t.move(10, 10, 100, 0);
        const QDateTime arrival = t.time();
        const double stopLat = t.lat();
        const double stopLon = t.lon();
        for (int i = 0; i < c.pauseReports; ++i) {
            // The last report of the pause is at the spot again.
            const bool off = c.jitter && i + 1 < c.pauseReports;
            const double north = off ? (i % 2 ? 40.0 : -40.0) : 0.0;
            t.shift(north).later(30).report(0);
            t.shift(-north);
        }
        const QDateTime departure = t.time();
        t.move(10, 10, 0, 100);

        const Report r = reportOf(t.positions);
        ASSERT_EQ(r.vehicles.size(), 1);
        const VehicleReport& v = r.vehicles.front();
        SCOPED_TRACE(testing::Message()
                     << c.pauseReports << " reports paused, jitter " << c.jitter);
        if (!c.stop) {
            ASSERT_EQ(v.trips.size(), 1);
            EXPECT_TRUE(v.stops.isEmpty());
            EXPECT_NEAR(v.trips[0].distanceMeters, 2000, 0.01);
            EXPECT_EQ(v.drivingMs, kStart.msecsTo(t.time()));
            continue;
        }
        ASSERT_EQ(v.stops.size(), 1);
        ASSERT_EQ(v.trips.size(), 2);
        const Stop& s = v.stops[0];
        EXPECT_EQ(s.arrival, arrival);
        EXPECT_EQ(s.departure, departure);
        EXPECT_EQ(s.durationMs(), c.pauseReports * 30'000);
        EXPECT_NEAR(haversineMeters(s.lat, s.lon, stopLat, stopLon), 0, c.jitter ? 5 : 1e-6);
        EXPECT_EQ(s.positions, c.pauseReports + 1);
        EXPECT_EQ(v.trips[0].end.time, arrival);
        EXPECT_EQ(v.trips[1].start.time, departure);
        // The wandering inside the stop is no distance driven.
        EXPECT_NEAR(v.trips[0].distanceMeters, 1000, 0.01);
        EXPECT_NEAR(v.trips[1].distanceMeters, 1000, 0.01);
        EXPECT_NEAR(v.distanceMeters, 2000, 0.02);
        EXPECT_EQ(v.stopMs, c.pauseReports * 30'000);
        EXPECT_EQ(v.drivingMs, 200'000);
        EXPECT_EQ(v.trips[0].positions, 11);
        EXPECT_EQ(v.trips[1].positions, 11);
    }
}

TEST(DayReport, aVehicleThatNeverLeavesTheRadiusHasOneStopAndNoTrip)
{
    Track t(4, 60.0, 5.0);
    t.wait(120, 60); // two hours parked
    const Report r = reportOf(t.positions);
    ASSERT_EQ(r.vehicles.size(), 1);
    EXPECT_TRUE(r.vehicles[0].trips.isEmpty());
    ASSERT_EQ(r.vehicles[0].stops.size(), 1);
    EXPECT_EQ(r.vehicles[0].stopMs, 120 * 60'000);
    EXPECT_EQ(r.vehicles[0].distanceMeters, 0);
}

TEST(DayReport, theRadiusAndDurationOfAStopAreSettings)
{
    // A pause of 8 minutes creeping 12 m a minute, within 96 m of its first report; driven at
    // 150 m a report before and after.
    Track t(5, 60.0, 5.0);
    t.move(10, 10, 150, 0);
    t.move(8, 60, 12, 0, 0);
    t.move(10, 10, 150, 0);
    struct Case
    {
        double radius, minutes;
        qsizetype stops;
    };
    for (const Case& c : QList<Case>{{50, 5, 0}, {100, 5, 1}, {100, 10, 0}, {100, 8, 1}}) {
        ReportSettings settings;
        settings.stopRadiusMeters = c.radius;
        settings.stopMinutes = c.minutes;
        EXPECT_EQ(reportOf(t.positions, settings).vehicles[0].stops.size(), c.stops)
            << c.radius << " m, " << c.minutes << " min";
    }
}

TEST(DayReport, aGpsJumpIsLeftOutAndCounted)
{
    // Straight north at 10 m/s; among the reports, one (or two in a row) 30 km off, 5 s after a
    // good one: 6000 m/s. The report after it is measured from the last good one.
    struct Case
    {
        int at;
        int count;
        double maxSpeedKmh;
        qint64 jumps;
    };
    const QList<Case> cases = {
        {5, 1, 250, 1},  {5, 2, 250, 2}, {0, 1, 250, 1}, // right after the first report
        {20, 1, 250, 1},                                 // after the last report
        {5, 1, 30, 0}, // 36 km/h is too fast for a bound of 30 km/h...
    };
    for (const Case& c : cases) {
        Track t(9, 60.0, 5.0);
        t.move(20, 10, 100, 0);
        QList<Position> positions = t.positions;
        for (int i = 0; i < c.count; ++i) {
            Position jump = positions[c.at];
            jump.arrival = jump.arrival->addSecs(5 + i);
            jump.lat += 30'000 / kDegree;
            positions.insert(c.at + 1 + i, jump);
        }
        ReportSettings settings;
        settings.maxSpeedKmh = c.maxSpeedKmh;
        const VehicleReport v = reportOf(positions, settings).vehicles.value(0);
        SCOPED_TRACE(testing::Message() << "jump at " << c.at << " bound " << c.maxSpeedKmh);
        if (c.maxSpeedKmh < 36) {
            // ...so every report after the first is a jump, and nothing is driven.
            EXPECT_EQ(v.jumps, positions.size() - 1);
            EXPECT_EQ(v.distanceMeters, 0);
            continue;
        }
        EXPECT_EQ(v.jumps, c.jumps);
        EXPECT_EQ(v.taken, 21);
        ASSERT_EQ(v.trips.size(), 1);
        EXPECT_NEAR(v.trips[0].distanceMeters, 2000, 0.01);
        EXPECT_EQ(v.lastReport, kStart.addSecs(200));
    }
}

TEST(DayReport, jumpsThatTheNextPositionsAgreeWithBreakTheTrackInsteadOfEndingIt)
{
    // The first report of the day is 30 km off (a GPS that has not settled): the rest agree
    // among themselves, so the day is theirs.
    Track t(9, 60.0, 5.0);
    t.move(20, 10, 100, 0);
    QList<Position> glitched = t.positions;
    glitched[0].lat += 30'000 / kDegree;
    VehicleReport v = reportOf(glitched).vehicles.value(0);
    EXPECT_EQ(v.jumps, 1);
    ASSERT_EQ(v.trips.size(), 1);
    EXPECT_EQ(v.trips[0].start.time, kStart.addSecs(10));
    EXPECT_NEAR(v.trips[0].distanceMeters, 1900, 0.01);

    // A vehicle carried 50 km (a ferry, a truck) drives on from there: two trips, and the
    // carrying is no distance driven.
    Track ferry(9, 60.0, 5.0);
    ferry.move(10, 10, 100, 0).shift(50'000).later(600).report().move(9, 10, 100, 0);
    v = reportOf(ferry.positions).vehicles.value(0);
    EXPECT_EQ(v.jumps, 1);
    ASSERT_EQ(v.trips.size(), 2);
    EXPECT_NEAR(v.trips[0].distanceMeters, 1000, 0.01);
    EXPECT_NEAR(v.trips[1].distanceMeters, 900, 0.01);
    EXPECT_EQ(v.trips[1].start.time, kStart.addSecs(100 + 600));
    EXPECT_NEAR(v.distanceMeters, 1900, 0.02);
    EXPECT_EQ(v.taken, 21);
}

TEST(DayReport, positionsWithoutATimeOrPlaceOrBackInTimeAreSkippedAndCounted)
{
    Track t(2, 60.0, 5.0);
    t.move(20, 10, 100, 0);
    QList<Position> positions = t.positions;
    Position untimed = positions[3];
    untimed.arrival.reset();
    untimed.lat += 1; // were it taken, it would be a jump
    positions.insert(4, untimed);
    positions.insert(9, untimed);
    positions.insert(20, untimed);
    Position nowhere = positions[12];
    nowhere.lat = 91;
    nowhere.arrival = nowhere.arrival->addSecs(1);
    positions.insert(13, nowhere);
    Position earlier = positions[16];
    earlier.arrival = earlier.arrival->addSecs(-3600);
    positions.insert(17, earlier);

    const VehicleReport v = reportOf(positions).vehicles.value(0);
    EXPECT_EQ(v.untimed, 3);
    EXPECT_EQ(v.outsideGlobe, 1);
    EXPECT_EQ(v.backwards, 1);
    EXPECT_EQ(v.jumps, 0);
    EXPECT_EQ(v.positions, 26);
    EXPECT_EQ(v.taken, 21);
    ASSERT_EQ(v.trips.size(), 1);
    EXPECT_NEAR(v.trips[0].distanceMeters, 2000, 0.01);

    // A vehicle with no time at all still has its row, with nothing driven.
    QList<Position> allUntimed = {untimed, untimed};
    const VehicleReport none = reportOf(allUntimed).vehicles.value(0);
    EXPECT_EQ(none.untimed, 2);
    EXPECT_FALSE(none.firstReport);
    EXPECT_TRUE(none.trips.isEmpty());
}

TEST(DayReport, fieldTwoGivesEachTripsMaximumAndMeanWhenItIsASpeed)
{
    // A trip at 20 then 60, a stop, a trip at 30. The reports of the stop count in neither trip:
    // the first trip's last report (60) is the stop's first, its first report (0) is the day's.
    Track t(6, 60.0, 5.0);
    t.move(5, 10, 100, 0, 20);
    t.move(5, 10, 100, 0, 60);
    t.wait(10, 60);
    t.move(4, 10, 0, 100, 30);
    ReportSettings speeds;
    speeds.fields.field2IsSpeed = true;
    const VehicleReport v = reportOf(t.positions, speeds).vehicles.value(0);
    ASSERT_EQ(v.trips.size(), 2);
    EXPECT_EQ(v.trips[0].field2Max, 60);
    EXPECT_NEAR(*v.trips[0].field2Mean, (0 + 5 * 20 + 4 * 60) / 10.0, 1e-9);
    EXPECT_EQ(v.trips[1].field2Max, 30);
    EXPECT_EQ(v.trips[1].field2Mean, 30);

    const VehicleReport plain = reportOf(t.positions).vehicles.value(0);
    EXPECT_FALSE(plain.trips[0].field2Max);
    EXPECT_FALSE(plain.trips[0].field2Mean);
}

TEST(DayReport, vehiclesAreReportedApartInTheirOrderAndBatchesDoNotMatter)
{
    Track a(1, 60.0, 5.0);
    a.move(10, 10, 100, 0).wait(10, 60).move(10, 10, 0, 100);
    Track b(2, 61.0, 6.0);
    b.move(30, 10, 0, -100);
    Track c(5, 10.0, 6.0);
    c.wait(3, 60);
    const QList<Position> all = a.positions + b.positions + c.positions;

    const Report whole = reportOf(all);
    ASSERT_EQ(whole.vehicles.size(), 3);
    EXPECT_EQ(whole.vehicles[0].vehicle, 1);
    EXPECT_EQ(whole.vehicles[1].vehicle, 2);
    EXPECT_EQ(whole.vehicles[2].vehicle, 5);
    EXPECT_NEAR(whole.vehicles[0].distanceMeters, 2000, 0.01);
    EXPECT_NEAR(whole.vehicles[1].distanceMeters, 3000, 0.01);
    EXPECT_EQ(whole.vehicles[2].distanceMeters, 0);
    // The second vehicle's first report is not a step from the first vehicle's last.
    EXPECT_EQ(whole.vehicles[1].jumps, 0);
    EXPECT_EQ(whole.vehicles[1].firstReport, kStart);

    for (const qsizetype size : {qsizetype(1), qsizetype(7), all.size()}) {
        ReportBuilder builder({}, kStart, kStart.addDays(1));
        for (qsizetype i = 0; i < all.size(); i += size)
            builder.add(all.mid(i, size));
        const Report batched = builder.finish();
        ASSERT_EQ(batched.vehicles.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(batched.vehicles[i].distanceMeters, whole.vehicles[i].distanceMeters);
            EXPECT_EQ(batched.vehicles[i].trips.size(), whole.vehicles[i].trips.size());
            EXPECT_EQ(batched.vehicles[i].stops.size(), whole.vehicles[i].stops.size());
        }
    }
}

TEST(ReportSettingsFile, readsTheReportsSectionAndKeepsDefaultsForWhatItCannotTake)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fleet.conf"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Reports]\nStopRadiusMeters=120.5\nStopMinutes=zero\nMaxSpeedKmh=-3\n"
                   "[Fields]\nField2IsSpeed=true\nField2Name=Speed\n");
    }
    QSettings settings(path, QSettings::IniFormat);
    const ReportSettings s = readReportSettings(settings);
    EXPECT_EQ(s.stopRadiusMeters, 120.5);
    EXPECT_EQ(s.stopMinutes, 5);
    EXPECT_EQ(s.maxSpeedKmh, 250);
    EXPECT_TRUE(s.fields.field2IsSpeed);
    EXPECT_EQ(s.fields.field2Name, QStringLiteral("Speed"));
}
