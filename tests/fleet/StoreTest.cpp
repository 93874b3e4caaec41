// The store's behaviour, run against SQLite and PostgreSQL alike.

#include "fleet/core/DatabaseLocation.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QtEndian>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <thread>

using namespace fleet;

namespace {

// A fixed instant keeps most expectations independent of the clock. It is noon in UTC, while days
// are local dates: in a zone twelve or more hours ahead its local date is already 24 December, so
// tests that need its day take it with toLocalTime().
const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

// Each TEST_P on this fixture runs once per StoreKind with a store of its own, so a test may count
// rows from zero and may break or close its store without disturbing the next one.
class StoreBehaviour : public testing::TestWithParam<StoreKind>
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reaches store()
    // with a null t.
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
    }
    Store& store() { return *t->store; }
    // Writes one batch that is expected to succeed. The ASSERT ends this helper alone: a failed
    // write marks the test as failed, but the calling test goes on with its next line. Tests that
    // look at the outcome or expect a failure call store().write() themselves.
    void writeOk(const QList<StoredRecord>& records, const QList<FollowState>& states = {})
    {
        const auto r = store().write(records, states);
        ASSERT_TRUE(r.ok()) << r.failure().description.toStdString();
    }

    // Holds the open store together with the argument that leads to its database. Tests use
    // dbArgument to reach the same database over a second connection, and one resets t->store to
    // close the store while keeping the argument.
    std::unique_ptr<TestStore> t;
};

TEST_P(StoreBehaviour, keepsEveryFieldOfAPosition)
{
    // The 123 ms make a store that keeps whole seconds fail, and both coordinates have exact
    // binary values, so the comparison below leaves no room for rounding.
    Position p =
        makePosition(12, kNoon.addMSecs(123), -33.5, 151.25, QStringLiteral("10.0.0.7:4000"));
    p.field5 = QStringLiteral(u"f5 \u00e6");
    p.field6 = QStringLiteral("x3");
    // Markup characters, quotes and a comma would show any escaping or splitting on the way
    // through. In raw, the lone byte e6 is not valid UTF-8, so the line survives unchanged only if
    // it is kept as bytes and not as text.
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
    // Only the arrival is cleared; the day that makePosition set stays. A position of unknown time
    // still belongs to a day.
    p.arrival.reset();
    p.raw.reset();
    // The length is given because fromUtf16 would otherwise stop at the zero: 3 units of "nul",
    // the NUL itself and 6 of "inside" make 10.
    p.text = QString::fromUtf16(u"nul\0inside", 10);
    // With an origin and without one (PostgreSQL: an INSERT, and the COPY of datagrams).
    writeOk({{p, QStringLiteral("log:1")}, {p, QString()}});
    const auto track = store().track(4, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 2);
    for (const Position& q : track.value()) {
        EXPECT_FALSE(q.arrival);
        EXPECT_FALSE(q.raw);
        // Neither store returns the NUL: it comes back as U+FFFD, and the text around it is kept.
        // Both stores must agree on this replacement, whichever statement wrote the row.
        EXPECT_EQ(q.text, QStringLiteral(u"nul\ufffdinside"));
    }
}

TEST_P(StoreBehaviour, aRecordWithAKnownOriginIsStoredOnce)
{
    const Position p = makePosition(1, kNoon);
    writeOk({{p, QStringLiteral("a")}, {p, QStringLiteral("b")}});
    // The origin, not the content, decides what a duplicate is: p is the same position throughout.
    // "a" is known from the first batch and "c" is new, so one is stored and one counted as a
    // duplicate, which leaves a, b and c, 3 rows.
    const auto again = store().write({{p, QStringLiteral("a")}, {p, QStringLiteral("c")}}, {});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().stored, 1);
    EXPECT_EQ(again.value().duplicates, 1);
    EXPECT_EQ(store().positionCount().value(), 3);
    // Twice in one batch: once.
    const auto twice = store().write({{p, QStringLiteral("d")}, {p, QStringLiteral("d")}}, {});
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice.value().stored, 1);
    EXPECT_EQ(twice.value().duplicates, 1);
    // Datagrams have no origin and are all kept.
    writeOk({{p, QString()}, {p, QString()}});
    // The 3 rows from before, one for "d" and the two without an origin make 6.
    EXPECT_EQ(store().positionCount().value(), 6);
}

TEST_P(StoreBehaviour, vehiclesNowGivesEachVehiclesLatestPositionAndState)
{
    // The real clock is used here, so the local day may change between the reports below; the
    // expected counts are therefore worked out instead of written down.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // An older report in a batch of its own, so that vehicle 1's latest row already exists and has
    // to be replaced by the next batch.
    writeOk({{makePosition(1, now.addSecs(-3000), 9, 9), {}}});
    QList<StoredRecord> records;
    records.append({makePosition(1, now.addSecs(-600), 1, 1), {}});
    records.append({makePosition(1, now.addSecs(-30), 2, 2), {}});      // live
    records.append({makePosition(2, now.addSecs(-6 * 60), 3, 3), {}});  // stale
    records.append({makePosition(3, now.addSecs(-61 * 60), 4, 4), {}}); // offline
    writeOk(records);
    Position unknown = makePosition(4, now);
    // Without an arrival there is no age to judge, which is expected to make the vehicle offline
    // although its day is today.
    unknown.arrival.reset();
    writeOk({{unknown, QStringLiteral("u")}});

    // The limits are minutes: 30 seconds is within 5 and so live, 6 minutes is past 5 and so
    // stale, 61 minutes is past 60 and so offline. The result is ordered by vehicle, which the
    // indexes below rely on.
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
    // Counts the times that fall on today's local date. Run at 00:20 local time, the report of
    // 3000 seconds ago lies on the day before and the other two on today, so 2 is expected instead
    // of 3.
    auto todayCount = [&](const QList<QDateTime>& times) {
        qint64 n = 0;
        for (const QDateTime& t : times)
            n += t.toLocalTime().date() == today;
        return n;
    };
    EXPECT_EQ(v[0].reportsToday,
              todayCount({now.addSecs(-600), now.addSecs(-30), now.addSecs(-3000)}));
    // A report of unknown time is counted by its day, which is today here.
    EXPECT_EQ(v[3].reportsToday, 1);
}

// Texts beyond Latin-1 (a pair of UTF-16 surrogates among them), a NUL, and raw bytes that are no
// text at all, in the rows and in the latest row alike; with an origin and without one.
TEST_P(StoreBehaviour, textsOfAnyScriptAndRawBytesComeBackAsWritten)
{
    Position p = makePosition(21, kNoon, 1.0, 2.0, QStringLiteral(u"站 \U0001F6A2 ø"));
    p.field5 = QStringLiteral(u"Ωμέγα");
    // The length of 3 keeps the NUL in the middle. Below, field6 is expected with U+FFFD in its
    // place, while the U+FFFD that text holds from the start must come back as itself.
    p.field6 = QString::fromUtf16(u"a\0b", 3);
    p.text = QStringLiteral(u"\u00ff\u0100 \uFFFD end");
    // The explicit length of 11 takes in the zero byte after the first bar and the literal's own
    // terminating zero at the end. A store that treats the bytes as a C string would cut the line
    // after "21|".
    p.raw = QByteArray("21|\0\xff\xfe|\x80\r\n", 11);
    // The same content under a second vehicle with an origin, itself beyond ASCII, because records
    // with and without an origin may be written by different statements.
    Position keyed = p;
    keyed.vehicle = 22;
    writeOk({{p, QString()}, {keyed, QStringLiteral(u"log:ü:1")}});

    const QString field6 = QStringLiteral(u"a\ufffdb");
    for (const int vehicle : {21, 22}) {
        SCOPED_TRACE(vehicle);
        const auto track = store().track(vehicle, std::nullopt, std::nullopt);
        ASSERT_TRUE(track.ok());
        ASSERT_EQ(track.value().size(), 1);
        const Position& q = track.value()[0];
        EXPECT_EQ(q.station, p.station);
        EXPECT_EQ(q.field5, p.field5);
        EXPECT_EQ(q.field6, field6);
        EXPECT_EQ(q.text, p.text);
        EXPECT_EQ(q.raw, p.raw);
    }
    // The latest rows are read separately from the track, so the same texts are checked on this
    // path too.
    const auto vehicles = store().vehiclesNow(kNoon, 5, 60);
    ASSERT_TRUE(vehicles.ok()) << vehicles.failure().description.toStdString();
    ASSERT_EQ(vehicles.value().size(), 2);
    for (const VehicleNow& got : vehicles.value()) {
        SCOPED_TRACE(got.last.vehicle);
        EXPECT_EQ(got.last.station, p.station);
        EXPECT_EQ(got.last.field5, p.field5);
        EXPECT_EQ(got.last.field6, field6);
        EXPECT_EQ(got.last.text, p.text);
    }
}

// How a failed write is classed, at each of its statements: the records themselves refused (a
// row a constraint rejects), or the database unable to write now (a table gone). Nothing of the
// batch stays, and the store writes the next batch.
TEST_P(StoreBehaviour, aFailedWriteIsClassedTheSameOnBothStoresAndLeavesNothing)
{
    const bool sqlite = GetParam() == StoreKind::Sqlite;
    // One way for a write to fail. Setup breaks the database and undo repairs it, both over a
    // second connection; invalidDay spoils the record instead; a null origin makes the bad record
    // a datagram; code is the class that both stores must report.
    struct Case
    {
        const char* name;
        QStringList setup; // SQLite's, then PostgreSQL's
        QStringList undo;
        bool invalidDay;
        QString origin;
        int code;
    };
    // The trigger refuses vehicle 99 alone, so the good record of vehicle 3 in the same batch
    // passes it and has to be taken back with the rest. SQLite's RAISE(ABORT) and PostgreSQL's
    // check_violation both reach the store as constraint errors, which is what makes the two cases
    // comparable.
    const QString refuseLatest =
        sqlite ? QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON latest WHEN NEW.vehicle = "
                                "99 BEGIN SELECT RAISE(ABORT, 'refused'); END")
               : QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                "BEGIN IF NEW.vehicle = 99 THEN RAISE EXCEPTION 'refused' USING "
                                "ERRCODE = 'check_violation'; END IF; RETURN NEW; END $$");
    // PostgreSQL needs the function before a trigger can name it, and for the same reason the undo
    // list drops the trigger first.
    const QStringList refuseSetup =
        sqlite ? QStringList{refuseLatest}
               : QStringList{refuseLatest,
                             QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON latest FOR "
                                            "EACH ROW EXECUTE FUNCTION refuse()")};
    const QStringList refuseUndo =
        sqlite ? QStringList{QStringLiteral("DROP TRIGGER refuse")}
               : QStringList{QStringLiteral("DROP TRIGGER refuse ON latest"),
                             QStringLiteral("DROP FUNCTION refuse()")};
    // Renaming takes the table out of the store's reach but keeps its rows, so the undo brings
    // back the counts already written.
    const QStringList dropCounts = {QStringLiteral("ALTER TABLE daily_counts RENAME TO gone")};
    const QStringList restoreCounts = {QStringLiteral("ALTER TABLE gone RENAME TO daily_counts")};
    const Case cases[] = {
        {"a datagram without a day", {}, {}, true, QString(), kRecordsRefused},
        {"a logged record without a day", {}, {}, true, QStringLiteral("log:9"), kRecordsRefused},
        {"a latest row refused", refuseSetup, refuseUndo, false, QString(), kRecordsRefused},
        {"a logged record's latest row refused", refuseSetup, refuseUndo, false,
         QStringLiteral("log:8"), kRecordsRefused},
        {"the daily counts gone", dropCounts, restoreCounts, false, QString(),
         kDatabaseUnavailable},
    };
    const auto location = parseDatabaseLocation(t->dbArgument).value();
    // Runs statements on a connection of its own while the store stays open. After the first
    // failure the remaining statements are not executed, since ok stays false, but each one is
    // still reported.
    auto run = [&](const QStringList& statements) {
        QSqlDatabase db = QSqlDatabase::addDatabase(
            sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), QStringLiteral("ddl"));
        if (sqlite) {
            db.setDatabaseName(location.sqlitePath);
        } else {
            db.setHostName(location.host);
            db.setDatabaseName(location.database);
        }
        bool ok = db.open();
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            ok = ok && q.exec(sql);
            EXPECT_TRUE(ok) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        }
        db.close();
        // The handle must let go of the connection before removeDatabase, otherwise Qt warns that
        // it is still in use. The queries are gone already, as each lives for one turn of the
        // loop.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("ddl"));
        return ok;
    };
    // Each case first on a connection whose statements are already prepared.
    writeOk({{makePosition(1, kNoon), {}}, {makePosition(2, kNoon), QStringLiteral("log:0")}});
    // The two rows written above. In each case the failed batch adds nothing and the good one
    // after it adds 1, so the count runs from 2 to 7 over the five cases.
    qint64 count = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(c.setup));
        Position bad = makePosition(99, kNoon.addSecs(1));
        if (c.invalidDay)
            bad.day = QDate();
        // The good record comes first, so a store that kept what was written before the failure
        // would show one row too many below.
        const auto r = store().write({{makePosition(3, kNoon), {}}, {bad, c.origin}}, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure().code, c.code) << r.failure().description.toStdString();
        // The repair comes before the next write: with daily_counts still renamed or the trigger
        // still there, a failure of that write would say nothing about the store's recovery.
        ASSERT_TRUE(run(c.undo));
        EXPECT_EQ(store().positionCount().value(), count);
        writeOk({{makePosition(4, kNoon.addSecs(2)), {}}});
        ++count;
        EXPECT_EQ(store().positionCount().value(), count);
    }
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
    // Listed in ascending vehicle order, negative first, because the result is compared by index.
    // Latitude 91.5 and longitude 200 lie outside the globe and must be kept all the same: the
    // store does not check coordinates. Empty texts must come back empty.
    const Case cases[] = {
        {-5, -89.5, -179.25, -2147483647, u"north", u"A", u"same"},
        {6, 0.0, 0.000001, 0, u"north", u"A", u"other"},
        {7, 91.5, 200.0, 2147483647, u"sør", u"", u"same"},
        {8, 60.4, 5.3, 12, u"sør", u"B, with comma", u""},
    };
    const QDateTime now = kNoon;
    QList<StoredRecord> records;
    for (const Case& c : cases) {
        // The absolute value keeps every arrival before now: vehicle -5 reports 5 seconds earlier,
        // not 5 seconds in the future. All are at most 8 seconds old and so live.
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
        // Compared exactly, not within a few units as EXPECT_DOUBLE_EQ allows: 0.000001 has no
        // exact binary form, so a store that passes numbers on as shortened text would show here.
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

TEST_P(StoreBehaviour, aPositionOfUnknownTimeNeverReplacesOneOfKnownTime)
{
    Position logged = makePosition(8, kNoon, 1, 1);
    logged.arrival.reset();
    // The timed position is stored first and the untimed one after it, with a higher place in the
    // store's order. Storage order alone would pick lat 1, so the result of 2 shows that a known
    // time outranks it.
    writeOk({{makePosition(8, kNoon, 2, 2), {}}});
    writeOk({{logged, QStringLiteral("x")}});
    const auto v = store().vehiclesNow(kNoon, 5, 60);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.value().size(), 1);
    EXPECT_DOUBLE_EQ(v.value()[0].last.lat, 2);
    // Not even of a later day (a followed log's backlog read after midnight).
    logged.day = logged.day.addDays(1);
    writeOk({{logged, QStringLiteral("y")}});
    EXPECT_DOUBLE_EQ(store().vehiclesNow(kNoon, 5, 60).value()[0].last.lat, 2);
}

TEST_P(StoreBehaviour, amongPositionsOfUnknownTimeTheLaterDayThenTheLaterStoredIsLatest)
{
    struct Step
    {
        int dayOffset;
        double lat;
        double latestLat; // after the step
    };
    // Within one batch and across batches alike.
    const Step steps[] = {{0, 1, 1}, {0, 2, 2}, {-1, 3, 2}, {1, 4, 4}, {0, 5, 4}, {1, 6, 6}};
    QList<StoredRecord> batch;
    int n = 0;
    // Lat 1 is latest, then 2 replaces it as the later one of the same day. Lat 3 is of the day
    // before and changes nothing, 4 is of the next day and wins, 5 falls back to the first day and
    // loses, and 6 ties with 4's day and wins as the later stored.
    for (const Step& step : steps) {
        Position p = makePosition(3, kNoon.addDays(step.dayOffset), step.lat, step.lat);
        p.arrival.reset();
        const StoredRecord record{p, QStringLiteral("o%1").arg(n++)};
        writeOk({record});
        // n has already moved on, so the single writes use o0 to o5 and the batch b1 to b6. The
        // prefixes must differ, or the batch would be dropped as duplicates of the single writes.
        batch.append({p, QStringLiteral("b%1").arg(n)});
        EXPECT_DOUBLE_EQ(store().vehiclesNow(kNoon, 5, 60).value()[0].last.lat, step.latestLat)
            << "after lat " << step.lat;
    }
    // A batch of the same records for another vehicle ends at the same latest.
    for (StoredRecord& r : batch)
        r.position.vehicle = 4;
    writeOk(batch);
    const auto v = store().vehiclesNow(kNoon, 5, 60).value();
    ASSERT_EQ(v.size(), 2);
    // Vehicle 4 comes second in the order by vehicle. The batch was written in one go and still
    // ends where the six single writes ended.
    EXPECT_DOUBLE_EQ(v[1].last.lat, 6);
}

TEST_P(StoreBehaviour, aClockSteppedBackStillMovesTheLatestOnAndTheTrackKeepsTheStoresOrder)
{
    // Reports a minute apart; after the third the clock steps back an hour.
    QList<QDateTime> arrivals;
    for (int i = 0; i < 3; ++i)
        arrivals.append(kNoon.addSecs(60 * i));
    // The arrivals become 12:00, 12:01, 12:02 and then 11:00, 11:01, 11:02 in UTC, while the
    // latitudes 0 to 5 follow the order of writing.
    for (int i = 0; i < 3; ++i)
        arrivals.append(kNoon.addSecs(-3600 + 60 * i));
    for (int i = 0; i < 3; ++i) {
        writeOk({{makePosition(9, arrivals[i], double(i), 0), {}}});
        EXPECT_DOUBLE_EQ(store().vehiclesNow(kNoon, 5, 60).value()[0].last.lat, double(i));
    }
    // The rest in one batch: within a batch as across batches.
    writeOk({{makePosition(9, arrivals[3], 3, 0), {}},
             {makePosition(9, arrivals[4], 4, 0), {}},
             {makePosition(9, arrivals[5], 5, 0), {}}});
    const auto now = store().vehiclesNow(kNoon, 5, 60).value();
    ASSERT_EQ(now.size(), 1);
    // The latest is the report of 11:02, the last one stored, although the one of 12:02 has the
    // greater arrival. Among timed reports the store's order decides; otherwise a vehicle would
    // stand still for an hour after such a step.
    EXPECT_DOUBLE_EQ(now[0].last.lat, 5);
    EXPECT_EQ(now[0].last.arrival, arrivals[5]);

    const auto track = store().track(9, std::nullopt, std::nullopt).value();
    ASSERT_EQ(track.size(), arrivals.size());
    // The latest row carries the id of the very position it shows, which ties the two tables
    // together.
    EXPECT_EQ(now[0].last.id, track.last().id);
    for (qsizetype i = 0; i < track.size(); ++i) {
        EXPECT_DOUBLE_EQ(track[i].lat, double(i));
        EXPECT_EQ(track[i].arrival, arrivals[i]);
        if (i > 0) {
            EXPECT_GT(track[i].id, track[i - 1].id);
        }
    }
}

TEST_P(StoreBehaviour, anImportOfAnOldDayNeverReplacesALiveLatest)
{
    writeOk({{makePosition(2, kNoon, 1, 1), {}}});
    QList<StoredRecord> imported;
    // Three untimed records of a day 30 days back. Their origins only need to differ from one
    // another for all three to be stored.
    for (int i = 0; i < 3; ++i) {
        Position old = makePosition(2, kNoon.addDays(-30), 10 + i, 10 + i);
        old.arrival.reset();
        imported.append({old, QStringLiteral("03-20-2026:%1").arg(i)});
    }
    // Also in one batch with a live report before it.
    const auto outcome = store().write(imported, {});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().stored, 3);
    // The live report moves the latest to lat 2 within this batch, and the old record after it
    // must not undo that. The distinct latitude 20 would give it away.
    QList<StoredRecord> mixed = {{makePosition(2, kNoon.addSecs(5), 2, 2), {}}};
    Position older = imported[0].position;
    older.lat = 20;
    mixed.append({older, QStringLiteral("02-20-2026:0")});
    writeOk(mixed);
    const auto v = store().vehiclesNow(kNoon, 5, 60).value();
    ASSERT_EQ(v.size(), 1);
    EXPECT_DOUBLE_EQ(v[0].last.lat, 2);
    EXPECT_EQ(v[0].last.arrival, kNoon.addSecs(5));
}

TEST_P(StoreBehaviour, aTrackIsOneVehiclesPositionsBetweenTwoTimesInOrder)
{
    QList<StoredRecord> records;
    for (int i = 0; i < 10; ++i) {
        // Vehicle 5 is stored against the clock: i = 0 arrives at +540 seconds and i = 9 at 0.
        // Vehicle 6 is stored along with it in normal order, so the two orders can be told apart.
        records.append({makePosition(5, kNoon.addSecs(60 * (9 - i)), i, i), {}});
        records.append({makePosition(6, kNoon.addSecs(60 * i), i, i), {}});
    }
    writeOk(records);
    // In the order in which they were stored, not by their arrival times.
    const auto track = store().track(5, kNoon.addSecs(120), kNoon.addSecs(300));
    ASSERT_TRUE(track.ok());
    // Both bounds are included: +120, +180, +240 and +300 seconds make 4. Vehicle 5's +300 was
    // stored first, so the loop counts down from there.
    ASSERT_EQ(track.value().size(), 4);
    for (qsizetype i = 0; i < track.value().size(); ++i)
        EXPECT_EQ(*track.value()[i].arrival, kNoon.addSecs(300 - 60 * i));

    // Without a vehicle the track is grouped by vehicle first. By storage order alone vehicle 6
    // would lead, as its reports at 0 and +60 seconds were written in the first two rounds and
    // those of vehicle 5 in the last two.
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
    // The window is two hours wide, yet the untimed records are in it: without an arrival they are
    // matched by their day. The timed report was stored last and so comes after them.
    const auto track = store().track(2, kNoon.addSecs(-3600), kNoon.addSecs(3600));
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(track.value()[i].lat, i);
    EXPECT_DOUBLE_EQ(track.value()[5].lat, 99);
    // Outside the day: none of them.
    EXPECT_TRUE(store().track(2, kNoon.addDays(2), kNoon.addDays(3)).value().isEmpty());
}

TEST_P(StoreBehaviour, aLiveRecordOfYesterdaysLogIsInTheTrackOfItsArrival)
{
    // Read from the end of yesterday's log just after local midnight: yesterday's day, today's
    // arrival. A track of today's first hour has it; one of yesterday's last hour does not.
    const QDateTime midnight(QDate(2026, 12, 23), QTime(0, 0), QTimeZone::systemTimeZone());
    Position late = makePosition(3, midnight.addSecs(30).toUTC(), 7, 7);
    // Sets the day apart from the arrival. A query that narrows by day must therefore look a day
    // further than its times, or it would miss this record.
    late.day = QDate(2026, 12, 22);
    writeOk({{late, QStringLiteral("12-22-2026:h:900:x")}});
    EXPECT_EQ(store().track(3, midnight, midnight.addSecs(3600)).value().size(), 1);
    // Asked for one vehicle and for all, as the two questions may be answered through different
    // indexes.
    EXPECT_EQ(store().track(std::nullopt, midnight, midnight.addSecs(3600)).value().size(), 1);
    EXPECT_TRUE(store().track(3, midnight.addSecs(-3600), midnight.addSecs(-1)).value().isEmpty());
}

TEST_P(StoreBehaviour, aDayBoundedTrackIsReadThroughTheDayIndexes)
{
    // 30 days of 200 rows make 6000, enough for an index or a skipped partition to matter to the
    // planner. Each of the 4 vehicles has 50 rows a day, all within the first 200 seconds after
    // noon.
    QList<StoredRecord> records;
    for (int day = 0; day < 30; ++day)
        for (int i = 0; i < 200; ++i)
            records.append({makePosition(1 + i % 4, kNoon.addDays(-day).addSecs(i), i, i), {}});
    writeOk(records);
    if (GetParam() == StoreKind::Postgresql) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("an"));
        const auto location = parseDatabaseLocation(t->dbArgument).value();
        db.setHostName(location.host);
        db.setDatabaseName(location.database);
        ASSERT_TRUE(db.open());
        // ANALYZE gives the planner statistics on the rows just written; without them its choice
        // would rest on defaults. The unnamed query ends with this statement, so it no longer
        // holds the connection when that is closed and removed.
        QSqlQuery(db).exec(QStringLiteral("ANALYZE"));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("an"));
    }
    const auto one = store().explainTrack(2, kNoon.addSecs(-600), kNoon.addSecs(600));
    ASSERT_TRUE(one.ok()) << one.failure().description.toStdString();
    const QString plan = one.value().join(QLatin1Char('\n'));
    const auto all = store().explainTrack(std::nullopt, kNoon.addSecs(-600), kNoon.addSecs(600));
    ASSERT_TRUE(all.ok());
    const QString allPlan = all.value().join(QLatin1Char('\n'));
    if (GetParam() == StoreKind::Sqlite) {
        // The text is SQLite's own plan wording. It shows that both day bounds narrow the index
        // search; a plan with the vehicle alone would read that vehicle's whole history.
        EXPECT_TRUE(plan.contains(
            QStringLiteral("USING INDEX positions_vehicle_day (vehicle=? AND day>? AND day<?)")))
            << plan.toStdString();
        EXPECT_TRUE(allPlan.contains(QStringLiteral("USING INDEX positions_day (day>? AND day<?)")))
            << allPlan.toStdString();
    } else {
        // Only the partitions of the day and the day before it (the bound a day wider) are read.
        const QDate day = kNoon.toLocalTime().date();
        // On PostgreSQL the proof is in the partition names. With 30 daily partitions, the one two
        // days back stands for those that must not be touched.
        for (const QString& p : {plan, allPlan}) {
            EXPECT_TRUE(p.contains(QStringLiteral("positions_d") + day.toString(u"yyyyMMdd")))
                << p.toStdString();
            EXPECT_TRUE(
                p.contains(QStringLiteral("positions_d") + day.addDays(-1).toString(u"yyyyMMdd")))
                << p.toStdString();
            EXPECT_FALSE(
                p.contains(QStringLiteral("positions_d") + day.addDays(-2).toString(u"yyyyMMdd")))
                << p.toStdString();
        }
    }
    // A fast plan must still give the right rows: the 50 of vehicle 2 on that one day, as 199
    // seconds lie well within the 600.
    EXPECT_EQ(store().track(2, kNoon.addSecs(-600), kNoon.addSecs(600)).value().size(), 50);
}

TEST_P(StoreBehaviour, followStatesAreKeptAndReplaced)
{
    // A path never followed is no failure: the call succeeds with an empty value, which a follower
    // can tell apart from a stored offset of 0.
    EXPECT_FALSE(store().followState(QStringLiteral("/f/03-20-2026")).value());
    writeOk({}, {{QStringLiteral("/f/03-20-2026"), 120, QStringLiteral("1:2/ab")}});
    writeOk({}, {{QStringLiteral("/f/03-20-2026"), 240, QStringLiteral("1:2/ab")}});
    const auto state = store().followState(QStringLiteral("/f/03-20-2026"));
    ASSERT_TRUE(state.ok() && state.value());
    // The path is the key. The second write for it replaces the first, so 240 is read back and not
    // 120.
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
    // The days at offsets 0 and -1 are kept, those at -2 and -3 go: 2 days of 7 rows, 14 deleted
    // and 14 left.
    const QDate firstKept = kNoon.toLocalTime().date().addDays(-1);
    qint64 total = 0;
    // SQLite needs at least three calls for 14 rows at 5 a call, PostgreSQL two for its two
    // partitions, and one more call returns 0 to tell the caller that it is done. Ten turns bound
    // the loop should that 0 not come.
    for (int step = 0; step < 10; ++step) {
        const auto deleted = store().deleteDaysBefore(firstKept, 5);
        ASSERT_TRUE(deleted.ok());
        // PostgreSQL drops a day's partition whole.
        if (GetParam() == StoreKind::Sqlite)
            EXPECT_LE(deleted.value(), 5);
        else
            EXPECT_TRUE(deleted.value() == 7 || deleted.value() == 0) << deleted.value();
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
    // Closes the first connection, so that what is read next comes from the database and not from
    // the state of an open store.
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
        // The inner block ends the life of q and db before removeDatabase is called after it; Qt
        // requires that no handle or query still uses the connection.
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

// A store of schema version 1 as ombrel-fleet made them, with data, in either dialect.
QStringList versionOneStore(StoreKind kind)
{
    // Gives the statements in the order in which they must run: tables, indexes, then rows. The
    // old layout is written out here instead of being taken from the store, so the upgrade tests
    // keep testing it when the current schema changes.
    const bool pg = kind == StoreKind::Postgresql;
    const QString id =
        pg ? QStringLiteral("BIGSERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY");
    const QString blob = pg ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    QStringList sql = {
        QStringLiteral(
            "CREATE TABLE fleet_meta (key VARCHAR(64) PRIMARY KEY, value TEXT NOT NULL)"),
        QStringLiteral(
            "CREATE TABLE positions (id %1, arrival_ms BIGINT, day VARCHAR(10) NOT NULL, "
            "station TEXT NOT NULL, vehicle INTEGER NOT NULL, lat DOUBLE PRECISION NOT "
            "NULL, lon DOUBLE PRECISION NOT NULL, field2 INTEGER NOT NULL, field5 TEXT "
            "NOT NULL, field6 TEXT NOT NULL, report_text TEXT NOT NULL, raw %2, origin "
            "TEXT)")
            .arg(id, blob),
        QStringLiteral("CREATE UNIQUE INDEX positions_origin ON positions (origin)"),
        QStringLiteral(
            "CREATE INDEX positions_vehicle_day ON positions (vehicle, day, arrival_ms)"),
        QStringLiteral("CREATE INDEX positions_arrival ON positions (arrival_ms)"),
        QStringLiteral("CREATE INDEX positions_day ON positions (day)"),
        QStringLiteral(
            "CREATE TABLE latest (vehicle INTEGER PRIMARY KEY, arrival_ms BIGINT, day "
            "VARCHAR(10) NOT NULL, station TEXT NOT NULL, lat DOUBLE PRECISION NOT NULL, "
            "lon DOUBLE PRECISION NOT NULL, field2 INTEGER NOT NULL, field5 TEXT NOT "
            "NULL, field6 TEXT NOT NULL, report_text TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE daily_counts (day VARCHAR(10) NOT NULL, vehicle INTEGER NOT "
                       "NULL, reports BIGINT NOT NULL, PRIMARY KEY (day, vehicle))%1")
            .arg(pg ? QString() : QStringLiteral(" WITHOUT ROWID")),
        QStringLiteral("CREATE TABLE follow_state (path TEXT PRIMARY KEY, file_offset BIGINT NOT "
                       "NULL, identity TEXT NOT NULL)"),
        QStringLiteral("INSERT INTO fleet_meta VALUES ('schema_version', '1')"),
    };
    // Vehicle 1: two live reports on 2026-12-22 and 23; vehicle 2: two logged records of
    // 2026-12-20 (no time), the second its latest.
    const qint64 noonMs = kNoon.toMSecsSinceEpoch();
    // The ids jump from 3 to 7, so an upgrade that renumbered the rows would be noticed. The
    // latest table below has no id column; the upgrade has to find out which position each of its
    // rows shows.
    const QString rows = QStringLiteral(
        "INSERT INTO positions (id, arrival_ms, day, station, vehicle, lat, lon, field2, field5, "
        "field6, report_text, raw, origin) VALUES "
        "(1, %1, '2026-12-22', 's', 1, 60.5, 5.25, 5, 'A', 'x3', 'one', NULL, NULL), "
        "(2, NULL, '2026-12-20', 'log', 2, 61, 6, 5, 'A', 'x3', 'two', NULL, '12-20-2026:a:0:b'), "
        "(3, NULL, '2026-12-20', 'log', 2, 62, 7, 5, 'A', 'x3', 'three', NULL, "
        "'12-20-2026:a:9:c'), "
        "(7, %2, '2026-12-23', 's', 1, 63, 8, 5, 'A', 'x3', 'four', NULL, NULL)");
    // 86,400,000 ms is one day, which puts row 1 at noon UTC on 22 December and row 7 at noon on
    // the 23rd. The stored days are fixed texts and do not follow the local zone.
    sql.append(rows.arg(noonMs - 86'400'000).arg(noonMs));
    // Rows inserted with explicit ids do not move a PostgreSQL sequence. Setting it to 7 makes the
    // next id 8, as in a store that had grown normally.
    if (pg)
        sql.append(QStringLiteral("SELECT setval('positions_id_seq', 7)"));
    sql.append(
        QStringLiteral(
            "INSERT INTO latest VALUES (1, %1, '2026-12-23', 's', 63, 8, 5, 'A', 'x3', 'four'), "
            "(2, NULL, '2026-12-20', 'log', 62, 7, 5, 'A', 'x3', 'three')")
            .arg(noonMs));
    // The counts match the rows above: one a day for vehicle 1 and two on 20 December for vehicle
    // 2.
    sql.append(QStringLiteral("INSERT INTO daily_counts VALUES ('2026-12-22', 1, 1), "
                              "('2026-12-23', 1, 1), ('2026-12-20', 2, 2)"));
    sql.append(QStringLiteral("INSERT INTO follow_state VALUES ('/logs/12-20-2026', 99, 'id')"));
    return sql;
}

// Leaves the database empty and opens no store in SetUp: each test first lays down the old schema
// with runRaw, then opens it through Store::open, which performs the upgrade.
class StoreUpgrade : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        if (GetParam() == StoreKind::Sqlite) {
            argument = dir.filePath(QStringLiteral("old.sqlite"));
        } else {
            PgCluster* cluster = PgCluster::shared();
            ASSERT_TRUE(cluster) << PgCluster::why().toStdString();
            argument = cluster->createDatabase();
        }
        location = parseDatabaseLocation(argument).value();
    }
    // Runs statements past the store, on either database. The inner block destroys the query and
    // the handle before the connection is removed by name.
    void runRaw(const QStringList& statements)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(GetParam() == StoreKind::Sqlite
                                                            ? QStringLiteral("QSQLITE")
                                                            : QStringLiteral("QPSQL"),
                                                        QStringLiteral("raw"));
            if (GetParam() == StoreKind::Sqlite) {
                db.setDatabaseName(location.sqlitePath);
            } else {
                db.setHostName(location.host);
                db.setDatabaseName(location.database);
            }
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            for (const QString& sql : statements)
                ASSERT_TRUE(q.exec(sql))
                    << sql.toStdString() << ": " << q.lastError().text().toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }

    // The first column of each row of one query.
    QStringList rawRows(const QString& sql)
    {
        QStringList rows;
        {
            // PostgreSQL alone, unlike runRaw: the questions asked through it concern partitions
            // and ONLY, which SQLite does not have.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("rows"));
            db.setHostName(location.host);
            db.setDatabaseName(location.database);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
            while (q.next())
                rows.append(q.value(0).toString());
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("rows"));
        return rows;
    }
    // Lists the direct partitions of positions by name, each with its bounds as PostgreSQL prints
    // them, such as "positions_d20261220 FOR VALUES FROM ('2026-12-20') TO ('2026-12-21')". A
    // plain table has no children, so the list is empty before the upgrade.
    QStringList partitions()
    {
        return rawRows(QStringLiteral(
            "SELECT c.relname || ' ' || pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i "
            "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'positions'::regclass "
            "ORDER BY c.relname"));
    }

    QTemporaryDir dir;
    QString argument;
    DatabaseLocation location;
};

// The same fixture, on PostgreSQL alone.
class StoreUpgradePostgresql : public StoreUpgrade
{
};

TEST_P(StoreUpgradePostgresql, theOldTableBecomesOnePartitionAndNewDaysGetTheirOwn)
{
    runRaw(versionOneStore(StoreKind::Postgresql));
    auto opened = Store::open(location);
    ASSERT_TRUE(opened.ok()) << opened.failure().description.toStdString();
    Store& store = *opened.value();
    // The rows stayed in their table, now the partition of every day up to its last.
    EXPECT_EQ(partitions(), QStringList({QStringLiteral(
                                "positions_legacy FOR VALUES FROM (MINVALUE) TO ('2026-12-24')")}));
    EXPECT_EQ(rawRows(QStringLiteral("SELECT COUNT(*) FROM ONLY positions_legacy")),
              QStringList({QStringLiteral("4")}));

    // A live report of a new day gets that day's partition; an import of an old day goes into
    // the old table, whose key still knows its origins.
    const QDateTime later(QDate(2026, 12, 27), QTime(12, 0), Qt::UTC);
    // An untimed record of 20 December, written twice below: under an origin the old table holds
    // already, and under a new one. The first is the expected duplicate, the second adds a row to
    // the old table.
    Position old = makePosition(2, later);
    old.day = QDate(2026, 12, 20);
    old.arrival.reset();
    const auto written = store.write({{makePosition(1, later), {}},
                                      {old, QStringLiteral("12-20-2026:a:0:b")},
                                      {old, QStringLiteral("12-20-2026:a:50:z")}},
                                     {});
    ASSERT_TRUE(written.ok()) << written.failure().description.toStdString();
    EXPECT_EQ(written.value().duplicates, 1);
    const QString newDay = later.toLocalTime().date().toString(u"yyyyMMdd");
    EXPECT_TRUE(partitions().contains(
        QStringLiteral("positions_d%1 FOR VALUES FROM ('%2') TO ('%3')")
            .arg(newDay, later.toLocalTime().date().toString(Qt::ISODate),
                 later.toLocalTime().date().addDays(1).toString(Qt::ISODate))))
        << partitions().join(u'|').toStdString();
    // ONLY counts the rows held by this table itself: the 4 old ones and the one import. The
    // report of 27 December went into its own partition.
    EXPECT_EQ(rawRows(QStringLiteral("SELECT COUNT(*) FROM ONLY positions_legacy")),
              QStringList({QStringLiteral("5")}));

    // Retention: the old table loses its old days in slices while some of its days are kept...
    QList<qint64> steps;
    // 20 December has 3 rows by now, two old and one imported. At 2 a call that gives 2, then 1,
    // then 0; the rows of the 22nd and 23rd remain. The size check ends the loop if 0 never comes.
    for (qint64 n = 1; n > 0 && steps.size() < 10;) {
        const auto deleted = store.deleteDaysBefore(QDate(2026, 12, 21), 2);
        ASSERT_TRUE(deleted.ok()) << deleted.failure().description.toStdString();
        n = deleted.value();
        steps.append(n);
    }
    EXPECT_EQ(steps, QList<qint64>({2, 1, 0}));
    EXPECT_EQ(rawRows(QStringLiteral("SELECT COUNT(*) FROM ONLY positions_legacy")),
              QStringList({QStringLiteral("2")}));
    // ...and goes whole once all its days are old; then the new days' partitions, one a call.
    EXPECT_EQ(store.deleteDaysBefore(QDate(2026, 12, 24), 1).value(), 2);
    // The call before returned 2 despite its limit of 1, since a partition whose days are all old
    // is dropped whole. What is left is the partition of 27 December.
    EXPECT_EQ(partitions().size(), 1);
    EXPECT_EQ(store.deleteDaysBefore(QDate(2026, 12, 24), 1).value(), 0);
    EXPECT_EQ(store.deleteDaysBefore(QDate(2027, 1, 1), 1).value(), 1);
    EXPECT_TRUE(partitions().isEmpty());
    EXPECT_EQ(store.positionCount().value(), 0);

    // With the old table gone, an old day gets a partition of its own too.
    ASSERT_TRUE(store.write({{old, QStringLiteral("12-20-2026:a:0:b")}}, {}).ok());
    // The origin was a duplicate earlier in this test. Its row went with the old table, so the
    // same origin is stored again, as the track below confirms.
    EXPECT_EQ(partitions(),
              QStringList({QStringLiteral("positions_d20261220 FOR VALUES FROM ('2026-12-20') TO "
                                          "('2026-12-21')")}));
    EXPECT_EQ(store.track(2, std::nullopt, std::nullopt).value().size(), 1);
}

TEST_P(StoreUpgrade, aVersionOneStoreKeepsItsDataAndTakesTheStoresOrder)
{
    runRaw(versionOneStore(GetParam()));
    auto opened = Store::open(location);
    ASSERT_TRUE(opened.ok()) << opened.failure().description.toStdString();
    Store& store = *opened.value();

    EXPECT_EQ(store.positionCount().value(), 4);
    const auto one = store.track(1, std::nullopt, std::nullopt).value();
    ASSERT_EQ(one.size(), 2);
    // The old ids survive the upgrade. The track's order rests on them, so new numbers could
    // reorder a vehicle's history.
    EXPECT_EQ(one[0].id, 1);
    EXPECT_EQ(one[1].id, 7);
    EXPECT_EQ(one[1].text, QStringLiteral("four"));
    const auto two = store.track(2, std::nullopt, std::nullopt).value();
    ASSERT_EQ(two.size(), 2);
    EXPECT_FALSE(two[0].arrival);
    EXPECT_EQ(store.followState(QStringLiteral("/logs/12-20-2026")).value()->offset, 99);
    auto now = store.vehiclesNow(kNoon, 5, 60).value();
    ASSERT_EQ(now.size(), 2);
    EXPECT_EQ(now[0].last.text, QStringLiteral("four"));
    EXPECT_EQ(now[1].last.text, QStringLiteral("three"));
    // The latest rows found the positions they show.
    EXPECT_EQ(now[0].last.id, 7);
    // Vehicle 2 has two untimed rows of the same day; its latest shows the text "three", which
    // belongs to id 3 and not to id 2.
    EXPECT_EQ(now[1].last.id, 3);
    // The old counts are kept under the fixed day 2026-12-23. In a zone where kNoon already falls
    // on the 24th, there is no count for today and 0 is right.
    EXPECT_EQ(now[0].reportsToday, kNoon.toLocalTime().date() == QDate(2026, 12, 23) ? 1 : 0);

    // A record already stored stays a duplicate; the old latest rows know their positions: an
    // untimed record of vehicle 2's day stored later replaces its latest, one of vehicle 1's
    // day does not replace a live one.
    Position again = two[0];
    const auto dup = store.write({{again, QStringLiteral("12-20-2026:a:0:b")}}, {});
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(dup.value().duplicates, 1);
    Position logged = two[1];
    logged.text = QStringLiteral("five");
    // Copies vehicle 1's live row, day included, and clears its arrival. It is stored later than
    // the live one, so it would become the latest if storage order alone decided.
    Position untimedOne = one[1];
    untimedOne.arrival.reset();
    untimedOne.text = QStringLiteral("six");
    ASSERT_TRUE(store
                    .write({{logged, QStringLiteral("12-20-2026:a:20:d")},
                            {untimedOne, QStringLiteral("12-23-2026:a:0:e")}},
                           {})
                    .ok());
    now = store.vehiclesNow(kNoon, 5, 60).value();
    // Vehicle 1 keeps its timed report. Vehicle 2 had an untimed latest of the same day, so the
    // record stored later takes its place. Both outcomes need the upgraded latest rows to be
    // ranked like newly written ones.
    EXPECT_EQ(now[0].last.text, QStringLiteral("four"));
    EXPECT_EQ(now[1].last.text, QStringLiteral("five"));
    // New ids follow the old ones, also after every old row is gone.
    while (store.deleteDaysBefore(QDate(2027, 1, 1), 100).value() > 0) {
    }
    EXPECT_EQ(store.positionCount().value(), 0);
    ASSERT_TRUE(store.write({{makePosition(1, kNoon.addSecs(-7200), 1, 1), {}}}, {}).ok());
    const auto fresh = store.track(1, std::nullopt, std::nullopt).value();
    ASSERT_EQ(fresh.size(), 1);
    // The old ids ended at 7 and two records were stored after the upgrade, so the new id must be
    // above 9. Starting again from a low number in the emptied table would hide new rows from a
    // reader that goes on from the last id it saw.
    EXPECT_GT(fresh[0].id, 7 + 2);
    // This report is two hours older than the latest row that was deleted, so it shows up only if
    // the deletion cleared that row as well.
    EXPECT_DOUBLE_EQ(store.vehiclesNow(kNoon, 5, 60).value()[0].last.lat, 1);

    // Opened again: nothing more to upgrade, the version is this program's.
    opened = Result<std::unique_ptr<Store>>(Failure{});
    auto reopened = Store::open(location);
    ASSERT_TRUE(reopened.ok()) << reopened.failure().description.toStdString();
    QSqlDatabase raw = QSqlDatabase::addDatabase(
        GetParam() == StoreKind::Sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"),
        QStringLiteral("check"));
    if (GetParam() == StoreKind::Sqlite) {
        raw.setDatabaseName(location.sqlitePath);
    } else {
        raw.setHostName(location.host);
        raw.setDatabaseName(location.database);
    }
    ASSERT_TRUE(raw.open());
    {
        // The query has a block of its own so that it is gone before the connection is closed and
        // removed.
        QSqlQuery q(raw);
        ASSERT_TRUE(
            q.exec(QStringLiteral("SELECT value FROM fleet_meta WHERE key = 'schema_version'")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), Store::kSchemaVersion);
    }
    raw.close();
    raw = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreUpgrade,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);
TEST_P(StoreUpgradePostgresql, aDayThatIsNotADateStopsTheUpgradeAndChangesNothing)
{
    QStringList sql = versionOneStore(StoreKind::Postgresql);
    // A text that no partition bound can take as a date, put into one row of an otherwise valid
    // old store.
    sql.append(QStringLiteral("UPDATE positions SET day = 'someday' WHERE id = 7"));
    runRaw(sql);
    const auto refused = Store::open(location);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.failure().description.contains(QStringLiteral("not a date (someday)")))
        << refused.failure().description.toStdString();
    // The version, the row count and the absence of partitions together show that the refused
    // upgrade left nothing half done: the store can still be corrected and opened again.
    EXPECT_EQ(rawRows(QStringLiteral("SELECT value FROM fleet_meta WHERE key = 'schema_version'")),
              QStringList({QStringLiteral("1")}));
    EXPECT_EQ(rawRows(QStringLiteral("SELECT COUNT(*) FROM positions")),
              QStringList({QStringLiteral("4")}));
    EXPECT_TRUE(partitions().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(OneStore, StoreUpgradePostgresql, testing::Values(StoreKind::Postgresql),
                         storeKindName);

TEST(PostgresqlStore, vehiclesNowFailsWhileTheServerIsGoneAndAnswersAfterAReconnect)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    // The cluster is shared between tests, so the server stopped below has to be running again
    // when this test ends.
    PgCluster* cluster = PgCluster::shared();
    ASSERT_TRUE(t->store->write({{makePosition(1, kNoon), {}}}, {}).ok());
    // A first successful read before the stop, so the later failure concerns a connection, and
    // whatever was prepared on it, that worked a moment ago.
    ASSERT_EQ(t->store->vehiclesNow(kNoon, 5, 60).value().size(), 1);

    ASSERT_TRUE(cluster->stop());
    const auto gone = t->store->vehiclesNow(kNoon, 5, 60);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.failure().description.contains(QStringLiteral("cannot read database")))
        << gone.failure().description.toStdString();

    ASSERT_TRUE(cluster->start());
    // A false result means that the reconnect worked. The next read then goes through the same
    // Store object, without opening it anew.
    ASSERT_FALSE(t->store->reconnect());
    const auto back = t->store->vehiclesNow(kNoon, 5, 60);
    ASSERT_TRUE(back.ok()) << back.failure().description.toStdString();
    ASSERT_EQ(back.value().size(), 1);
    EXPECT_EQ(back.value()[0].reportsToday, 1);
}

TEST(PostgresqlStore, idsOfSeveralWritersFollowTheOrderOfTheirCommits)
{
    // Two services write one database; a reader never sees a row appear below an id it has
    // already seen (so a reader that goes on from the last id it read misses nothing).
    PgCluster* cluster = PgCluster::shared();
    ASSERT_TRUE(cluster) << PgCluster::why().toStdString();
    const DatabaseLocation location = parseDatabaseLocation(cluster->createDatabase()).value();
    // Creates the schema before the threads start, so the writers do not compete to create the
    // tables.
    ASSERT_TRUE(Store::open(location).ok());
    std::atomic<int> running = 2;
    std::atomic<bool> failed = false;
    // Each writer opens its own store inside its thread, since a Qt SQL connection may be used
    // only in the thread that created it. The inner block closes the store before running is
    // lowered.
    auto writer = [&](int vehicle) {
        {
            auto store = Store::open(location);
            if (!store) {
                failed = true;
            } else {
                // 60 batches of 40 rows, 2400 per writer, give the two transactions many chances
                // to overlap. A failure in either writer stops both early.
                for (int b = 0; b < 60 && !failed; ++b) {
                    QList<StoredRecord> batch;
                    for (int i = 0; i < 40; ++i)
                        batch.append({makePosition(vehicle, kNoon.addSecs(b)), {}});
                    if (!store.value()->write(batch, {}).ok())
                        failed = true;
                }
            }
        }
        --running;
    };
    std::thread first(writer, 1);
    std::thread second(writer, 2);

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("reader"));
    db.setHostName(location.host);
    db.setDatabaseName(location.database);
    ASSERT_TRUE(db.open());
    int violations = 0;
    int looks = 0;
    {
        QSqlQuery q(db);
        qint64 seenMax = 0;
        qint64 seenCount = 0;
        // Each look first checks the previous one. If rows 41 to 80 were seen (maximum 80, count
        // 40) and rows 1 to 40 were committed afterwards, the count up to 80 would now be 80 and
        // not 40: a violation. The second condition guarantees one look even if the writers finish
        // at once.
        while (running > 0 || looks == 0) {
            ++looks;
            ASSERT_TRUE(q.exec(
                QStringLiteral("SELECT COUNT(*) FROM positions WHERE id <= %1").arg(seenMax)));
            ASSERT_TRUE(q.next());
            if (q.value(0).toLongLong() != seenCount)
                ++violations;
            // The maximum and the count must come from one statement, which sees a single
            // snapshot. Taken by two statements, a commit between them would look like a
            // violation.
            ASSERT_TRUE(
                q.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0), COUNT(*) FROM positions")));
            ASSERT_TRUE(q.next());
            seenMax = q.value(0).toLongLong();
            seenCount = q.value(1).toLongLong();
        }
    }
    first.join();
    second.join();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    EXPECT_FALSE(failed);
    EXPECT_EQ(violations, 0) << "in " << looks << " looks";
}

TEST(SqliteStore, usesWalAndCreatesItsFolder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deep/er/fleet.sqlite"));
    auto store = Store::open(parseDatabaseLocation(path).value());
    ASSERT_TRUE(store.ok()) << store.failure().description.toStdString();
    ASSERT_TRUE(store.value()->write({{makePosition(1, kNoon), {}}}, {}).ok());
    // SQLite removes the -wal file when the last connection closes, so this has to be checked
    // while the store is still open and after a write.
    EXPECT_TRUE(QFile::exists(path + QStringLiteral("-wal")));
}

TEST(SqliteStore, aFileThatCannotBeOpenedIsNamedInTheFailure)
{
    QTemporaryDir dir;
    // A plain file stands where the path below needs a folder, so neither the folder nor the
    // database can be created, whatever the user's rights.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath(QStringLiteral("file/fleet.sqlite"));
    const auto store = Store::open(parseDatabaseLocation(path).value());
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(store.failure().description.contains(path));
}

TEST(SqliteStore, aNewStoreAndItsFoldersArePrivateWhateverTheUmask)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data/Velmarin Ombrel/fleet.sqlite"));
    // With no umask, nothing but the store itself narrows the modes it asks for. The umask belongs
    // to the whole process, so it is put back right after the open and before anything can end the
    // test.
    const mode_t old = ::umask(0);
    auto store = Store::open(parseDatabaseLocation(path).value());
    ::umask(old);
    ASSERT_TRUE(store.ok()) << store.failure().description.toStdString();
    // A write makes sure that the -wal and -shm files exist when their modes are read.
    ASSERT_TRUE(store.value()->write({{makePosition(1, QDateTime::currentDateTimeUtc()), {}}}, {}));
    auto mode = [](const QString& p) {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0) << p.toStdString();
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
        // that files and folders compare with plain octal numbers.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("data"))), 0700u);
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("data/Velmarin Ombrel"))), 0700u);
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(path + QStringLiteral("-wal")), 0600u);
    EXPECT_EQ(mode(path + QStringLiteral("-shm")), 0600u);
    // A folder that was there before keeps its mode.
    EXPECT_EQ(mode(dir.path()), 0700u); // QTemporaryDir's own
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
        // The connection is closed and its handles destroyed before its name is removed, so that
        // the name is free for the next call.
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other-program"));
}

// The opened store is a temporary and closes at the end of the statement. As the last connection,
// it folds the WAL back into the file, so callers find one complete database file.
void makeStore(const QString& path)
{
    ASSERT_TRUE(Store::open(parseDatabaseLocation(path).value()).ok());
}

// Reads the application id straight from the file: SQLite's header keeps it as four big-endian
// bytes at offset 68, hence 72 bytes to read. Going through SQLite could itself touch the file. A
// missing or short file gives 0, the same as an id that was never set.
quint32 applicationIdOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = file.read(72);
    return header.size() == 72 ? qFromBigEndian<quint32>(header.constData() + 68) : 0;
}

TEST(SqliteStore, aRowWrittenAroundTheStoreDoesNotTakeAnIdItGives)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fleet.sqlite"));
    auto store = Store::open(parseDatabaseLocation(path).value());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store.value()->write({{makePosition(1, kNoon), {}}}, {}).ok());
    // Another connection takes id 1000 while the store is open and has given out one id itself.
    // The next id must be above 1000, so the store cannot rely on a number it remembers.
    runSqlite(path, {QStringLiteral(
                        "INSERT INTO positions (id, day, station, vehicle, lat, lon, field2, "
                        "field5, field6, report_text) VALUES (1000, '2026-12-23', 's', 1, 0, 0, "
                        "0, '', '', '')")});
    const auto written = store.value()->write({{makePosition(1, kNoon.addSecs(1)), {}}}, {});
    ASSERT_TRUE(written.ok()) << written.failure().description.toStdString();
    const auto track = store.value()->track(1, std::nullopt, std::nullopt).value();
    ASSERT_EQ(track.size(), 3);
    EXPECT_GT(track[2].id, 1000);
}

// A way to prepare the path and the words expected in the refusal. The name also becomes part of
// the test's name, where GoogleTest takes letters, digits and underscores.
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
    // For the case where nothing is made the open fails and the bytes stay empty; that case is one
    // of those that are accepted, so they are not compared.
    const QByteArray bytes = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray();
    before.close();
    // Hidden entries are included, so that a journal, -wal or -shm file left beside a refused
    // database is noticed as well as a change to the file itself.
    const QStringList listing =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);

    auto opened = Store::open(parseDatabaseLocation(path).value());
    if (!*c.refusal) {
        ASSERT_TRUE(opened.ok()) << opened.failure().description.toStdString();
        ASSERT_TRUE(opened.value()->write({{makePosition(1, kNoon), {}}}, {}).ok());
        EXPECT_GE(opened.value()->positionCount().value(), 1);
        // Closes the store before the header is read. Until then a new application id may still be
        // in the WAL and not in the main file.
        opened = Result<std::unique_ptr<Store>>(Failure{});
        // Holds for each accepted case, including a store that came without the id: opening it
        // adds the id.
        EXPECT_EQ(applicationIdOf(path), Store::kSqliteApplicationId);
        return;
    }
    ASSERT_FALSE(opened.ok());
    const QString message = opened.failure().description;
    // The message is checked in three parts: the path at the start, the reason of this case in the
    // middle, and the assurance at the end, which the comparisons below then prove.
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

// An empty refusal means that the file is used, any other text that it is refused and left
// unchanged. The makers may use ASSERT because they return void.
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
         // An id of 0 is SQLite's default, so this gives a store that its tables alone can
         // identify.
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 0")});
         ASSERT_EQ(applicationIdOf(path), 0u);
     },
     ""},
    {"stampedStore", [](const QString& path) { makeStore(path); }, ""},
    {"anotherProgramsDatabase",
     [](const QString& path) {
         // The tables are created as c, a, b and expected as a, b, c, so the message sorts the
         // names and does not depend on the order of creation.
         runSqlite(path,
                   {QStringLiteral("CREATE TABLE c (x)"), QStringLiteral("CREATE TABLE a (x)"),
                    QStringLiteral("CREATE TABLE b (x)"),
                    QStringLiteral("INSERT INTO a VALUES (1)")});
     },
     "it is not an ombrel-fleet store (it holds the tables a, b, c)"},
    {"anotherProgramsDatabaseInWalMode",
     [](const QString& path) {
         // WAL mode is recorded in the file and outlasts the connection. Merely reading such a
         // database can create -wal and -shm files beside it, which the listing would reveal.
         runSqlite(path, {QStringLiteral("PRAGMA journal_mode=WAL"),
                          QStringLiteral("CREATE TABLE notes (x)"),
                          QStringLiteral("INSERT INTO notes VALUES (1)")});
     },
     "it is not an ombrel-fleet store (it holds the table notes)"},
    {"ourTablesAndOneMore",
     [](const QString& path) {
         makeStore(path);
         // With the id removed, the contents have to decide, and one foreign object is enough to
         // refuse. It is a view, yet it is listed among the tables, in its place between events
         // and fences.
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 0"),
                          QStringLiteral("CREATE VIEW extra AS SELECT 1")});
     },
     "(it holds the tables alert_state, commands, daily_counts, events, extra, fences, "
     "fleet_meta, follow_state, latest, messages, positions, webhook_outbox)"},
    {"ourTablesWithoutASchemaVersion",
     [](const QString& path) {
         makeStore(path);
         // The tables are all there, but without the version row they do not prove that the file
         // is a store.
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 0"),
                          QStringLiteral("DELETE FROM fleet_meta")});
     },
     "it is not an ombrel-fleet store"},
    {"anotherApplicationId",
     [](const QString& path) {
         makeStore(path);
         // 305419896 is 0x12345678 in hexadecimal, the form in which the message gives it. A
         // foreign id outweighs the tables, which are the right ones here.
         runSqlite(path, {QStringLiteral("PRAGMA application_id = 305419896")});
     },
     "it belongs to another program (its application id is 0x12345678)"},
    {"textFile",
     [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         // 15 bytes repeated 20 times make 300, longer than SQLite's 100-byte header, so the
         // refusal rests on the content and not on a short read.
         f.write(QByteArray("not a database\n").repeated(20));
     },
     "it is not an SQLite database"},
    {"shortFile",
     [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         // These 15 characters are SQLite's signature without the zero byte that completes it at
         // 16, so a comparison of the text alone would wrongly accept the file.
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
