/*
 * Runs BatchWriter against real SQLite and PostgreSQL stores and checks what becomes of each
 * record: stored, refused, queued, spooled, dropped or lost. The tests add records on their own
 * thread, then either call flush() or poll with waitFor() while the writer works in the
 * background. The outage tests follow one path: store a first record, break the store, add more,
 * see databaseDown(), end the fault and count the rows. The PostgreSQL tests share one server
 * through PgCluster::shared(), so each stop() or pause() is paired with a start() or resume().
 */
#include "fleet/ingest/BatchWriter.h"

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"
#include "fleet/core/Log.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <sys/mount.h>
#include <unistd.h>

using namespace fleet;

namespace {

// A fixed UTC base. Tests add a different offset for each record, so an arrival time read back
// tells which record it was.
const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

// Takes only the kind of store as its parameter; each test builds its own store from it, so no
// rows carry over from one test to the next.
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
    // Vehicles run from 0 to 6 and each arrival is one millisecond after the last, so no two of
    // the 300 records are alike.
    for (int i = 0; i < 300; ++i)
        writer.add({makePosition(i % 7, kNoon.addMSecs(i)), {}});
    // Read straight after the loop, so it relies on the 300 adds ending before the first batch is
    // stored.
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
    // The refused record goes between two good ones, so the test shows that neither the record
    // before it nor the one after it is lost with it.
    Position bad = makePosition(1, kNoon);
    bad.day = QDate(); // NOT NULL column: refused
    writer.add({makePosition(2, kNoon), {}});
    writer.add({bad, {}});
    writer.add({makePosition(3, kNoon), {}});
    // flush() returns true although a record was refused: the queue was dealt with and the
    // database answered. For the same reason databaseDown() stays false.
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
    // Adds one inner list per signal, so batches shows how records were grouped as well as their
    // order.
    QObject::connect(&writer, &BatchWriter::batchStored, [&](const QList<Position>& positions) {
        QList<int> vehicles;
        for (const Position& p : positions)
            vehicles.append(p.vehicle);
        batches.append(vehicles);
    });
    // Deliberately not in ascending order: a writer that sorted by vehicle would report 3, 5, 9
    // and fail.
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
    // Checked with no wait, so the signal must have been handled by the time flush() returns. It
    // is one signal for both survivors, not one per record.
    ASSERT_EQ(batches.size(), 2);
    EXPECT_EQ(batches[1], (QList<int>{7, 4}));
}

INSTANTIATE_TEST_SUITE_P(BothStores, BatchWriterBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

// Sends 60 records into a queue bounded at 50 while the server is stopped. The 10 oldest go, those
// at 0 to 9 seconds, and those at 10 to 59 stay. With the record stored before the stop, 1 + 50 =
// 51 rows are expected.
TEST(BatchWriterPostgresql, keepsQueueingWhileTheServerIsGoneAndWritesWhenItIsBack)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    PgCluster* cluster = PgCluster::shared();
    LogCapture log;
    BatchWriter writer(*t->store);
    writer.setMaxQueued(50);
    writer.add({makePosition(1, kNoon), {}});
    // Stores one record first, so the outage hits a connection that has already worked.
    ASSERT_TRUE(writer.flush());

    ASSERT_TRUE(cluster->stop());
    for (int i = 0; i < 60; ++i)
        writer.add({makePosition(2, kNoon.addSecs(i)), {}});
    EXPECT_FALSE(writer.flush());
    EXPECT_TRUE(writer.databaseDown());
    EXPECT_EQ(writer.queued(), 50);
    EXPECT_EQ(writer.droppedCount(), 10);
    EXPECT_TRUE(log.has(QStringLiteral("cannot write to database")) && log.has(QStringLiteral("trying again")))
        << log.lines.join('\n').toStdString();

    ASSERT_TRUE(cluster->start());
    // Both conditions are needed: the queue may still hold records when the writer first finds the
    // server back.
    ASSERT_TRUE(waitFor([&] { return !writer.databaseDown() && writer.queued() == 0; }, 10000));
    EXPECT_EQ(writer.storedCount(), 51);
    ASSERT_FALSE(t->store->reconnect()); // the test's own connection went with the server
    EXPECT_EQ(t->store->positionCount().value(), 51);
    // The newest 50 were kept.
    const auto track = t->store->track(2, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 50);
    // The oldest kept record is number 10, which shows that the bound drops from the front of the
    // queue.
    EXPECT_EQ(*track.value().front().arrival, kNoon.addSecs(10));
    EXPECT_TRUE(log.has(QStringLiteral("writes again"))) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.has(QStringLiteral("10 dropped by the queue's bound"))) << log.lines.join('\n').toStdString();
}

// Faults of an SQLite store under a running writer that are not the records' fault: while each
// lasts the writer holds the records and says it cannot write; afterwards every record is in the
// file at the store's path, none refused, none dropped.
struct SqliteFault
{
    // Also becomes the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // Set for a fault that needs a small file system mounted on the store's folder. The test is
    // skipped when the process is not root.
    bool needsRoot;
    // Starts the fault on the store at path (its folder is dir); returns what ends it.
    std::function<std::function<void()>(const QString& dir, const QString& path)> start;
};

class BatchWriterSqliteFault : public testing::TestWithParam<SqliteFault>
{
};

// Counts the rows through a fresh connection, so it reads the file that has the path now, not one
// a writer may still hold open under a lost name. Gives -1 when the open or the query fails, which
// no lower bound in the test accepts.
qint64 countAt(const QString& path)
{
    qint64 n = -1;
    {
        // The inner block ends the query and the handle before removeDatabase(), which must not be
        // called while either still uses the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT COUNT(*) FROM positions")) && q.next())
                n = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return n;
}

TEST_P(BatchWriterSqliteFault, holdsTheRecordsUntilTheStoreWritesAgain)
{
    const SqliteFault& fault = GetParam();
    if (fault.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    QTemporaryDir top;
    const QString dir = top.filePath(QStringLiteral("store"));
    ASSERT_TRUE(QDir().mkpath(dir));
    if (fault.needsRoot) {
        // Only 400 KB, so the disk fills quickly and the filler stays off the machine's real disk.
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=400k"),
                  0);
    }
    const QString path = dir + QStringLiteral("/fleet.sqlite");
    LogCapture log;
    {
        const auto location = parseDatabaseLocation(path);
        ASSERT_TRUE(location.ok());
        BatchWriter writer(location.value());
        writer.setFlushInterval(10);
        writer.add({makePosition(1, kNoon), {}});
        // The fault must meet a database file that exists and has been written to, so wait for the
        // first record.
        ASSERT_TRUE(waitFor([&] { return writer.storedCount() == 1; }));

        const std::function<void()> end = fault.start(dir, path);
        // Counts every record added, starting with the one already stored. It also serves as the
        // millisecond offset that keeps the records apart.
        int sent = 1;
        // Records keep coming until the writer has said it cannot write.
        ASSERT_TRUE(waitFor(
            [&] {
                // The condition itself adds a record on each poll, because a fault may show only
                // when there is something to write.
                writer.add({makePosition(2, kNoon.addMSecs(sent++)), {}});
                return writer.databaseDown();
            },
            30000))
            << log.lines.join('\n').toStdString();
        for (int i = 0; i < 500; ++i)
            writer.add({makePosition(3, kNoon.addSecs(60).addMSecs(i)), {}});
        sent += 500;
        // Read before end(), since the writer may recover at any moment after it.
        EXPECT_FALSE(writer.health().writing);
        EXPECT_FALSE(writer.health().reason.isEmpty());
        end();
        ASSERT_TRUE(waitFor([&] { return !writer.databaseDown() && writer.queued() == 0; }, 30000))
            << log.lines.join('\n').toStdString();
        EXPECT_EQ(writer.refusedCount(), 0);
        EXPECT_EQ(writer.droppedCount(), 0);
        // Whatever went into a file that lost its name was written again into the one at the path.
        EXPECT_GE(countAt(path), sent - 1) << log.lines.join('\n').toStdString();
        EXPECT_LE(countAt(path), sent);
        // However often the writer retries, one outage must give one such log line.
        int stops = 0;
        for (const QString& line : std::as_const(log.lines))
            stops += line.contains(QStringLiteral("trying again"));
        EXPECT_EQ(stops, 1) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(log.has(QStringLiteral("writes again"))) << log.lines.join('\n').toStdString();
    }
    // Runs after the block above has destroyed the writer. MNT_DETACH takes the mount off the
    // folder even if something still has a file open there.
    if (fault.needsRoot)
        ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
}

// An SQLite connection of its own that holds the write lock until released.
struct LockHolder
{
    explicit LockHolder(const QString& path)
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first
        // write and block nobody.
        EXPECT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")));
    }
    ~LockHolder()
    {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
        // Replaces the member with an empty handle, as removeDatabase() needs every handle to the
        // connection gone.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    }
    QSqlDatabase db;
};

const SqliteFault kSqliteFaults[] = {
    {"writeLockHeldByAnotherConnection", false,
     [](const QString&, const QString& path) -> std::function<void()> {
         // std::function needs a callable that can be copied, hence shared_ptr. Once this function
         // returns, the lambda holds the only reference, so reset() runs the destructor and frees
         // the lock.
         auto holder = std::make_shared<LockHolder>(path);
         return [holder]() mutable { holder.reset(); };
     }},
    {"diskFull", true,
     [](const QString& dir, const QString&) -> std::function<void()> {
         // Fills what is left of the small file system.
         const QString filler = dir + QStringLiteral("/filler");
         QFile f(filler);
         EXPECT_TRUE(f.open(QIODevice::WriteOnly));
         const QByteArray block(4096, 'x');
         // Flushes after each block, because QFile buffers writes and a full disk might otherwise
         // go unseen until later.
         while (f.write(block) == block.size() && f.flush()) {
         }
         f.close();
         return [filler] { QFile::remove(filler); };
     }},
    {"fileReplacedByACopy", false,
     [](const QString& dir, const QString& path) -> std::function<void()> {
         // A backup put back with mv, while running; and the folder then made unwritable for a
         // moment is not needed: the replacement alone must be noticed.
         const QString copy = dir + QStringLiteral("/backup.sqlite");
         EXPECT_TRUE(QFile::copy(path, copy));
         // rename() swaps the name in one step, while a connection already open keeps the old, now
         // nameless file.
         EXPECT_EQ(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()), 0);
         // These two belong to the replaced file; left behind, they could be taken for the copy's
         // own.
         QFile::remove(path + QStringLiteral("-wal"));
         QFile::remove(path + QStringLiteral("-shm"));
         return [] {};
     }},
    {"folderRemoved", false,
     [](const QString& dir, const QString&) -> std::function<void()> {
         // Nothing puts the folder back, so the writer has to make both folder and database again
         // before countAt() can find rows.
         EXPECT_TRUE(QDir(dir).removeRecursively());
         return [] {};
     }},
};

INSTANTIATE_TEST_SUITE_P(Faults, BatchWriterSqliteFault, testing::ValuesIn(kSqliteFaults),
                         [](const testing::TestParamInfo<SqliteFault>& info) {
                             return std::string(info.param.name);
                         });

// Unlike a stopped server, a paused one leaves a statement waiting, so the writer must give up by
// its own bound. The total of 1 + 100 = 101 shows that the cut statement's records were kept and
// counted once.
TEST(BatchWriterPostgresql, cutsAStatementThatGetsNoAnswerAndWritesOnceTheServerAnswers)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    PgCluster* cluster = PgCluster::shared();
    LogCapture log;
    BatchWriter writer(*t->store);
    writer.setFlushInterval(10);
    writer.setStatementBound(1000);
    writer.add({makePosition(1, kNoon), {}});
    ASSERT_TRUE(waitFor([&] { return writer.storedCount() == 1; }));

    ASSERT_TRUE(cluster->pause());
    for (int i = 0; i < 100; ++i)
        writer.add({makePosition(2, kNoon.addSecs(i)), {}});
    ASSERT_TRUE(waitFor([&] { return writer.databaseDown(); }, 20000))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.has(QStringLiteral("cutting the connection")))
        << log.lines.join('\n').toStdString();
    ASSERT_TRUE(cluster->resume());
    ASSERT_TRUE(waitFor([&] { return !writer.databaseDown() && writer.queued() == 0; }, 30000))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(writer.storedCount(), 101);
    EXPECT_EQ(writer.refusedCount(), 0);
}

TEST(BatchWriterPostgresql, finishEndsInTimeWhileTheServerGivesNoAnswer)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    PgCluster* cluster = PgCluster::shared();
    LogCapture log;
    // Held by pointer so that the test decides when the destructor runs: after resume(), when the
    // database thread can end.
    auto writer = std::make_unique<BatchWriter>(*t->store);
    writer->add({makePosition(1, kNoon), {}});
    ASSERT_TRUE(writer->flush());
    ASSERT_TRUE(cluster->pause());
    for (int i = 0; i < 10; ++i)
        writer->add({makePosition(2, kNoon.addSecs(i)), {}});
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(writer->finish(1000));
    // Leaves room above the 1000 given to finish() for a slow machine, yet fails if finish() waits
    // for the server.
    EXPECT_LT(elapsed.elapsed(), 4000);
    EXPECT_TRUE(writer->databaseThreadStuck());
    // No spool here: what was left is counted as lost, never claimed stored.
    EXPECT_EQ(writer->lostAtExit(), 10);
    ASSERT_TRUE(cluster->resume());
    writer.reset(); // the thread answers again now and ends
}

// While the server is gone the queue's older half moves to the spool, SIGTERM spools the rest, and
// the next start writes it all, in order, once the server is back: nothing lost, nothing twice.
TEST(BatchWriterPostgresql, recordsWaitInTheSpoolAcrossARestartWhileTheServerIsGone)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    PgCluster* cluster = PgCluster::shared();
    LogCapture log;
    const QString spool = t->dir.filePath(QStringLiteral("spool"));
    {
        BatchWriter writer(*t->store);
        writer.setSpoolFolder(spool);
        writer.setMaxQueued(100);
        writer.add({makePosition(1, kNoon), {}});
        ASSERT_TRUE(writer.flush());
        ASSERT_TRUE(cluster->stop());
        writer.add({makePosition(2, kNoon), {}});
        // Waits for the outage to be noticed, so the next 299 records all arrive while the writer
        // knows the database is down.
        ASSERT_TRUE(waitFor([&] { return writer.databaseDown(); }, 10000));
        for (int i = 1; i < 300; ++i)
            writer.add({makePosition(2, kNoon.addSecs(i)), {}});
        EXPECT_GT(writer.health().spooled, 0);
        EXPECT_EQ(writer.droppedCount(), 0);
        // Counts spool and queue together: the record at noon plus the 299 from the loop.
        EXPECT_EQ(writer.health().waiting, 300);
        writer.add({makePosition(2, kNoon.addSecs(300)), {}}); // one more, left in the queue
        // True with the server still gone, because a record in the spool counts as saved.
        EXPECT_TRUE(writer.finish(1000));
        EXPECT_EQ(writer.lostAtExit(), 0);
        EXPECT_EQ(writer.spooledAtExit(), 1);
    }
    ASSERT_TRUE(cluster->start());
    BatchWriter writer(*t->store);
    writer.setSpoolFolder(spool);
    // Checked right after setSpoolFolder(), so the backlog must be counted there: 300 from the
    // outage and 1 from finish().
    EXPECT_TRUE(log.has(QStringLiteral("301 records wait in the spool")))
        << log.lines.join('\n').toStdString();
    ASSERT_TRUE(waitFor([&] { return writer.storedCount() == 301; }, 20000))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(writer.health().waiting, 0);
    ASSERT_FALSE(t->store->reconnect());
    const auto track = t->store->track(2, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 301);
    // Second i must stand at index i, so a lost or doubled record would shift the ones after it
    // and show up here.
    for (int i = 0; i < 301; ++i)
        EXPECT_EQ(*track.value()[i].arrival, kNoon.addSecs(i)) << i;
}

} // namespace
