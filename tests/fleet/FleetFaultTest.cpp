// The real ombrel-fleet serve process against the faults of its store and its inputs. One fixture
// and one table: each case breaks something while numbered reports arrive (a full disk, a store
// made read-only, locked, removed or replaced, a PostgreSQL server stopped, killed or paused, a
// flood, a large backlog, a clock stepped back, a truncated log, a foreign database), puts it
// right, stops the service with SIGTERM, and then counts what was sent against what the store
// holds, and looks at what health and the log said meanwhile.
//
// Each case prints one "figures:" line (sent, stored, health seen, log lines, exit) so a run shows
// where the service stands. Outages are shorter than in the field where the behaviour is the
// same: a 20 s lock shows what a 27 s one does, a server paused for some seconds what 30 s do.

#include "receive/ReceivePath.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"
#include "tests/support/UdpListener.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

// Sender gives report k to vehicle 1 + k % 5, so k = 7 goes to vehicle 3.
constexpr int kVehicles = 5;
// Generous: a loaded machine is slow, and a service that never gets there fails the wait anyway.
constexpr int kLongMs = 30000;
// How long another connection holds the SQLite write lock: longer than SQLite's busy wait of 5 s
// taken twice for a batch and once more for its first record alone.
constexpr int kLockMs = 20000;

// Numbered reports "V|1|6039000|532000|A|x3|n<k>" from a thread of their own, at a steady rate
// (0: as fast as the socket takes them), V cycling over kVehicles vehicles. Numbers go on from
// where the last run stopped.
class Sender
{
public:
    // Destroying a std::thread that is still joinable ends the program, hence the stop() here.
    ~Sender() { stop(); }

    // Joins an earlier run first, because assigning to a joinable std::thread ends the program.
    // total counts the reports of this run, not all those since the fixture began; a negative one
    // means no limit.
    void start(quint16 port, int perSecond, qint64 total = -1)
    {
        stop();
        m_stop = false;
        m_done = false;
        m_thread = std::thread([this, port, perSecond, total] { run(port, perSecond, total); });
    }
    // May be called again at no cost, which matters because cases, the test body and TearDown()
    // all call it.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Both the count and the next number to use: when it says 40, n0 to n39 have gone out. Once
    // stop() has returned it no longer changes.
    qint64 sent() const { return m_sent; }
    // Also true when the run ended early, for instance on a socket error, so it does not prove
    // that total reports were sent.
    bool done() const { return m_done; }

private:
    void run(quint16 port, int perSecond, qint64 total)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto begin = std::chrono::steady_clock::now();
        const qint64 first = m_sent;
        char datagram[96];
        while (fd >= 0 && !m_stop && (total < 0 || m_sent - first < total)) {
            const qint64 k = m_sent;
            if (perSecond > 0) {
                // The rate is kept against the start of the run and not from report to report. At
                // 1000 a second, 50 reports are due after 50 ms, so with 50 sent the thread
                // sleeps; after a delay it catches up in a burst.
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - begin;
                if (double(k - first) >= elapsed.count() * perSecond) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // pacing
                    continue;
                }
            }
            const int n =
                std::snprintf(datagram, sizeof datagram, "%d|1|6039000|532000|A|x3|n%lld\r\n",
                              int(1 + k % kVehicles), static_cast<long long>(k));
            // The number moves on only when the kernel took the datagram. After a passing error
            // the same k is tried again, so the sent numbers have no gaps and each one absent from
            // the store means a lost report.
            if (::sendto(fd, datagram, size_t(n), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) == n)
                m_sent = k + 1;
            else if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN)
                break;
        }
        if (fd >= 0)
            ::close(fd);
        // Set on every way out of the loop, also when the socket could not be opened, so a wait on
        // done() ends.
        m_done = true;
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<qint64> m_sent{0};
};

// A GET on the dashboard, as a page on this machine makes it; the JSON body, or nothing when no
// whole answer came within timeoutMs.
std::optional<QJsonDocument> getJson(quint16 port, const QByteArray& path, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return std::nullopt;
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    QDeadlineTimer deadline(timeoutMs);
    // The body is whole when as many bytes follow the head as Content-Length says. An answer
    // without that header does not count as complete, and the loop then ends on the close or the
    // deadline.
    auto complete = [&] {
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
        const auto m = length.match(QString::fromLatin1(answer.left(end)));
        return m.hasMatch() && answer.size() - end - 4 >= m.captured(1).toLongLong();
    };
    while (!complete() && socket.state() == QAbstractSocket::ConnectedState &&
           !deadline.hasExpired()) {
        // The deadline can pass between the loop's check and this call; asking for at least 1 ms
        // keeps the wait a valid short one.
        if (socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // Any status but 200 counts as no answer, and so does a body that was cut, because it fails to
    // parse below.
    if (end < 0 || !answer.startsWith("HTTP/1.1 200"))
        return std::nullopt;
    QJsonParseError error;
    QJsonDocument json = QJsonDocument::fromJson(answer.mid(end + 4), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return json;
}

// The kernel's count of datagrams it dropped for the loopback UDP socket on port, and what is
// still waiting in its buffer (/proc/net/udp); nothing when no such socket is open.
struct KernelQueue
{
    qint64 drops = 0;
    qint64 waitingBytes = 0;
};
std::optional<KernelQueue> kernelQueue(quint16 port)
{
    QFile file(QStringLiteral("/proc/net/udp"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // A socket's line has 13 fields. The fifth is "sent queue:receive queue" in hex, of which
        // the second half is wanted, and the last is the drop count in decimal.
        if (f.size() >= 13 && f[1] == local) {
            const QList<QByteArray> queues = f[4].split(':');
            return KernelQueue{f.last().toLongLong(), queues.value(1).toLongLong(nullptr, 16)};
        }
    }
    return std::nullopt;
}

// The station's daily-log record for a report, as LogFollowerTest makes it.
QByteArray logRecord(qint64 k)
{
    // Vehicles 21 to 23 and the prefix L keep these records apart from the sender's vehicles 1 to
    // 5 and its prefix n, so both can be counted in one store. The bytes come from the same
    // functions that make the station's log.
    PositionReport report;
    ParsePositionReport(QStringLiteral("%1|5|6040000|533000|A|x3|L%2\r\n").arg(21 + k % 3).arg(k),
                        report);
    return DailyLogRecord(report).toLatin1();
}

QString todaysLogName()
{
    return DailyLogName(QDate::currentDate());
}

// How the texts "<prefix><k>" found in a store compare with the numbers first..end-1 sent.
struct Tally
{
    qint64 present = 0; // distinct numbers of the range found
    qint64 missing = 0;
    qint64 duplicated = 0; // numbers found more than once
    QString firstMissing;
};
// For n0, n1, n1 and n3 with first 0 and end 5: present 3, missing 2, duplicated 1 and
// firstMissing "n2". Texts with another prefix, or with a number outside the range, are passed
// over.
Tally tally(const QStringList& texts, QChar prefix, qint64 first, qint64 end)
{
    // A count per number. An end before first gives an empty range and not a huge size.
    std::vector<int> seen(size_t(std::max<qint64>(0, end - first)), 0);
    for (const QString& text : texts) {
        if (!text.startsWith(prefix))
            continue;
        bool ok = false;
        const qint64 k = text.mid(1).toLongLong(&ok);
        if (ok && k >= first && k < end)
            ++seen[size_t(k - first)];
    }
    Tally t;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] > 0)
            ++t.present;
        if (seen[i] > 1)
            ++t.duplicated;
        // The count goes up for each gap, but the comparison uses its value from before, so only
        // the first gap is named.
        if (seen[i] == 0 && t.missing++ == 0)
            t.firstMissing = QStringLiteral("%1%2").arg(prefix).arg(first + qint64(i));
    }
    return t;
}

// A file that cannot be opened reads as empty, so a wait can look at a log that does not exist
// yet.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden files are listed too, so anything left beside a database shows up.
QStringList listing(const QString& folder)
{
    QStringList names;
    for (const QFileInfo& info : QDir(folder).entryInfoList(
             QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        names.append(QStringLiteral("%1 %2").arg(info.fileName()).arg(info.size()));
    return names;
}

// Case holds functions that take the fixture, and the fixture takes a Case as its parameter, so
// one of them has to be declared first.
class FleetFault;

// The four steps run in this order. A fatal failure or a skip in setup ends the test, one in fault
// leaves out recover, and expect runs even when the service did not start.
struct Case
{
    const char* name;
    std::function<void(FleetFault&)> setup;   // before the service starts: store, folders, rate
    std::function<void(FleetFault&)> fault;   // while it runs and reports arrive
    std::function<void(FleetFault&)> recover; // put right; the fixture then stops the sender
    std::function<void(FleetFault&)> expect;  // after SIGTERM: the store, the log, the exit
};

// GoogleTest finds this by its name and prints the case's name instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Owns all that a case touches: the folder, the service's process, the sender and the marks a case
// leaves for later steps. The steps run in the test's thread; the sender has its own, and its
// counters are atomic for that reason.
class FleetFault : public testing::TestWithParam<Case>
{
public:
    void SetUp() override
    {
        env = QProcessEnvironment::systemEnvironment();
        // All the folders a desktop program would look in lead into this test's own one, so
        // settings or a spool from elsewhere cannot change the result.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        storePath = dir.filePath(QStringLiteral("fleet.sqlite"));
        // The same path by default. A PostgreSQL case replaces db and leaves storePath alone.
        db = storePath;
        // Chosen once and kept, so a second start() listens where the first one did.
        udpPort = quint16(closedUdpPort());
    }

    // Undoes whatever a case left behind, however far it got. The sender and the service go first,
    // then the shared PostgreSQL server is put back for the tests that follow, and the small disk
    // is unmounted when the service no longer uses it.
    void TearDown() override
    {
        sender.stop();
        if (serve && serve->state() != QProcess::NotRunning) {
            serve->kill();
            serve->waitForFinished();
        }
        // Paused processes must run again before the server can be started or used by another
        // test.
        resumePostgresql();
        if (pgDown && PgCluster::shared())
            PgCluster::shared()->start();
        if (!mounted.isEmpty())
            ::umount2(mounted.toLocal8Bit().constData(), MNT_DETACH);
        // stored stays 0 in this line for a case that does not call expectSentStored().
        std::printf("figures: %s | sent %lld | stored %lld | health %s | \"cannot write\" %d, "
                    "\"writes again\" %d | exit %s%s\n",
                    GetParam().name, static_cast<long long>(sender.sent()),
                    static_cast<long long>(storedReports), qPrintable(healthSeen.join('>')),
                    logLines("cannot write"), logLines("writes again"), qPrintable(exitSeen),
                    qPrintable(notes.isEmpty()
                                   ? QString()
                                   : QStringLiteral(" | ") + notes.join(QStringLiteral("; "))));
        std::fflush(stdout);
    }

    // The service, with the dashboard on a port of its choosing; true once it says "serving:".
    bool start()
    {
        // A file for each start: serve-1.log, serve-2.log and so on, so a restart does not
        // overwrite what the first run said.
        logFiles.append(dir.filePath(QStringLiteral("serve-%1.log").arg(logFiles.size() + 1)));
        serve = std::make_unique<QProcess>();
        serve->setProcessEnvironment(env);
        serve->setStandardOutputFile(QProcess::nullDevice());
        serve->setStandardErrorFile(logFiles.last());
        if (runAs) {
            const uid_t uid = *runAs;
            // Runs in the child between fork and exec. The groups and the group id are dropped
            // before the user id, because after setuid the process no longer has the right to
            // change them. If any step fails the child exits instead of running as root.
            serve->setChildProcessModifier([uid] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                    ::_exit(125);
            });
        }
        QStringList arguments = {QStringLiteral("serve"),
                                 QStringLiteral("--udp"),
                                 QStringLiteral("127.0.0.1:%1").arg(udpPort),
                                 QStringLiteral("--http"),
                                 QStringLiteral("127.0.0.1:0"),
                                 QStringLiteral("--db"),
                                 db};
        if (!follow.isEmpty())
            arguments << QStringLiteral("--follow") << follow;
        QElapsedTimer took;
        took.start();
        serve->start(QStringLiteral(OMBREL_FLEET_BINARY), arguments);
        if (!serve->waitForStarted())
            return false;
        // This start's own log: an earlier start's lines name another port.
        const QString thisLog = logFiles.last();
        // Also ends when the process has gone, so a service that refuses its store does not cost
        // the full minute.
        const bool serving = waitFor(
            [&] {
                return readAll(thisLog).contains("serving:") ||
                       serve->state() == QProcess::NotRunning;
            },
            60000);
        // The moment from which largeBacklogWhileReportsArrive measures the first health answer.
        servingSeen.start();
        if (took.elapsed() > 1000)
            notes.append(QStringLiteral("\"serving:\" %1 ms after the start").arg(took.elapsed()));
        static const QRegularExpression dashboard(
            QStringLiteral("dashboard at http://127\\.0\\.0\\.1:(\\d+)/"));
        // The service was given port 0, so its real port is known from the log alone. Without a
        // match httpPort is 0, and health() then asks nothing.
        const auto m = dashboard.match(QString::fromUtf8(readAll(thisLog)));
        httpPort = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
        // The test body does not call stop() when this function returns false, so the exit is
        // recorded here; anotherProgramsSqliteFile reads its exit code from it.
        if (serving && serve->state() == QProcess::NotRunning) {
            recordExit(-1);
            return false;
        }
        return serving && readAll(thisLog).contains("serving:");
    }

    // SIGTERM and the wait for the exit; how long it took (ms).
    qint64 stop()
    {
        if (!serve)
            return -1;
        QElapsedTimer took;
        took.start();
        // The service had already ended. Its exit is recorded unless one was noted before, and -1
        // tells the caller that there was no stop to time.
        if (serve->state() == QProcess::NotRunning) {
            if (exitSeen.isEmpty())
                recordExit(-1);
            return -1;
        }
        {
            ::kill(pid_t(serve->processId()), SIGTERM);
            // A service that hangs is killed after 30 s and gets the exit code -1, so
            // expectCleanExit() fails and the run goes on.
            if (!serve->waitForFinished(kLongMs)) {
                serve->kill();
                serve->waitForFinished();
                exitCode = -1;
                exitSeen +=
                    QStringLiteral("hung %1 ms after SIGTERM, killed; ").arg(took.elapsed());
                return -1;
            }
        }
        recordExit(took.elapsed());
        return took.elapsed();
    }
    // A crash becomes -1, while its signal number stays in exitSeen. A negative ms means the
    // service ended by itself, so no time is noted. exitSeen gathers the exits of several starts.
    void recordExit(qint64 ms)
    {
        exitCode = serve->exitStatus() == QProcess::CrashExit ? -1 : serve->exitCode();
        exitSeen += serve->exitStatus() == QProcess::CrashExit
                        ? QStringLiteral("crashed (signal %1)").arg(serve->exitCode())
                        : QStringLiteral("%1").arg(serve->exitCode());
        if (ms >= 0)
            exitSeen += QStringLiteral(" in %1 ms; ").arg(ms);
    }
    // The service stopped cleanly, as every case but the foreign database expects.
    void expectCleanExit()
    {
        EXPECT_EQ(exitCode, 0) << exitSeen.toStdString() << "\n" << logTail();
        // An exit code of 0 could also come from a service that ended for another reason; this
        // line shows that it took the signal as a request to stop.
        EXPECT_TRUE(log().contains("stopping:")) << logTail();
    }

    // The logs of all the starts in order, so what the checks find may come from an earlier run of
    // the service.
    QByteArray log() const
    {
        QByteArray all;
        for (const QString& file : logFiles)
            all += readAll(file);
        return all;
    }
    // The last lines of the log, for a failure's message.
    std::string logTail() const
    {
        const QList<QByteArray> lines = log().trimmed().split('\n');
        return lines.mid(std::max<qsizetype>(0, lines.size() - 12)).join('\n').toStdString();
    }
    // Counts lines, not occurrences: a line that has the text twice counts once.
    int logLines(const QByteArray& needle) const
    {
        int n = 0;
        for (const QByteArray& line : log().split('\n'))
            n += line.contains(needle) ? 1 : 0;
        return n;
    }

    // Asks once and notes what it saw. The status is added when it differs from the last one, so a
    // normal outage reads ok>degraded>ok, and a question without an answer adds "none". The set of
    // keys is checked on the first answer, and the reasons on the first degraded one.
    QJsonObject health()
    {
        if (!httpPort)
            return {};
        const std::optional<QJsonDocument> json = getJson(httpPort, "/api/health", 5000);
        const QJsonObject h = json ? json->object() : QJsonObject();
        const QString status = json
                                   ? h.value(QStringLiteral("status")).toString(QStringLiteral("?"))
                                   : QStringLiteral("none");
        if (healthSeen.isEmpty() || healthSeen.last() != status)
            healthSeen.append(status);
        if (json && !shapeChecked) {
            shapeChecked = true;
            QStringList missing;
            for (const char* key :
                 {"status", "reasons", "waiting", "oldest_wait_ms", "dropped_overflow",
                  "dropped_refused", "kernel_drops", "receive_buffer", "spooled", "store"}) {
                if (!h.contains(QLatin1String(key)))
                    missing.append(QLatin1String(key));
            }
            EXPECT_TRUE(missing.isEmpty()) << "health lacks " << missing.join(", ").toStdString()
                                           << ": " << json->toJson().toStdString();
        }
        if (status == QLatin1String("degraded") && !reasonsChecked) {
            reasonsChecked = true;
            EXPECT_FALSE(h.value(QStringLiteral("reasons")).toArray().isEmpty())
                << "degraded without reasons: " << json->toJson().toStdString();
        }
        return h;
    }
    // Health, asked about every 100 ms until ready() holds of it.
    bool waitHealth(const std::function<bool(const QJsonObject&)>& ready, int timeoutMs = kLongMs)
    {
        QElapsedTimer last;
        bool answered = false;
        return waitFor(
            [&] {
                if (answered && last.elapsed() < 100)
                    return false;
                answered = true;
                last.start();
                return ready(health());
            },
            timeoutMs);
    }
    static bool isStatus(const QJsonObject& h, const char* status)
    {
        return h.value(QStringLiteral("status")).toString() == QLatin1String(status);
    }
    // Gives -1 when the key is missing or no answer came, which is no valid count. A check such as
    // "waiting == 0" therefore cannot pass on an empty answer.
    static qint64 number(const QJsonObject& h, const char* key)
    {
        return qint64(h.value(QLatin1String(key)).toDouble(-1));
    }
    // Health turns degraded after a fault that stops writing, within 5 s of it; the figure noted.
    void expectDegraded()
    {
        QElapsedTimer took;
        took.start();
        // Waits up to 15 s though 5 s is the limit, so that a late change fails with its real time
        // in the figures.
        const bool degraded =
            waitHealth([](const QJsonObject& h) { return isStatus(h, "degraded"); }, 15000);
        EXPECT_TRUE(degraded) << "health never said degraded";
        if (degraded) {
            notes.append(QStringLiteral("degraded after %1 ms").arg(took.elapsed()));
            EXPECT_LE(took.elapsed(), 5000);
        }
    }
    // Back to ok once writing goes on, and what waited is written: no more waiting than the
    // reports of the last second (the ones of the batch being gathered).
    void expectOkAgain()
    {
        QElapsedTimer took;
        took.start();
        // At 1000 reports a second up to 1000 may be waiting. At least 1 is allowed even with no
        // sender.
        const qint64 recent = std::max(rate, 1);
        const bool ok = waitHealth([recent](const QJsonObject& h) {
            const qint64 waiting = number(h, "waiting");
            return isStatus(h, "ok") && waiting >= 0 && waiting <= recent;
        });
        EXPECT_TRUE(ok) << "health did not come back to ok with the backlog written";
        if (ok)
            notes.append(QStringLiteral("ok again after %1 ms").arg(took.elapsed()));
    }
    // One outage: one line when writing stops, one when it goes on, none per batch.
    void expectOutageLogged()
    {
        EXPECT_GE(logLines("cannot write"), 1) << logTail();
        // Three lines leave room for an outage that is seen in more than one place. A line for
        // each batch would go past that within seconds.
        EXPECT_LE(logLines("cannot write"), 3) << logTail();
        EXPECT_GE(logLines("writes again"), 1) << logTail();
    }
    // Lets the reports of about ms more arrive (the sender's own count, not a sleep).
    void letReportsArrive(int ms)
    {
        // At 1000 a second, 2000 ms mean 2000 more reports, with 13 s to get there. A sender that
        // has finished ends the wait early, and at rate 0 there is nothing to wait for.
        const qint64 until = sender.sent() + qint64(rate) * ms / 1000;
        waitFor([&] { return sender.sent() >= until || sender.done(); }, ms * 4 + 5000);
    }

    // Reads the store over a connection of the test's own, not through the service. The cases call
    // it after the service has stopped.
    QStringList storedTexts()
    {
        const QString name = QStringLiteral("fleet-fault-read");
        QStringList texts;
        {
            // The inner block ends the life of the query and the connection object before
            // removeDatabase(), which warns when a connection is still in use.
            QSqlDatabase sql;
            if (pgDatabase.isEmpty()) {
                sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                sql.setDatabaseName(storePath);
            } else {
                sql = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
                sql.setHostName(PgCluster::shared()->socketDir());
                sql.setDatabaseName(pgDatabase);
            }
            EXPECT_TRUE(sql.open()) << sql.lastError().text().toStdString();
            QSqlQuery query(sql);
            query.setForwardOnly(true);
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT report_text FROM positions")))
                << query.lastError().text().toStdString();
            while (query.next())
                texts.append(query.value(0).toString());
        }
        QSqlDatabase::removeDatabase(name);
        return texts;
    }
    // Every report numbered from first on that was sent is stored, once.
    void expectSentStored(qint64 first = 0, qint64 kernelDrops = 0)
    {
        // Numbers before first are left out, for the cases in which the store itself was taken
        // away. missing has to equal kernelDrops exactly, so neither an unexplained loss nor a
        // drop counted too many passes.
        const Tally t = tally(storedTexts(), QLatin1Char('n'), first, sender.sent());
        storedReports = t.present;
        EXPECT_EQ(t.missing, kernelDrops)
            << "first missing " << t.firstMissing.toStdString() << "\n"
            << logTail();
        EXPECT_EQ(t.duplicated, 0);
    }

    // Daily-log records L<first>..L<first+count-1> appended to today's file in the followed folder.
    void appendLog(qint64 first, qint64 count)
    {
        // The records go into the file in one write, so the service does not see many small steps.
        // follow must be set and its folder must exist.
        QByteArray bytes;
        for (qint64 k = first; k < first + count; ++k)
            bytes += logRecord(k);
        QFile file(follow + QLatin1Char('/') + todaysLogName());
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // A connection of the test's own that holds the SQLite write lock until releaseLock().
    void holdWriteLock()
    {
        QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kLock);
        sql.setDatabaseName(storePath);
        // The service is writing at this moment, so the test's connection may have to wait for its
        // turn.
        sql.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        ASSERT_TRUE(sql.open());
        QSqlQuery query(sql);
        // BEGIN IMMEDIATE takes the write lock without changing anything. The transaction stays
        // open after this function, because the connection remains registered under its name.
        ASSERT_TRUE(query.exec(QStringLiteral("BEGIN IMMEDIATE")))
            << query.lastError().text().toStdString();
    }
    void releaseLock()
    {
        {
            // Fetches the connection by its name. The block ends before removeDatabase() for the
            // same reason as in storedTexts().
            QSqlDatabase sql = QSqlDatabase::database(kLock);
            QSqlQuery(sql).exec(QStringLiteral("ROLLBACK"));
            sql.close();
        }
        QSqlDatabase::removeDatabase(kLock);
    }

    // The private PostgreSQL server's processes: the postmaster, then its children.
    QList<pid_t> postgresqlProcesses() const
    {
        // The first line of postmaster.pid is the server's process id. An empty list means that no
        // server was found.
        const QByteArray pidFile =
            readAll(PgCluster::shared()->socketDir() + QStringLiteral("/data/postmaster.pid"));
        const pid_t postmaster = pid_t(pidFile.split('\n').value(0).toInt());
        QList<pid_t> pids;
        if (postmaster <= 0)
            return pids;
        pids.append(postmaster);
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(entry));
            // The process name stands in parentheses and may itself hold spaces or a parenthesis,
            // so the fields are counted from the last ")". In "812 (postgres) S 800" they are "S"
            // and "800", and the second is the parent's id.
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toInt() == postmaster)
                pids.append(pid_t(entry.toInt()));
        }
        return pids;
    }
    // SIGSTOP cannot be caught, so the server goes quiet with its connections still open. The
    // service gets no error from it, just no answer, which a stopped or killed server does not
    // show.
    void pausePostgresql()
    {
        paused = postgresqlProcesses();
        for (pid_t pid : std::as_const(paused))
            ::kill(pid, SIGSTOP);
    }
    // Wakes exactly the processes that were paused and forgets them, so the call in TearDown()
    // does nothing when a case has already resumed them.
    void resumePostgresql()
    {
        for (pid_t pid : std::as_const(paused))
            ::kill(pid, SIGCONT);
        paused.clear();
    }
    // Starts the server again after a stop or a kill; the children of a killed postmaster hold
    // its shared memory until they notice and exit, so this tries until the deadline.
    void restartPostgresql()
    {
        ASSERT_TRUE(waitFor([&] { return PgCluster::shared()->start(); }, kLongMs));
        // Reached only after a start that worked. Otherwise pgDown stays true and TearDown() tries
        // once more.
        pgDown = false;
    }

    static constexpr const char* kLockName = "fleet-fault-lock";
    const QString kLock = QLatin1String(kLockName);

    // Declared before the process and the sender, so the folder is removed after both have gone.
    QTemporaryDir dir;
    QProcessEnvironment env;
    QString db;         // --db
    QString storePath;  // the SQLite file
    QString pgDatabase; // or the PostgreSQL database
    QString follow;     // --follow, when set
    // The user to run the service as, and with the same number its group; unset, it runs as the
    // test does.
    std::optional<uid_t> runAs;
    int rate = 1000;   // reports per second (0: as fast as they go)
    // With rate 0 and total 0 the test body starts no sender at all.
    qint64 total = -1; // reports in all (-1: until the case is done)
    qint64 mark = 0;   // what a case notes for its checks: a report's number, a count
    QByteArray before; // a file's bytes before the service saw it
    // Set once the mount has worked, so TearDown() does not try to unmount something else.
    QString mounted;
    bool pgDown = false;
    QList<pid_t> paused;

    quint16 udpPort = 0;
    quint16 httpPort = 0;
    std::unique_ptr<QProcess> serve;
    QStringList logFiles;
    QElapsedTimer servingSeen;
    Sender sender;
    // -2 until an exit is recorded, which differs from a real exit code and from the -1 of a crash
    // or a hang.
    int exitCode = -2;

    QStringList healthSeen;
    bool shapeChecked = false;
    bool reasonsChecked = false;
    QString exitSeen;
    QStringList notes;
    qint64 storedReports = 0;
};

// GTEST_SKIP returns from this function alone; the test body looks at IsSkipped() before it goes
// on.
void skipUnlessPostgresql(FleetFault& f)
{
    PgCluster* cluster = PgCluster::shared();
    if (!cluster)
        GTEST_SKIP() << "no PostgreSQL: " << PgCluster::why().toStdString();
    f.db = cluster->createDatabase();
    f.pgDatabase = f.db.section(QLatin1Char('/'), 3).section(QLatin1Char('?'), 0, 0);
}

// An SQLite store of the service's own, made before it starts (as an earlier run leaves it).
void makeStore(const QString& path)
{
    // The store goes out of scope on return, so the service later finds a finished file and not
    // one in use.
    const auto location = fleet::parseDatabaseLocation(path);
    ASSERT_TRUE(location.ok());
    const auto store = fleet::Store::open(location.value());
    ASSERT_TRUE(store.ok());
}

// Holds the lock for kLockMs while reports, and with withLog also log records, keep coming in.
// Records L0 to L499 are there before the lock, L500 to L1499 come during it or right after the
// wait, and releasedWriteLock() adds the last 500.
void heldWriteLock(FleetFault& f, bool withLog)
{
    if (withLog)
        f.appendLog(0, 500);
    f.letReportsArrive(1000);
    f.holdWriteLock();
    QElapsedTimer held;
    held.start();
    f.expectDegraded();
    // The lock stays for kLockMs in all, with log records landing all the while.
    qint64 next = 500;
    waitFor(
        [&] {
            // Spreads ten lots of 100 over the lock: with next at 500 the lot is due after 2 s,
            // with 600 after 4 s, and with 1400 after 20 s.
            if (withLog && next < 1500 && held.elapsed() > (next - 400) * kLockMs / 1000) {
                f.appendLog(next, 100);
                next += 100;
            }
            // Asked all the while, so that healthSeen shows any change of status during the lock.
            f.health();
            return held.elapsed() >= kLockMs;
        },
        kLockMs + 10000);
    // The last lot falls due just as the wait ends, so what has not been written yet is added here
    // and the total stays 1500.
    for (; withLog && next < 1500; next += 100)
        f.appendLog(next, 100);
}

void releasedWriteLock(FleetFault& f, bool withLog)
{
    f.releaseLock();
    // These come after the lock has gone and show that the log is still followed.
    if (withLog)
        f.appendLog(1500, 500);
    f.expectOkAgain();
    if (withLog) {
        EXPECT_TRUE(f.waitHealth([](const QJsonObject& h) {
            // Equal and not "at least": a record read twice would push the count past 2000.
            return FleetFault::number(h, "log_records") == 2000;
        })) << "health log_records never reached the 2000 written";
    }
    f.letReportsArrive(1000);
}

const auto nothing = [](FleetFault&) {};

// Builds the table when the tests are registered, before any of them runs. Work such as making
// folders or databases therefore belongs inside the functions and not beside them.
std::vector<Case> cases()
{
    return {
        {"sqliteOnAFullDisk",
         [](FleetFault& f) {
             // Skips instead of failing, since a run without root says nothing about the service.
             if (::geteuid() != 0)
                 GTEST_SKIP() << "mounting a tmpfs needs root";
             const QString mount = f.dir.filePath(QStringLiteral("small"));
             ASSERT_TRUE(QDir().mkpath(mount));
             if (::mount("tmpfs", mount.toLocal8Bit().constData(), "tmpfs", 0, "size=16m") != 0)
                 GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
             f.mounted = mount;
             // Moves the store alone onto the small disk. The logs and the service's other folders
             // stay outside it, so they can still be written when it is full.
             f.storePath = f.db = mount + QStringLiteral("/fleet.sqlite");
         },
         [](FleetFault& f) {
             f.letReportsArrive(1000);
             // All the room but 64 KiB goes to a filler, so the reports arriving fill the rest.
             struct statvfs room
             {
             };
             ASSERT_EQ(::statvfs(f.mounted.toLocal8Bit().constData(), &room), 0);
             // With 12 MiB free the filler takes 12 MiB less 64 KiB, and the store uses up the
             // rest within a short while.
             const qint64 free = qint64(room.f_bavail) * qint64(room.f_frsize) - 64 * 1024;
             QFile filler(f.mounted + QStringLiteral("/filler"));
             ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
             filler.write(QByteArray(std::max<qint64>(0, free), 'f'));
             filler.close();
             f.expectDegraded();
             // 2000 more reports come while nothing can be written; they have to wait in the
             // service and be stored later.
             f.letReportsArrive(2000);
         },
         [](FleetFault& f) {
             ASSERT_TRUE(QFile::remove(f.mounted + QStringLiteral("/filler")));
             f.expectOkAgain();
             f.letReportsArrive(500);
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectOutageLogged();
             f.expectSentStored();
         }},

        {"storeFileReadOnlyFromTheStart",
         [](FleetFault& f) {
             // As root the mode bits bind nobody, so the service runs as "nobody" here.
             if (::geteuid() == 0) {
                 f.runAs = 65534;
                 ASSERT_EQ(::chown(f.dir.path().toLocal8Bit().constData(), 65534, 65534), 0);
             }
             // The file has to exist before the service starts; there would be nothing to make
             // read-only otherwise.
             makeStore(f.storePath);
             if (f.runAs) {
                 // The service's user must own the file, because the 0644 set in the recovery lets
                 // the owner alone write.
                 ASSERT_EQ(::chown(f.storePath.toLocal8Bit().constData(), 65534, 65534), 0);
             }
             ASSERT_EQ(::chmod(f.storePath.toLocal8Bit().constData(), 0444), 0);
         },
         [](FleetFault& f) {
             f.expectDegraded();
             f.letReportsArrive(1000);
             const QJsonObject h = f.health();
             // Counting a report as stored before it is on disk would show here.
             EXPECT_EQ(FleetFault::number(h, "stored"), 0) << "claimed stored while read-only";
             EXPECT_GT(FleetFault::number(h, "waiting"), 0);
         },
         [](FleetFault& f) {
             ASSERT_EQ(::chmod(f.storePath.toLocal8Bit().constData(), 0644), 0);
             f.expectOkAgain();
             f.letReportsArrive(500);
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectOutageLogged();
             f.expectSentStored();
         }},

        {"sqliteWriteLockHeldByAnother", [](FleetFault& f) { f.rate = 2000; },
         [](FleetFault& f) { heldWriteLock(f, false); },
         [](FleetFault& f) { releasedWriteLock(f, false); },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectOutageLogged();
             f.expectSentStored();
         }},

        {"sqliteWriteLockWhileFollowingALog",
         [](FleetFault& f) {
             // At 2000 a second the 20 s of the lock leave about 40,000 reports to be held and
             // then written.
             f.rate = 2000;
             f.follow = f.dir.filePath(QStringLiteral("station"));
             ASSERT_TRUE(QDir().mkpath(f.follow));
         },
         [](FleetFault& f) { heldWriteLock(f, true); },
         [](FleetFault& f) { releasedWriteLock(f, true); },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectOutageLogged();
             f.expectSentStored();
             // All three lots of the log are expected once each: 500 from before the lock, 1000
             // from during it and 500 from after.
             const Tally t = tally(f.storedTexts(), QLatin1Char('L'), 0, 2000);
             EXPECT_EQ(t.missing, 0) << "first missing " << t.firstMissing.toStdString();
             EXPECT_EQ(t.duplicated, 0);
             f.notes.append(QStringLiteral("log records stored %1 of 2000").arg(t.present));
         }},

        {"storeFolderRemovedWhileRunning",
         [](FleetFault& f) {
             // The store gets a folder of its own so that this folder can be removed without
             // taking the service's log with it. It is not created here; that is left to the
             // service.
             f.storePath = f.db = f.dir.filePath(QStringLiteral("store/fleet.sqlite"));
         },
         [](FleetFault& f) {
             f.letReportsArrive(1000);
             // Counted before the fault, because the path may already be in the log. Only a new
             // line that names it is enough.
             const int mentions = f.logLines(f.storePath.toUtf8());
             f.mark = f.sender.sent(); // from here on every report must reach the path
             ASSERT_TRUE(QDir(f.dir.filePath(QStringLiteral("store"))).removeRecursively());
             f.expectDegraded();
             EXPECT_TRUE(waitFor([&] { return f.logLines(f.storePath.toUtf8()) > mentions; }))
                 << "no log line names the store after its folder went";
         },
         [](FleetFault& f) {
             f.expectOkAgain();
             f.letReportsArrive(1000);
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             // The path must exist again, which shows that the service made the folder and the
             // file anew.
             EXPECT_TRUE(QFile::exists(f.storePath));
             f.expectSentStored(f.mark);
         }},

        {"storeFileReplacedByABackup", nothing,
         [](FleetFault& f) {
             f.letReportsArrive(1000);
             const QString backup = f.dir.filePath(QStringLiteral("backup.sqlite"));
             {
                 QSqlDatabase sql =
                     QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("backup"));
                 sql.setDatabaseName(f.storePath);
                 ASSERT_TRUE(sql.open());
                 QSqlQuery query(sql);
                 // VACUUM INTO writes a consistent copy while the service goes on writing to the
                 // original.
                 ASSERT_TRUE(query.exec(QStringLiteral("VACUUM INTO '%1'").arg(backup)))
                     << query.lastError().text().toStdString();
                 sql.close();
             }
             QSqlDatabase::removeDatabase(QStringLiteral("backup"));
             const int mentions = f.logLines(f.storePath.toUtf8());
             // Taken after the copy. A report stored between the copy and the rename is in the
             // replaced file alone, so numbers before this one are not asked for.
             f.mark = f.sender.sent();
             // The rename puts the copy at the path in one step. A file that the service has open
             // remains the old one, now without a name, so writes to it would still succeed and be
             // lost.
             ASSERT_EQ(
                 ::rename(backup.toLocal8Bit().constData(), f.storePath.toLocal8Bit().constData()),
                 0);
             f.expectDegraded();
             EXPECT_TRUE(waitFor([&] { return f.logLines(f.storePath.toUtf8()) > mentions; }))
                 << "no log line names the store after it was replaced";
         },
         [](FleetFault& f) {
             f.expectOkAgain();
             f.letReportsArrive(1000);
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectSentStored(f.mark);
         }},

        {"postgresqlStopped", skipUnlessPostgresql,
         [](FleetFault& f) {
             f.letReportsArrive(1000);
             // Set before the stop, so TearDown() starts the server again even if the assertion
             // below fails.
             f.pgDown = true;
             ASSERT_TRUE(PgCluster::shared()->stop());
             f.expectDegraded();
             f.letReportsArrive(2000);
         },
         [](FleetFault& f) {
             f.restartPostgresql();
             f.expectOkAgain();
             f.letReportsArrive(500);
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectOutageLogged();
             f.expectSentStored();
         }},

        {"postgresqlKilled", skipUnlessPostgresql,
         [](FleetFault& f) {
             f.letReportsArrive(1000);
             // The first one is the postmaster. SIGKILL gives it no chance to shut down in order,
             // and its children may outlive it for a moment, which is why restartPostgresql()
             // keeps trying.
             const QList<pid_t> pids = f.postgresqlProcesses();
             ASSERT_FALSE(pids.isEmpty());
             f.pgDown = true;
             ::kill(pids.first(), SIGKILL);
             f.expectDegraded();
             f.letReportsArrive(2000);
         },
         [](FleetFault& f) {
             f.restartPostgresql();
             f.expectOkAgain();
             f.letReportsArrive(500);
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectOutageLogged();
             f.expectSentStored();
         }},

        {"postgresqlPausedThenSigtermWhilePaused", skipUnlessPostgresql,
         [](FleetFault& f) {
             f.letReportsArrive(1000);
             f.pausePostgresql();
             f.expectDegraded();
             // Three seconds of reports with a server that neither answers nor refuses.
             f.letReportsArrive(3000);
         },
         [](FleetFault& f) {
             f.resumePostgresql();
             f.expectOkAgain();
             f.letReportsArrive(1000);
             // Paused again, and stopped while it is: the queue goes to the spool, at once.
             f.pausePostgresql();
             f.expectDegraded();
             f.letReportsArrive(1000);
             // From here nobody would receive a report, so the sender stops before the service
             // does. Otherwise the reports sent in between would count as lost.
             f.sender.stop();
             const qint64 took = f.stop();
             f.notes.append(QStringLiteral("SIGTERM while paused: exit %1 in %2 ms")
                                .arg(f.exitCode)
                                .arg(took));
             EXPECT_EQ(f.exitCode, 0);
             EXPECT_GE(took, 0);
             // The service must not wait for the paused database to answer.
             EXPECT_LE(took, 5000);
             EXPECT_GE(f.logLines("spool"), 1) << f.logTail();
             // The server runs again before the second start, so that what was spooled can be
             // written.
             f.resumePostgresql();
             // A second process with its own log and dashboard port; start() sets httpPort to the
             // new one, and health() asks there from now on.
             ASSERT_TRUE(f.start()) << f.logTail();
             QJsonObject lastHealth;
             EXPECT_TRUE(f.waitHealth([&](const QJsonObject& h) {
                 lastHealth = h;
                 // Both have to be 0: records could have left the spool and still be waiting to be
                 // written.
                 return FleetFault::number(h, "spooled") == 0 &&
                        FleetFault::number(h, "waiting") == 0;
             })) << "the spooled records were not written after the restart\n"
                 << f.logTail() << QJsonDocument(lastHealth).toJson().toStdString();
         },
         [](FleetFault& f) {
             f.expectCleanExit();
             // This counts over both runs of the service. A batch that was under way at the pause
             // must not be there twice, nor a spooled one be missing.
             f.expectSentStored();
         }},

        {"floodCountsEveryKernelDrop",
         [](FleetFault& f) {
             // 400,000 reports as fast as the socket takes them, which may be faster than the
             // service can empty its buffer.
             f.rate = 0;
             f.total = 400'000;
         },
         [](FleetFault& f) {
             ASSERT_TRUE(waitFor([&] { return f.sender.done(); }, 120000));
             // Everything the kernel kept is read while the service runs, not only at SIGTERM.
             std::optional<KernelQueue> q;
             EXPECT_TRUE(waitFor(
                 [&] {
                     // Looks at the kernel's own figures. While no such socket is found the wait
                     // goes on.
                     q = kernelQueue(f.udpPort);
                     return q && q->waitingBytes == 0;
                 },
                 kLongMs))
                 << "the service stopped reading its socket: " << (q ? q->waitingBytes : -1)
                 << " bytes left unread";
             ASSERT_TRUE(q);
             const qint64 drops = q->drops;
             if (q->waitingBytes > 0)
                 f.notes.append(QStringLiteral("%1 bytes left unread").arg(q->waitingBytes));
             QJsonObject h;
             f.waitHealth([&](const QJsonObject& answer) {
                 // Keeps the last answer, whether waiting reached 0 or the time ran out, so the
                 // checks below have figures in either case.
                 h = answer;
                 return FleetFault::number(answer, "waiting") == 0;
             });
             f.notes.append(
                 QStringLiteral("kernel dropped %1, health kernel_drops %2, receive_buffer %3")
                     .arg(drops)
                     .arg(FleetFault::number(h, "kernel_drops"))
                     .arg(FleetFault::number(h, "receive_buffer")));
             // The service's count has to match the kernel's exactly, since the final check
             // accepts that many missing reports and no others.
             EXPECT_EQ(FleetFault::number(h, "kernel_drops"), drops);
             // A fast machine may drop none, and then there is nothing to be degraded about.
             if (drops > 0) {
                 EXPECT_TRUE(FleetFault::isStatus(h, "degraded")) << "kernel drops, health ok";
             }
             // A count here, not a report's number; expect passes it on as the losses allowed.
             f.mark = drops;
         },
         nothing,
         [](FleetFault& f) {
             f.expectCleanExit();
             f.expectSentStored(0, f.mark);
         }},

        {"largeBacklogWhileReportsArrive",
         [](FleetFault& f) {
             f.follow = f.dir.filePath(QStringLiteral("station"));
             ASSERT_TRUE(QDir().mkpath(f.follow));
             QFile file(f.follow + QLatin1Char('/') + todaysLogName());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             QByteArray chunk;
             for (qint64 k = 0; k < 1'000'000; ++k) {
                 chunk += logRecord(k);
                 // Written in pieces of about 1 MiB, so the million records are not all held in
                 // memory. The last record flushes the rest.
                 if (chunk.size() > (1 << 20) || k == 999'999) {
                     ASSERT_EQ(file.write(chunk), chunk.size());
                     chunk.clear();
                 }
             }
             f.notes.append(QStringLiteral("backlog of %1 MB").arg(file.size() >> 20));
         },
         [](FleetFault& f) {
             // Asked directly and not through health(), whose limit is 5 s, so that a slow answer
             // is measured instead of just missing.
             const std::optional<QJsonDocument> first = getJson(f.httpPort, "/api/health", kLongMs);
             const qint64 answeredAfter = f.servingSeen.elapsed();
             f.notes.append(
                 QStringLiteral("health answered %1 ms after \"serving:\"").arg(answeredAfter));
             EXPECT_TRUE(first);
             EXPECT_LE(answeredAfter, 1000);
             f.letReportsArrive(1000);
             // The backlog is read while the service serves, so SIGTERM comes in the middle of it.
             const QJsonObject h = f.health();
             // If all the records were stored by now, the stop would no longer fall into the
             // catch-up and the case would show nothing.
             EXPECT_LT(FleetFault::number(h, "stored"), 1'000'000)
                 << "the backlog was caught up before SIGTERM";
             const auto q = kernelQueue(f.udpPort);
             ASSERT_TRUE(q);
             // Reading the backlog must leave the service time to empty its socket.
             EXPECT_EQ(q->drops, 0) << "the kernel dropped reports during the catch-up";
             f.notes.append(QStringLiteral("when stopped: log records read %1, stored %2, "
                                           "kernel dropped %3")
                                .arg(FleetFault::number(h, "log_records"))
                                .arg(FleetFault::number(h, "stored"))
                                .arg(q->drops));
         },
         nothing,
         [](FleetFault& f) {
             f.expectCleanExit();
             // Only the sender's reports are checked. The log records are not, because the stop
             // comes in the middle of them.
             f.expectSentStored();
         }},

        {"clockSteppedBackAnHour",
         [](FleetFault& f) {
             QString library;
             // The last path that exists is the one used.
             for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                                      "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                                      "/usr/lib/faketime/libfaketimeMT.so.1"})
                 if (QFile::exists(QLatin1String(path)))
                     library = QLatin1String(path);
             if (library.isEmpty())
                 GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed";
             const QString clock = f.dir.filePath(QStringLiteral("clock"));
             QFile file(clock);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // The file starts without a shift. It is flushed and closed when it goes out of
             // scope, before the service starts.
             file.write("+0\n");
             f.env.insert(QStringLiteral("LD_PRELOAD"), library);
             // A sanitizer build wants its runtime first among the libraries; the preloaded
             // clock comes first here, which is harmless to it.
             const QString asan = f.env.value(QStringLiteral("ASAN_OPTIONS"));
             f.env.insert(QStringLiteral("ASAN_OPTIONS"),
                          (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                              QStringLiteral("verify_asan_link_order=0"));
             // The clock's shift is read from this file, and without the cache a change to it
             // takes effect while the service runs.
             f.env.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), clock);
             f.env.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
             // Only the wall clock steps; the timers run on the monotonic clock, as on a real
             // machine whose time is set back.
             f.env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
             // No sender, since this case needs exactly two reports, sent by hand.
             f.rate = 0;
             f.total = 0;
         },
         [](FleetFault& f) {
             QUdpSocket station;
             auto stored = [&](qint64 n) {
                 return f.waitHealth(
                     [n](const QJsonObject& h) { return FleetFault::number(h, "stored") >= n; });
             };
             station.writeDatagram("9|1|6039000|532000|A|x3|before the step\r\n",
                                   QHostAddress::LocalHost, f.udpPort);
             // The first report must be stored before the clock moves, or both could get their
             // arrival time from the same clock.
             ASSERT_TRUE(stored(1));
             QFile clock(f.dir.filePath(QStringLiteral("clock")));
             ASSERT_TRUE(clock.open(QIODevice::WriteOnly));
             clock.write("-1h\n");
             clock.close();
             station.writeDatagram("9|1|6041000|534000|A|x3|after the step\r\n",
                                   QHostAddress::LocalHost, f.udpPort);
             ASSERT_TRUE(stored(2));
         },
         nothing,
         [](FleetFault& f) {
             f.expectCleanExit();
             // The clock did step: the second report's arrival is about an hour before the first.
             {
                 QSqlDatabase sql =
                     QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("clock"));
                 sql.setDatabaseName(f.storePath);
                 ASSERT_TRUE(sql.open());
                 QSqlQuery query(sql);
                 // Sorted by id, the order of storing. By arrival the two would come the other way
                 // round.
                 ASSERT_TRUE(query.exec(
                     QStringLiteral("SELECT report_text, arrival_ms FROM positions ORDER BY id")));
                 QList<qint64> arrivals;
                 while (query.next())
                     arrivals.append(query.value(1).toLongLong());
                 ASSERT_EQ(arrivals.size(), 2);
                 // One hour is 3,600,000 ms. Ten minutes either way allow for a slow machine
                 // between the two reports.
                 EXPECT_NEAR(double(arrivals[0] - arrivals[1]), 3600e3, 600e3);
             }
             QSqlDatabase::removeDatabase(QStringLiteral("clock"));
             QProcessEnvironment plain = f.env;
             // The query command runs by the machine's real clock; only the service had the
             // shifted one.
             plain.remove(QStringLiteral("LD_PRELOAD"));
             QProcess vehicles;
             vehicles.setProcessEnvironment(plain);
             vehicles.start(QStringLiteral(OMBREL_FLEET_BINARY),
                            {QStringLiteral("vehicles"), QStringLiteral("--db"), f.storePath,
                             QStringLiteral("--format"), QStringLiteral("json")});
             ASSERT_TRUE(vehicles.waitForFinished(kLongMs));
             const QJsonArray array =
                 QJsonDocument::fromJson(vehicles.readAllStandardOutput()).array();
             ASSERT_EQ(array.size(), 1);
             const QString latest = array[0].toObject()[QStringLiteral("text")].toString();
             f.notes.append(QStringLiteral("latest is \"%1\"").arg(latest));
             // The report stored last is the latest one, although its arrival time is about an
             // hour earlier than the other's.
             EXPECT_EQ(latest.toStdString(), "after the step");
         }},

        {"followedFileTruncatedAndWrittenAgain",
         [](FleetFault& f) {
             f.follow = f.dir.filePath(QStringLiteral("station"));
             ASSERT_TRUE(QDir().mkpath(f.follow));
             f.rate = 0;
             f.total = 0;
         },
         [](FleetFault& f) {
             f.appendLog(0, 100);
             // The service has to read the first hundred before the file is cut, or there would be
             // nothing to count twice.
             ASSERT_TRUE(f.waitHealth(
                 [](const QJsonObject& h) { return FleetFault::number(h, "log_records") >= 100; }));
             QFile file(f.follow + QLatin1Char('/') + todaysLogName());
             ASSERT_TRUE(file.resize(0));
             // The same records again once the service has seen the file cut (written again
             // before it looks, to the same length, the file would be as it was: nothing to see).
             EXPECT_TRUE(waitFor([&] { return f.log().contains("was cut short"); }, kLongMs))
                 << f.logTail();
             f.appendLog(0, 100);
             // log_records counts what was read, so the second hundred takes it to 200.
             EXPECT_TRUE(f.waitHealth(
                 [](const QJsonObject& h) { return FleetFault::number(h, "log_records") >= 200; },
                 kLongMs))
                 << "the records written again were not read";
         },
         nothing,
         [](FleetFault& f) {
             f.expectCleanExit();
             const QStringList texts = f.storedTexts();
             const qint64 logged = std::count_if(texts.begin(), texts.end(), [](const QString& t) {
                 return t.startsWith(QLatin1Char('L'));
             });
             f.notes.append(QStringLiteral("%1 log records stored").arg(logged));
             // The same hundred records are stored a second time: after the cut they count as new
             // ones.
             EXPECT_EQ(logged, 200);
         }},

        {"anotherProgramsSqliteFile",
         [](FleetFault& f) {
             f.storePath = f.db = f.dir.filePath(QStringLiteral("theirs/notes.db"));
             ASSERT_TRUE(QDir().mkpath(f.dir.filePath(QStringLiteral("theirs"))));
             {
                 QSqlDatabase sql =
                     QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("theirs"));
                 sql.setDatabaseName(f.storePath);
                 ASSERT_TRUE(sql.open());
                 QSqlQuery query(sql);
                 // A valid SQLite file with a table that is not the service's, so that the format
                 // alone does not give it away.
                 ASSERT_TRUE(query.exec(
                     QStringLiteral("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")));
                 ASSERT_TRUE(
                     query.exec(QStringLiteral("INSERT INTO notes (body) VALUES ('keep me')")));
                 sql.close();
             }
             QSqlDatabase::removeDatabase(QStringLiteral("theirs"));
             // Read after the connection has closed, so the bytes are final.
             f.before = readAll(f.storePath);
             f.rate = 0;
             f.total = 0;
         },
         nothing, nothing,
         [](FleetFault& f) {
             const QByteArray& before = f.before;
             // The service ends during start(), so fault and recover do not run and the code comes
             // from there.
             EXPECT_EQ(f.exitCode, 1) << f.exitSeen.toStdString();
             EXPECT_FALSE(f.log().contains("serving:")) << f.logTail();
             EXPECT_TRUE(f.log().contains(f.storePath.toUtf8())) << f.logTail();
             // Compared as a truth value, so a failure does not print the whole database.
             EXPECT_TRUE(readAll(f.storePath) == before) << "the other program's file was changed";
             // One file of the same size, so the service left no journal or other file beside it.
             EXPECT_EQ(listing(f.dir.filePath(QStringLiteral("theirs"))).join(", ").toStdString(),
                       QStringLiteral("notes.db %1").arg(before.size()).toStdString());
             f.notes.append(
                 QStringLiteral("log: %1").arg(QString::fromUtf8(f.log()).trimmed().replace(
                     QLatin1Char('\n'), QStringLiteral(" / "))));
         }},
    };
}

// Runs one case from start to end. Whatever happens between setup and expect, the sender has
// stopped before the counts are compared.
TEST_P(FleetFault, sentReportsAreStoredAndHealthSaysWhy)
{
    const Case& c = GetParam();
    c.setup(*this);
    // An ASSERT or a skip inside setup returns from that function alone, so it has to be looked
    // for here.
    if (IsSkipped() || HasFatalFailure())
        return;
    // A failed start is not a failure in itself. expect decides, because one case wants the
    // service to refuse.
    if (start()) {
        if (rate > 0 || total != 0)
            sender.start(udpPort, rate, total);
        c.fault(*this);
        if (!HasFatalFailure())
            c.recover(*this);
        // Before the service stops, so every report sent had a socket to go to and sent() is
        // final.
        sender.stop();
        // Does nothing more than note the exit if the service has already ended.
        stop();
    }
    c.expect(*this);
}

// The case's name becomes part of the test's name, so it may hold letters, digits and underscores
// only and must be unique.
INSTANTIATE_TEST_SUITE_P(Faults, FleetFault, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
