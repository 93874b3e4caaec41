#include "fleet/ingest/Retention.h"

#include "fleet/ingest/BatchWriter.h"

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/ManualClock.h"

using namespace fleet;

namespace {

class RetentionBehaviour : public testing::TestWithParam<StoreKind>
{
};

TEST_P(RetentionBehaviour, keepsTheLastDaysAndTrimsAgainAtTheNextDay)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    const QDateTime now(QDate(2026, 12, 23), QTime(10, 0));
    QList<StoredRecord> records;
    for (int day = 0; day < 5; ++day)
        for (int i = 0; i < 3000; ++i) // more than one step's worth for the oldest days
            records.append({makePosition(i % 50, now.toUTC().addDays(-day)), {}});
    ASSERT_TRUE(t->store->write(records, {}).ok());

    ManualClock clock(now);
    BatchWriter writer(*t->store);
    Retention retention(writer, clock, 3); // today and the two days before
    retention.start();
    ASSERT_TRUE(waitFor([&] { return !retention.busy(); }, 20000));
    EXPECT_EQ(retention.deletedCount(), 6000);
    EXPECT_EQ(t->store->positionCount().value(), 9000);

    retention.check(); // the same day: nothing more
    EXPECT_FALSE(retention.busy());
    clock.setLocalNow(now.addDays(1));
    retention.check();
    ASSERT_TRUE(waitFor([&] { return !retention.busy(); }, 20000));
    EXPECT_EQ(t->store->positionCount().value(), 6000);
    // The fleet now keeps each vehicle's last position, however old.
    EXPECT_EQ(t->store->vehiclesNow(now.toUTC(), 5, 60).value().size(), 50);
}

TEST_P(RetentionBehaviour, theEventsOfTheDaysTrimmedGoWithTheirPositions)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    const QDateTime now(QDate(2026, 12, 23), QTime(10, 0));
    QList<AlertEvent> events;
    for (int day = 0; day < 4; ++day)
        for (int i = 0; i < Retention::kRowsPerStep / 2 + 1; ++i) { // steps of their own
            AlertEvent e;
            e.time = now.toUTC().addDays(-day);
            e.kind = QStringLiteral("stale");
            e.report = day * 100'000 + i;
            events.append(e);
        }
    ASSERT_TRUE(t->store->writeAlerts(events, {}, {}).ok());
    ManualClock clock(now);
    BatchWriter writer(*t->store);
    Retention retention(writer, clock, 2); // today and yesterday
    retention.start();
    ASSERT_TRUE(waitFor([&] { return !retention.busy(); }, 20000));
    EXPECT_EQ(retention.eventsDeletedCount(), 2 * (Retention::kRowsPerStep / 2 + 1));
    EXPECT_EQ(retention.deletedCount(), 0) << "no positions were deleted";
    EventQuery all;
    all.limit = 100'000;
    EXPECT_EQ(t->store->events(all).value().size(), 2 * (Retention::kRowsPerStep / 2 + 1));
}

INSTANTIATE_TEST_SUITE_P(BothStores, RetentionBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

} // namespace
