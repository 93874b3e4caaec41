// Dispatch in the real ombrel-fleet: a station linked by the name and token file of [Stations],
// a desk of --desks sending commands, the log read back with `ombrel-fleet commands`, and what
// stops the start (a bad desks line, a token file others can change). Tokens never reach the log.

#include "tests/fleet/http/TestStation.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/UdpListener.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>

#include <csignal>

namespace {

// Runs the built ombrel-fleet as a child process and talks to it over UDP, HTTP and WebSocket, as
// a station, a desk and a live page would. The fixture's prepare() writes the settings and token
// files into a temporary directory, start() launches the service, and port() then reads the HTTP
// port from the stderr gathered in err. One test follows a message from the desk through the
// station into the command log. The other gives the program unusable files and expects it to exit
// with a reason.
const QByteArray kDeskToken = "n0rth-d1spatch";
const QByteArray kStationToken = "h4rb0ur-st4tion";

class DispatchProcess : public testing::Test
{
protected:
    // Creates or overwrites a file below dir, so a second prepare() in one test replaces the first
    // one's files. The mode is set after closing and defaults to owner only, because the service
    // refuses a station token file that others can change.
    QString write(const QString& name, const QByteArray& text,
                  QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        f.setPermissions(mode);
        return path;
    }
    // Settings, a desks file and a station token file; extra: more arguments.
    void prepare(const QByteArray& desks, QFile::Permissions tokenMode = QFile::ReadOwner |
                                                                          QFile::WriteOwner)
    {
        // The file ends in a newline, but the station later links with the bare token, so the line
        // end must not count as part of it.
        tokenFile = write(QStringLiteral("harbour.token"), kStationToken + '\n', tokenMode);
        desksFile = write(QStringLiteral("desks"), desks);
        QDir().mkpath(dir.filePath(QStringLiteral("config/Velmarin Ombrel")));
        // The first entry ties the loopback address to the name Harbour, the second ties that name
        // to its token file. Reports sent from this machine therefore belong to the station that
        // links as Harbour.
        write(QStringLiteral("config/Velmarin Ombrel/ombrel-fleet.conf"),
              "[Stations]\n127.0.0.1=Harbour\nHarbour=" + tokenFile.toUtf8() + '\n');
        env = QProcessEnvironment::systemEnvironment();
        // Both directories point into dir, so the run neither reads nor changes the settings and
        // data of the user who runs the tests.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        // Chosen beforehand because the test has to know where to send its datagram. The HTTP port
        // can be 0 instead, since the service prints the one it got.
        udpPort = quint16(closedUdpPort());
        db = dir.filePath(QStringLiteral("fleet.sqlite"));
    }
    // A failed ASSERT in here returns from start() only, not from the test, so a caller has to
    // check port() before going on.
    void start()
    {
        serve.setProcessEnvironment(env);
        serve.start(QStringLiteral(OMBREL_FLEET_BINARY),
                    {QStringLiteral("--udp"), QStringLiteral("127.0.0.1:%1").arg(udpPort),
                     QStringLiteral("--db"), db, QStringLiteral("--http"),
                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--tiles"),
                     QStringLiteral("none"), QStringLiteral("--desks"), desksFile});
        ASSERT_TRUE(serve.waitForStarted());
        // Ends on the serving line or on an early exit, so a refused start fails at once with its
        // message in err rather than by timeout.
        ASSERT_TRUE(waitFor([&] {
            err += serve.readAllStandardError();
            return err.contains("serving:") || serve.state() == QProcess::NotRunning;
        }));
    }
    void TearDown() override
    {
        // True when a test never called start() or when the service died early; there is nothing
        // to stop then. Otherwise SIGTERM must lead to an orderly end with exit code 0.
        if (serve.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(serve.processId()), SIGTERM);
        EXPECT_TRUE(serve.waitForFinished(10000));
        EXPECT_EQ(serve.exitCode(), 0) << (err + serve.readAllStandardError()).toStdString();
    }
    // Needs the dashboard line in err, so it is of use only after start(). Without a match the
    // captured text is empty and the result is 0.
    quint16 port() const
    {
        const auto at = QRegularExpression(QStringLiteral("dashboard at http://127.0.0.1:(\\d+)/"))
                            .match(QString::fromUtf8(err));
        return quint16(at.captured(1).toUInt());
    }
    // Sends one request as the desk North, with its token in the cookie and an Origin equal to the
    // Host, and returns the status and the body. The end of the answer is recognised by the
    // service closing the connection.
    std::pair<int, QByteArray> post(const QByteArray& target, const QByteArray& body)
    {
        const QByteArray host = "127.0.0.1:" + QByteArray::number(port());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port());
        // Written before the connection stands; QTcpSocket keeps the bytes and sends them once
        // connected.
        socket.write("POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                     host + "\r\nContent-Type: application/json\r\nCookie: ombrel_fleet_token=" +
                     kDeskToken + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\n\r\n" + body);
        QByteArray raw;
        TestStation::wait([&] {
            raw += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 10000);
        raw += socket.readAll();
        const qsizetype end = raw.indexOf("\r\n\r\n");
        // "HTTP/1.1 200 OK" split at spaces gives 200 as its second part. An empty answer gives
        // status 0, and one without the blank line after the headers gives an empty body.
        return {raw.split(' ').value(1).toInt(), end < 0 ? QByteArray() : raw.mid(end + 4)};
    }
    // ombrel-fleet commands on the same store.
    QByteArray commands(const QString& format)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(OMBREL_FLEET_BINARY),
                {QStringLiteral("commands"), QStringLiteral("--db"), db, QStringLiteral("--format"),
                 format});
        EXPECT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
    QString tokenFile, desksFile, db;
    QProcess serve;
    // All stderr of the service read so far. Reading takes the text out of the QProcess, so each
    // read is appended here for port() and the token checks.
    QByteArray err;
    quint16 udpPort = 0;
};

TEST_F(DispatchProcess, aDeskCommandsALinkedStationAndTheLogKeepsIt)
{
    prepare("North dispatch " + kDeskToken + "\n");
    start();
    ASSERT_NE(port(), 0) << err.toStdString();
    TestStation station;
    ASSERT_TRUE(station.link(QStringLiteral("ws://127.0.0.1:%1/api/station").arg(port()),
                             QStringLiteral("Harbour"), QString::fromUtf8(kStationToken)));
    // Heard once the report is stored (routing follows the stored reports): the vehicle is on
    // the live page then, and a poll goes through (one refused just before counts as unreachable).
    QWebSocket page(QStringLiteral("http://127.0.0.1:%1").arg(port()));
    QNetworkRequest live(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(port())));
    live.setRawHeader("Cookie", "ombrel_fleet_token=" + kDeskToken);
    bool heard = false;
    // Connected before the page opens, so that no early message is missed.
    QObject::connect(&page, &QWebSocket::textMessageReceived,
                     [&](const QString& m) { heard = heard || m.contains(QLatin1String("\"positions\"")); });
    page.open(live);
    // The report is sent only once, so the page has to be listening before it goes out.
    ASSERT_TRUE(TestStation::wait([&] { return page.state() == QAbstractSocket::ConnectedState; }));
    QUdpSocket radio;
    radio.writeDatagram("12|1|6039000|532000|A|x1|Idle\r\n", QHostAddress::LocalHost, udpPort);
    ASSERT_TRUE(TestStation::wait([&] { return heard; }, 10000));
    std::pair<int, QByteArray> polled;
    ASSERT_TRUE(TestStation::wait([&] {
        polled = post("/api/vehicles/12/poll", "{}");
        return polled.first == 200;
    }, 10000)) << polled.first << ' ' << polled.second.constData();
    // Set only after a poll got through, so that the poll is logged as sent and just the message
    // below gets this refusal. The desk still receives 200; the station's refusal shows up in the
    // log.
    station.answer = [](const QJsonObject&) { return std::optional<QString>(QStringLiteral("port busy")); };
    const auto sent = post("/api/vehicles/12/message", R"({"text":"Dock 3, \"now\""})");
    EXPECT_EQ(sent.first, 200);
    EXPECT_EQ(station.commands.last()["text"].toString(), QStringLiteral("Dock 3, \"now\""));

    // The log, read by another process while the service runs.
    QJsonArray logged;
    // The station's answer may reach the log after the HTTP reply, so the log is read again until
    // its newest entry, the last one, carries it. The check for an empty array must come first, as
    // last() needs an element.
    ASSERT_TRUE(TestStation::wait([&] {
        logged = QJsonDocument::fromJson(commands(QStringLiteral("json"))).array();
        return !logged.isEmpty() && logged.last().toObject()["outcome"] == QJsonValue("port busy");
    }, 10000));
    // With two refused polls the list has four outcomes, and mid(2) leaves those of the accepted
    // poll and the message.
    QStringList outcomes;
    for (const QJsonValue& c : std::as_const(logged))
        outcomes.append(c.toObject()["outcome"].toString());
    // The polls the vehicle was not yet heard for come first, refused as unreachable.
    EXPECT_EQ(outcomes.mid(outcomes.size() - 2), (QStringList{"sent", "port busy"}));
    const QJsonObject last = logged.last().toObject();
    EXPECT_EQ(last["desk"].toString(), QStringLiteral("North"));
    EXPECT_EQ(last["station"].toString(), QStringLiteral("Harbour"));
    EXPECT_EQ(last["vehicle"].toInt(), 12);
    const QByteArray csv = commands(QStringLiteral("csv"));
    EXPECT_TRUE(csv.startsWith("time,desk,station,vehicle,kind,text,outcome,outcome_time\r\n"));
    // The text holds a comma and quotes, so the CSV field is quoted and its inner quotes are
    // doubled. The commas at both ends pin the columns while leaving out the two times, which
    // differ from run to run.
    EXPECT_TRUE(csv.contains(",North,Harbour,12,message,\"Dock 3, \"\"now\"\"\",port busy,"))
        << csv.constData();
    const QByteArray text = commands(QStringLiteral("text"));
    EXPECT_TRUE(text.contains("North") && text.contains("port busy")) << text.constData();

    // Collects what was written since the start, so the token checks below also cover the link,
    // the polls and the message.
    err += serve.readAllStandardError();
    EXPECT_TRUE(err.contains("station link Harbour up")) << err.toStdString();
    EXPECT_FALSE(err.contains(kDeskToken));
    EXPECT_FALSE(err.contains(kStationToken));
}

TEST_F(DispatchProcess, whatCannotBeUsedStopsTheStartAndSaysWhere)
{
    // Each case has a single fault: the bad desks line comes with a private token file, and the
    // open token file with a valid desks line. The bad line is the second, which shows that the
    // number is really counted.
    const struct
    {
        const char* what;
        QByteArray desks;
        QFile::Permissions tokenMode;
        QString said;
    } cases[] = {
        {"a desk line of two fields", "North dispatch " + kDeskToken + "\nLobby view\n",
         QFile::ReadOwner | QFile::WriteOwner, QStringLiteral(", line 2: a desk is three fields")},
        {"a station token file others can change", "North dispatch " + kDeskToken + "\n",
         QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther, QStringLiteral("chmod 600")},
    };
    for (const auto& c : cases) {
        prepare(c.desks, c.tokenMode);
        // A process of its own, as this one is meant to end by itself; serve stays unstarted and
        // TearDown() has nothing to stop.
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(OMBREL_FLEET_BINARY),
                {QStringLiteral("--udp"), QStringLiteral("127.0.0.1:%1").arg(udpPort),
                 QStringLiteral("--db"), db, QStringLiteral("--http"),
                 QStringLiteral("127.0.0.1:0"), QStringLiteral("--desks"), desksFile});
        // A service that started in spite of the fault would keep running and fail here after ten
        // seconds.
        ASSERT_TRUE(p.waitForFinished(10000)) << c.what;
        const QByteArray said = p.readAllStandardError();
        EXPECT_NE(p.exitCode(), 0) << c.what;
        EXPECT_TRUE(said.contains(c.said.toUtf8())) << c.what << ": " << said.constData();
        EXPECT_FALSE(said.contains("serving:")) << c.what;
        EXPECT_FALSE(said.contains(kDeskToken) || said.contains(kStationToken)) << c.what;
    }
}

} // namespace
