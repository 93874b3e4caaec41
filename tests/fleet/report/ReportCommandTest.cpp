// "ombrel-fleet report" on the real binary: each format against the library's own bytes for the
// same positions and settings file, the spreadsheet read back by python3-odf (a reader written
// elsewhere), the formula guard of the CSV, and failures.

#include "fleet/report/ReportOutput.h"
#include "tests/fleet/report/Tracks.h"
#include "tests/fleet/support/FleetTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>

using namespace fleet;

namespace {

// One whole UTC day up to its last millisecond. expected() builds the same two instants by hand,
// so a change here has to be made there too.
const QString kFrom = QStringLiteral("--from=2026-12-23T00:00:00Z");
const QString kTo = QStringLiteral("--to=2026-12-23T23:59:59.999Z");

// Runs the real program and the library over the same data. SetUp stores two tracks and writes a
// settings file, run() starts the program on both, and expected() reads the same store and file
// through the library, so a test can compare the two results.
class ReportCommand : public testing::Test
{
protected:
    void SetUp() override
    {
        t = makeTestStore(StoreKind::Sqlite);
        ASSERT_TRUE(t);
        // Vehicle 12: 1 km north at 36 km/h, 10 minutes parked, 1 km east at 72 km/h. Vehicle 5,
        // whose name a spreadsheet would take for a formula: 3 km west.
        Track a(12, 60.0, 5.0);
        // Ten steps of 10 s and 100 m make 1000 m in 100 s, which is 36 km/h. Twenty waits of 30 s
        // make 600 s, and ten steps of 5 s and 100 m make 1000 m in 50 s, which is 72 km/h. The
        // tests below count on these numbers.
        a.move(10, 10, 100, 0, 36).wait(20, 30).move(10, 5, 0, 100, 72);
        Track b(5, 61.0, 5.0);
        // Thirty steps of 100 m in 10 s each: 3000 m without a pause, so this vehicle has one trip
        // and no stop.
        b.move(30, 10, 0, -100, 36);
        QList<StoredRecord> records;
        for (const Position& p : a.positions + b.positions)
            records.append({p, {}});
        ASSERT_TRUE(t->store->write(records, {}).ok());

        // The path lies under config.path(), which run() passes on as XDG_CONFIG_HOME. The program
        // finds the file by this folder and name, so they must stay as it expects them.
        QDir(config.path()).mkpath(QStringLiteral("Velmarin Ombrel"));
        settingsPath = config.filePath(QStringLiteral("Velmarin Ombrel/ombrel-fleet.conf"));
        // Closed when SetUp returns, which puts the text on disk before a test starts the program.
        QFile file(settingsPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // StopMinutes must stay at or below the 10 minutes vehicle 12 is parked; with 11 its stop
        // would vanish and its two trips would no longer be told apart by it.
        file.write("[Vehicles]\n12=Tug Fjord\n5=\"=SUM(A1:A9)\"\n"
                   "[Fields]\nField2Name=Speed\nField2Unit=km/h\nField2IsSpeed=true\n"
                   "[Reports]\nStopMinutes=8\n");
    }

    // Waits for the program to end and returns the fixture's one process. The next run clears its
    // output, so a caller reads what it needs before running again.
    QProcess* run(const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The rest of the environment is inherited, time zone included; only the settings folder
        // is replaced, so the user's own settings do not leak into the result.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(OMBREL_FLEET_BINARY),
                      QStringList{QStringLiteral("report"), QStringLiteral("--db"), t->dbArgument} +
                          arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        return &process;
    }

    // The report the library makes of the same positions, settings and names.
    Report expected(std::optional<int> vehicle)
    {
        // The same window as kFrom and kTo: midnight plus one day less 1 ms is 23:59:59.999.
        const QDateTime from(QDate(2026, 12, 23), QTime(0, 0), Qt::UTC);
        const QDateTime to = from.addDays(1).addMSecs(-1);
        QSettings settings(settingsPath, QSettings::IniFormat);
        ReportBuilder builder(readReportSettings(settings), from, to);
        builder.add(t->store->track(vehicle, from, to).value());
        Report r = builder.finish();
        // The builder is not given the names, so they are repeated here and must match the
        // [Vehicles] lines written in SetUp.
        r.names = {{12, QStringLiteral("Tug Fjord")}, {5, QStringLiteral("=SUM(A1:A9)")}};
        return r;
    }

    std::unique_ptr<TestStore> t;
    QTemporaryDir config;
    QString settingsPath;
    // Declared last and so destroyed first: the program is gone before its settings folder and
    // store are removed.
    QProcess process;
};

} // namespace

TEST_F(ReportCommand, writesEachFormatAsTheLibraryDoes)
{
    struct Case
    {
        QStringList arguments;
        ReportFormat format;
        std::optional<int> vehicle;
    };
    // Without --format the report is text. The rows also cover both ways to give an option,
    // "--format=json" and "--format csv".
    const QList<Case> cases = {
        {{kFrom, kTo}, ReportFormat::Text, {}},
        {{QStringLiteral("--format=json"), kFrom, kTo}, ReportFormat::Json, {}},
        {{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--vehicle"),
          QStringLiteral("12"), kFrom, kTo},
         ReportFormat::Csv,
         12},
        {{QStringLiteral("--format=ods"), QStringLiteral("--vehicle=5"), kFrom, kTo},
         ReportFormat::Ods,
         5},
    };
    for (const Case& c : cases) {
        QProcess* p = run(c.arguments);
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        // Equal to the byte, the zipped spreadsheet included, so a report may not contain anything
        // that differs between two runs, such as the time it was made.
        EXPECT_EQ(p->readAllStandardOutput(), reportToBytes(c.format, expected(c.vehicle)))
            << c.arguments.join(' ').toStdString();
    }

    // What the settings file said reached the report: a stop of 10 minutes is one from 8 on.
    const QJsonObject json =
        QJsonDocument::fromJson(reportToBytes(ReportFormat::Json, expected({}))).object();
    EXPECT_EQ(json[QStringLiteral("settings")][QStringLiteral("stop_minutes")].toDouble(), 8);
    const QJsonArray vehicles = json[QStringLiteral("vehicles")].toArray();
    ASSERT_EQ(vehicles.size(), 2);
    // Vehicles come in ascending order, so 12 is second although its track was stored first.
    const QJsonObject tug = vehicles[1].toObject();
    EXPECT_EQ(tug[QStringLiteral("name")].toString(), QStringLiteral("Tug Fjord"));
    EXPECT_EQ(tug[QStringLiteral("trips")].toArray().size(), 2);
    EXPECT_EQ(tug[QStringLiteral("stops")].toArray().size(), 1);
    EXPECT_EQ(tug[QStringLiteral("stop_s")].toDouble(), 600);
    EXPECT_EQ(tug[QStringLiteral("distance_m")].toDouble(), 2000);
    // The second trip is the one after the stop, driven at 72.
    EXPECT_EQ(tug[QStringLiteral("trips")][1][QStringLiteral("field2_max")].toDouble(), 72);
}

TEST_F(ReportCommand, theCsvGuardsANameThatASpreadsheetWouldRun)
{
    QProcess* p = run({QStringLiteral("--format=csv"), kFrom, kTo});
    ASSERT_EQ(p->exitCode(), 0);
    const QList<QByteArray> lines = p->readAllStandardOutput().split('\n');
    ASSERT_GT(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith("5,'=SUM(A1:A9),summary,2026-12-23T08:00:00.000Z,"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(",3000.0,")) << lines[1].toStdString();
}

TEST_F(ReportCommand, theSpreadsheetReadsBackInPythonOdfWithTextsAsStringsAndNumbersAsFloats)
{
    const QString python = QStringLiteral(OMBREL_DEBIAN_PYTHON);
    const QString out = t->dir.filePath(QStringLiteral("day.ods"));
    QProcess* p = run({QStringLiteral("--format=ods"), QStringLiteral("-o"), out, kFrom, kTo});
    ASSERT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();

    QProcess reader;
    reader.start(python, {QStringLiteral(OMBREL_READ_ODS), out});
    ASSERT_TRUE(reader.waitForFinished(60000));
    ASSERT_EQ(reader.exitCode(), 0)
        << "python3-odf could not read it (install python3-odf; scripts/test does): "
        << reader.readAllStandardError().toStdString();
    const QJsonObject read = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    EXPECT_EQ(read[QStringLiteral("mimetype")].toString(),
              QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"));
    const QJsonObject sheets = read[QStringLiteral("sheets")].toObject();
    // keys() returns names in alphabetical order, so this checks which sheets exist and not their
    // order in the file.
    EXPECT_EQ(sheets.keys(), (QStringList{QStringLiteral("Stops"), QStringLiteral("Summary"),
                                          QStringLiteral("Trips")}));

    // Rows and columns count from 0, and row 0 is the header.
    auto cell = [&](const char* sheet, int row, int column) {
        return sheets[QLatin1String(sheet)][row][column].toObject();
    };
    auto isString = [&](const char* sheet, int row, int column, const QString& text) {
        const QJsonObject c = cell(sheet, row, column);
        EXPECT_EQ(c[QStringLiteral("type")].toString(), QStringLiteral("string"))
            << sheet << " " << row << "," << column;
        EXPECT_EQ(c[QStringLiteral("text")].toString(), text)
            << sheet << " " << row << "," << column;
    };
    auto isFloat = [&](const char* sheet, int row, int column, double value) {
        const QJsonObject c = cell(sheet, row, column);
        EXPECT_EQ(c[QStringLiteral("type")].toString(), QStringLiteral("float"))
            << sheet << " " << row << "," << column;
        // The reader hands numbers over as text, so they are converted before they are compared.
        EXPECT_DOUBLE_EQ(c[QStringLiteral("value")].toString().toDouble(), value)
            << sheet << " " << row << "," << column;
    };

    // Summary: a header and the two vehicles, ascending.
    EXPECT_EQ(sheets[QStringLiteral("Summary")].toArray().size(), 3);
    isString("Summary", 0, 2, QStringLiteral("Distance (km)"));
    isFloat("Summary", 1, 0, 5);
    isString("Summary", 1, 1, QStringLiteral("=SUM(A1:A9)")); // a string cell is never a formula
    isFloat("Summary", 1, 2, 3.0);
    isFloat("Summary", 2, 0, 12);
    isString("Summary", 2, 1, QStringLiteral("Tug Fjord"));
    isFloat("Summary", 2, 2, 2.0);
    isFloat("Summary", 2, 4, 10.0); // stopped, minutes
    // The spreadsheet shows local time, unlike the CSV. The program inherits the test's
    // environment and so works in the same zone.
    isString("Summary", 2, 7,
             kTrackStart.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));

    // Trips: vehicle 5's one, then vehicle 12's two, with field 2 named as [Fields] says.
    EXPECT_EQ(sheets[QStringLiteral("Trips")].toArray().size(), 4);
    isString("Trips", 0, 10, QStringLiteral("Speed (km/h) max"));
    isString("Trips", 0, 11, QStringLiteral("Speed (km/h) mean"));
    // Row 3 is vehicle 12's second trip: 1000 m is 1.0 km, and at a steady speed maximum and mean
    // are both 72.
    isFloat("Trips", 3, 0, 12);
    isFloat("Trips", 3, 5, 1.0);
    isFloat("Trips", 3, 10, 72);
    isFloat("Trips", 3, 11, 72);
    isFloat("Trips", 2, 4, 1.67); // 100 s, in minutes to two places

    // The header and vehicle 12's single stop of 600 s.
    EXPECT_EQ(sheets[QStringLiteral("Stops")].toArray().size(), 2);
    isFloat("Stops", 1, 0, 12);
    isFloat("Stops", 1, 4, 10.0);
}

TEST_F(ReportCommand, refusesWhatItCannotDoWithAReason)
{
    struct Case
    {
        QStringList arguments;
        int status;
        QByteArray says;
    };
    // The folder "missing" is not created, so the output file cannot be opened.
    const QString missing = t->dir.filePath(QStringLiteral("missing/day.ods"));
    // Status 2 means the arguments were refused, 1 that the work failed. November 1 to December 23
    // is 53 days, over the limit of 31; the third row ends on the 23rd but starts on the 24th.
    const QList<Case> cases = {
        {{QStringLiteral("--format=pdf")}, 2, "unknown report format pdf"},
        {{QStringLiteral("--from=2026-11-01T00:00:00Z"), kTo}, 2, "at most 31 days"},
        {{kTo, QStringLiteral("--from=2026-12-24T00:00:00Z")}, 2, "comes before its start"},
        {{QStringLiteral("--follow=x")}, 2, "report does not take --follow"},
        {{QStringLiteral("-o"), missing, kFrom}, 1, missing.toUtf8()},
    };
    for (const Case& c : cases) {
        QProcess* p = run(c.arguments);
        EXPECT_EQ(p->exitCode(), c.status) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(p->readAllStandardError().contains(c.says)) << c.says.toStdString();
        // The reason goes to standard error alone, so a script that redirects the output does not
        // mistake it for a report.
        EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    }
}
