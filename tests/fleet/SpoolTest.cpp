#include "fleet/ingest/Spool.h"

#include "tests/fleet/support/FleetTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fleet;

namespace {

StoredRecord numbered(int i, int rawBytes = 0)
{
    StoredRecord r;
    r.position =
        makePosition(i % 97, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + i, Qt::UTC));
    r.position.field2 = i;
    r.position.text = QStringLiteral("record %1").arg(i);
    if (rawBytes > 0)
        r.position.raw = QByteArray(rawBytes, 'r');
    r.origin = QStringLiteral("log:%1").arg(i);
    return r;
}

QList<StoredRecord> numberedBatch(int first, int count, int rawBytes = 0)
{
    QList<StoredRecord> batch;
    for (int i = first; i < first + count; ++i)
        batch.append(numbered(i, rawBytes));
    return batch;
}

// The field2 of each record (numbered() puts the record's number there).
QList<int> numbers(const QList<StoredRecord>& records)
{
    QList<int> out;
    for (const StoredRecord& r : records)
        out.append(r.position.field2);
    return out;
}

QList<int> range(int first, int count)
{
    QList<int> out;
    for (int i = first; i < first + count; ++i)
        out.append(i);
    return out;
}

// Takes everything in batches of an awkward size (without committing).
QList<StoredRecord> takeAll(Spool& spool, qsizetype per = 7)
{
    QList<StoredRecord> out;
    for (QList<StoredRecord> batch; !(batch = spool.takeBatch(per)).isEmpty();)
        out.append(batch);
    return out;
}

std::unique_ptr<Spool> openSpool(const QString& folder, SpoolOptions options = {})
{
    Result<std::unique_ptr<Spool>> opened = Spool::open(folder, options);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.failure().description.toStdString());
    if (!opened.ok())
        return nullptr;
    return std::move(const_cast<std::unique_ptr<Spool>&>(opened.value()));
}

quint64 bitsOf(double d)
{
    return std::bit_cast<quint64>(d);
}

void expectSameRecord(const StoredRecord& got, const StoredRecord& want, int row)
{
    SCOPED_TRACE(row);
    const Position& g = got.position;
    const Position& w = want.position;
    EXPECT_EQ(g.id, w.id);
    ASSERT_EQ(g.arrival.has_value(), w.arrival.has_value());
    if (w.arrival) {
        EXPECT_EQ(g.arrival->isValid(), w.arrival->isValid());
        if (w.arrival->isValid()) {
            EXPECT_EQ(g.arrival->toMSecsSinceEpoch(), w.arrival->toMSecsSinceEpoch());
            EXPECT_EQ(g.arrival->timeSpec(), Qt::UTC);
        }
    }
    EXPECT_EQ(g.day, w.day);
    EXPECT_EQ(g.station, w.station);
    EXPECT_EQ(g.vehicle, w.vehicle);
    EXPECT_EQ(bitsOf(g.lat), bitsOf(w.lat));
    EXPECT_EQ(bitsOf(g.lon), bitsOf(w.lon));
    EXPECT_EQ(g.field2, w.field2);
    EXPECT_EQ(g.field5, w.field5);
    EXPECT_EQ(g.field6, w.field6);
    EXPECT_EQ(g.text, w.text);
    ASSERT_EQ(g.raw.has_value(), w.raw.has_value());
    if (w.raw) {
        EXPECT_EQ(*g.raw, *w.raw);
    }
    EXPECT_EQ(got.origin, want.origin);
}

// Offsets of the records of a segment file, from its frames.
QList<qint64> recordOffsets(const QByteArray& segment)
{
    QList<qint64> offsets;
    for (qint64 at = Spool::kHeaderBytes; at + Spool::kFrameBytes <= segment.size();) {
        offsets.append(at);
        at += Spool::kFrameBytes + qFromLittleEndian<quint32>(segment.constData() + at);
    }
    return offsets;
}

QStringList segmentFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.spool")}, QDir::Files, QDir::Name);
}

class SpoolTest : public testing::Test
{
protected:
    QTemporaryDir dir;
    QString folder = dir.path() + QStringLiteral("/fleet.sqlite.spool");
};

TEST_F(SpoolTest, awkwardRecordsComeBackExactlyAfterReopen)
{
    QList<StoredRecord> records;
    auto add = [&](auto change) {
        StoredRecord r = numbered(records.size());
        change(r.position, r.origin);
        records.append(r);
    };
    add([](Position& p, QString&) {
        static const char line[] = "1|5|60\r\n\0\xff\r|x\n";
        p.raw = QByteArray(line, sizeof line - 1); // the NUL inside kept, the final one not
    });
    add([](Position& p, QString& origin) {
        p.station.clear();
        p.field5.clear();
        p.field6.clear();
        p.text.clear();
        origin.clear();
        p.raw = QByteArray(); // present but empty
    });
    add([](Position& p, QString&) {
        p.arrival.reset();
        p.raw.reset();
    });
    add([](Position& p, QString&) { p.arrival = QDateTime(); }); // present, invalid
    add([](Position& p, QString&) {
        p.arrival = QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC); // before the epoch
        p.day = QDate();
    });
    add([](Position& p, QString&) {
        p.lat = -0.0;
        p.lon = std::bit_cast<double>(quint64(0x7FF0'0000'0000'0ABCull)); // a NaN with a payload
    });
    add([](Position& p, QString&) {
        p.lat = std::numeric_limits<double>::infinity();
        p.lon = std::numeric_limits<double>::denorm_min();
    });
    add([](Position& p, QString&) {
        p.id = std::numeric_limits<qint64>::max();
        p.vehicle = std::numeric_limits<int>::max();
        p.field2 = std::numeric_limits<int>::min();
        p.day = QDate(-4713, 1, 2);
    });
    add([](Position& p, QString& origin) {
        p.text = QStringLiteral("Ærø ÿ\u00a0") + QChar(0x0416) + QChar(0xD800) + // lone surrogate
                 QStringLiteral("\U0001F69A");
        p.station = QString(QChar(0));
        origin = QStringLiteral("/var/log/ombrel/Ølog.txt:12345");
    });
    add([](Position& p, QString&) {
        p.text = QString(100'000, QLatin1Char('x'));
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        p.raw = all.repeated(400);
    });

    {
        auto spool = openSpool(folder);
        ASSERT_TRUE(spool);
        ASSERT_TRUE(spool->append(records.mid(0, 3)).ok());
        ASSERT_TRUE(spool->append(records.mid(3)).ok());
        EXPECT_EQ(spool->recordCount(), records.size());
        const QList<StoredRecord> got = takeAll(*spool, 4);
        ASSERT_EQ(got.size(), records.size());
        for (qsizetype i = 0; i < records.size(); ++i)
            expectSameRecord(got[i], records[i], int(i));
    }
    auto reopened = openSpool(folder);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->recordCount(), records.size());
    const QList<StoredRecord> got = takeAll(*reopened, 100);
    ASSERT_EQ(got.size(), records.size());
    for (qsizetype i = 0; i < records.size(); ++i)
        expectSameRecord(got[i], records[i], int(i));
    EXPECT_TRUE(reopened->takeNotes().isEmpty());
}

TEST_F(SpoolTest, orderHoldsAcrossSegmentsCommitsAndReopen)
{
    SpoolOptions small;
    small.segmentBytes = 4096;
    {
        auto spool = openSpool(folder, small);
        ASSERT_TRUE(spool);
        for (int b = 0; b < 30; ++b)
            ASSERT_TRUE(spool->append(numberedBatch(b * 10, 10)).ok());
        EXPECT_GE(spool->segmentCount(), 5);
        EXPECT_EQ(spool->recordCount(), 300);
        EXPECT_EQ(numbers(spool->takeBatch(123)), range(0, 123));
        ASSERT_FALSE(spool->commitTaken());
        EXPECT_EQ(spool->recordCount(), 177);
        // Appends while replay is under way go behind what is there.
        ASSERT_TRUE(spool->append(numberedBatch(300, 20)).ok());
        EXPECT_EQ(numbers(spool->takeBatch(5)), range(123, 5));
        spool->abandonTaken(); // back to the commit, not before it
        EXPECT_EQ(numbers(spool->takeBatch(50)), range(123, 50));
        ASSERT_FALSE(spool->commitTaken());
    }
    {
        auto spool = openSpool(folder, small);
        ASSERT_TRUE(spool);
        EXPECT_EQ(spool->recordCount(), 147);
        // A run appends to a segment of its own, behind those of the run before.
        ASSERT_TRUE(spool->append(numberedBatch(320, 5)).ok());
        EXPECT_EQ(numbers(takeAll(*spool)), range(173, 152));
        ASSERT_FALSE(spool->commitTaken());
        EXPECT_TRUE(spool->isEmpty());
        EXPECT_EQ(spool->segmentCount(), 0);
        EXPECT_EQ(spool->bytes(), 0);
    }
    EXPECT_TRUE(segmentFiles(folder).isEmpty());
    auto spool = openSpool(folder, small);
    ASSERT_TRUE(spool);
    EXPECT_TRUE(spool->isEmpty());
    EXPECT_TRUE(spool->takeBatch(10).isEmpty());
    // Numbering goes on after the segments already replayed, never reusing a name.
    ASSERT_TRUE(spool->append(numberedBatch(400, 3)).ok());
    ASSERT_EQ(segmentFiles(folder).size(), 1);
    EXPECT_GT(segmentFiles(folder).first(), QStringLiteral("0000000005.spool"));
    EXPECT_EQ(numbers(takeAll(*spool)), range(400, 3));
}

TEST_F(SpoolTest, takenButNotCommittedIsReplayedAfterRestartAndCommittedIsNot)
{
    SpoolOptions small;
    small.segmentBytes = 2048;
    {
        auto spool = openSpool(folder, small);
        ASSERT_TRUE(spool);
        for (int b = 0; b < 8; ++b)
            ASSERT_TRUE(spool->append(numberedBatch(b * 5, 5)).ok());
        EXPECT_EQ(numbers(spool->takeBatch(13)), range(0, 13)); // into the middle of a segment
        ASSERT_FALSE(spool->commitTaken());
        EXPECT_EQ(numbers(spool->takeBatch(11)), range(13, 11));
        EXPECT_EQ(spool->takenCount(), 11);
        EXPECT_EQ(spool->recordCount(), 27);
        // The process ends here, before the store said the 11 were written.
    }
    {
        auto spool = openSpool(folder, small);
        ASSERT_TRUE(spool);
        EXPECT_EQ(spool->recordCount(), 27);
        EXPECT_EQ(numbers(spool->takeBatch(4)), range(13, 4));
        spool->abandonTaken(); // the store failed: the same records come again
        EXPECT_EQ(numbers(spool->takeBatch(4)), range(13, 4));
        ASSERT_FALSE(spool->commitTaken());
    }
    auto spool = openSpool(folder, small);
    ASSERT_TRUE(spool);
    EXPECT_EQ(numbers(takeAll(*spool)), range(17, 23));
}

TEST_F(SpoolTest, segmentsLeftBehindByACrashDuringCommitAreNotReplayed)
{
    SpoolOptions perBatch;
    perBatch.segmentBytes = 1; // every batch in a segment of its own
    auto spool = openSpool(folder, perBatch);
    ASSERT_TRUE(spool);
    for (int b = 0; b < 3; ++b)
        ASSERT_TRUE(spool->append(numberedBatch(b * 4, 4)).ok());
    const QStringList names = segmentFiles(folder);
    ASSERT_EQ(names.size(), 3);
    QFile::copy(folder + QLatin1Char('/') + names[0], dir.path() + QStringLiteral("/first"));
    QFile::copy(folder + QLatin1Char('/') + names[1], dir.path() + QStringLiteral("/second"));
    EXPECT_EQ(numbers(spool->takeBatch(6)), range(0, 6));
    ASSERT_FALSE(spool->commitTaken());
    spool.reset();
    // As if the position was saved and the process died before the deletion reached the disk.
    ASSERT_FALSE(QFile::exists(folder + QLatin1Char('/') + names[0]));
    QFile::copy(dir.path() + QStringLiteral("/first"), folder + QLatin1Char('/') + names[0]);
    QFile::remove(folder + QLatin1Char('/') + names[1]);
    QFile::copy(dir.path() + QStringLiteral("/second"), folder + QLatin1Char('/') + names[1]);

    // And a segment created just before the crash, with nothing written into it yet.
    QFile empty(folder + QStringLiteral("/0000000009.spool"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();

    spool = openSpool(folder, perBatch);
    ASSERT_TRUE(spool);
    EXPECT_EQ(numbers(takeAll(*spool)), range(6, 6));
    EXPECT_FALSE(QFile::exists(folder + QLatin1Char('/') + names[0]));
    EXPECT_TRUE(spool->takeNotes().isEmpty());
    EXPECT_EQ(spool->skippedBytes(), 0);
    ASSERT_FALSE(spool->commitTaken());
    ASSERT_TRUE(spool->append(numberedBatch(20, 2)).ok());
    EXPECT_EQ(segmentFiles(folder), QStringList{QStringLiteral("0000000010.spool")});
}

struct Damage
{
    const char* name;
    std::function<void(QByteArray& segment, const QList<qint64>& records)> apply;
    int goodRecords; // of the 10 in the damaged segment; -1: its header is damaged, none good
};

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

class SpoolDamage : public SpoolTest, public testing::WithParamInterface<Damage>
{
};

TEST_P(SpoolDamage, replayKeepsTheRecordsBeforeTheDamageAndGoesOnWithTheNextSegment)
{
    SpoolOptions perBatch;
    perBatch.segmentBytes = 1;
    {
        auto spool = openSpool(folder, perBatch);
        ASSERT_TRUE(spool);
        for (int b = 0; b < 3; ++b)
            ASSERT_TRUE(spool->append(numberedBatch(b * 10, 10)).ok());
    }
    const QString damaged = folder + QLatin1Char('/') + segmentFiles(folder)[1];
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const QList<qint64> offsets = recordOffsets(bytes);
    ASSERT_EQ(offsets.size(), 10);
    const qint64 before = bytes.size();
    GetParam().apply(bytes, offsets);
    file.resize(0);
    file.write(bytes);
    file.close();

    auto spool = openSpool(folder, perBatch);
    ASSERT_TRUE(spool);
    const int good = std::max(0, GetParam().goodRecords);
    EXPECT_EQ(spool->recordCount(), 20 + good);
    QList<int> want = range(0, 10) + range(10, good) + range(20, 10);
    EXPECT_EQ(numbers(takeAll(*spool)), want);
    const qint64 skipped = GetParam().goodRecords < 0
                               ? bytes.size()
                               : bytes.size() - (good < 10 ? offsets[good] : before);
    EXPECT_EQ(spool->skippedBytes(), skipped);
    const QStringList notes = spool->takeNotes();
    ASSERT_EQ(notes.size(), 1) << notes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(notes[0].contains(damaged)) << notes[0].toStdString();
    EXPECT_TRUE(notes[0].contains(QStringLiteral("skipped"))) << notes[0].toStdString();

    // Replay passes the damage once; new records still spool and replay behind it.
    ASSERT_FALSE(spool->commitTaken());
    ASSERT_TRUE(spool->append(numberedBatch(30, 2)).ok());
    EXPECT_EQ(numbers(takeAll(*spool)), range(30, 2));
    ASSERT_FALSE(spool->commitTaken());
    spool.reset();
    EXPECT_FALSE(QFile::exists(damaged));
}

void flipByte(QByteArray& bytes, qint64 at)
{
    bytes[at] = char(bytes[at] ^ 0x20);
}

INSTANTIATE_TEST_SUITE_P(
    TornAndGarbled, SpoolDamage,
    testing::Values(
        Damage{"tornInTheLastRecord",
               [](QByteArray& b, const QList<qint64>& r) { b.truncate(r[9] + 20); }, 9},
        Damage{"tornInTheLastFrame",
               [](QByteArray& b, const QList<qint64>& r) { b.truncate(r[9] + 3); }, 9},
        Damage{"flippedByteInARecord",
               [](QByteArray& b, const QList<qint64>& r) { flipByte(b, r[4] + 30); }, 4},
        Damage{"flippedByteInALength",
               [](QByteArray& b, const QList<qint64>& r) { flipByte(b, r[6] + 1); }, 6},
        Damage{"hugeLength",
               [](QByteArray& b, const QList<qint64>& r) { b[r[2] + 3] = char(0x7f); }, 2},
        Damage{"zerosAfterTheRecords",
               [](QByteArray& b, const QList<qint64>&) { b.append(4096, '\0'); }, 10},
        Damage{"garbageAfterTheRecords",
               [](QByteArray& b, const QList<qint64>&) { b.append("\x10\0\0\0garbage!", 12); }, 10},
        Damage{"noHeader", [](QByteArray& b, const QList<qint64>&) { flipByte(b, 2); }, -1},
        Damage{"cutInsideTheHeader", [](QByteArray& b, const QList<qint64>&) { b.truncate(5); },
               -1}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(SpoolTest, theBoundDropsTheOldestSegmentsAndCountsTheirRecords)
{
    SpoolOptions bounded;
    bounded.segmentBytes = 1;
    QList<StoredRecord> batch = numberedBatch(0, 10);
    {
        auto probe = openSpool(dir.path() + QStringLiteral("/probe"), bounded);
        ASSERT_TRUE(probe->append(batch).ok());
        bounded.maxBytes = 3 * probe->bytes() + 100; // room for three segments of ten
    }
    auto spool = openSpool(folder, bounded);
    ASSERT_TRUE(spool);
    qint64 toldDropped = 0;
    for (int b = 0; b < 5; ++b) {
        Result<SpoolAppended> appended = spool->append(numberedBatch(b * 10, 10));
        ASSERT_TRUE(appended.ok());
        toldDropped += appended.value().droppedRecords;
        EXPECT_LE(spool->bytes(), bounded.maxBytes);
    }
    EXPECT_EQ(toldDropped, 20);
    EXPECT_EQ(spool->droppedCount(), 20);
    EXPECT_EQ(spool->recordCount(), 30);
    EXPECT_EQ(segmentFiles(folder).size(), 3);
    EXPECT_EQ(spool->takeNotes().size(), 2);

    // Records taken from a segment the bound then drops are the caller's: dropped only when it
    // gives them back.
    EXPECT_EQ(numbers(spool->takeBatch(4)), range(20, 4));
    ASSERT_TRUE(spool->append(numberedBatch(50, 10)).ok());
    EXPECT_EQ(spool->droppedCount(), 26);
    spool->abandonTaken();
    EXPECT_EQ(spool->droppedCount(), 30);
    EXPECT_EQ(numbers(spool->takeBatch(4)), range(30, 4));
    ASSERT_TRUE(spool->append(numberedBatch(60, 10)).ok());
    ASSERT_FALSE(spool->commitTaken());
    EXPECT_EQ(spool->droppedCount(), 36);
    spool.reset();

    spool = openSpool(folder, bounded);
    EXPECT_EQ(numbers(takeAll(*spool)), range(40, 30));
}

TEST_F(SpoolTest, aRecordTooLongToReplayIsRefusedWithTheBatch)
{
    auto spool = openSpool(folder);
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append(numberedBatch(0, 3)).ok());
    QList<StoredRecord> batch = numberedBatch(3, 3);
    batch[1].position.raw = QByteArray(Spool::kMaxRecordBytes, 'x');
    Result<SpoolAppended> appended = spool->append(batch);
    ASSERT_FALSE(appended.ok());
    EXPECT_TRUE(appended.failure().description.contains(QStringLiteral("more than a record may")))
        << appended.failure().description.toStdString();
    EXPECT_EQ(spool->recordCount(), 3);
    EXPECT_EQ(numbers(takeAll(*spool)), range(0, 3));
}

TEST_F(SpoolTest, foldersAre0700FilesAre0600AndOneProcessHoldsAFolder)
{
    const QString nested = dir.path() + QStringLiteral("/state/Velmarin Ombrel/spool-x");
    auto spool = openSpool(nested);
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->append(numberedBatch(0, 3)).ok());
    spool->takeBatch(1);
    ASSERT_FALSE(spool->commitTaken());

    auto mode = [](const QString& path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : -1u;
    };
    EXPECT_EQ(mode(dir.path() + QStringLiteral("/state")), 0700u);
    EXPECT_EQ(mode(nested), 0700u);
    const QStringList files = QDir(nested).entryList(QDir::Files);
    // The lock, the position and one segment.
    EXPECT_EQ(files.size(), 3) << files.join(QLatin1Char(' ')).toStdString();
    for (const QString& name : files)
        EXPECT_EQ(mode(nested + QLatin1Char('/') + name), 0600u) << name.toStdString();

    Result<std::unique_ptr<Spool>> second = Spool::open(nested);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.failure().description.contains(QStringLiteral("in use")))
        << second.failure().description.toStdString();
}

TEST(SpoolFolder, besideAnSqliteStoreOrUnderTheStateHomeWithoutThePassword)
{
    DatabaseLocation sqlite = parseDatabaseLocation(QStringLiteral("/data/fleet.sqlite")).value();
    EXPECT_EQ(spoolFolderFor(sqlite), QStringLiteral("/data/fleet.sqlite.spool"));

    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/st");
    auto folderOf = [](const char* url) {
        return spoolFolderFor(parseDatabaseLocation(QString::fromLatin1(url)).value());
    };
    const QString a = folderOf("postgresql://fleet:secret@db.example:5432/fleet");
    EXPECT_TRUE(a.startsWith(QStringLiteral("/st/Velmarin Ombrel/spool-"))) << a.toStdString();
    EXPECT_FALSE(a.contains(QStringLiteral("secret")));
    EXPECT_EQ(QFileInfo(a).fileName().size(), 22);
    // A new password is the same store, so the same spool; another server is another spool.
    EXPECT_EQ(folderOf("postgresql://fleet:changed@db.example:5432/fleet"), a);
    EXPECT_NE(folderOf("postgresql://fleet:secret@db2.example:5432/fleet"), a);
    EXPECT_NE(folderOf("postgresql:///fleet?host=/run/postgresql"), a);

    qunsetenv("XDG_STATE_HOME");
    EXPECT_TRUE(
        folderOf("postgresql:///fleet")
            .startsWith(QDir::homePath() + QStringLiteral("/.local/state/Velmarin Ombrel/")));
    if (hadState)
        qputenv("XDG_STATE_HOME", oldState);
}

// A write that cannot complete: nothing of the batch stays, and what was spooled before replays
// whole, now and after a restart.
void expectFailedAppendLeavesTheSpoolWhole(const QString& folder, SpoolOptions options,
                                           const QString& reason)
{
    qint64 spooled = 0;
    {
        auto spool = openSpool(folder, options);
        ASSERT_TRUE(spool);
        std::optional<Failure> failure;
        for (int b = 0; b < 1000 && !failure; ++b) {
            const qint64 bytesBefore = spool->bytes();
            const qint64 segmentsBefore = spool->segmentCount();
            Result<SpoolAppended> appended = spool->append(numberedBatch(b * 20, 20, 700));
            if (appended.ok()) {
                spooled += 20;
                continue;
            }
            failure = appended.failure();
            EXPECT_EQ(spool->bytes(), bytesBefore);
            EXPECT_EQ(spool->segmentCount(), segmentsBefore);
        }
        ASSERT_TRUE(failure) << "the disk never filled";
        EXPECT_TRUE(failure->description.contains(reason)) << failure->description.toStdString();
        EXPECT_TRUE(failure->description.contains(QStringLiteral("cannot spool 20 records")))
            << failure->description.toStdString();
        ASSERT_GT(spooled, 0);
        qint64 onDisk = 0;
        for (const QString& name : segmentFiles(folder))
            onDisk += QFileInfo(folder + QLatin1Char('/') + name).size();
        EXPECT_EQ(onDisk, spool->bytes());
        EXPECT_EQ(spool->recordCount(), spooled);
    }
    auto spool = openSpool(folder, options);
    ASSERT_TRUE(spool);
    EXPECT_EQ(numbers(takeAll(*spool, 1000)), range(0, int(spooled)));
    EXPECT_EQ(spool->skippedBytes(), 0);
    EXPECT_TRUE(spool->takeNotes().isEmpty());
}

class SpoolOnAFullDisk : public SpoolTest, public testing::WithParamInterface<qint64>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        mountPoint = dir.path() + QStringLiteral("/small");
        QDir().mkpath(mountPoint);
        if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                    "size=256k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    }

    QString mountPoint;
    bool mounted = false;
};

TEST_P(SpoolOnAFullDisk, appendFailsWithTheReasonAndEarlierRecordsReplayWhole)
{
    SpoolOptions options;
    options.segmentBytes = GetParam();
    expectFailedAppendLeavesTheSpoolWhole(mountPoint + QStringLiteral("/spool"), options,
                                          QString::fromLocal8Bit(std::strerror(ENOSPC)));
}

// In the segment being written, and in a new segment for each batch.
INSTANTIATE_TEST_SUITE_P(SegmentSizes, SpoolOnAFullDisk, testing::Values(64ll << 20, 1),
                         [](const testing::TestParamInfo<qint64>& info) {
                             return info.param == 1 ? "newSegments" : "oneSegment";
                         });

// The same with a file size limit, which needs no root: writes past it fail with EFBIG.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        m_set = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0 &&
                ::sigaction(SIGXFSZ, &ignore, &m_oldAction) == 0;
        struct rlimit limited = m_old;
        limited.rlim_cur = bytes;
        m_set = m_set && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::sigaction(SIGXFSZ, &m_oldAction, nullptr);
    }
    bool isSet() const { return m_set; }

private:
    struct rlimit m_old = {};
    struct sigaction m_oldAction = {};
    bool m_set = false;
};

TEST_F(SpoolTest, appendBeyondTheFileSizeLimitFailsAndEarlierRecordsReplayWhole)
{
    FileSizeLimit limit(100'000);
    ASSERT_TRUE(limit.isSet());
    expectFailedAppendLeavesTheSpoolWhole(folder, {}, QString::fromLocal8Bit(std::strerror(EFBIG)));
}

} // namespace
