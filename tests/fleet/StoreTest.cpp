// The store's behaviour, run against SQLite and PostgreSQL alike.

#include "fleet/core/DatabaseLocation.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>

#include <cstdlib>
#include <iterator>

using namespace fleet;

namespace {

const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

class StoreBehaviour : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
    }
    Store& store() { return *t->store; }
    void writeOk(const QList<StoredRecord>& records, const QList<FollowState>& states = {})
    {
        const auto r = store().write(records, states);
        ASSERT_TRUE(r.ok()) << r.failure().description.toStdString();
    }

    std::unique_ptr<TestStore> t;
};

TEST_P(StoreBehaviour, keepsEveryFieldOfAPosition)
{
    Position p =
        makePosition(12, kNoon.addMSecs(123), -33.5, 151.25, QStringLiteral("10.0.0.7:4000"));
    p.field5 = QStringLiteral(u"f5 \u00e6");
    p.field6 = QStringLiteral("x3");
    p.text = QStringLiteral(u"<a & \"b\">, \u00ff");
    p.raw = QByteArray("12|5|x|y|f5 \xe6|x3|<a\r\n");
    writeOk({{p, QString()}});

    const auto track = store().track(12, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 1);
    const Position& q = track.value()[0];
    EXPECT_GT(q.id, 0);
    EXPECT_EQ(q.arrival, p.arrival);
    EXPECT_EQ(q.day, p.day);
    EXPECT_EQ(q.station, p.station);
    EXPECT_EQ(q.vehicle, 12);
    EXPECT_DOUBLE_EQ(q.lat, -33.5);
    EXPECT_DOUBLE_EQ(q.lon, 151.25);
    EXPECT_EQ(q.field2, p.field2);
    EXPECT_EQ(q.field5, p.field5);
    EXPECT_EQ(q.field6, p.field6);
    EXPECT_EQ(q.text, p.text);
    EXPECT_EQ(q.raw, p.raw);
}

TEST_P(StoreBehaviour, unknownTimesAndMissingRawLinesStayUnknown)
{
    Position p = makePosition(4, kNoon);
    p.arrival.reset();
    p.raw.reset();
    p.text = QString::fromUtf16(u"nul\0inside", 10);
    writeOk({{p, QStringLiteral("log:1")}});
    const auto track = store().track(4, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 1);
    EXPECT_FALSE(track.value()[0].arrival);
    EXPECT_FALSE(track.value()[0].raw);
    EXPECT_EQ(track.value()[0].text, QStringLiteral(u"nul\ufffdinside"));
}

TEST_P(StoreBehaviour, aRecordWithAKnownOriginIsStoredOnce)
{
    const Position p = makePosition(1, kNoon);
    writeOk({{p, QStringLiteral("a")}, {p, QStringLiteral("b")}});
    const auto again = store().write({{p, QStringLiteral("a")}, {p, QStringLiteral("c")}}, {});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().stored, 1);
    EXPECT_EQ(again.value().duplicates, 1);
    EXPECT_EQ(store().positionCount().value(), 3);
    // Datagrams have no origin and are all kept.
    writeOk({{p, QString()}, {p, QString()}});
    EXPECT_EQ(store().positionCount().value(), 5);
}

TEST_P(StoreBehaviour, vehiclesNowGivesEachVehiclesLatestPositionAndState)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<StoredRecord> records;
    records.append({makePosition(1, now.addSecs(-600), 1, 1), {}});
    records.append({makePosition(1, now.addSecs(-30), 2, 2), {}});      // live
    records.append({makePosition(2, now.addSecs(-6 * 60), 3, 3), {}});  // stale
    records.append({makePosition(3, now.addSecs(-61 * 60), 4, 4), {}}); // offline
    writeOk(records);
    // An older report arriving later does not replace the latest one.
    writeOk({{makePosition(1, now.addSecs(-3000), 9, 9), {}}});
    Position unknown = makePosition(4, now);
    unknown.arrival.reset();
    writeOk({{unknown, QStringLiteral("u")}});

    const auto vehicles = store().vehiclesNow(now, 5, 60);
    ASSERT_TRUE(vehicles.ok());
    ASSERT_EQ(vehicles.value().size(), 4);
    const auto& v = vehicles.value();
    EXPECT_EQ(v[0].last.vehicle, 1);
    EXPECT_DOUBLE_EQ(v[0].last.lat, 2);
    EXPECT_EQ(v[0].state, VehicleState::Live);
    EXPECT_EQ(v[1].state, VehicleState::Stale);
    EXPECT_EQ(v[2].state, VehicleState::Offline);
    EXPECT_EQ(v[3].state, VehicleState::Offline);
    EXPECT_FALSE(v[3].last.arrival);
    const QDate today = now.toLocalTime().date();
    auto todayCount = [&](const QList<QDateTime>& times) {
        qint64 n = 0;
        for (const QDateTime& t : times)
            n += t.toLocalTime().date() == today;
        return n;
    };
    EXPECT_EQ(v[0].reportsToday,
              todayCount({now.addSecs(-600), now.addSecs(-30), now.addSecs(-3000)}));
    EXPECT_EQ(v[3].reportsToday, 1);
}

TEST_P(StoreBehaviour, vehiclesNowGivesEveryFieldAsWritten)
{
    // Neighbouring rows share some texts and differ in others; numbers at their extremes.
    struct Case
    {
        int vehicle;
        double lat, lon;
        int field2;
        const char16_t* station;
        const char16_t* field5;
        const char16_t* text;
    };
    const Case cases[] = {
        {-5, -89.5, -179.25, -2147483647, u"north", u"A", u"same"},
        {6, 0.0, 0.000001, 0, u"north", u"A", u"other"},
        {7, 91.5, 200.0, 2147483647, u"sør", u"", u"same"},
        {8, 60.4, 5.3, 12, u"sør", u"B, with comma", u""},
    };
    const QDateTime now = kNoon;
    QList<StoredRecord> records;
    for (const Case& c : cases) {
        Position p = makePosition(c.vehicle, now.addSecs(-std::abs(c.vehicle)), c.lat, c.lon,
                                  QString::fromUtf16(c.station));
        p.field2 = c.field2;
        p.field5 = QString::fromUtf16(c.field5);
        p.field6 = p.field5 + QStringLiteral("6");
        p.text = QString::fromUtf16(c.text);
        records.append({p, {}});
    }
    writeOk(records);
    const auto vehicles = store().vehiclesNow(now, 5, 60);
    ASSERT_TRUE(vehicles.ok()) << vehicles.failure().description.toStdString();
    ASSERT_EQ(vehicles.value().size(), std::size(cases));
    for (qsizetype i = 0; i < vehicles.value().size(); ++i) {
        const Position& want = records[i].position;
        const VehicleNow& got = vehicles.value()[i];
        SCOPED_TRACE(want.vehicle);
        EXPECT_EQ(got.last.vehicle, want.vehicle);
        EXPECT_EQ(got.last.arrival, want.arrival);
        EXPECT_EQ(got.last.day, want.day);
        EXPECT_EQ(got.last.station, want.station);
        EXPECT_EQ(got.last.lat, want.lat);
        EXPECT_EQ(got.last.lon, want.lon);
        EXPECT_EQ(got.last.field2, want.field2);
        EXPECT_EQ(got.last.field5, want.field5);
        EXPECT_EQ(got.last.field6, want.field6);
        EXPECT_EQ(got.last.text, want.text);
        EXPECT_EQ(got.reportsToday, 1);
        EXPECT_EQ(got.state, VehicleState::Live);
    }
}

TEST_P(StoreBehaviour, aKnownTimeOfTheSameDayBeatsAnUnknownOne)
{
    Position logged = makePosition(8, kNoon, 1, 1);
    logged.arrival.reset();
    writeOk({{makePosition(8, kNoon, 2, 2), {}}});
    writeOk({{logged, QStringLiteral("x")}});
    const auto v = store().vehiclesNow(kNoon, 5, 60);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.value().size(), 1);
    EXPECT_DOUBLE_EQ(v.value()[0].last.lat, 2);
    // A later day wins, known time or not.
    logged.day = logged.day.addDays(1);
    writeOk({{logged, QStringLiteral("y")}});
    EXPECT_DOUBLE_EQ(store().vehiclesNow(kNoon, 5, 60).value()[0].last.lat, 1);
}

TEST_P(StoreBehaviour, aTrackIsOneVehiclesPositionsBetweenTwoTimesInOrder)
{
    QList<StoredRecord> records;
    for (int i = 0; i < 10; ++i) {
        records.append({makePosition(5, kNoon.addSecs(60 * (9 - i)), i, i), {}});
        records.append({makePosition(6, kNoon.addSecs(60 * i), i, i), {}});
    }
    writeOk(records);
    const auto track = store().track(5, kNoon.addSecs(120), kNoon.addSecs(300));
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 4);
    for (qsizetype i = 0; i < track.value().size(); ++i)
        EXPECT_EQ(*track.value()[i].arrival, kNoon.addSecs(120 + 60 * i));

    const auto all = store().track(std::nullopt, kNoon, kNoon.addSecs(60));
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), 4);
    EXPECT_EQ(all.value()[0].vehicle, 5);
    EXPECT_EQ(all.value()[3].vehicle, 6);
}

TEST_P(StoreBehaviour, positionsOfUnknownTimeKeepTheirOrderWithinTheirDay)
{
    QList<StoredRecord> records;
    for (int i = 0; i < 5; ++i) {
        Position p = makePosition(2, kNoon, i, i);
        p.arrival.reset();
        records.append({p, QStringLiteral("o%1").arg(i)});
    }
    writeOk(records);
    writeOk({{makePosition(2, kNoon, 99, 99), {}}});
    const auto track = store().track(2, kNoon.addSecs(-3600), kNoon.addSecs(3600));
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(track.value()[i].lat, i);
    EXPECT_DOUBLE_EQ(track.value()[5].lat, 99);
    // Outside the day: none of them.
    EXPECT_TRUE(store().track(2, kNoon.addDays(2), kNoon.addDays(3)).value().isEmpty());
}

TEST_P(StoreBehaviour, followStatesAreKeptAndReplaced)
{
    EXPECT_FALSE(store().followState(QStringLiteral("/f/03-20-2026")).value());
    writeOk({}, {{QStringLiteral("/f/03-20-2026"), 120, QStringLiteral("1:2/ab")}});
    writeOk({}, {{QStringLiteral("/f/03-20-2026"), 240, QStringLiteral("1:2/ab")}});
    const auto state = store().followState(QStringLiteral("/f/03-20-2026"));
    ASSERT_TRUE(state.ok() && state.value());
    EXPECT_EQ(state.value()->offset, 240);
    EXPECT_EQ(state.value()->identity, QStringLiteral("1:2/ab"));
}

TEST_P(StoreBehaviour, deletesOldDaysInSteps)
{
    QList<StoredRecord> records;
    for (int day = 0; day < 4; ++day)
        for (int i = 0; i < 7; ++i)
            records.append({makePosition(i, kNoon.addDays(-day)), {}});
    writeOk(records);
    const QDate firstKept = kNoon.toLocalTime().date().addDays(-1);
    qint64 total = 0;
    for (int step = 0; step < 10; ++step) {
        const auto deleted = store().deleteDaysBefore(firstKept, 5);
        ASSERT_TRUE(deleted.ok());
        EXPECT_LE(deleted.value(), 5);
        total += deleted.value();
        if (deleted.value() == 0)
            break;
    }
    EXPECT_EQ(total, 14);
    EXPECT_EQ(store().positionCount().value(), 14);
}

TEST_P(StoreBehaviour, reopeningKeepsTheDataAndANewerSchemaIsRefused)
{
    writeOk({{makePosition(1, kNoon), {}}});
    const auto location = parseDatabaseLocation(t->dbArgument).value();
    t->store.reset();
    {
        auto reopened = Store::open(location);
        ASSERT_TRUE(reopened.ok());
        EXPECT_EQ(reopened.value()->positionCount().value(), 1);
    }
    {
        // Another program version's store, as a newer ombrel-fleet leaves it.
        QSqlDatabase db = QSqlDatabase::addDatabase(
            GetParam() == StoreKind::Sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"),
            QStringLiteral("raw"));
        if (GetParam() == StoreKind::Sqlite) {
            db.setDatabaseName(location.sqlitePath);
        } else {
            db.setHostName(location.host);
            db.setDatabaseName(location.database);
        }
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(
            QStringLiteral("UPDATE fleet_meta SET value = '99' WHERE key = 'schema_version'")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    const auto refused = Store::open(location);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.failure().description.contains(QStringLiteral("newer")))
        << refused.failure().description.toStdString();
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

TEST(PostgresqlStore, vehiclesNowFailsWhileTheServerIsGoneAndAnswersAfterAReconnect)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    PgCluster* cluster = PgCluster::shared();
    ASSERT_TRUE(t->store->write({{makePosition(1, kNoon), {}}}, {}).ok());
    ASSERT_EQ(t->store->vehiclesNow(kNoon, 5, 60).value().size(), 1);

    ASSERT_TRUE(cluster->stop());
    const auto gone = t->store->vehiclesNow(kNoon, 5, 60);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.failure().description.contains(QStringLiteral("cannot read database")))
        << gone.failure().description.toStdString();

    ASSERT_TRUE(cluster->start());
    ASSERT_FALSE(t->store->reconnect());
    const auto back = t->store->vehiclesNow(kNoon, 5, 60);
    ASSERT_TRUE(back.ok()) << back.failure().description.toStdString();
    ASSERT_EQ(back.value().size(), 1);
    EXPECT_EQ(back.value()[0].reportsToday, 1);
}

TEST(SqliteStore, usesWalAndCreatesItsFolder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deep/er/fleet.sqlite"));
    auto store = Store::open(parseDatabaseLocation(path).value());
    ASSERT_TRUE(store.ok()) << store.failure().description.toStdString();
    ASSERT_TRUE(store.value()->write({{makePosition(1, kNoon), {}}}, {}).ok());
    EXPECT_TRUE(QFile::exists(path + QStringLiteral("-wal")));
}

TEST(SqliteStore, aFileThatCannotBeOpenedIsNamedInTheFailure)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath(QStringLiteral("file/fleet.sqlite"));
    const auto store = Store::open(parseDatabaseLocation(path).value());
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(store.failure().description.contains(path));
}

// Runs statements on an SQLite file through a connection of its own, as another program would.
void runSqlite(const QString& path, const QStringList& statements)
{
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other-program"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        for (const QString& statement : statements)
            ASSERT_TRUE(q.exec(statement))
                << statement.toStdString() << ": " << q.lastError().text().toStdString();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other-program"));
}

void makeStore(const QString& path)
{
    ASSERT_TRUE(Store::open(parseDatabaseLocation(path).value()).ok());
}

quint32 applicationIdOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = file.read(72);
    return header.size() == 72 ? qFromBigEndian<quint32>(header.constData() + 68) : 0;
}

struct FileCase
{
    const char* name;
    std::function<void(const QString& path)> make;
    const char* refusal; // empty: the file is used
};

class SqliteStoreFile : public testing::TestWithParam<FileCase>
{
};

TEST_P(SqliteStoreFile, isUsedOnlyWhenItIsOursAndIsOtherwiseLeftUnchanged)
{
    const FileCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fleet.sqlite"));
    c.make(path);
    QFile before(path);
    const QByteArray bytes = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray();
    before.close();
    const QStringList listing =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);

    auto opened = Store::open(parseDatabaseLocation(path).value());
    if (!*c.refusal) {
        ASSERT_TRUE(opened.ok()) << opened.failure().description.toStdString();
        ASSERT_TRUE(opened.value()->write({{makePosition(1, kNoon), {}}}, {}).ok());
        EXPECT_GE(opened.value()->positionCount().value(), 1);
        opened = Result<std::unique_ptr<Store>>(Failure{});
        EXPECT_EQ(applicationIdOf(path), Store::kSqliteApplicationId);
        return;
    }
    ASSERT_FALSE(opened.ok());
    const QString message = opened.failure().description;
    EXPECT_TRUE(message.startsWith(QStringLiteral("cannot use database %1: ").arg(path)))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.refusal))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral("; refusing to change it")))
        << message.toStdString();
    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes);
    EXPECT_EQ(
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name),
        listing);
}

const FileCase kFileCases[] = {
    {"newPath", [](const QString&) {}, ""},
    {"emptyFile",
     [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
     },
     ""},
    {"storeMadeBeforeTheId",
     [](const QString& path) {
         makeStore(path);
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 0")});
         ASSERT_EQ(applicationIdOf(path), 0u);
     },
     ""},
    {"stampedStore", [](const QString& path) { makeStore(path); }, ""},
    {"anotherProgramsDatabase",
     [](const QString& path) {
         runSqlite(path,
                   {QStringLiteral("CREATE TABLE c (x)"), QStringLiteral("CREATE TABLE a (x)"),
                    QStringLiteral("CREATE TABLE b (x)"),
                    QStringLiteral("INSERT INTO a VALUES (1)")});
     },
     "it is not an ombrel-fleet store (it holds the tables a, b, c)"},
    {"anotherProgramsDatabaseInWalMode",
     [](const QString& path) {
         runSqlite(path, {QStringLiteral("PRAGMA journal_mode=WAL"),
                          QStringLiteral("CREATE TABLE notes (x)"),
                          QStringLiteral("INSERT INTO notes VALUES (1)")});
     },
     "it is not an ombrel-fleet store (it holds the table notes)"},
    {"ourTablesAndOneMore",
     [](const QString& path) {
         makeStore(path);
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 0"),
                          QStringLiteral("CREATE VIEW extra AS SELECT 1")});
     },
     "(it holds the tables daily_counts, extra, fleet_meta, follow_state, latest, positions)"},
    {"ourTablesWithoutASchemaVersion",
     [](const QString& path) {
         makeStore(path);
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 0"),
                          QStringLiteral("DELETE FROM fleet_meta")});
     },
     "it is not an ombrel-fleet store"},
    {"anotherApplicationId",
     [](const QString& path) {
         makeStore(path);
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 305419896")});
     },
     "it belongs to another program (its application id is 0x12345678)"},
    {"textFile",
     [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(QByteArray("not a database\n").repeated(20));
     },
     "it is not an SQLite database"},
    {"shortFile",
     [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("SQLite format 3");
     },
     "it is not an SQLite database"},
    {"storeOfANewerSchema",
     [](const QString& path) {
         makeStore(path);
         runSqlite(path, {QStringLiteral(
                             "UPDATE fleet_meta SET value = '99' WHERE key = 'schema_version'")});
     },
     "its schema version 99 is newer than this program's"},
};

INSTANTIATE_TEST_SUITE_P(Files, SqliteStoreFile, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
