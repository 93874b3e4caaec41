// "ombrel-fleet export" over the export writers: the selection by vehicle and time, standard
// output or a file, and failures. The writers' own formats are tested beside them.

#include "tests/fleet/support/FleetTestSupport.h"
#include "fleet/export/Export.h"

#include <QFile>
#include <QProcess>

using namespace fleet;

namespace {

const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

class ExportCommand : public testing::Test
{
protected:
    void SetUp() override
    {
        t = makeTestStore(StoreKind::Sqlite);
        ASSERT_TRUE(t);
        QList<StoredRecord> records;
        for (int i = 0; i < 6; ++i) {
            records.append({makePosition(1, kNoon.addSecs(600 * i), 60 + i * 0.01, 5), {}});
            records.append({makePosition(2, kNoon.addSecs(600 * i), 61, 6 + i * 0.01), {}});
        }
        Position hostile = makePosition(3, kNoon, 62, 7);
        hostile.text = QStringLiteral(u"<b>&\"quote\",\u0001\u00e6");
        records.append({hostile, {}});
        ASSERT_TRUE(t->store->write(records, {}).ok());
    }
    QProcess* run(const QStringList& arguments)
    {
        process.start(QStringLiteral(OMBREL_FLEET_BINARY),
                      QStringList{QStringLiteral("export"), QStringLiteral("--db"), t->dbArgument} +
                          arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        return &process;
    }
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
    const QList<Case> cases = {
        {{QStringLiteral("--format"), QStringLiteral("csv")}, ExportFormat::Csv, {}, {}, {}},
        {{QStringLiteral("--format"), QStringLiteral("gpx"), QStringLiteral("--vehicle"),
          QStringLiteral("2")},
         ExportFormat::Gpx,
         2,
         {},
         {}},
        {{QStringLiteral("--format"), QStringLiteral("geojson"), QStringLiteral("--from"),
          QStringLiteral("2026-12-23T12:10:00Z"), QStringLiteral("--to"),
          QStringLiteral("2026-12-23T12:30:00Z")},
         ExportFormat::GeoJson,
         {},
         kNoon.addSecs(600),
         kNoon.addSecs(1800)},
        {{QStringLiteral("--format=kml"), QStringLiteral("--vehicle=3")},
         ExportFormat::Kml,
         3,
         {},
         {}},
    };
    for (const Case& c : cases) {
        QProcess* p = run(c.arguments);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        const QByteArray want = expected(c.format, c.vehicle, c.from, c.to);
        EXPECT_FALSE(want.isEmpty());
        EXPECT_EQ(p->readAllStandardOutput(), want) << c.arguments.join(' ').toStdString();
    }
    // The selection itself: vehicle 2, and the positions from 12:10 to 12:30 of both.
    EXPECT_EQ(t->store->track(2, {}, {}).value().size(), 6);
    EXPECT_EQ(t->store->track({}, kNoon.addSecs(600), kNoon.addSecs(1800)).value().size(), 6);
}

TEST_F(ExportCommand, writesAFileWithMinusO)
{
    const QString out = t->dir.filePath(QStringLiteral("fleet.csv"));
    QProcess* p =
        run({QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-o"), out});
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), expected(ExportFormat::Csv, {}, {}, {}));
}

TEST_F(ExportCommand, aFileThatCannotBeWrittenFailsWithItsName)
{
    const QString out = t->dir.filePath(QStringLiteral("missing/fleet.gpx"));
    QProcess* p =
        run({QStringLiteral("--format"), QStringLiteral("gpx"), QStringLiteral("-o"), out});
    EXPECT_NE(p->exitCode(), 0);
    EXPECT_TRUE(p->readAllStandardError().contains(out.toUtf8()));
}

} // namespace
