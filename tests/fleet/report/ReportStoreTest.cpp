// Reports over the store's cursor on both stores: a trip across local midnight, one vehicle against
// all, and the report read in small batches as the command line and the dashboard read it.

#include "fleet/export/Export.h"
#include "fleet/report/ReportOutput.h"
#include "fleet/store/PositionCursor.h"
#include "tests/fleet/report/Tracks.h"
#include "tests/fleet/support/FleetTestSupport.h"

using namespace fleet;

namespace {

// Start of the day in the machine's own zone, given in UTC. Track takes each position's day from
// local time too, so windows built from this meet the stored days in whatever zone the tests run.
QDateTime localMidnight(const QDate& day)
{
    return QDateTime(day, QTime(0, 0), Qt::LocalTime).toUTC();
}

class ReportOverStore : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
    }
    void store(const QList<Position>& positions)
    {
        QList<StoredRecord> records;
        for (const Position& p : positions)
            records.append({p, {}});
        const auto written = t->store->write(records, {});
        ASSERT_TRUE(written.ok()) << written.failure().description.toStdString();
    }
    // As `ombrel-fleet report` reads it: the cursor's batches (small ones here) into a builder.
    Report report(std::optional<int> vehicle, const QDateTime& from, const QDateTime& to)
    {
        ReportBuilder builder({}, from, to);
        // At 16 positions a batch, the 121 of the midnight track come in at least eight pieces, so
        // its trip is carried over from one add() to the next.
        auto cursor = PositionCursor::open(*t->store, vehicle, from, to, 16);
        EXPECT_TRUE(cursor.ok());
        if (!cursor)
            return {};
        // An empty batch is the cursor's end. A failed one also ends the loop, with the failure
        // recorded and the report holding what came before.
        for (;;) {
            const Result<QList<Position>> batch = cursor.value()->next();
            EXPECT_TRUE(batch.ok());
            if (!batch || batch.value().isEmpty())
                break;
            builder.add(batch.value());
        }
        return builder.finish();
    }

    std::unique_ptr<TestStore> t;
};

} // namespace

TEST_P(ReportOverStore, aTripAcrossMidnightIsOneTripOfTheTwoDaysAndCutAtTheEndOfEach)
{
    // 23:50 to 00:10 local time, north at 10 m/s with a report every 10 s: 12 km.
    const QDate day(2026, 12, 23);
    const QDateTime midnight = localMidnight(day.addDays(1));
    Track track(12, 60.0, 5.0, midnight.addSecs(-600));
    track.move(120, 10, 100, 0);
    // The second day is stored first: the order is the store's, by day and then as stored.
    QList<Position> first, second;
    for (const Position& p : std::as_const(track.positions))
        (p.day == day ? first : second).append(p);
    // 23:50:00 to 23:59:50 in steps of 10 s; the report at 00:00:00 already belongs to the second
    // day.
    ASSERT_EQ(first.size(), 60);
    store(second);
    store(first);

    const QDateTime lastOfFirst = midnight.addSecs(-10);
    struct Case
    {
        QDateTime from, to;
        QDateTime start, end;
        double metres;
    };
    // Each window closes 1 ms before a midnight, so that a report at 00:00 exactly falls to the
    // next day. The first day has 60 reports and 59 steps, 5900 m; the second has 61 reports and
    // 60 steps, 6000 m. The 100 m step across midnight is in neither, only in the window of both
    // days.
    const QList<Case> cases = {
        {localMidnight(day), localMidnight(day.addDays(2)).addMSecs(-1), midnight.addSecs(-600),
         midnight.addSecs(600), 12'000},
        {localMidnight(day), midnight.addMSecs(-1), midnight.addSecs(-600), lastOfFirst, 5'900},
        {midnight, localMidnight(day.addDays(2)).addMSecs(-1), midnight, midnight.addSecs(600),
         6'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.toString(Qt::ISODate).toStdString() + " to " +
                     c.to.toString(Qt::ISODate).toStdString());
        const Report r = report(std::nullopt, c.from, c.to);
        ASSERT_EQ(r.vehicles.size(), 1);
        ASSERT_EQ(r.vehicles[0].trips.size(), 1);
        const Trip& trip = r.vehicles[0].trips[0];
        EXPECT_EQ(trip.start.time, c.start);
        EXPECT_EQ(trip.end.time, c.end);
        EXPECT_NEAR(trip.distanceMeters, c.metres, 0.01);
        // Had the second day been read first, as it was stored, the first day's reports would
        // count here as steps back in time.
        EXPECT_EQ(r.vehicles[0].backwards, 0);
    }
}

TEST_P(ReportOverStore, oneVehicleHasTheSameReportAloneAsAmongAll)
{
    Track a(3, 60.0, 5.0);
    a.move(10, 10, 100, 0).wait(10, 60).move(10, 10, 0, 100);
    Track b(8, 60.1, 5.0);
    // Two pauses of 6 minutes, 12 times 30 s and 6 times 60 s, both over the default minimum of 5.
    // The way back ends where the track began and still counts: 500 m out and 500 m back.
    b.move(5, 10, 0, 100).wait(12, 30).move(5, 10, 0, -100).wait(6, 60);
    Track c(11, 59.0, 4.0);
    c.move(40, 5, -50, 0);
    // Interleaved in time, as a fleet's reports arrive.
    QList<Position> all = a.positions + b.positions + c.positions;
    // All three tracks begin at 08:00, and the stable sort keeps a, b, c in that order for equal
    // times.
    std::stable_sort(all.begin(), all.end(),
                     [](const Position& x, const Position& y) { return *x.arrival < *y.arrival; });
    store(all);

    const QDateTime from = localMidnight(kTrackStart.toLocalTime().date());
    const QDateTime to = from.addDays(1).addMSecs(-1);
    const Report everyone = report(std::nullopt, from, to);
    ASSERT_EQ(everyone.vehicles.size(), 3);
    EXPECT_EQ(everyone.vehicles[0].vehicle, 3);
    EXPECT_EQ(everyone.vehicles[1].vehicle, 8);
    EXPECT_EQ(everyone.vehicles[2].vehicle, 11);
    EXPECT_EQ(everyone.vehicles[1].stops.size(), 2);
    EXPECT_EQ(everyone.vehicles[1].trips.size(), 2);
    EXPECT_NEAR(everyone.vehicles[1].distanceMeters, 1000, 0.01);
    for (int i = 0; i < 3; ++i) {
        const int vehicle = everyone.vehicles[i].vehicle;
        Report alone = report(vehicle, from, to);
        ASSERT_EQ(alone.vehicles.size(), 1);
        // Cutting the full report down to one vehicle keeps its other fields, so the comparison of
        // bytes covers whatever the JSON holds.
        Report picked = everyone;
        picked.vehicles = {everyone.vehicles[i]};
        EXPECT_EQ(reportToBytes(ReportFormat::Json, alone),
                  reportToBytes(ReportFormat::Json, picked))
            << "vehicle " << vehicle;
    }
    // A vehicle without positions gives an empty report, not an error: report() would record a
    // failed cursor.
    EXPECT_TRUE(report(99, from, to).vehicles.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothStores, ReportOverStore,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);
