// The exports' cursor against SQLite and PostgreSQL alike: the rows and order of Store::track()
// in batches of whole days, exports streamed from it with the bytes of the whole-list writers,
// the connection left as it was, and a database that fails in the middle.

#include "fleet/store/PositionCursor.h"

#include "fleet/core/DatabaseLocation.h"
#include "fleet/export/Export.h"
#include "tests/fleet/support/FleetTestSupport.h"

#include <QBuffer>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <limits>

using namespace fleet;

namespace {

const QDateTime kMorning(QDate(2026, 12, 22), QTime(6, 0), Qt::UTC);

class PositionCursorBehaviour : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
        // Five vehicles over three days, written out of vehicle order and in several batches;
        // some times unknown (they stay behind the report stored before them), some stored late
        // with an earlier time (track() puts them back in time order), one outside the globe.
        QList<StoredRecord> records;
        for (int i = 0; i < 60; ++i) {
            for (const int vehicle : {4, 1, 9, 2, 7}) {
                Position p = makePosition(vehicle, kMorning.addSecs(i * 2400 + vehicle),
                                          60 + i * 0.01, 5 + vehicle * 0.1);
                if (i % 9 == 4)
                    p.arrival.reset();
                if (i % 13 == 6)
                    p.arrival = p.arrival->addSecs(-3 * 2400);
                if (vehicle == 9 && i == 10)
                    p.lat = 120;
                p.text = QStringLiteral("v%1 #%2, \"x\"").arg(vehicle).arg(i);
                p.raw.reset();
                records.append({p, {}});
            }
            if (i % 20 == 19) {
                ASSERT_TRUE(t->store->write(records, {}).ok());
                records.clear();
            }
        }
    }

    // Every batch of a cursor over the selection, with the checks that hold for each.
    QList<QList<Position>> batches(std::optional<int> vehicle, std::optional<QDateTime> from,
                                   std::optional<QDateTime> to, int batchRows,
                                   int holdMs = PositionCursor::kHoldMs)
    {
        auto cursor = PositionCursor::open(*t->store, vehicle, from, to, batchRows, holdMs);
        EXPECT_TRUE(cursor.ok()) << (cursor ? "" : cursor.failure().description.toStdString());
        QList<QList<Position>> out;
        if (!cursor)
            return out;
        for (;;) {
            const Result<QList<Position>> batch = cursor.value()->next();
            EXPECT_TRUE(batch.ok());
            if (!batch || batch.value().isEmpty())
                break;
            out.append(batch.value());
        }
        return out;
    }

    std::unique_ptr<TestStore> t;
};

void expectSamePositions(const QList<Position>& got, const QList<Position>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "at " << i;
        EXPECT_EQ(got[i].vehicle, want[i].vehicle) << "at " << i;
        EXPECT_EQ(got[i].day, want[i].day) << "at " << i;
        EXPECT_EQ(got[i].arrival, want[i].arrival) << "at " << i;
        EXPECT_EQ(got[i].lat, want[i].lat) << "at " << i;
        EXPECT_EQ(got[i].lon, want[i].lon) << "at " << i;
        EXPECT_EQ(got[i].station, want[i].station) << "at " << i;
        EXPECT_EQ(got[i].field2, want[i].field2) << "at " << i;
        EXPECT_EQ(got[i].field5, want[i].field5) << "at " << i;
        EXPECT_EQ(got[i].field6, want[i].field6) << "at " << i;
        EXPECT_EQ(got[i].text, want[i].text) << "at " << i;
    }
}

TEST_P(PositionCursorBehaviour, givesTheRowsOfTrackInBatchesOfWholeDays)
{
    struct Case
    {
        const char* what;
        std::optional<int> vehicle;
        std::optional<QDateTime> from, to;
    };
    const Case cases[] = {
        {"everything", {}, {}, {}},
        {"one vehicle", 9, {}, {}},
        {"a window across midnight", {}, kMorning.addSecs(12 * 3600), kMorning.addSecs(30 * 3600)},
        {"one vehicle in a window", 2, kMorning.addSecs(3 * 3600), kMorning.addSecs(20 * 3600)},
        {"nothing", 3, {}, {}},
    };
    // A hold of 0: on SQLite every batch comes from a statement of its own.
    for (const int holdMs : {PositionCursor::kHoldMs, 0})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(holdMs);
            const QList<Position> want = t->store->track(c.vehicle, c.from, c.to).value();
            const QList<QList<Position>> got = batches(c.vehicle, c.from, c.to, 7, holdMs);
            QList<Position> all;
            for (qsizetype b = 0; b < got.size(); ++b) {
                if (b + 1 < got.size()) {
                    EXPECT_GE(got[b].size(), 7);
                    // A day never continues into the next batch.
                    EXPECT_TRUE(got[b].back().vehicle != got[b + 1].front().vehicle ||
                                got[b].back().day != got[b + 1].front().day);
                }
                all += got[b];
            }
            expectSamePositions(all, want);
            if (c.vehicle != 3) {
                EXPECT_GT(got.size(), 1);
            }
        }
}

TEST_P(PositionCursorBehaviour, anExportStreamedFromItHasTheBytesOfTheWholeList)
{
    const std::optional<QDateTime> from = kMorning.addSecs(2 * 3600);
    const std::optional<QDateTime> to = kMorning.addSecs(40 * 3600);
    const QList<Position> whole = t->store->track({}, from, to).value();
    for (const ExportFormat format :
         {ExportFormat::Gpx, ExportFormat::Kml, ExportFormat::GeoJson, ExportFormat::Csv}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ExportStream stream(format, buffer);
        for (const QList<Position>& batch : batches({}, from, to, 11))
            EXPECT_TRUE(stream.write(batch));
        EXPECT_TRUE(stream.finish());
        EXPECT_EQ(stream.positionCount(), whole.size());
        EXPECT_EQ(bytes, exportToBytes(format, whole)) << exportFormatName(format).toStdString();
    }
}

TEST_P(PositionCursorBehaviour, theStoreWorksAsBeforeOnceACursorLeftInTheMiddleIsGone)
{
    {
        auto cursor = PositionCursor::open(*t->store, {}, {}, {}, 5);
        ASSERT_TRUE(cursor.ok());
        ASSERT_TRUE(cursor.value()->next().ok());
    }
    Position p = makePosition(3, kMorning, 1, 2);
    ASSERT_TRUE(t->store->write({{p, {}}}, {}).ok());
    EXPECT_EQ(t->store->track(3, {}, {}).value().size(), 1);
    EXPECT_EQ(t->store->positionCount().value(), 301);
}

// The three ways of reading a stored row (track's list, the fleet now, the cursor) give the same
// position for values at the edges of what the columns hold.
TEST_P(PositionCursorBehaviour, everyReaderGivesTheSameValuesAtTheEdgesOfTheColumns)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double lat, lon;
        int field2;
    };
    const Case cases[] = {
        {inf, -inf, 32767}, {1.7976931348623157e308, -4.9e-324, -32768}, {0.1 + 0.2, -0.0, 0}};
    int vehicle = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(vehicle);
        Position p = makePosition(vehicle, kMorning.addSecs(60), c.lat, c.lon,
                                  QStringLiteral("\u00e9\u4e2d \u0001"));
        p.field2 = c.field2;
        p.field5 = QStringLiteral("");
        p.field6 = QStringLiteral("x\ty");
        p.raw.reset();
        ASSERT_TRUE(t->store->write({{p, {}}}, {}).ok());
        const QList<Position> want = t->store->track(vehicle, {}, {}).value();
        ASSERT_EQ(want.size(), 1);
        EXPECT_EQ(want[0].lat, c.lat);
        EXPECT_EQ(want[0].lon, c.lon);
        QList<Position> got;
        for (const QList<Position>& batch : batches(vehicle, {}, {}, 10))
            got += batch;
        expectSamePositions(got, want);
        const QList<VehicleNow> now = t->store->vehiclesNow(kMorning, 5, 60).value();
        const auto shown = std::find_if(
            now.begin(), now.end(), [&](const VehicleNow& v) { return v.last.vehicle == vehicle; });
        ASSERT_NE(shown, now.end());
        expectSamePositions({shown->last}, want);
        ++vehicle;
    }
}

TEST(SqlitePositionCursor, aCursorThatHeldItsReadLongEnoughLetsACheckpointPassBetweenBatches)
{
    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    auto write = [&](int from) {
        QList<StoredRecord> records;
        for (int i = from; i < from + 300; ++i)
            records.append({makePosition(1 + i % 6, kMorning.addSecs(i * 60)), {}});
        ASSERT_TRUE(t->store->write(records, {}).ok());
    };
    write(0);
    auto reader = Store::open(parseDatabaseLocation(t->dbArgument).value());
    ASSERT_TRUE(reader.ok());
    // Frames of the write-ahead log, and how many of them a checkpoint could copy.
    auto checkpoint = [&] {
        QSqlQuery q(QSqlDatabase::database(t->store->connectionName(), false));
        EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) && q.next());
        return std::make_pair(q.value(1).toInt(), q.value(2).toInt());
    };
    int from = 300;
    for (const int holdMs : {60'000, 0}) {
        SCOPED_TRACE(holdMs);
        auto cursor = PositionCursor::open(*reader.value(), {}, {}, {}, 10, holdMs);
        ASSERT_TRUE(cursor.ok());
        ASSERT_TRUE(cursor.value()->next().ok());
        write(from);
        from += 300;
        const auto [frames, copied] = checkpoint();
        EXPECT_GT(frames, 0);
        if (holdMs > 0) {
            EXPECT_LT(copied, frames); // the cursor's read transaction holds it back
        } else {
            EXPECT_EQ(copied, frames);
        }
        // The rest: vehicles 2 to 6 of one day, 50 rows each as the held statement saw them when it
        // began; the other began before 300 and 300 more were stored, and reads them too, except
        // vehicle 1's, whose day it had given.
        qsizetype rows = 0;
        for (auto batch = cursor.value()->next(); batch.ok() && !batch.value().isEmpty();
             batch = cursor.value()->next())
            rows += batch.value().size();
        EXPECT_EQ(rows, holdMs > 0 ? 5 * 50 : 5 * 150);
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, PositionCursorBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

TEST(PostgresqlPositionCursor, aServerThatDropsTheConnectionInTheMiddleFailsTheNextBatch)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    QList<StoredRecord> records;
    for (int i = 0; i < 200; ++i)
        records.append({makePosition(1 + i % 4, kMorning.addSecs(i * 60)), {}});
    ASSERT_TRUE(t->store->write(records, {}).ok());
    auto other = Store::open(parseDatabaseLocation(t->dbArgument).value());
    ASSERT_TRUE(other.ok());

    auto cursor = PositionCursor::open(*t->store, {}, {}, {}, 10);
    ASSERT_TRUE(cursor.ok());
    const auto first = cursor.value()->next();
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first.value().isEmpty());
    QSqlQuery kill(QSqlDatabase::database(other.value()->connectionName(), false));
    ASSERT_TRUE(kill.exec(
        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                       "current_database() AND pid <> pg_backend_pid()")));
    Result<QList<Position>> next = cursor.value()->next();
    for (int i = 0; i < 50 && next.ok() && !next.value().isEmpty(); ++i)
        next = cursor.value()->next(); // rows the server had already sent
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(next.failure().description.contains(QStringLiteral("cannot read database")));
}

} // namespace
