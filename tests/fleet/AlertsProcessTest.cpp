// The real ombrel-fleet raising events: reports sent over UDP on loopback, the events read back
// from /api/events. Each case drives a vehicle of its own and expects exactly the events listed,
// in order; a sentinel report sent after a case's reports, whose own event comes after theirs,
// shows that nothing more is coming for them.

#include "fleet/core/DatabaseLocation.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cmath>
#include <csignal>
#include <tuple>

using namespace fleet;

namespace {

// Metres east and north of a point near Bergen, as the station's coordinates (1/100,000 degree).
constexpr double kLat0 = 60.39, kLon0 = 5.32;
const double kDegLat = 1.0 / 111'320.0;
const double kDegLon = kDegLat / std::cos(kLat0 * M_PI / 180);

// Longitude comes first, as GeoJSON orders a position.
QJsonArray corner(double x, double y)
{
    return QJsonArray{kLon0 + x * kDegLon, kLat0 + y * kDegLat};
}

// The first corner is repeated at the end, which makes five positions. The fence test at the end
// relies on this closed form, since it compares the export with what was imported.
QJsonArray ring(double x0, double y0, double side)
{
    return QJsonArray{corner(x0, y0), corner(x0 + side, y0), corner(x0 + side, y0 + side),
                      corner(x0, y0 + side), corner(x0, y0)};
}

// The first ring is the outline and the ones after it are holes.
QJsonObject polygon(const QString& name, const QList<QJsonArray>& ringList)
{
    QJsonArray rings;
    for (const QJsonArray& r : ringList)
        rings.append(r);
    return QJsonObject{{"type", "Feature"},
                       {"properties", QJsonObject{{"name", name}}},
                       {"geometry", QJsonObject{{"type", "Polygon"}, {"coordinates", rings}}}};
}

// GeoJSON has no circle, so it is a point with the radius in the properties.
QJsonObject circle(const QString& name, double x, double y, double radius)
{
    return QJsonObject{{"type", "Feature"},
                       {"properties", QJsonObject{{"name", name}, {"radius_m", radius}}},
                       {"geometry", QJsonObject{{"type", "Point"}, {"coordinates", corner(x, y)}}}};
}

// The default field6 "x" is no configured status value, so a report that gives just a place also
// ends a status that was running.
struct Report
{
    double x = 0, y = 0;
    int field2 = 0;
    QString field6 = QStringLiteral("x");
};

// Drives the real program from outside. The usual order is importFences, start, send, barrier and
// then events: the fences are in the database before the service opens it, and the barrier makes
// sure that the events have been stored before they are compared. Each test has its own directory,
// configuration and database, so vehicle numbers can be used again in another test.
class AlertsProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        // The commands and the service run with this environment, so they find the configuration
        // written below and not that of the user running the tests.
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        QDir().mkpath(dir.filePath(QStringLiteral("config/Velmarin Ombrel")));
        QFile config(dir.filePath(QStringLiteral("config/Velmarin Ombrel/ombrel-fleet.conf")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // SB is given the label Alarm, while SD has none and appears under its own value. The
        // speed alert starts above 80 and ends below 72.
        config.write("[Fields]\nField2Name=Speed\nField2Unit=km/h\nField2IsSpeed=true\n"
                     "Field6Name=Mode\n[Alerts]\nStatus6=SB,SD\nSB=Alarm\nSpeedLimit=80\n"
                     "SpeedEndPercent=90\nFenceMarginMeters=10\n");
        // Just the path: the database is left for the first run of the program to create.
        db = dir.filePath(QStringLiteral("fleet.sqlite"));
    }
    // Ends the service also when a failed assertion left the test early; after a stop in the test
    // itself it does nothing.
    void TearDown() override { stop(); }

    void importFences(const QJsonArray& features)
    {
        const QString path = dir.filePath(QStringLiteral("fences.geojson"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"type", "FeatureCollection"}, {"features", features}})
                       .toJson());
        // Closed before the import runs, so that buffered text is in the file when the other
        // process reads it.
        file.close();
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(
            QStringLiteral(OMBREL_FLEET_BINARY),
            {QStringLiteral("fences"), QStringLiteral("import"), path, QStringLiteral("--db"), db});
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    void start(const QStringList& extra = {})
    {
        serve = std::make_unique<QProcess>();
        serve->setProcessEnvironment(env);
        // A test may start the service twice. With the old output kept, the expressions below
        // would find the ports of the first run.
        err.clear();
        // Port 0 lets the system choose free ports, so tests do not collide with each other or
        // with a running service. The chosen ports are read from the log below.
        QStringList args{QStringLiteral("--udp"),   QStringLiteral("127.0.0.1:0"),
                         QStringLiteral("--db"),    db,
                         QStringLiteral("--http"),  QStringLiteral("127.0.0.1:0"),
                         QStringLiteral("--tiles"), QStringLiteral("none")};
        serve->start(QStringLiteral(OMBREL_FLEET_BINARY), args + extra);
        ASSERT_TRUE(serve->waitForStarted());
        ASSERT_TRUE(waitFor(
            [&] {
                err += serve->readAllStandardError();
                // A service that ends early also ends the wait, and its error output is then shown
                // without waiting out the 20 seconds.
                return err.contains("serving:") || serve->state() == QProcess::NotRunning;
            },
            20000))
            << err.toStdString();
        const QString log = QString::fromUtf8(err);
        const auto http =
            QRegularExpression(QStringLiteral("dashboard at http://127.0.0.1:(\\d+)/")).match(log);
        const auto udp = QRegularExpression(QStringLiteral("udp port (\\d+)")).match(log);
        ASSERT_TRUE(http.hasMatch() && udp.hasMatch()) << log.toStdString();
        port = quint16(http.captured(1).toUInt());
        udpPort = quint16(udp.captured(1).toUInt());
    }
    void stop()
    {
        if (!serve || serve->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(serve->processId()), SIGTERM);
        // The service must end by itself on SIGTERM and with status 0; being killed or hanging
        // fails the test.
        EXPECT_TRUE(serve->waitForFinished(10000));
        EXPECT_EQ(serve->exitCode(), 0) << (err + serve->readAllStandardError()).toStdString();
    }
    void send(int vehicle, const Report& r)
    {
        // Coordinates travel as whole numbers of 1/100,000 degree, so latitude 60.39 becomes
        // 6039000. Rounding moves a point by up to about 0.56 m north or south and 0.28 m east or
        // west, which is why the tracks keep well clear of the 10 m margin instead of testing it
        // to the metre.
        const QByteArray line = QStringLiteral("%1|%2|%3|%4|A|%5|t\r\n")
                                    .arg(vehicle)
                                    .arg(r.field2)
                                    .arg(std::lround((kLat0 + r.y * kDegLat) * 1e5))
                                    .arg(std::lround((kLon0 + r.x * kDegLon) * 1e5))
                                    .arg(r.field6)
                                    .toLatin1();
        udp.writeDatagram(line, QHostAddress::LocalHost, udpPort);
    }
    QByteArray get(const QByteArray& path)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\n\r\n");
        QByteArray raw;
        // The reply is complete when the server closes the connection; no length is read from the
        // header.
        waitFor([&] {
            raw += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        raw += socket.readAll();
        const qsizetype end = raw.indexOf("\r\n\r\n");
        // A reply without a complete header gives an empty body, which events() then reads as no
        // events, so a caller that is waiting simply asks again.
        return end < 0 ? QByteArray() : raw.mid(end + 4);
    }
    // The events of one vehicle, oldest first, as "kind detail".
    QStringList events(int vehicle)
    {
        const QJsonArray all = QJsonDocument::fromJson(get("/api/events?limit=5000"))
                                   .object()
                                   .value(QStringLiteral("events"))
                                   .toArray();
        QStringList out;
        // The service lists the newest event first, so the list is walked backwards.
        for (qsizetype i = all.size() - 1; i >= 0; --i) {
            const QJsonObject e = all[i].toObject();
            if (e.value(QStringLiteral("vehicle")).toInt() != vehicle)
                continue;
            const QString detail = e.value(QStringLiteral("detail")).toString();
            out.append(e.value(QStringLiteral("kind")).toString() +
                       (detail.isEmpty() ? QString() : QLatin1Char(' ') + detail));
        }
        return out;
    }
    // Sends a report that raises one event of its own (the sentinel enters and leaves its fence),
    // after which the events of every report sent before are stored.
    void barrier()
    {
        // The sentinel's fence covers 90,000 to 91,000 m both ways. It starts outside, so the
        // first barrier sends it 500 m inside, the next one 1000 m out to the west, and so on:
        // every call crosses the edge and raises exactly one event. Counting before sending lets
        // the wait look for one more than there was. The sentinel fence must have been imported,
        // or no event comes.
        const qsizetype before = events(kSentinel).size();
        send(kSentinel, {sentinelInside ? 89'000.0 : 90'500.0, 90'500});
        sentinelInside = !sentinelInside;
        ASSERT_TRUE(waitFor([&] { return events(kSentinel).size() > before; }, 10000))
            << err.toStdString();
    }

    static constexpr int kSentinel = 999;
    // About 90 km from the other fences, so the sentinel and the cases cannot touch each other's
    // fences.
    static QJsonObject sentinelFence() { return polygon("Sentinel", {ring(90'000, 90'000, 1000)}); }
    // Kept across a restart of the service: the barrier after it then expects the sentinel's exit
    // or entry as if nothing had happened, which works only if the service restored the sentinel's
    // membership too.
    bool sentinelInside = false;
    // Declared before serve and so destroyed after it: the directory is removed once the process
    // object is gone.
    QTemporaryDir dir;
    QProcessEnvironment env;
    QString db;
    std::unique_ptr<QProcess> serve;
    QByteArray err;
    QUdpSocket udp;
    quint16 udpPort = 0;
    quint16 port = 0;
};

TEST_F(AlertsProcess, eachTrackAndStatusGivesExactlyItsEvents)
{
    // A square 0..1000 m with a hole at 400..600 m, a circle of 100 m around (2000, 500).
    const QList<QJsonArray> square{ring(0, 0, 1000), ring(400, 400, 200)};
    importFences({polygon("Square", square), circle("Yard", 2000, 500, 100), sentinelFence()});
    start();
    struct Case
    {
        const char* what;
        int vehicle;
        QList<Report> reports;
        QStringList expected;
    };
    const QList<Case> cases = {
        {"across the square's west edge and back",
         12,
         {{-50, 200}, {50, 200}, {-50, 200}},
         {"geofence-enter Square", "geofence-exit Square"}},
        {"along the west edge, 7 m either side",
         13,
         {{-7, 100}, {7, 150}, {-7, 200}, {7, 250}, {-7, 300}},
         {}},
        {"into the hole and out again",
         15,
         {{300, 500}, {500, 500}, {300, 500}},
         {"geofence-enter Square", "geofence-exit Square", "geofence-enter Square"}},
        {"through the circle",
         14,
         {{1850, 500}, {2000, 520}, {2150, 500}},
         {"geofence-enter Yard", "geofence-exit Yard"}},
        {"status values",
         11,
         {{5000, 0, 0, "x"},
          {5000, 0, 0, "SB"},
          {5000, 0, 0, "SB"},
          {5000, 0, 0, "SD"},
          {5000, 0, 0, "x"}},
         {"status Alarm (Mode SB)", "status-end Alarm (Mode SB)", "status SD (Mode SD)",
          "status-end SD (Mode SD)"}},
        {"speed past the limit and back under 90 % of it",
         16,
         {{5000, 0, 70}, {5000, 0, 85}, {5000, 0, 95}, {5000, 0, 75}, {5000, 0, 71}},
         {"speed 85 km/h (limit 80 km/h)", "speed-end 71 km/h (limit 80 km/h)"}},
    };
    // The reports of all cases are sent before one barrier. Each case has its own vehicle, so
    // their events can be told apart afterwards. The status and speed cases stay at (5000, 0),
    // outside both fences, and so add no fence events.
    for (const Case& c : cases)
        for (const Report& r : c.reports)
            send(c.vehicle, r);
    barrier();
    for (const Case& c : cases)
        EXPECT_EQ(events(c.vehicle), c.expected) << c.what;
}

TEST_F(AlertsProcess, aFenceChangedWhileAVehicleIsInsideIsMeasuredAnewAtItsNextReport)
{
    importFences({polygon("Depot", {ring(0, 0, 1000)}), sentinelFence()});
    start();
    send(21, {500, 500});
    barrier();
    EXPECT_EQ(events(21), QStringList{"geofence-enter Depot"});
    // Changed behind the service's back, as another service sharing the store would: it takes
    // up the new shape within seconds.
    {
        auto store = Store::open(parseDatabaseLocation(db).value());
        ASSERT_TRUE(store.ok());
        Fence moved = store.value()->fences().value().value(0);
        ASSERT_EQ(moved.name, QStringLiteral("Depot"));
        // A triangle 5 km to the east, given without repeating its first corner.
        moved.rings = {{QPointF(kLon0 + 5000 * kDegLon, kLat0),
                        QPointF(kLon0 + 6000 * kDegLon, kLat0),
                        QPointF(kLon0 + 6000 * kDegLon, kLat0 + 1000 * kDegLat)}};
        ASSERT_TRUE(store.value()->saveFence(moved).ok());
    }
    // The served outline repeats its first corner, so the triangle shows as 4 positions where the
    // old square had 5. Sending the report before this change is visible could measure it against
    // the old shape.
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonArray f =
                QJsonDocument::fromJson(get("/api/fences")).object().value("features").toArray();
            for (const QJsonValue& v : f)
                if (v["properties"]["name"] == QLatin1String("Depot"))
                    return v["geometry"]["coordinates"][0].toArray().size() == 4;
            return false;
        },
        20000));
    // The vehicle moves just 10 m and would still be inside the old square, so the exit comes from
    // the new shape.
    send(21, {510, 500});
    barrier();
    EXPECT_EQ(events(21), (QStringList{"geofence-enter Depot", "geofence-exit Depot"}));
}

TEST_F(AlertsProcess, aSilentVehicleGoesStaleThenOfflineAndLiveAgainWhenItReports)
{
    start({QStringLiteral("--stale"), QStringLiteral("0.02"), QStringLiteral("--offline"),
           QStringLiteral("0.06")});
    send(31, {0, 0});
    // No fences are imported here, so there is no barrier to use; the test waits for the events
    // themselves.
    ASSERT_TRUE(waitFor([&] { return events(31).contains(QStringLiteral("offline")); }, 30000));
    send(31, {0, 0});
    ASSERT_TRUE(waitFor([&] { return events(31).contains(QStringLiteral("live")); }, 10000));
    // Only the first three are compared, because the vehicle is silent again after its last report
    // and may already have gone stale once more.
    EXPECT_EQ(events(31).mid(0, 3), (QStringList{"stale", "offline", "live"}));
}

TEST_F(AlertsProcess, theEventsOfReportsTakenJustBeforeAStopAreStoredAtTheEnd)
{
    importFences({polygon("Depot", {ring(0, 0, 1000)})});
    start();
    // The datagrams wait in the socket when the stop comes: read, stored and their events
    // written on the way out.
    for (int v = 51; v < 61; ++v)
        send(v, {500, 500});
    // There is no barrier before this on purpose: waiting for the events would hide whether the
    // stop itself stores them.
    stop();
    // The service has ended, so the events are read from the database by a separate run of the
    // program.
    QProcess events;
    events.setProcessEnvironment(env);
    events.start(QStringLiteral(OMBREL_FLEET_BINARY),
                 {QStringLiteral("events"), QStringLiteral("--format"), QStringLiteral("json"),
                  QStringLiteral("--db"), db});
    ASSERT_TRUE(events.waitForFinished(30000));
    const QJsonArray stored = QJsonDocument::fromJson(events.readAllStandardOutput()).array();
    QList<int> vehicles;
    for (const QJsonValue& e : stored) {
        EXPECT_EQ(e["kind"].toString(), QStringLiteral("geofence-enter"));
        vehicles.append(e["vehicle"].toInt());
    }
    // Sorted because the check is that each of the ten vehicles has exactly one event, not in
    // which order they were stored.
    std::sort(vehicles.begin(), vehicles.end());
    EXPECT_EQ(vehicles, (QList<int>{51, 52, 53, 54, 55, 56, 57, 58, 59, 60}));
    QProcess csv;
    csv.setProcessEnvironment(env);
    csv.start(QStringLiteral(OMBREL_FLEET_BINARY),
              {QStringLiteral("events"), QStringLiteral("--format"), QStringLiteral("csv"),
               QStringLiteral("--db"), db});
    ASSERT_TRUE(csv.waitForFinished(30000));
    const QList<QByteArray> lines = csv.readAllStandardOutput().split('\n');
    // The rows end in CR LF and are split at the LF, so the CR is still there.
    EXPECT_EQ(lines.value(0),
              "id,time,vehicle,station,kind,detail,lat,lon,report,acked_by,acked_at\r");
    EXPECT_EQ(lines.size(), 12); // the header, ten rows, and nothing after the last CR LF
    EXPECT_TRUE(lines.value(1).contains(",geofence-enter,Depot,")) << lines.value(1).toStdString();
}

TEST_F(AlertsProcess, fencesGoInWholeFilesOnlyAndComeOutAsTheyWentIn)
{
    // The checks inside these lambdas are EXPECT, since an ASSERT returns without a value and
    // cannot be used in a function that returns one.
    auto run = [&](const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(OMBREL_FLEET_BINARY), arguments + QStringList{"--db", db});
        EXPECT_TRUE(p.waitForFinished(30000));
        return std::tuple(p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError());
    };
    auto file = [&](const QString& name, const QJsonArray& features) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"type", "FeatureCollection"}, {"features", features}})
                    .toJson());
        return path;
    };
    const QJsonObject depot = polygon("Depot", {ring(0, 0, 1000), ring(400, 400, 200)});
    const QJsonObject yard = circle("Yard", 2000, 500, 100);
    // Only the name and the frame are taken from this polygon; its geometry is replaced by an
    // outline whose two diagonals cross at (5, 5).
    QJsonObject bowTie = polygon("Bow tie", {ring(0, 0, 10)});
    bowTie["geometry"] = QJsonObject{
        {"type", "Polygon"},
        {"coordinates", QJsonArray{QJsonArray{corner(0, 0), corner(10, 10), corner(10, 0),
                                              corner(0, 10), corner(0, 0)}}}};
    // The good yard comes first in the file, so an import that stored features one by one would
    // have added it before reaching the bow tie. The export below, with exactly two fences, shows
    // that it did not.
    const auto [badStatus, badOut, badErr] =
        run({"fences", "import", file("bad.geojson", {yard, bowTie})});
    EXPECT_EQ(badStatus, 1);
    EXPECT_TRUE(badErr.contains("nothing added: feature 2 (Bow tie): the outline crosses itself"))
        << badErr.toStdString();
    const auto [status, out, err] = run({"fences", "import", file("good.geojson", {depot, yard})});
    EXPECT_EQ(status, 0) << err.toStdString();
    EXPECT_TRUE(err.contains("2 fences added")) << err.toStdString();
    const auto [exportStatus, exported, exportErr] = run({"fences", "export"});
    ASSERT_EQ(exportStatus, 0) << exportErr.toStdString();
    const QJsonArray features =
        QJsonDocument::fromJson(exported).object().value("features").toArray();
    ASSERT_EQ(features.size(), 2) << exported.toStdString();
    for (qsizetype i = 0; i < 2; ++i) {
        QJsonObject back = features[i].toObject();
        // The id is given by the store and was not in the file; it is taken out so that the rest
        // can be compared as a whole, down to the coordinates.
        EXPECT_GT(back.take("id").toInt(), 0);
        EXPECT_EQ(back, (i == 0 ? depot : yard)) << exported.toStdString();
    }
}

// Adds the kind of store as a parameter to the same fixture, so that one test runs on each
// database.
class AlertsRestart : public AlertsProcess, public testing::WithParamInterface<StoreKind>
{
};

TEST_P(AlertsRestart, aVehicleInsideWhenTheServiceStopsIsStillInsideAfterItStarts)
{
    if (GetParam() == StoreKind::Postgresql) {
        PgCluster* pg = PgCluster::shared();
        if (!pg)
            GTEST_SKIP() << PgCluster::why().toStdString();
        // Replaces the SQLite path from SetUp. This has to come before importFences, since the
        // import and both starts pass db on to the program.
        db = pg->createDatabase();
    }
    importFences({polygon("Depot", {ring(0, 0, 1000)}), sentinelFence()});
    start();
    send(41, {500, 500, 0, "SB"});
    barrier();
    EXPECT_EQ(events(41), (QStringList{"status Alarm (Mode SB)", "geofence-enter Depot"}));
    stop();
    start();
    send(41, {520, 500, 0, "SB"});
    barrier();
    // The same list as before the restart: the vehicle is still inside with the same status, so
    // neither event is raised a second time.
    EXPECT_EQ(events(41), (QStringList{"status Alarm (Mode SB)", "geofence-enter Depot"}));
    // 100 m outside the fence and with the default "x" in place of SB, so the status and the
    // membership from before the restart both end with this one report.
    send(41, {-100, 500});
    barrier();
    EXPECT_EQ(events(41), (QStringList{"status Alarm (Mode SB)", "geofence-enter Depot",
                                       "status-end Alarm (Mode SB)", "geofence-exit Depot"}));
}

INSTANTIATE_TEST_SUITE_P(BothStores, AlertsRestart,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

} // namespace
