#include "fleet/ingest/BatchWriter.h"

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"
#include "fleet/core/Log.h"

#include <QElapsedTimer>

using namespace fleet;

namespace {

const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

class LogCapture
{
public:
    LogCapture()
    {
        setLogSink([this](const QString& line) { lines.append(line); });
    }
    ~LogCapture() { setLogSink({}); }
    bool has(const QString& part) const
    {
        for (const QString& line : lines)
            if (line.contains(part))
                return true;
        return false;
    }
    QStringList lines;
};

class BatchWriterBehaviour : public testing::TestWithParam<StoreKind>
{
};

TEST_P(BatchWriterBehaviour, writesABatchWithinTheFlushInterval)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    BatchWriter writer(*t->store);
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 300; ++i)
        writer.add({makePosition(i % 7, kNoon.addMSecs(i)), {}});
    EXPECT_EQ(writer.storedCount(), 0); // nothing waits for the disk per record
    ASSERT_TRUE(waitFor([&] { return writer.storedCount() == 300; }));
    EXPECT_LT(elapsed.elapsed(), 2000);
    EXPECT_EQ(t->store->positionCount().value(), 300);
}

TEST_P(BatchWriterBehaviour, aRecordTheDatabaseRefusesIsDroppedAloneAndCounted)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    LogCapture log;
    BatchWriter writer(*t->store);
    Position bad = makePosition(1, kNoon);
    bad.day = QDate(); // NOT NULL column: refused
    writer.add({makePosition(2, kNoon), {}});
    writer.add({bad, {}});
    writer.add({makePosition(3, kNoon), {}});
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(writer.storedCount(), 2);
    EXPECT_EQ(writer.refusedCount(), 1);
    EXPECT_FALSE(writer.databaseDown());
}

TEST_P(BatchWriterBehaviour, liveViewsGetTheStoredPositionsInTheirOrder)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    LogCapture log;
    BatchWriter writer(*t->store);
    writer.setFlushInterval(20);
    QList<QList<int>> batches;
    QObject::connect(&writer, &BatchWriter::batchStored, [&](const QList<Position>& positions) {
        QList<int> vehicles;
        for (const Position& p : positions)
            vehicles.append(p.vehicle);
        batches.append(vehicles);
    });
    for (int v : {5, 3, 9})
        writer.add({makePosition(v, kNoon), {}});
    ASSERT_TRUE(waitFor([&] { return batches.size() == 1; }));
    EXPECT_EQ(batches[0], (QList<int>{5, 3, 9}));

    // Written record by record around one the database refuses: the others, still in order.
    Position bad = makePosition(1, kNoon);
    bad.day = QDate();
    writer.add({makePosition(7, kNoon), {}});
    writer.add({bad, {}});
    writer.add({makePosition(4, kNoon), {}});
    EXPECT_TRUE(writer.flush());
    ASSERT_EQ(batches.size(), 2);
    EXPECT_EQ(batches[1], (QList<int>{7, 4}));
}

INSTANTIATE_TEST_SUITE_P(BothStores, BatchWriterBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

TEST(BatchWriterPostgresql, keepsQueueingWhileTheServerIsGoneAndWritesWhenItIsBack)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    PgCluster* cluster = PgCluster::shared();
    LogCapture log;
    BatchWriter writer(*t->store);
    writer.setMaxQueued(50);
    writer.add({makePosition(1, kNoon), {}});
    ASSERT_TRUE(writer.flush());

    ASSERT_TRUE(cluster->stop());
    for (int i = 0; i < 60; ++i)
        writer.add({makePosition(2, kNoon.addSecs(i)), {}});
    EXPECT_FALSE(writer.flush());
    EXPECT_TRUE(writer.databaseDown());
    EXPECT_EQ(writer.queued(), 50);
    EXPECT_EQ(writer.droppedCount(), 10);
    EXPECT_TRUE(log.has(QStringLiteral("retrying every 2 s")))
        << log.lines.join('\n').toStdString();

    ASSERT_TRUE(cluster->start());
    ASSERT_TRUE(waitFor([&] { return !writer.databaseDown() && writer.queued() == 0; }, 10000));
    EXPECT_EQ(writer.storedCount(), 51);
    ASSERT_FALSE(t->store->reconnect()); // the test's own connection went with the server
    EXPECT_EQ(t->store->positionCount().value(), 51);
    // The newest 50 were kept.
    const auto track = t->store->track(2, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 50);
    EXPECT_EQ(*track.value().front().arrival, kNoon.addSecs(10));
    EXPECT_TRUE(log.has(QStringLiteral("is back"))) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.has(QStringLiteral("dropped 10"))) << log.lines.join('\n').toStdString();
}

} // namespace
