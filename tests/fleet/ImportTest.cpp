/*
 * Imports daily log files into each kind of store and checks what is stored, refused or recognised
 * as already there. A log is written into the test's temporary directory, its path goes to
 * importDailyLog, and the rows are read back through the store, so the counts in the outcome are
 * checked against the positions themselves.
 */
#include "tests/fleet/support/FleetTestSupport.h"
#include "fleet/ingest/LogReading.h"

#include <QFile>

using namespace fleet;

namespace {

class ImportBehaviour : public testing::TestWithParam<StoreKind>
{
};

TEST_P(ImportBehaviour, loadsADayInOrderWithoutTimesAndTwiceAddsNothing)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    const QString path = t->dir.filePath(QStringLiteral("03-20-2026"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Five lines go in. The third breaks off inside its numbers and is the one refused, which
    // leaves four: three for vehicle 1, in file order, and one for vehicle 2.
    file.write(" 1 , 60.1 , 5.1 , 0 ,A,x3, 0 ,|first\r\n"
               " 1 , 60.2 , 5.2 , 0 ,A,x3, 0 ,|second, with commas\r\n"
               " 1 , 60.3 , 5.\r\n" // torn
               " 2 , 61,5 , 6,5 , 1 ,B,x4, 0 ,|decimal comma\r\n"
               " 1 , 60.4 , 5.4 , 0 ,A,x3, 0 ,|last, no CR LF");
    file.close();

    const auto first = importDailyLog(*t->store, path);
    ASSERT_TRUE(first.ok()) << first.failure().description.toStdString();
    EXPECT_EQ(first.value().stored, 4);
    EXPECT_EQ(first.value().refused, 1);
    const auto again = importDailyLog(*t->store, path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().stored, 0);
    EXPECT_EQ(again.value().duplicates, 4);
    EXPECT_EQ(t->store->positionCount().value(), 4);

    const QList<Position> one = t->store->track(1, std::nullopt, std::nullopt).value();
    ASSERT_EQ(one.size(), 3);
    EXPECT_EQ(one[0].text, QStringLiteral("first"));
    EXPECT_EQ(one[1].text, QStringLiteral("second, with commas"));
    EXPECT_EQ(one[2].text, QStringLiteral("last, no CR LF"));
    // The last record never got its line end, so it is stored without raw bytes.
    EXPECT_FALSE(one[2].raw);
    EXPECT_TRUE(one[0].raw);
    for (const Position& p : one) {
        EXPECT_FALSE(p.arrival);
        EXPECT_EQ(p.day, QDate(2026, 3, 20));
    }
    const QList<Position> two = t->store->track(2, std::nullopt, std::nullopt).value();
    ASSERT_EQ(two.size(), 1);
    EXPECT_DOUBLE_EQ(two[0].lat, 61.5);
    EXPECT_DOUBLE_EQ(two[0].lon, 6.5);
}

TEST_P(ImportBehaviour, refusesAFileThatIsNotADailyLog)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    // The first name is no date. The second is a proper daily log name, but no such file was
    // written.
    EXPECT_FALSE(importDailyLog(*t->store, t->dir.filePath(QStringLiteral("GPS.GPS"))).ok());
    EXPECT_FALSE(importDailyLog(*t->store, t->dir.filePath(QStringLiteral("01-01-2026"))).ok());
}

INSTANTIATE_TEST_SUITE_P(BothStores, ImportBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

} // namespace
