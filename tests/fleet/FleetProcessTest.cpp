// The real ombrel-fleet process: its command line, SIGTERM, and what it says in its log.

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"
#include "tests/support/UdpListener.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Holds the result of one run() after the process has ended. The members stand in the order in
// which run() fills its braced return value. An exitCode of -1 remains only in a
// default-constructed object.
struct Finished
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Drives the built program from outside, each test with its own temporary directory and
// environment. Commands that end by themselves go through run(), which returns their output. A
// long-running serve goes through startServe() and then terminate(), which both append its log to
// err, so a test can check start-up and shutdown lines together.
class FleetProcess : public testing::Test
{
protected:
    // Points the program's data and config directories into dir, so the settings and stores of the
    // account running the tests play no part. A test that needs settings writes them below dir's
    // config folder before it starts the process.
    void SetUp() override
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    }
    Finished run(const QStringList& arguments)
    {
        // Both outputs are read after the process has finished, so they are complete. A run over
        // 30 seconds fails the test but still returns what was collected, because EXPECT does not
        // leave the function.
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(OMBREL_FLEET_BINARY), arguments);
        EXPECT_TRUE(p.waitForFinished(30000));
        return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
    }
    // Returns once the log says "serving:" or the process has ended, so callers that need a
    // running service must still check err. Since err is appended to, a second start within one
    // test must clear it first: an old "serving:" would end the wait at once.
    std::unique_ptr<QProcess> startServe(const QStringList& arguments)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(OMBREL_FLEET_BINARY), arguments);
        EXPECT_TRUE(p->waitForStarted());
        EXPECT_TRUE(waitFor([&] {
            err += p->readAllStandardError();
            return err.contains("serving:") || p->state() == QProcess::NotRunning;
        }));
        return p;
    }
    // Asks for an orderly stop and waits for it. The last read comes after the exit, so err also
    // holds what was logged while shutting down. A process killed by the signal instead of
    // handling it would report CrashExit and fail here, whatever its exit code.
    int terminate(QProcess& p, int timeoutMs = 10000)
    {
        ::kill(pid_t(p.processId()), SIGTERM);
        EXPECT_TRUE(p.waitForFinished(timeoutMs));
        err += p.readAllStandardError();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        return p.exitCode();
    }

    // Removed with the fixture, after the test body's own QProcess objects are gone.
    QTemporaryDir dir;
    QProcessEnvironment env;
    // Standard error gathered from processes begun by startServe(). run() leaves it alone and
    // returns its own copy.
    QByteArray err;
};

TEST_F(FleetProcess, helpAndVersion)
{
    const Finished help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("ombrel-fleet export --format gpx|kml|geojson|csv"));
    const Finished version = run({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.startsWith("ombrel-fleet ")) << version.out.toStdString();
    // A missing required option is a usage error with exit code 2, told apart from the 1 that the
    // tests below expect for refused files and settings.
    const Finished bad = run({QStringLiteral("export")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains("--format"));
}

TEST_F(FleetProcess, aDatabaseThatCannotBeOpenedIsNamedAsGiven)
{
    // A plain file stands where the path needs a directory, so opening blocker/fleet.sqlite fails
    // whatever rights the user has, even for root.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath(QStringLiteral("blocker/fleet.sqlite"));
    const Finished sqlite = run({QStringLiteral("vehicles"), QStringLiteral("--db"), path});
    EXPECT_NE(sqlite.exitCode, 0);
    EXPECT_TRUE(sqlite.err.contains(path.toUtf8())) << sqlite.err.toStdString();

    // The host is a socket directory that does not exist, so the connection fails without any
    // server or network. The password is in the URL to prove that the error message shows *** in
    // its place and still names the rest.
    const QString url = QStringLiteral("postgresql://fleet:hunter2@/nowhere?host=%1")
                            .arg(dir.filePath(QStringLiteral("no-server")));
    const Finished pg = run({QStringLiteral("vehicles"), QStringLiteral("--db"), url});
    EXPECT_NE(pg.exitCode, 0);
    EXPECT_TRUE(pg.err.contains("postgresql://fleet:***@/nowhere")) << pg.err.toStdString();
    EXPECT_FALSE(pg.err.contains("hunter2"));
}

TEST_F(FleetProcess, anotherProgramsSqliteFileIsRefusedAndLeftAsItWas)
{
    const QString path = dir.filePath(QStringLiteral("theirs.sqlite"));
    {
        // The inner block ends the lives of db and q before removeDatabase(). Qt warns about a
        // connection still in use when a QSqlDatabase or QSqlQuery copy outlives that call.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("theirs"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE inventory (item TEXT)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("theirs"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file's bytes before the program sees it, compared with those after the refusal. Same
    // contents alone would not show side files, hence the separate checks for -wal and -shm, which
    // SQLite creates in write-ahead mode.
    const QByteArray before = file.readAll();
    file.close();

    const Finished refused = run({QStringLiteral("vehicles"), QStringLiteral("--db"), path});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(
        QStringLiteral("cannot use database %1: it is not an ombrel-fleet store (it holds the "
                       "table inventory); refusing to change it")
            .arg(path)
            .toUtf8()))
        << refused.err.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-shm")));
}

TEST_F(FleetProcess, sigtermWritesWhatArrivedAndVehiclesListsIt)
{
    const qint32 port = closedUdpPort();
    const QString db = dir.filePath(QStringLiteral("fleet.sqlite"));
    auto serve = startServe({QStringLiteral("serve"), QStringLiteral("--udp"),
                             QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--db"), db,
                             QStringLiteral("--http"), QStringLiteral("none")});
    ASSERT_TRUE(err.contains("serving:")) << err.toStdString();
    QUdpSocket station;
    ASSERT_TRUE(station.bind(QHostAddress::LocalHost, 0));
    // Quotes, angle brackets and an ampersand in the text check that it comes back unchanged
    // through the store and the JSON output. The third field, 6039000, is expected back as
    // latitude 60.39, so 100000 units make one degree.
    station.writeDatagram("12|5|6039000|532000|A|x3|hello \"<&>\"\r\n", QHostAddress::LocalHost,
                          quint16(port));
    // One field short of the other two datagrams. It must be counted as not a report and must not
    // keep the one after it from being stored.
    station.writeDatagram("1|2|3|4|5|6\r\n", QHostAddress::LocalHost, quint16(port));
    station.writeDatagram("13|6|6040000|533000|B|x4|second\r\n", QHostAddress::LocalHost,
                          quint16(port));
    // Before the next batch is due: the signal must write it.
    EXPECT_EQ(terminate(*serve), 0) << err.toStdString();
    // Three datagrams went out: two are stored and one is counted as no report.
    EXPECT_TRUE(err.contains("2 reports stored, 1 datagrams that were not reports"))
        << err.toStdString();

    const Finished vehicles = run({QStringLiteral("vehicles"), QStringLiteral("--db"), db,
                                   QStringLiteral("--format"), QStringLiteral("json")});
    ASSERT_EQ(vehicles.exitCode, 0) << vehicles.err.toStdString();
    const QJsonArray array = QJsonDocument::fromJson(vehicles.out).array();
    // Output that is not valid JSON gives an empty array, so this stops the test before array[0]
    // is touched. The checks below take vehicle 12 as the first entry and thus also fix its place
    // ahead of 13.
    ASSERT_EQ(array.size(), 2) << vehicles.out.toStdString();
    const QJsonObject first = array[0].toObject();
    QStringList keys = first.keys();
    keys.sort();
    // An exact comparison: a key added to the output fails here just as a missing one does. It
    // also gives the empty name below its meaning, since toString() returns an empty string for an
    // absent key too.
    EXPECT_EQ(keys, QStringList({"field2", "field5", "field6", "last_seen", "lat", "lon", "name",
                                 "reports_today", "state", "station", "text", "vehicle"}));
    EXPECT_EQ(first[QStringLiteral("name")].toString(), QString()); // no [Vehicles] section
    EXPECT_EQ(first[QStringLiteral("vehicle")].toInt(), 12);
    EXPECT_DOUBLE_EQ(first[QStringLiteral("lat")].toDouble(), 60.39);
    EXPECT_EQ(first[QStringLiteral("text")].toString(), QStringLiteral("hello \"<&>\""));
    EXPECT_EQ(first[QStringLiteral("state")].toString(), QStringLiteral("live"));
    EXPECT_EQ(first[QStringLiteral("reports_today")].toInt(), 1);
    EXPECT_EQ(first[QStringLiteral("station")].toString(),
              QStringLiteral("127.0.0.1:%1").arg(station.localPort()));
    EXPECT_TRUE(first[QStringLiteral("last_seen")].toString().endsWith(QLatin1Char('Z')));
}

// Sends the datagrams text(0) .. text(count - 1) to 127.0.0.1:port at about rate a second, in
// bursts of a millisecond's worth, from the calling thread.
template <typename Text> void sendPaced(int fd, quint16 port, int count, int rate, Text text)
{
    // The address is built once and used for each datagram. Port and address go in network byte
    // order.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    // Counts datagrams handed to sendto(), not those that arrived, and doubles as the index passed
    // to text().
    int sent = 0;
    while (sent < count) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The number that should have gone out by now, worked out from the total elapsed time, so
        // a sleep that lasts too long is made up in the next burst. At 100,000 a second, 2 ms give
        // 200 + 1 = 201. The added one sends the first datagram without waiting, and min() keeps
        // the last burst within count.
        const int due = std::min(count, int(elapsed * rate) + 1);
        for (; sent < due; ++sent) {
            const QByteArray datagram = text(sent);
            ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Bytes waiting in the kernel's receive queue of the UDP socket bound to 127.0.0.1:port (the
// rx_queue column of /proc/net/udp), or -1 when there is none.
qint64 udpReceiveQueue(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Field 1 is the local address and field 4 holds both queues as tx:rx in hex, so
        // "00000000:00000300" gives 768. The size check skips the empty piece after the last
        // newline. Returning -1 rather than 0 for a socket not found matters to the caller, which
        // takes 0 to mean that everything has been read.
        if (fields.size() > 4 && fields[1] == local)
            return fields[4].split(':').value(1).toLongLong(nullptr, 16);
    }
    return -1;
}

TEST_F(FleetProcess, aFloodNeverStopsTheReadingOfWhatFollowsIt)
{
    const qint32 port = closedUdpPort();
    const QString db = dir.filePath(QStringLiteral("fleet.sqlite"));
    auto serve = startServe({QStringLiteral("serve"), QStringLiteral("--udp"),
                             QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--db"), db,
                             QStringLiteral("--http"), QStringLiteral("none")});
    ASSERT_TRUE(err.contains("serving:")) << err.toStdString();

    // Ten seconds at 100,000 a second (with a stock net.core.rmem_max the kernel drops some),
    // then five at 1,000 a second: whatever the flood cost, every one of those must be stored.
    constexpr int kFlood = 1'000'000;
    constexpr int kAfter = 5'000;
    // Three flags pass control between the two threads: the sender sets flooded, the main thread
    // answers with drained, and the sender ends with sent. QProcess and err are touched by the
    // main thread alone.
    std::atomic<bool> sent{false};
    std::atomic<bool> flooded{false};
    std::atomic<bool> drained{false};
    std::thread sender([port, &sent, &flooded, &drained] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Vehicle numbers run from 1 to 1000 and repeat. The "seq" texts keep these rows apart
        // from the "after" rows, which are the ones counted at the end.
        sendPaced(fd, quint16(port), kFlood, 100'000, [](int k) {
            return QStringLiteral("%1|1|6039000|532000|A|x3|seq%2\r\n")
                .arg(k % 1000 + 1)
                .arg(k)
                .toLatin1();
        });
        flooded = true;
        // The flood's backlog read first (however slow this build is): what follows must then
        // all be read, which it never was once the socket had stopped being read.
        drained = false;
        // If the main thread set drained just before the reset above, that answer is lost but
        // nothing hangs: it looks again at its next poll, because flooded stays true and drained
        // is false once more.
        while (!drained.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Each text is different, after0 to after4999, although each vehicle reports five times.
        // The count of distinct texts below depends on that.
        sendPaced(fd, quint16(port), kAfter, 1'000, [](int k) {
            return QStringLiteral("%1|1|6039000|532000|A|x3|after%2\r\n")
                .arg(k % 1000 + 1)
                .arg(k)
                .toLatin1();
        });
        ::close(fd);
        sent = true;
    });
    // Meanwhile the log is read, so the process never waits on a full pipe; once the flood is
    // sent, the kernel's queue for the socket must empty.
    const bool finished = waitFor(
        [&] {
            err += serve->readAllStandardError();
            // The queue is looked at only once flooded is set, since it may also be empty for a
            // moment in mid-flood. A result of -1 does not release the sender.
            if (flooded.load() && !drained.load() && udpReceiveQueue(quint16(port)) == 0)
                drained = true;
            return sent.load();
        },
        240000);
    // Joined before any assertion that can return: destroying a thread that is still joinable ends
    // the whole test program, and the thread uses the local flags by reference.
    sender.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(serve->state(), QProcess::Running) << err.toStdString();
    // Allows two minutes instead of the default ten seconds, because much of the flood may still
    // wait to be written.
    EXPECT_EQ(terminate(*serve, 120000), 0) << err.toStdString();
    // What the store could not take within the few seconds a termination signal leaves waits in
    // the spool, and the next start writes it first.
    if (err.contains("spooled for the next start")) {
        // The first log is put aside and err emptied, because startServe() and the waits below
        // must match lines of the second process. Both logs are joined again afterwards so that a
        // later failure shows the whole course.
        const QByteArray first = err;
        err.clear();
        // Uses the same database but a newly picked UDP port, to which nothing is sent, so what
        // gets stored now comes from the spool.
        auto again = startServe({QStringLiteral("serve"), QStringLiteral("--udp"),
                                 QStringLiteral("127.0.0.1:%1").arg(closedUdpPort()),
                                 QStringLiteral("--db"), db, QStringLiteral("--http"),
                                 QStringLiteral("none")});
        ASSERT_TRUE(err.contains("records wait in the spool")) << err.toStdString();
        EXPECT_TRUE(waitFor(
            [&] {
                err += again->readAllStandardError();
                return err.contains("the spool is written out");
            },
            240000))
            << err.toStdString();
        EXPECT_EQ(terminate(*again, 120000), 0) << err.toStdString();
        err = first + err;
    }

    // Declared outside the block so that the count outlives the connection, which must be gone
    // before removeDatabase().
    int stored = 0;
    {
        QSqlDatabase sqlite =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("flood-check"));
        sqlite.setDatabaseName(db);
        ASSERT_TRUE(sqlite.open());
        QSqlQuery query(sqlite);
        // DISTINCT counts a report once even if it was stored twice, so a duplicate cannot hide a
        // lost one. LIKE leaves the flood's rows out, whose losses are allowed.
        ASSERT_TRUE(query.exec(QStringLiteral(
            "SELECT COUNT(DISTINCT report_text) FROM positions WHERE report_text LIKE 'after%'")));
        ASSERT_TRUE(query.next());
        stored = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("flood-check"));
    EXPECT_EQ(stored, kAfter) << err.toStdString();
}

TEST_F(FleetProcess, sendersAreNamedFromTheStationsSection)
{
    const QString config = dir.filePath(QStringLiteral("config/Velmarin Ombrel"));
    ASSERT_TRUE(QDir().mkpath(config));
    QFile settings(config + QStringLiteral("/ombrel-fleet.conf"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // Each section has one entry that matches the datagram and one that does not. The list must
    // still hold a single vehicle, so naming vehicle 5 in the settings does not make it appear.
    settings.write("[Stations]\n127.0.0.1=Harbour desk\n10.1.1.1=Elsewhere\n"
                   "[Vehicles]\n4=Tug Fjord\n5=Not reporting\n");
    settings.close();
    const qint32 port = closedUdpPort();
    const QString db = dir.filePath(QStringLiteral("fleet.sqlite"));
    // No "serve" word here: options alone start the service too.
    auto serve =
        startServe({QStringLiteral("--udp"), QStringLiteral("127.0.0.1:%1").arg(port),
                    QStringLiteral("--db"), db, QStringLiteral("--http"), QStringLiteral("none")});
    QUdpSocket station;
    station.writeDatagram("4|1|6039000|532000|A|x3|named\r\n", QHostAddress::LocalHost,
                          quint16(port));
    EXPECT_EQ(terminate(*serve), 0);
    const Finished vehicles = run({QStringLiteral("vehicles"), QStringLiteral("--db"), db,
                                   QStringLiteral("--format"), QStringLiteral("json")});
    const QJsonArray array = QJsonDocument::fromJson(vehicles.out).array();
    ASSERT_EQ(array.size(), 1) << vehicles.out.toStdString() << err.toStdString();
    // The settings give the address without a port, and it matches whichever port the unbound
    // socket got. Without such an entry the station is shown as address and port, as the SIGTERM
    // test expects.
    EXPECT_EQ(array[0].toObject()[QStringLiteral("station")].toString(),
              QStringLiteral("Harbour desk"));
    EXPECT_EQ(array[0].toObject()[QStringLiteral("name")].toString(), QStringLiteral("Tug Fjord"));
}

// [Webhooks] as serve reads it: what it cannot take stops the start with the key named, what it
// takes is logged by scheme, host and port; a token in a URL's path never reaches the log.
TEST_F(FleetProcess, webhooksSettingsAreTakenOrRefusedAtStartWithoutShowingTheUrl)
{
    const QString config = dir.filePath(QStringLiteral("config/Velmarin Ombrel"));
    ASSERT_TRUE(QDir().mkpath(config));
    const QString openSecret = dir.filePath(QStringLiteral("open.secret"));
    {
        QFile file(openSecret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("k\n");
    }
    // Set explicitly because the umask usually takes write permission for others away when a file
    // is created, and the second case depends on that permission.
    ASSERT_EQ(::chmod(QFile::encodeName(openSecret).constData(), 0666), 0);
    struct Case
    {
        QByteArray section;
        const char* said; // part of the log; the start is refused unless it says "webhooks to"
    };
    const Case cases[] = {
        {"Url1=ftp://127.0.0.1/tok3n\n", "[Webhooks] Url1 is not an absolute http or https URL"},
        {"Url1=http://127.0.0.1:9/tok3n\nSecretFile=" + openSecret.toUtf8() + "\n",
         "can be changed by others"},
        {"Url1=http://127.0.0.1:9/tok3n\nUrl2=http://127.0.0.1:9/tok3n?b\n",
         "webhooks to http://127.0.0.1:9, http://127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section.toStdString());
        QFile settings(config + QStringLiteral("/ombrel-fleet.conf"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write("[Webhooks]\n" + c.section);
        settings.close();
        // Without this, text from the case before could satisfy the check for this one.
        err.clear();
        const QStringList arguments = {QStringLiteral("--udp"), QStringLiteral("127.0.0.1:0"),
                                       QStringLiteral("--db"),
                                       dir.filePath(QStringLiteral("fleet.sqlite")),
                                       QStringLiteral("--http"), QStringLiteral("none")};
        // An accepted setting leaves the process running, so it needs startServe() and
        // terminate(). A refused one must end by itself with code 1, which run() waits for. Its
        // output is copied to err so that both branches share the checks below.
        if (QByteArray(c.said).startsWith("webhooks to")) {
            auto serve = startServe(arguments);
            EXPECT_EQ(terminate(*serve), 0);
        } else {
            const Finished refused = run(arguments);
            EXPECT_EQ(refused.exitCode, 1);
            err = refused.err;
        }
        EXPECT_TRUE(err.contains(c.said)) << err.toStdString();
        // Each case has tok3n in a URL, so this covers refusals as well as the accepted start.
        EXPECT_FALSE(err.contains("tok3n")) << err.toStdString();
    }
}

TEST_F(FleetProcess, followAloneOpensNoUdpListenerAndImportTwiceAddsNothing)
{
    const QString folder = dir.filePath(QStringLiteral("station"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString db = dir.filePath(QStringLiteral("fleet.sqlite"));
    auto serve = startServe({QStringLiteral("--follow"), folder, QStringLiteral("--db"), db,
                             QStringLiteral("--http"), QStringLiteral("none")});
    EXPECT_TRUE(err.contains("serving: folder")) << err.toStdString();
    EXPECT_FALSE(err.contains("udp")) << err.toStdString();
    EXPECT_EQ(terminate(*serve), 0);

    // Written after serve has stopped and outside the followed folder, so its two lines can enter
    // the store through import alone.
    const QString log = dir.filePath(QStringLiteral("03-20-2026"));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(" 1 , 60.1 , 5.1 , 0 ,A,x3, 0 ,|a\r\n 2 , 60.2 , 5.2 , 0 ,A,x3, 0 ,|b\r\n");
    file.close();
    const Finished first = run({QStringLiteral("import"), log, QStringLiteral("--db"), db});
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_TRUE(first.err.contains("2 positions added")) << first.err.toStdString();
    // The same file and store again: both lines are recognised as stored, giving 0 added and 2
    // already there.
    const Finished second = run({QStringLiteral("import"), log, QStringLiteral("--db"), db});
    EXPECT_TRUE(second.err.contains("0 positions added, 2 already stored"))
        << second.err.toStdString();
    const Finished vehicles = run({QStringLiteral("vehicles"), QStringLiteral("--db"), db});
    EXPECT_TRUE(vehicles.out.contains("(time?)")) << vehicles.out.toStdString();
}

TEST_F(FleetProcess, aPostgresqlPasswordNeverReachesTheLog)
{
    PgCluster* cluster = PgCluster::shared();
    ASSERT_TRUE(cluster) << PgCluster::why().toStdString();
    QString url = cluster->createDatabase();
    // The entry lives in storage that a later call may overwrite, so the name is copied straight
    // away.
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_TRUE(me);
    const QString user = QString::fromLocal8Bit(me->pw_name);
    url.replace(QStringLiteral("postgresql:///"),
                QStringLiteral("postgresql://%1:hunter2@/").arg(user));
    const qint32 port = closedUdpPort();
    // The dashboard on a port of the system's choosing (8080 may be someone else's here).
    auto serve = startServe({QStringLiteral("--udp"), QStringLiteral("127.0.0.1:%1").arg(port),
                             QStringLiteral("--db"), url, QStringLiteral("--http"),
                             QStringLiteral("127.0.0.1:0")});
    ASSERT_TRUE(err.contains("serving:")) << err.toStdString();
    // Nor what every local user reads of the process.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(serve->processId()));
    // Must be read while the process runs, and after "serving:" has been seen. The arguments are
    // separated by NUL bytes, which QByteArray searches across.
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray shown = cmdline.readAll();
    EXPECT_FALSE(shown.contains("hunter2")) << shown.toStdString();
    // Seven asterisks, one for each character of hunter2, unlike the fixed three used in the log.
    EXPECT_TRUE(shown.contains(":*******@")) << shown.toStdString();
    EXPECT_TRUE(err.contains("can be read by every user")) << err.toStdString();
    QUdpSocket station;
    station.writeDatagram("4|1|6039000|532000|A|x3|pg\r\n", QHostAddress::LocalHost, quint16(port));
    EXPECT_EQ(terminate(*serve), 0);
    EXPECT_TRUE(err.contains((user + QStringLiteral(":***@")).toUtf8())) << err.toStdString();
    EXPECT_TRUE(err.contains("dashboard at http://127.0.0.1:")) << err.toStdString();
    EXPECT_FALSE(err.contains("hunter2"));
    const Finished vehicles = run({QStringLiteral("vehicles"), QStringLiteral("--db"), url});
    EXPECT_TRUE(vehicles.out.contains(" pg")) << vehicles.out.toStdString();

    // From a file instead: taken when only its owner can change it, refused otherwise.
    const QString passwordFile = dir.filePath(QStringLiteral("pgpass"));
    QFile file(passwordFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hunter2\n");
    file.close();
    QString bare = url;
    bare.replace(QStringLiteral(":hunter2@"), QStringLiteral("@"));
    // Both runs below share these arguments, so the file's mode is the one thing that decides
    // between them.
    const QStringList withFile = {QStringLiteral("vehicles"), QStringLiteral("--db"), bare,
                                  QStringLiteral("--db-password-file"), passwordFile};
    ASSERT_EQ(::chmod(QFile::encodeName(passwordFile).constData(), 0600), 0);
    const Finished taken = run(withFile);
    EXPECT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    EXPECT_TRUE(taken.out.contains(" pg")) << taken.out.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(passwordFile).constData(), 0666), 0);
    const Finished refused = run(withFile);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("chmod 600")) << refused.err.toStdString();
}

} // namespace
