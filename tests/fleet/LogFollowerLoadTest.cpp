// The log follower under load: a backlog far larger than the writer's queue, and the store's
// write lock held past SQLite's busy timeout.

#include "fleet/ingest/UdpIngest.h"
#include "tests/fleet/LogFollowerFixture.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUdpSocket>

using namespace fleet;
using namespace fleet::testing_follow;

namespace {

TEST_P(LogFollowerBehaviour, aBacklogIsStoredWholeThroughASmallQueueWhileTheLoopKeepsAnswering)
{
    writer->setMaxQueued(10'000); // the backlog is twenty times that
    writer->setFlushInterval(20);
    QByteArray backlog;
    for (int i = 0; i < 200'000; ++i)
        backlog += stationRecord(i % 100, 6039000 + i);
    append(log("12-22-2026"), backlog);
    UdpIngest udp(*writer, clock, {});
    ASSERT_FALSE(udp.listen({QStringLiteral("127.0.0.1"), 0}));

    auto follower = follow();
    qint64 readAtFirstTurn = -1;
    QTimer::singleShot(0, [&] { readAtFirstTurn = follower->recordCount(); });
    QUdpSocket station;
    const QByteArray datagram = "500|5|6039000|532000|A|x3|live\r\n";
    ASSERT_EQ(station.writeDatagram(datagram, QHostAddress::LocalHost, udp.ports()[0]),
              datagram.size());
    ASSERT_TRUE(waitFor([&] { return udp.reportCount() == 1; }));
    EXPECT_FALSE(follower->caughtUp()) << "the datagram waited for the whole backlog";
    EXPECT_LT(follower->recordCount(), 200'000);
    ASSERT_TRUE(waitFor([&] { return readAtFirstTurn >= 0; }));
    EXPECT_LE(readAtFirstTurn, LogFollower::kSliceRecords);
    // Landing while the backlog is read: these have the time they were read.
    append(log("12-22-2026"), records(501, 10));

    settle(*follower);
    EXPECT_EQ(count(), 200'011);
    EXPECT_EQ(writer->droppedCount(), 0);
    EXPECT_EQ(writer->duplicateCount(), 0);
    EXPECT_EQ(follower->recordCount(), 200'010);
    const QList<Position> late = positions(501);
    ASSERT_EQ(late.size(), 10);
    for (const Position& p : late) {
        EXPECT_EQ(p.arrival, clock.localNow().toUTC());
        EXPECT_EQ(p.day, QDate(2026, 12, 22));
    }
    const QList<Position> early = positions(7);
    ASSERT_EQ(early.size(), 2000);
    EXPECT_FALSE(early.front().arrival);
    EXPECT_FALSE(early.back().arrival);
    EXPECT_EQ(early.back().day, QDate(2026, 12, 22));
}

INSTANTIATE_TEST_SUITE_P(BothStores, LogFollowerBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

// Past SQLite's five-second busy timeout: the writer's first attempt fails while the lock is
// held. Nothing of it may be lost or stored twice.
TEST_F(LogFollowerTest, aLockHeldPastTheBusyTimeoutLosesNothing)
{
    LogCapture captured;
    writer->setMaxQueued(2000);
    append(log("12-23-2026"), records(1, 5000));
    auto follower = follow();
    {
        WriteLock lock(t->dbArgument);
        ASSERT_TRUE(waitFor([&] { return !writer->hasRoom(); }, 20'000));
        append(log("12-23-2026"), records(2, 1000));
        QElapsedTimer held;
        held.start();
        waitFor([&] { return held.elapsed() > 6500; }, 10'000);
    }
    settle(*follower);
    EXPECT_EQ(count(), 6000);
    EXPECT_EQ(follower->recordCount(), 6000);
    EXPECT_EQ(writer->droppedCount(), 0);
    EXPECT_EQ(writer->refusedCount(), 0);
    EXPECT_FALSE(captured.has(QStringLiteral("cut short")));
}

} // namespace
