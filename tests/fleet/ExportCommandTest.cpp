// "ombrel-fleet export" over the export writers: the selection by vehicle and time, the window of
// today by default and its longest, standard output or a file, and failures. The writers' own
// formats are tested beside them.

#include "fleet/export/Export.h"
#include "tests/fleet/support/FleetTestSupport.h"

#include <QFile>
#include <QProcess>

using namespace fleet;

namespace {

const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

// Each test gets a fresh SQLite store of 13 positions. run() starts the real program on that store
// and expected() reads the same store through the library, so the two can be compared byte for
// byte.
class ExportCommand : public testing::Test
{
protected:
    void SetUp() override
    {
        t = makeTestStore(StoreKind::Sqlite);
        ASSERT_TRUE(t);
        QList<StoredRecord> records;
        // Steps of 600 s put both vehicles at 12:00, 12:10 and so on to 12:50, six positions each.
        for (int i = 0; i < 6; ++i) {
            records.append({makePosition(1, kNoon.addSecs(600 * i), 60 + i * 0.01, 5), {}});
            records.append({makePosition(2, kNoon.addSecs(600 * i), 61, 6 + i * 0.01), {}});
        }
        Position hostile = makePosition(3, kNoon, 62, 7);
        // Markup, quotes, a comma, a control character and a letter outside ASCII, so every format
        // in these tests has something to escape or to carry through.
        hostile.text = QStringLiteral(u"<b>&\"quote\",\u0001\u00e6");
        records.append({hostile, {}});
        ASSERT_TRUE(t->store->write(records, {}).ok());
    }
    // The fixture has a single process, and the pointer returned is to that one. Read the exit
    // code and the output before the next run() replaces them.
    QProcess* run(const QStringList& arguments)
    {
        process.start(QStringLiteral(OMBREL_FLEET_BINARY),
                      QStringList{QStringLiteral("export"), QStringLiteral("--db"), t->dbArgument} +
                          arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        return &process;
    }
    // Leaving out the vehicle selects all of them, and leaving out a bound leaves that side of the
    // time open.
    QByteArray expected(ExportFormat format, std::optional<int> vehicle,
                        std::optional<QDateTime> from, std::optional<QDateTime> to)
    {
        return exportToBytes(format, t->store->track(vehicle, from, to).value());
    }

    std::unique_ptr<TestStore> t;
    QProcess process;
};

TEST_F(ExportCommand, writesTheSelectedPositionsToStandardOutput)
{
    struct Case
    {
        QStringList arguments;
        ExportFormat format;
        std::optional<int> vehicle;
        std::optional<QDateTime> from;
        std::optional<QDateTime> to;
    };
    const QString dayFrom = QStringLiteral("--from=2026-12-23T00:00:00Z");
    const QString dayTo = QStringLiteral("--to=2026-12-23T23:59:59Z");
    const QDateTime from(QDate(2026, 12, 23), QTime(0, 0), Qt::UTC);
    const QDateTime to(QDate(2026, 12, 23), QTime(23, 59, 59), Qt::UTC);
    // The cases use both "--name value" and "--name=value". In the last one 12:25 is 1500 s after
    // noon, so the end is 12:25 the next day less 1 ms, and the positions at 12:30, 12:40 and
    // 12:50 of both vehicles are in it.
    const QList<Case> cases = {
        {{QStringLiteral("--format"), QStringLiteral("csv"), dayFrom, dayTo},
         ExportFormat::Csv,
         {},
         from,
         to},
        {{QStringLiteral("--format"), QStringLiteral("gpx"), QStringLiteral("--vehicle"),
          QStringLiteral("2"), dayFrom, dayTo},
         ExportFormat::Gpx,
         2,
         from,
         to},
        {{QStringLiteral("--format"), QStringLiteral("geojson"), QStringLiteral("--from"),
          QStringLiteral("2026-12-23T12:10:00Z"), QStringLiteral("--to"),
          QStringLiteral("2026-12-23T12:30:00Z")},
         ExportFormat::GeoJson,
         {},
         kNoon.addSecs(600),
         kNoon.addSecs(1800)},
        {{QStringLiteral("--format=kml"), QStringLiteral("--vehicle=3"), dayFrom, dayTo},
         ExportFormat::Kml,
         3,
         from,
         to},
        // From alone: the day that follows it.
        {{QStringLiteral("--format=csv"), QStringLiteral("--from=2026-12-23T12:25:00Z")},
         ExportFormat::Csv,
         {},
         kNoon.addSecs(1500),
         kNoon.addSecs(1500 + 86400).addMSecs(-1)},
    };
    for (const Case& c : cases) {
        QProcess* p = run(c.arguments);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        const QByteArray want = expected(c.format, c.vehicle, c.from, c.to);
        // Without this, a selection that matched nothing on both sides would pass as equal.
        EXPECT_FALSE(want.isEmpty());
        EXPECT_EQ(p->readAllStandardOutput(), want) << c.arguments.join(' ').toStdString();
    }
    // The selection itself: vehicle 2, and the positions from 12:10 to 12:30 of both.
    EXPECT_EQ(t->store->track(2, {}, {}).value().size(), 6);
    // Both bounds are inclusive: 12:10, 12:20 and 12:30 for two vehicles make six. Vehicle 3 has
    // its position at 12:00 and stays out.
    EXPECT_EQ(t->store->track({}, kNoon.addSecs(600), kNoon.addSecs(1800)).value().size(), 6);
}

TEST_F(ExportCommand, writesAFileWithMinusO)
{
    const QString out = t->dir.filePath(QStringLiteral("fleet.csv"));
    QProcess* p = run({QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-o"), out,
                       QStringLiteral("--from=2026-12-23T00:00:00Z")});
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Open bounds give the same rows as the day from midnight, since all the fixture's positions
    // lie between 12:00 and 12:50 of it.
    const QByteArray want = expected(ExportFormat::Csv, {}, {}, {});
    // One header line and 13 positions. The count works because none of the texts has a line
    // break.
    EXPECT_EQ(want.count('\n'), 14);
    EXPECT_EQ(file.readAll(), want);
}

TEST_F(ExportCommand, aFileThatCannotBeWrittenFailsWithItsName)
{
    // The folder "missing" is not created, so the file cannot be opened whatever the user's rights
    // are, root included.
    const QString out = t->dir.filePath(QStringLiteral("missing/fleet.gpx"));
    QProcess* p =
        run({QStringLiteral("--format"), QStringLiteral("gpx"), QStringLiteral("-o"), out});
    EXPECT_NE(p->exitCode(), 0);
    EXPECT_TRUE(p->readAllStandardError().contains(out.toUtf8()));
}

TEST_F(ExportCommand, withoutATimeItExportsTodayLocal)
{
    // Local midnight, taken once, so that the records and the expected window rest on the same day
    // even if the run takes a while.
    const QDateTime today(QDate::currentDate(), QTime(0, 0), Qt::LocalTime);
    QList<StoredRecord> records;
    // One second before midnight and the next midnight are outside; midnight, 01:00 and the last
    // millisecond are inside. The end comes from addDays and not from 86400 s, because a day with
    // a clock change is 23 or 25 hours long. The loop's t hides the fixture's t until the loop
    // ends.
    for (const QDateTime& t : {today.addSecs(-1), today, today.addSecs(3600),
                               today.addDays(1).addMSecs(-1), today.addDays(1)})
        records.append({makePosition(9, t.toUTC(), 1, 2), {}});
    ASSERT_TRUE(t->store->write(records, {}).ok());
    QProcess* p = run({QStringLiteral("--format=csv"), QStringLiteral("--vehicle=9")});
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    const QByteArray out = p->readAllStandardOutput();
    const QByteArray want =
        expected(ExportFormat::Csv, 9, today.toUTC(), today.addDays(1).addMSecs(-1).toUTC());
    // Midnight up to its last millisecond: three of the five; a run across midnight may see two.
    if (QDate::currentDate() == today.date()) {
        // The header and the three records inside the day.
        EXPECT_EQ(want.count('\n'), 4);
        EXPECT_EQ(out, want);
    }
}

TEST_F(ExportCommand, aWindowLongerThanTheMostIsRefusedAndTheMostIsASetting)
{
    // 1 November to 24 December is 53 days: over the 31 allowed by default and under the 60 set
    // further down, so the same window shows both sides of the limit.
    const QStringList window = {QStringLiteral("--format=csv"),
                                QStringLiteral("--from=2026-11-01T00:00:00Z"),
                                QStringLiteral("--to=2026-12-24T00:00:00Z")};
    QProcess* p = run(window);
    EXPECT_EQ(p->exitCode(), 2);
    // The refusal comes before any output, so a script that saves standard output does not get
    // half a file.
    EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    const QByteArray errors = p->readAllStandardError();
    EXPECT_TRUE(errors.contains("at most 31 days")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("--export-max-days")) << errors.toStdString();

    p = run(window + QStringList{QStringLiteral("--export-max-days=60")});
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    EXPECT_EQ(p->readAllStandardOutput(),
              expected(ExportFormat::Csv, {}, QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC),
                       QDateTime(QDate(2026, 12, 24), QTime(0, 0), Qt::UTC)));

    p = run({QStringLiteral("--format=csv"), QStringLiteral("--from=2026-12-24T00:00:00Z"),
             QStringLiteral("--to=2026-12-23T00:00:00Z")});
    EXPECT_EQ(p->exitCode(), 2);
    EXPECT_TRUE(p->readAllStandardError().contains("before its start"));
}

TEST_F(ExportCommand, anExportOfManyBatchesIsWholeOnStandardOutputAndInAFile)
{
    // More rows than one batch of the store's cursor (5000), and more bytes than a pipe holds.
    QList<StoredRecord> records;
    // 12,000 reports 250 ms apart cover 3000 s, 12:00 to just before 12:50, so the whole lot lies
    // in the day asked for. Vehicles 100 to 149 keep apart from the fixture's 1 to 3, which are
    // exported as well.
    for (int i = 0; i < 12'000; ++i)
        records.append({makePosition(100 + i % 50, kNoon.addMSecs(i * 250), 60, 5), {}});
    ASSERT_TRUE(t->store->write(records, {}).ok());
    const QStringList window = {QStringLiteral("--from=2026-12-23T00:00:00Z"),
                                QStringLiteral("--to=2026-12-23T23:59:59Z")};
    for (const ExportFormat format : {ExportFormat::Kml, ExportFormat::GeoJson}) {
        const QByteArray want =
            expected(format, {}, QDateTime(QDate(2026, 12, 23), QTime(0, 0), Qt::UTC),
                     QDateTime(QDate(2026, 12, 23), QTime(23, 59, 59), Qt::UTC));
        QProcess* p =
            run(window + QStringList{QStringLiteral("--format"), exportFormatName(format)});
        EXPECT_EQ(p->exitCode(), 0);
        EXPECT_EQ(p->readAllStandardOutput(), want);
        // The extension differs by format, so the second round does not find the first one's file.
        const QString out = t->dir.filePath(QStringLiteral("big.") + exportFileExtension(format));
        p = run(window + QStringList{QStringLiteral("--format"), exportFormatName(format),
                                     QStringLiteral("-o"), out});
        EXPECT_EQ(p->exitCode(), 0);
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), want);
    }
}

} // namespace
