/*
 * Follows a folder of daily logs and checks what reaches the store while the files grow, are cut,
 * replaced or joined by the next day's, and across restarts and a locked database. Bytes appended
 * to a log are read by the follower, queued in the writer and flushed to the store; count() and
 * positions() flush the writer before they query. The clock moves only when a test moves it, so
 * arrival times can be compared exactly. Writer and store outlive the follower, which is why a
 * test can drop it and start another to play a restart.
 */
#include "fleet/core/LogRecord.h"
#include "fleet/ingest/LogReading.h"
#include "tests/fleet/LogFollowerFixture.h"

#include <QCryptographicHash>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using namespace fleet;
using namespace fleet::testing_follow;

namespace {

TEST_F(LogFollowerTest, recordsAlreadyThereHaveNoTimeAndAppendedOnesTheTimeTheyWereRead)
{
    append(log("12-23-2026"), stationRecord(1, 6039000) + stationRecord(2, 6040000));
    auto follower = follow();
    settle(*follower);
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(positions(1)[0].arrival);
    EXPECT_EQ(positions(1)[0].day, QDate(2026, 12, 23));
    EXPECT_EQ(positions(1)[0].station, QDir(folder).absolutePath());

    // Five seconds on, so that an arrival taken from the time of the start would not match.
    clock.advanceMs(5000);
    // The text repeats the \" 0 ,|\" that comes before every text. Only the first one in the
    // record may end the columns; the rest belongs to the text.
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
    // Has the follower look now, so that a count of 0 means the ten bytes were held back and not
    // merely unseen.
    follower->poll();
    EXPECT_EQ(count(), 0);
    append(log("12-23-2026"), record.mid(10, record.size() - 11)); // all but the LF
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    // The LF of the first record lands together with the next record. It must be skipped, or it
    // would become the first byte of vehicle 4's record.
    append(log("12-23-2026"), "\n" + stationRecord(4, 6039000));
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    EXPECT_EQ(positions(4).size(), 1);
}

TEST_F(LogFollowerTest, aRestartNeitherRepeatsNorSkips)
{
    auto follower = follow();
    append(log("12-23-2026"), stationRecord(1, 1) + stationRecord(1, 2));
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    // Only the follower goes. What it had read is already in the store, and its successor has to
    // find its place from there.
    follower.reset();
    append(log("12-23-2026"), stationRecord(1, 3)); // while the fleet was away
    follower = follow();
    append(log("12-23-2026"), stationRecord(1, 4));
    ASSERT_TRUE(waitFor([&] { return count() == 4; }));
    const QList<Position> track = positions(1);
    ASSERT_EQ(track.size(), 4);
    EXPECT_FALSE(track[2].arrival) << "read after the restart, but written before it";
    EXPECT_TRUE(track[3].arrival);
    // The latitudes 1 to 4 in units of 0.00001 show the order as well: a repeated or skipped
    // record would shift the ones after it.
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(track[i].lat, (i + 1) * 0.00001);
}

TEST_F(LogFollowerTest, midnightBringsTheNextDaysFileAndEndsTheLastRecordOfTheDay)
{
    auto follower = follow();
    QByteArray unended = stationRecord(6, 6039000);
    unended.chop(2); // a record that never got its CR LF
    append(log("12-23-2026"), stationRecord(5, 6039000) + unended);
    // Only vehicle 5's record counts so far; the one without an end could still grow.
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));

    // Once the next day's file is there, the unended record of the 23rd is taken as it stands. The
    // count goes from 1 to 3: that record and the first one of the 24th.
    clock.setLocalNow(QDateTime(QDate(2026, 12, 24), QTime(0, 0, 1)));
    append(log("12-24-2026"), stationRecord(5, 6050000));
    follower->poll();
    ASSERT_TRUE(waitFor([&] { return count() == 3; }));
    const QList<Position> six = positions(6);
    ASSERT_EQ(six.size(), 1);
    // Without its line end the record has no raw bytes, and it keeps the day of its own file, not
    // the day on which it was taken.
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
    // Same file, now shorter than what was already read. The three stored positions stay and the
    // new record makes four.
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cut.write(stationRecord(2, 10));
    cut.close();
    ASSERT_TRUE(waitFor([&] { return count() == 4; }));
    EXPECT_EQ(positions(2).size(), 1);

    // Replaced by another file of the same name (a new inode).
    const QString other = t->dir.filePath(QStringLiteral("other"));
    // Three records against the one read so far: the new file is the longer one, so its size alone
    // would look like ordinary growth.
    append(other, stationRecord(3, 10) + stationRecord(3, 11) + stationRecord(3, 12));
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(),
                       QFile::encodeName(log("12-23-2026")).constData()),
              0);
    ASSERT_TRUE(waitFor([&] { return count() == 7; }));
    EXPECT_EQ(positions(3).size(), 3);
}

TEST_F(LogFollowerTest, tornAndForeignRecordsAreSkippedAndCounted)
{
    append(log("12-23-2026"),
           stationRecord(1, 1) + " 12 , 2.5\r\n" + "not a record\r\n" + stationRecord(1, 2));
    // A valid record under a name that is no daily log. If the file were read, vehicle 9 would
    // have a position.
    append(log("notes.txt"), stationRecord(9, 1));
    auto follower = follow();
    settle(*follower);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(follower->refusedCount(), 2);
    EXPECT_TRUE(positions(9).isEmpty());
}

TEST_F(LogFollowerTest, aFolderThatCannotBeReadIsRefusedByName)
{
    const QString file = t->dir.filePath(QStringLiteral("plain-file"));
    append(file, "x");
    // One path does not exist and the other is a file. Both must fail at start, with the path in
    // the message.
    for (const QString& bad : {t->dir.filePath(QStringLiteral("missing")), file}) {
        LogFollower f(*writer, *t->store, clock, bad);
        const MaybeFailure failed = f.start();
        ASSERT_TRUE(failed) << bad.toStdString();
        EXPECT_TRUE(failed->description.contains(bad)) << failed->description.toStdString();
    }
    // Permissions do not stop root, so the rest could not fail as it expects to.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads folders whatever their permissions";
    const QString locked = t->dir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(locked));
    QFile::setPermissions(locked, QFileDevice::Permissions());
    LogFollower f(*writer, *t->store, clock, locked);
    const MaybeFailure failed = f.start();
    // Given back before the assertions, since a failed one leaves the test at once and the
    // temporary directory could then not be cleared.
    QFile::setPermissions(locked,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(failed);
    // Without its first letter the word matches in either case.
    EXPECT_TRUE(failed->description.contains(QStringLiteral("ermission")));
}

TEST_P(LogFollowerBehaviour, recordsLandingWhileTheDatabaseIsLockedAreStoredOnceWithTheirArrival)
{
    LogCapture captured;
    // Well below the 5000 records waiting, so the queue fills while the lock is held and the
    // follower has to stop partway.
    writer->setMaxQueued(2000);
    append(log("12-23-2026"), records(1, 5000));
    auto follower = follow();
    int written = 5000;
    QList<QDateTime> landed;
    {
        WriteLock lock(t->dbArgument);
        // The writer's batch waits on the lock; the follower stops at the queue's bound.
        ASSERT_TRUE(waitFor([&] { return !writer->hasRoom(); }, 20'000));
        // Each round has its own vehicle, latitudes and second: round 0 lands at 10:40:01 as
        // vehicle 10, round 9 at 10:40:10 as vehicle 19. That lets the end of the test match every
        // round with its landing time.
        for (int round = 0; round < 10; ++round) {
            clock.advanceMs(1000);
            append(log("12-23-2026"), records(10 + round, 300, 6100000 + round * 300));
            landed.append(clock.localNow().toUTC());
            written += 300;
            // The queue is full, so these records cannot be read yet, but the follower can see
            // that the file has grown and at what time.
            follower->poll();
            QCoreApplication::processEvents();
        }
        EXPECT_LT(follower->recordCount(), written);
        // The clock now stands at 10:41:10. An arrival taken when a record is finally read would
        // be at least a minute late and fail the comparison with landed.
        clock.advanceMs(60'000); // the reading waits long after the records landed
    }
    settle(*follower);
    EXPECT_EQ(count(), written);
    EXPECT_EQ(follower->recordCount(), written);
    EXPECT_EQ(writer->duplicateCount(), 0);
    EXPECT_EQ(writer->droppedCount(), 0);
    EXPECT_EQ(writer->refusedCount(), 0);
    EXPECT_FALSE(captured.has(QStringLiteral("cut short")));
    for (int round = 0; round < 10; ++round) {
        const QList<Position> one = positions(10 + round);
        ASSERT_EQ(one.size(), 300) << round;
        EXPECT_EQ(one.front().arrival, landed[round]) << round;
        EXPECT_EQ(one.back().arrival, landed[round]) << round;
    }
    EXPECT_FALSE(positions(1).back().arrival) << "in the file when following started";
}

// The second hundred has the same bytes at the same offsets as the first. Only the generation,
// which the cut raises, keeps their origins apart; without it the store would take them for
// duplicates and the count would stay at 100.
TEST_P(LogFollowerBehaviour, theSameRecordsWrittenAgainAfterACutAreStoredOnceMore)
{
    LogCapture captured;
    const QByteArray hundred = records(7, 100);
    auto follower = follow();
    append(log("12-23-2026"), hundred);
    ASSERT_TRUE(waitFor([&] { return count() == 100; }));

    QFile cut(log("12-23-2026"));
    ASSERT_TRUE(cut.resize(0));
    // The follower must see the file empty before the records return. Written back sooner, they
    // would give the same length and the same first record, and nothing would show that there had
    // been a cut.
    ASSERT_TRUE(waitFor([&] { return captured.has(QStringLiteral("was cut short")); }));
    follower->poll(); // an empty file seen again is no second cut
    append(log("12-23-2026"), hundred);
    ASSERT_TRUE(waitFor([&] { return count() == 200; }));
    settle(*follower);
    EXPECT_EQ(count(), 200);
    EXPECT_EQ(follower->recordCount(), 200);
    EXPECT_EQ(writer->duplicateCount(), 0);
    const auto state = t->store->followState(log("12-23-2026"));
    ASSERT_TRUE(state.ok() && state.value());
    // The identity ends in the generation: one cut, so 1.
    EXPECT_TRUE(state.value()->identity.endsWith(QStringLiteral("/1")))
        << state.value()->identity.toStdString();

    // A restart after that repeats nothing and goes on.
    follower.reset();
    follower = follow();
    settle(*follower);
    EXPECT_EQ(count(), 200);
    // The count is the new follower's own. It starts at the stored position, which is the end of
    // the file, and so reads nothing.
    EXPECT_EQ(follower->recordCount(), 0);
    append(log("12-23-2026"), stationRecord(8, 1));
    ASSERT_TRUE(waitFor([&] { return count() == 201; }));
}

// A store written before follow states carried a generation: its identities are
// "device:inode/hash", its records' origins are those of generation 0.
TEST_P(LogFollowerBehaviour, aStoreFromBeforeGenerationsGoesOnWithoutStoringAnythingTwice)
{
    struct Case
    {
        const char* name;
        bool stateStored; // false: the program stopped before the position reached the store
        // Records the follower reads although the store has them; the writer must count each as a
        // duplicate.
        qint64 readAgain;
    };
    // With its position stored, the first file is not read again. The second has its records in
    // the store but no position, so all 50 are read once more and turned away by their origins.
    const Case cases[] = {{"12-20-2026", true, 0}, {"12-21-2026", false, 50}};
    qint64 before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = log(c.name);
        // Starting at before keeps the latitudes of the two files apart: 6039000 on for the first,
        // 6039051 on for the second.
        const QByteArray fifty = records(3, 50, 6039000 + int(before));
        append(path, fifty);
        // The import gives the records the origins of generation 0, as the older store has them.
        const Result<ImportOutcome> imported = importDailyLog(*t->store, path);
        ASSERT_TRUE(imported.ok());
        ASSERT_EQ(imported.value().stored, 50);
        if (c.stateStored) {
            struct stat st
            {
            };
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
            const QByteArray first = stationRecord(3, 6039000 + int(before)).chopped(1); // to CR
            // The old form of the identity, with nothing after the hash. The hash is the first 16
            // hex digits of the SHA-1 of the first record up to its CR.
            const QString identity =
                QStringLiteral("%1:%2/").arg(st.st_dev).arg(st.st_ino) +
                QString::fromLatin1(
                    QCryptographicHash::hash(first, QCryptographicHash::Sha1).toHex().left(16));
            ASSERT_TRUE(t->store->write({}, {FollowState{path, fifty.size(), identity}}).ok());
        }
        before += 50;
        // The writer serves both cases and its count runs on, so only the difference belongs to
        // this one.
        const qint64 duplicates = writer->duplicateCount();
        auto follower = follow();
        settle(*follower);
        // In the second case the first file is in the folder too, but its stored position is at
        // its end and it adds nothing here.
        EXPECT_EQ(follower->recordCount(), c.readAgain);
        EXPECT_EQ(writer->duplicateCount() - duplicates, c.readAgain);
        EXPECT_EQ(count(), before);

        append(path, stationRecord(4, int(before)));
        ASSERT_TRUE(waitFor([&] { return count() == before + 1; }));
        ++before;
        settle(*follower);
        const auto state = t->store->followState(path);
        ASSERT_TRUE(state.ok() && state.value());
        // Storing a position again brings the identity to the new form, with generation 0, since
        // the file was never cut.
        EXPECT_TRUE(state.value()->identity.endsWith(QStringLiteral("/0")));
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, LogFollowerBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

TEST_F(LogFollowerTest, aCopyPutInPlaceOfTheFileAddsNothingAndIsFollowedOn)
{
    auto follower = follow();
    append(log("12-23-2026"), records(1, 20));
    ASSERT_TRUE(waitFor([&] { return count() == 20; }));
    const QString copy = t->dir.filePath(QStringLiteral("copy"));
    ASSERT_TRUE(QFile::copy(log("12-23-2026"), copy));
    // One record more than the original, so the copy holds 21 when it takes the file's place.
    append(copy, stationRecord(1, 1));
    ASSERT_EQ(::rename(QFile::encodeName(copy).constData(),
                       QFile::encodeName(log("12-23-2026")).constData()),
              0);
    ASSERT_TRUE(waitFor([&] { return count() == 21; }));
    settle(*follower);
    EXPECT_EQ(count(), 21);
    // The copy is read from its start. Its first 20 records have the name, first record, offsets
    // and bytes of those already stored, so they have the same origins and only the added one is
    // new.
    EXPECT_EQ(writer->duplicateCount(), 20);
    append(log("12-23-2026"), stationRecord(1, 2));
    ASSERT_TRUE(waitFor([&] { return count() == 22; }));
}

TEST_F(LogFollowerTest, stoppingDuringTheCatchUpReadsNoFurtherAndAFreshStartGoesOnFromThere)
{
    append(log("12-22-2026"), records(1, 60'000));
    auto follower = follow();
    ASSERT_TRUE(waitFor([&] { return follower->recordCount() > 0; }));
    follower->stop();
    const qint64 read = follower->recordCount();
    // An empty queue would give a running follower room to read on. That the count still does not
    // move shows that it stopped, not that it was waiting.
    ASSERT_TRUE(waitFor([&] { return writer->queued() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(follower->recordCount(), read);
    EXPECT_LT(read, 60'000);

    follower = follow();
    settle(*follower);
    EXPECT_EQ(count(), 60'000);
    // The two followers share the 60,000 records without overlap, so the stored position matches
    // exactly what the first one had handed over.
    EXPECT_EQ(follower->recordCount(), 60'000 - read);
    EXPECT_EQ(writer->duplicateCount(), 0);
}

} // namespace
