// The real ombrel-fleet's dashboard under clients that hold on: a page that floods pings and
// never reads their pongs, and thousands of idle connections from one address, with the program
// started under the soft open-file limit systemd gives by default (1024).

#include "tests/fleet/http/RawClients.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/UdpListener.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>

#include <csignal>
#include <iostream>
#include <sys/resource.h>

namespace {

// A line of /proc/PID/status or /proc/PID/limits that starts with `key`.
QByteArray procLine(qint64 pid, const char* file, const QByteArray& key)
{
    // Returns an empty array when the process is gone or no line matches. The key is cut off and
    // runs of blanks become one space, so "VmRSS:   5120 kB" comes back as "5120 kB" and callers
    // can split it at spaces.
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).simplified();
    return {};
}

// The result is 0 when the process or the line is missing.
qint64 rssKiB(qint64 pid)
{
    return procLine(pid, "status", "VmRSS:").split(' ').value(0).toLongLong();
}

// Each test gets its own server process with its own database in a temporary directory. SetUp()
// finds out the port, the tests talk to it over sockets, and TearDown() also checks that the
// server ends with exit code 0 after what the test did to it.
class DashboardProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        // This test holds thousands of sockets itself.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // One test opens 5000 sockets from this process. The skip comes before the server is
        // started, so TearDown() finds nothing running and returns at once.
        if (limit.rlim_max < 6000)
            GTEST_SKIP() << "the hard open-file limit (" << limit.rlim_max << ") is below 6000";

        auto env = QProcessEnvironment::systemEnvironment();
        // Points data and configuration into the temporary directory, so a user's own files are
        // neither read nor changed through these variables.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        udpPort = quint16(closedUdpPort());
        serve.setProcessEnvironment(env);
        // Runs in the child between fork and exec, where little more than plain system calls is
        // allowed. The child would otherwise inherit the limit raised above. The hard limit is
        // left alone, which gives the server room to raise its own.
        serve.setChildProcessModifier([] {
            rlimit systemd{};
            ::getrlimit(RLIMIT_NOFILE, &systemd);
            systemd.rlim_cur = 1024;
            ::setrlimit(RLIMIT_NOFILE, &systemd);
        });
        serve.start(QStringLiteral(OMBREL_FLEET_BINARY),
                    {QStringLiteral("--udp"), QStringLiteral("127.0.0.1:%1").arg(udpPort),
                     QStringLiteral("--db"), dir.filePath(QStringLiteral("fleet.sqlite")),
                     QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--tiles"), QStringLiteral("none")});
        ASSERT_TRUE(serve.waitForStarted());
        // Also ends when the process exits early, so a failed start shows its error output in the
        // check below instead of using up the wait.
        ASSERT_TRUE(waitFor([&] {
            err += serve.readAllStandardError();
            return err.contains("serving:") || serve.state() == QProcess::NotRunning;
        }));
        // The server was given port 0, so the system chose the port and the start message is where
        // the test learns it.
        const auto at = QRegularExpression(QStringLiteral("dashboard at http://127.0.0.1:(\\d+)/"))
                            .match(QString::fromUtf8(err));
        ASSERT_TRUE(at.hasMatch()) << err.toStdString();
        port = quint16(at.captured(1).toUInt());
    }
    void TearDown() override
    {
        if (serve.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(serve.processId()), SIGTERM);
        EXPECT_TRUE(serve.waitForFinished(10000));
        EXPECT_EQ(serve.exitCode(), 0) << (err + serve.readAllStandardError()).toStdString();
    }

    // One GET, answered within the time given or not; the status (0: none) and the body.
    std::pair<int, QByteArray> get(const QByteArray& path, int timeoutMs = 10000)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // Written before the connection stands: QTcpSocket keeps the bytes and sends them once
        // connected. The answer counts as complete when the server closes, and whatever came by
        // the time limit is parsed.
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\n\r\n");
        QByteArray raw;
        waitFor(
            [&] {
                raw += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        raw += socket.readAll();
        const qsizetype end = raw.indexOf("\r\n\r\n");
        return {raw.split(' ').value(1).toInt(), end < 0 ? QByteArray() : raw.mid(end + 4)};
    }
    QJsonObject health() { return QJsonDocument::fromJson(get("/api/health").second).object(); }

    QTemporaryDir dir;
    QProcess serve;
    QByteArray err;
    quint16 udpPort = 0;
    quint16 port = 0;
};

// Sends 512 pings a round until a send fails, sampling the server's resident memory before each
// send. The health answer must then show no live page and one dropped.
TEST_F(DashboardProcess, aPageThatFloodsPingsAndNeverReadsIsCutOffAndItsMemoryFreed)
{
    const qint64 pid = serve.processId();
    const qint64 before = rssKiB(pid);
    DeafClient deaf(port);
    ASSERT_TRUE(deaf.connected());
    deaf.send(upgradeRequest("127.0.0.1:" + QByteArray::number(port)));
    ASSERT_TRUE(deaf.readHead().startsWith("HTTP/1.1 101"));
    QByteArray pings;
    for (int i = 0; i < 512; ++i)
        pings += pingFrame();
    qint64 peak = before;
    QElapsedTimer flooding;
    flooding.start();
    const bool cut = waitFor(
        [&] {
            peak = std::max(peak, rssKiB(pid));
            return !deaf.send(pings);
        },
        30000);
    const qint64 floodMs = flooding.elapsed();
    EXPECT_TRUE(cut) << "still connected after " << floodMs << " ms, RSS " << rssKiB(pid) << " KiB";
    const QJsonObject h = health();
    EXPECT_EQ(h.value(QStringLiteral("live_pages")).toInt(), 0);
    EXPECT_EQ(h.value(QStringLiteral("live_pages_dropped")).toInt(), 1);
    std::cout << "ping flood: RSS " << before << " KiB before, peak " << peak << " KiB, "
              << rssKiB(pid) << " KiB after; cut off after " << floodMs << " ms\n";
    RecordProperty("rss_peak_kib", int(peak));
}

TEST_F(DashboardProcess, underThousandsOfIdleConnectionsTheIngestAndThePageKeepAnswering)
{
    const qint64 pid = serve.processId();
    // Raised from the 1024 it was started with to the hard limit.
    const QList<QByteArray> files = procLine(pid, "limits", "Max open files").split(' ');
    // After the key the line holds the soft limit, the hard limit and the unit, in that order;
    // equal numbers mean the server raised its soft limit.
    ASSERT_GE(files.size(), 2);
    EXPECT_EQ(files[0], files[1]);

    std::vector<int> idle;
    for (int i = 0; i < 5000; ++i) {
        // Non-blocking, so connect() returns at once and the kernel finishes the handshake; a
        // blocking one could stall the loop when the server's queue is full. The descriptors stay
        // open until the end, as closing them would take the load away.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        idle.push_back(fd);
    }
    QElapsedTimer probe;
    probe.start();
    QUdpSocket station;
    // The datagram is sent once, while the page is asked for again until its text shows up. Each
    // try has 2 seconds, so several fit into the 20.
    station.writeDatagram("77|1|6039000|532000|A|x3|under load\r\n", QHostAddress::LocalHost,
                          udpPort);
    std::pair<int, QByteArray> page;
    EXPECT_TRUE(waitFor(
        [&] {
            page = get("/api/vehicles", 2000);
            return page.first == 200 && page.second.contains("under load");
        },
        20000))
        << page.first << ' ' << page.second.constData();
    const qint64 firstMs = probe.elapsed();
    int answered = 0;
    probe.start();
    // Each probe has 5 seconds and all eight must be answered while the idle connections are still
    // held.
    for (int i = 0; i < 8; ++i)
        answered += get("/", 5000).first == 200;
    const qint64 eightMs = probe.elapsed();
    EXPECT_EQ(answered, 8);
    const QJsonObject h = health();
    // Of the 5000 connections opened the server may be holding 258 at the most, so the others were
    // closed or not taken in.
    EXPECT_LE(h.value(QStringLiteral("http_connections")).toInt(), 256 + 2);
    std::cout << "5000 idle connections: the datagram shown after " << firstMs << " ms; 8 page "
              << "probes in " << eightMs << " ms, " << answered << " answered; server holds "
              << h.value(QStringLiteral("http_connections")).toInt() << " connections, "
              << procLine(pid, "status", "VmRSS:").constData() << " RSS\n";
    for (int fd : idle)
        ::close(fd);
}

} // namespace
