#include "fleet/ingest/LogFollower.h"

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/ManualClock.h"
#include "receive/ReceivePath.h"
#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

using namespace fleet;

namespace {

// The record the station appends for a report line (with its CR LF).
QByteArray stationRecord(int vehicle, int lat, const QString& text = QStringLiteral("t"))
{
    PositionReport report;
    ParsePositionReport(
        QStringLiteral("%1|5|%2|532000|A|x3|%3\r\n").arg(vehicle).arg(lat).arg(text), report);
    return DailyLogRecord(report).toLatin1();
}

void append(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class LogFollowerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        t = makeTestStore(StoreKind::Sqlite);
        ASSERT_TRUE(t);
        folder = t->dir.filePath(QStringLiteral("station"));
        ASSERT_TRUE(QDir().mkpath(folder));
        writer = std::make_unique<BatchWriter>(*t->store);
    }
    std::unique_ptr<LogFollower> follow()
    {
        auto f = std::make_unique<LogFollower>(*writer, *t->store, clock, folder);
        const MaybeFailure failed = f->start();
        EXPECT_FALSE(failed) << (failed ? failed->description.toStdString() : "");
        return f;
    }
    QString log(const char* name) const { return folder + QLatin1Char('/') + QLatin1String(name); }
    QList<Position> positions(int vehicle)
    {
        writer->flush();
        return t->store->track(vehicle, std::nullopt, std::nullopt).value();
    }
    qint64 count()
    {
        writer->flush();
        return t->store->positionCount().value();
    }

    ManualClock clock{QDateTime(QDate(2026, 12, 23), QTime(10, 40))};
    std::unique_ptr<TestStore> t;
    std::unique_ptr<BatchWriter> writer;
    QString folder;
};

TEST_F(LogFollowerTest, recordsAlreadyThereHaveNoTimeAndAppendedOnesTheTimeTheyWereRead)
{
    append(log("12-23-2026"), stationRecord(1, 6039000) + stationRecord(2, 6040000));
    auto follower = follow();
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(positions(1)[0].arrival);
    EXPECT_EQ(positions(1)[0].day, QDate(2026, 12, 23));
    EXPECT_EQ(positions(1)[0].station, QDir(folder).absolutePath());

    clock.advanceMs(5000);
    append(log("12-23-2026"), stationRecord(1, 6041000, QStringLiteral("a, b, 0 ,|c")));
    ASSERT_TRUE(waitFor([&] { return count() == 3; }));
    const QList<Position> one = positions(1);
    ASSERT_EQ(one.size(), 2);
    EXPECT_EQ(one[1].arrival, clock.localNow().toUTC());
    EXPECT_DOUBLE_EQ(one[1].lat, 60.41);
    EXPECT_EQ(one[1].text, QStringLiteral("a, b, 0 ,|c"));
    EXPECT_EQ(one[1].raw, stationRecord(1, 6041000, QStringLiteral("a, b, 0 ,|c")));
}

TEST_F(LogFollowerTest, aRecordIsTakenOnlyOnceItsCrHasLanded)
{
    auto follower = follow();
    const QByteArray record = stationRecord(3, 6039000);
    append(log("12-23-2026"), record.left(10));
    follower->poll();
    EXPECT_EQ(count(), 0);
    append(log("12-23-2026"), record.mid(10, record.size() - 11)); // all but the LF
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    append(log("12-23-2026"), "\n" + stationRecord(4, 6039000));
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    EXPECT_EQ(positions(4).size(), 1);
}

TEST_F(LogFollowerTest, aRestartNeitherRepeatsNorSkips)
{
    auto follower = follow();
    append(log("12-23-2026"), stationRecord(1, 1) + stationRecord(1, 2));
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    follower.reset();
    append(log("12-23-2026"), stationRecord(1, 3)); // while the fleet was away
    follower = follow();
    append(log("12-23-2026"), stationRecord(1, 4));
    ASSERT_TRUE(waitFor([&] { return count() == 4; }));
    const QList<Position> track = positions(1);
    ASSERT_EQ(track.size(), 4);
    EXPECT_FALSE(track[2].arrival) << "read after the restart, but written before it";
    EXPECT_TRUE(track[3].arrival);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(track[i].lat, (i + 1) * 0.00001);
}

TEST_F(LogFollowerTest, midnightBringsTheNextDaysFileAndEndsTheLastRecordOfTheDay)
{
    auto follower = follow();
    QByteArray unended = stationRecord(6, 6039000);
    unended.chop(2); // a record that never got its CR LF
    append(log("12-23-2026"), stationRecord(5, 6039000) + unended);
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));

    clock.setLocalNow(QDateTime(QDate(2026, 12, 24), QTime(0, 0, 1)));
    append(log("12-24-2026"), stationRecord(5, 6050000));
    follower->poll();
    ASSERT_TRUE(waitFor([&] { return count() == 3; }));
    const QList<Position> six = positions(6);
    ASSERT_EQ(six.size(), 1);
    EXPECT_FALSE(six[0].raw);
    EXPECT_EQ(six[0].day, QDate(2026, 12, 23));
    const QList<Position> five = positions(5);
    ASSERT_EQ(five.size(), 2);
    EXPECT_EQ(five[1].day, QDate(2026, 12, 24));
    EXPECT_EQ(five[1].arrival, clock.localNow().toUTC());
}

TEST_F(LogFollowerTest, aFileCutShortOrReplacedIsReadAgainFromTheStart)
{
    auto follower = follow();
    append(log("12-23-2026"), stationRecord(1, 1) + stationRecord(1, 2) + stationRecord(1, 3));
    ASSERT_TRUE(waitFor([&] { return count() == 3; }));

    QFile cut(log("12-23-2026"));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cut.write(stationRecord(2, 10));
    cut.close();
    ASSERT_TRUE(waitFor([&] { return count() == 4; }));
    EXPECT_EQ(positions(2).size(), 1);

    // Replaced by another file of the same name (a new inode).
    const QString other = t->dir.filePath(QStringLiteral("other"));
    append(other, stationRecord(3, 10) + stationRecord(3, 11) + stationRecord(3, 12));
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(),
                       QFile::encodeName(log("12-23-2026")).constData()),
              0);
    ASSERT_TRUE(waitFor([&] { return count() == 7; }));
    EXPECT_EQ(positions(3).size(), 3);
}

TEST_F(LogFollowerTest, aLargeBacklogIsCaughtUpWithoutDroppingRecords)
{
    writer->setMaxQueued(30'000); // smaller than the backlog
    QByteArray backlog;
    for (int i = 0; i < 50'000; ++i)
        backlog += stationRecord(i % 100, 6039000 + i);
    append(log("12-22-2026"), backlog);
    auto follower = follow();
    EXPECT_EQ(count(), 50'000);
    EXPECT_EQ(writer->droppedCount(), 0);
}

TEST_F(LogFollowerTest, tornAndForeignRecordsAreSkippedAndCounted)
{
    append(log("12-23-2026"),
           stationRecord(1, 1) + " 12 , 2.5\r\n" + "not a record\r\n" + stationRecord(1, 2));
    append(log("notes.txt"), stationRecord(9, 1));
    auto follower = follow();
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(follower->refusedCount(), 2);
    EXPECT_TRUE(positions(9).isEmpty());
}

TEST_F(LogFollowerTest, aFolderThatCannotBeReadIsRefusedByName)
{
    const QString file = t->dir.filePath(QStringLiteral("plain-file"));
    append(file, "x");
    for (const QString& bad : {t->dir.filePath(QStringLiteral("missing")), file}) {
        LogFollower f(*writer, *t->store, clock, bad);
        const MaybeFailure failed = f.start();
        ASSERT_TRUE(failed) << bad.toStdString();
        EXPECT_TRUE(failed->description.contains(bad)) << failed->description.toStdString();
    }
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads folders whatever their permissions";
    const QString locked = t->dir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(locked));
    QFile::setPermissions(locked, QFileDevice::Permissions());
    LogFollower f(*writer, *t->store, clock, locked);
    const MaybeFailure failed = f.start();
    QFile::setPermissions(locked,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->description.contains(QStringLiteral("ermission")));
}

} // namespace
