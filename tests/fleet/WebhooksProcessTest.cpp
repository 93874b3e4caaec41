// The real ombrel-fleet sending its events to [Webhooks]: reports over UDP on loopback raise
// status events, two loopback receivers take the POSTs, and what they took is held against
// /api/events (the same events, in id order, once each, signed with the secret file's key).

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/fleet/support/PgCluster.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <csignal>
#include <sys/stat.h>

using namespace fleet;

namespace {

// The key as the receivers check it, without a line end. The secret file ends in a newline, so the
// signatures match only if the service leaves that newline out of the key.
const QByteArray kSecret = QByteArrayLiteral("process-test-hook-key");

// An HTTP/1.1 responder on loopback: reads each request (head and Content-Length body) and
// answers with its current status (0: no answer, the connection left open); while refusing, its
// port takes no connection.
class HookReceiver : public QObject
{
public:
    struct Request
    {
        QByteArray head;
        QByteArray body;
        // Looks a header up without regard to case and gives the first match. The split at '\n'
        // leaves a '\r' on each line, which trimmed() takes off. A header that is absent gives an
        // empty array, which read() turns into a length of 0.
        QByteArray header(const QByteArray& name) const
        {
            for (const QByteArray& line : head.split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                    return line.mid(colon + 1).trimmed();
            }
            return {};
        }
    };

    HookReceiver()
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        // Listening without a port lets the system pick a free one. It is kept because the server
        // reports no port once closed, while url() and listenAgain() still need the same number.
        m_port = m_server.serverPort();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several connections, so the queue is emptied each time.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // Bytes that came in before readyRead was connected may raise no further signal,
                // so they are read here.
                if (socket->bytesAvailable() > 0)
                    read(socket);
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/hook").arg(m_port); }
    // The answer from now on; the requests left without one see their connection closed.
    void answer(int status)
    {
        m_status = status;
        // Aborting makes the sender see its request fail now instead of at its timeout. A sender
        // that gave up earlier has closed its connection and the socket has deleted itself, which
        // leaves the QPointer null.
        for (const QPointer<QTcpSocket>& socket : std::as_const(m_hanging))
            if (socket)
                socket->abort();
        m_hanging.clear();
    }
    void refuse() { m_server.close(); }
    void listenAgain()
    {
        // The port must be the old one: the configuration file already names it in the receiver's
        // URL.
        if (!m_server.isListening()) {
            EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, m_port));
        }
    }

    QList<Request> seen;      // every request read
    QList<Request> delivered; // those answered 2xx

private:
    void read(QTcpSocket* socket)
    {
        // TCP may deliver a request in pieces or several at once, so the bytes of each connection
        // collect here until a request is whole. With a head of 100 bytes and a Content-Length of
        // 20, 124 bytes are needed (4 for the blank line); at 110 the function returns and leaves
        // the buffer as it is for the next readyRead.
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request request;
            request.head = buffer.left(end);
            const qsizetype length = request.header("content-length").toLongLong();
            if (buffer.size() < end + 4 + length)
                return;
            request.body = buffer.mid(end + 4, length);
            // Takes off just this request, so that the start of a following one stays for the next
            // turn of the loop.
            buffer.remove(0, end + 4 + length);
            seen.append(request);
            const int status = m_status;
            if (status == 0) {
                // The request counts as seen but not as delivered, and its socket is kept so that
                // answer() can close it.
                m_hanging.append(socket);
                continue;
            }
            if (status >= 200 && status < 300)
                delivered.append(request);
            // The body "no" is the two bytes that Content-Length announces. The connection stays
            // open afterwards, so the sender may use it for its next request.
            socket->write("HTTP/1.1 " + QByteArray::number(status) +
                          (status < 300 ? " OK" : " Failed") +
                          "\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nno");
        }
    }

    QTcpServer m_server;
    quint16 m_port = 0;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_hanging;
    int m_status = 200;
};

// Runs the service as a process of its own over a temporary directory. The receivers are members,
// so they already listen when SetUp() writes their URLs into the configuration. start() and stop()
// may be called in turn several times in a test: configuration, database and what the receivers
// took last across the runs.
class WebhooksProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        env = QProcessEnvironment::systemEnvironment();
        // Qt finds data and settings through these two variables, so the service reads the files
        // written here and not those of the user running the tests.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        QDir().mkpath(dir.filePath(QStringLiteral("config/Velmarin Ombrel")));
        const QString secretPath = dir.filePath(QStringLiteral("hook.secret"));
        {
            // The block closes the file, which puts its bytes on disk before the service reads
            // them.
            QFile secret(secretPath);
            ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
            secret.write(kSecret + '\n');
        }
        // Only the owner may read the file; the settings reader warns of a secret file that others
        // can read.
        ASSERT_EQ(::chmod(QFile::encodeName(secretPath).constData(), 0600), 0);
        QFile config(dir.filePath(QStringLiteral("config/Velmarin Ombrel/ombrel-fleet.conf")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // Makes the value SB in a report's sixth field the status Alarm. The field's name goes
        // into the event's detail, which then reads "Alarm (Mode SB)".
        config.write("[Fields]\nField6Name=Mode\n[Alerts]\nStatus6=SB\nSB=Alarm\n[Webhooks]\n");
        // The extra settings come last, while [Webhooks] is still the open section. They come from
        // a virtual function, which reaches a derived class's version because SetUp() runs after
        // construction.
        config.write(("Url1=" + first.url() + "\nUrl2=" + second.url() + "\nSecretFile=" +
                      secretPath + "\n")
                         .toUtf8() +
                     moreWebhookSettings());
        db = dir.filePath(QStringLiteral("fleet.sqlite"));
    }
    void TearDown() override { stop(); }
    virtual QByteArray moreWebhookSettings() const { return {}; }

    void start()
    {
        serve = std::make_unique<QProcess>();
        serve->setProcessEnvironment(env);
        // Each run binds new ports and logs them. Lines left from an earlier run would match first
        // below and give ports that are no longer in use.
        err.clear();
        serve->start(QStringLiteral(OMBREL_FLEET_BINARY),
                     {QStringLiteral("--udp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--db"),
                      db, QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"),
                      QStringLiteral("--tiles"), QStringLiteral("none")});
        ASSERT_TRUE(serve->waitForStarted());
        // An early exit of the service ends the wait as well, so a failed start shows its log at
        // once instead of after twenty seconds.
        ASSERT_TRUE(waitFor(
            [&] {
                err += serve->readAllStandardError();
                return err.contains("serving:") || serve->state() == QProcess::NotRunning;
            },
            20000))
            << err.toStdString();
        const QString log = QString::fromUtf8(err);
        // The log says ", signed" when the secret was taken, so a run that would send without
        // signatures fails here already.
        ASSERT_TRUE(log.contains(QStringLiteral(", signed"))) << log.toStdString();
        const auto http =
            QRegularExpression(QStringLiteral("dashboard at http://127.0.0.1:(\\d+)/")).match(log);
        const auto udpMatch = QRegularExpression(QStringLiteral("udp port (\\d+)")).match(log);
        ASSERT_TRUE(http.hasMatch() && udpMatch.hasMatch()) << log.toStdString();
        port = quint16(http.captured(1).toUInt());
        udpPort = quint16(udpMatch.captured(1).toUInt());
    }
    void stop()
    {
        // Returns at once when nothing runs, so TearDown() may follow a stop() made by the test
        // itself. Otherwise it waits with waitFor() because QProcess::waitForFinished() would
        // block the thread in which both receivers work.
        if (!serve || serve->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(serve->processId()), SIGTERM);
        // The receivers answer while the service stops.
        EXPECT_TRUE(waitFor([&] { return serve->state() == QProcess::NotRunning; }, 15000));
        err += serve->readAllStandardError();
        EXPECT_EQ(serve->exitCode(), 0) << err.toStdString();
        EXPECT_FALSE(err.contains(kSecret)) << "the log shows the secret";
    }
    void send(int vehicle, const char* mode)
    {
        // The mode is the sixth field, the one Status6 watches: send(11, "SB") sends
        // "11|0|6039000|532000|A|SB|t" and a line end.
        const QByteArray line =
            QByteArray::number(vehicle) + "|0|6039000|532000|A|" + mode + "|t\r\n";
        udp.writeDatagram(line, QHostAddress::LocalHost, udpPort);
    }
    QByteArray get(const QByteArray& path)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\n\r\n");
        QByteArray raw;
        // The answer counts as complete when the service closes the connection, so Content-Length
        // is not read. An answer without the blank line after its head gives an empty array.
        waitFor([&] {
            raw += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        raw += socket.readAll();
        const qsizetype end = raw.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : raw.mid(end + 4);
    }
    // /api/events of the running service, oldest first.
    QList<QJsonObject> storedEvents()
    {
        const QJsonArray all = QJsonDocument::fromJson(get("/api/events?limit=5000"))
                                   .object()
                                   .value(QStringLiteral("events"))
                                   .toArray();
        QList<QJsonObject> out;
        // The service lists the newest event first; walking backwards gives the order in which the
        // receivers should have got them.
        for (qsizetype i = all.size() - 1; i >= 0; --i)
            out.append(all[i].toObject());
        return out;
    }
    // The events as "id kind vehicle detail", for comparing what a receiver took with the store.
    static QStringList summary(const QList<QJsonObject>& events)
    {
        // An entry reads like "7 status 11 Alarm (Mode SB)". As the id is part of it, two equal
        // lists agree on ids and order as well as on content.
        QStringList out;
        for (const QJsonObject& e : events)
            out.append(QStringLiteral("%1 %2 %3 %4")
                           .arg(qint64(e.value(QStringLiteral("id")).toDouble()))
                           .arg(e.value(QStringLiteral("kind")).toString())
                           .arg(e.value(QStringLiteral("vehicle")).toInt())
                           .arg(e.value(QStringLiteral("detail")).toString()));
        return out;
    }
    // What a receiver took with a 2xx, in arrival order; each must be signed with the key.
    static QList<QJsonObject> deliveredEvents(const HookReceiver& receiver)
    {
        QList<QJsonObject> out;
        for (const HookReceiver::Request& r : receiver.delivered) {
            // The HMAC is taken over the body's bytes as they arrived. Parsing and writing the
            // JSON again could change its spacing or key order and so the signature.
            const QByteArray expected =
                "sha256=" +
                QMessageAuthenticationCode::hash(r.body, kSecret, QCryptographicHash::Sha256)
                    .toHex();
            EXPECT_EQ(r.header("x-ombrel-signature"), expected) << r.body.toStdString();
            EXPECT_TRUE(r.head.startsWith("POST /hook ")) << r.head.toStdString();
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(r.body, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << r.body.toStdString();
            out.append(doc.object());
        }
        return out;
    }
    // /api/health's entry of the webhook target whose display is url's scheme, host and port.
    QJsonObject hookHealth(const HookReceiver& receiver)
    {
        const QString display = receiver.url().chopped(int(qstrlen("/hook")));
        const QJsonArray targets = QJsonDocument::fromJson(get("/api/health"))
                                       .object()
                                       .value(QStringLiteral("webhooks"))
                                       .toObject()
                                       .value(QStringLiteral("targets"))
                                       .toArray();
        for (const QJsonValue& t : targets)
            if (t[QStringLiteral("url")].toString() == display)
                return t.toObject();
        return {};
    }
    static bool has(const HookReceiver& receiver, qsizetype n)
    {
        // Uses "at least", so a wait also ends when too many arrive; the tests compare the exact
        // lists afterwards.
        return receiver.delivered.size() >= n;
    }

    // Vehicle 11: status Alarm and its end; vehicle 12: status Alarm.
    void raiseThreeEvents()
    {
        // Four reports make three events: the first shows vehicle 11 without the status and raises
        // nothing, the second starts the status and the third ends it. Vehicle 12 starts the
        // status with its first report.
        send(11, "x");
        send(11, "SB");
        send(11, "x");
        send(12, "SB");
    }

    HookReceiver first;
    HookReceiver second;
    QTemporaryDir dir;
    QProcessEnvironment env;
    QString db;
    std::unique_ptr<QProcess> serve;
    QByteArray err;
    QUdpSocket udp;
    quint16 udpPort = 0;
    quint16 port = 0;
};

TEST_F(WebhooksProcess, eachReceiverGetsEveryStoredEventOnceInOrderSigned)
{
    start();
    raiseThreeEvents();
    ASSERT_TRUE(waitFor([&] { return has(first, 3) && has(second, 3); }, 30000))
        << err.toStdString();
    const QList<QJsonObject> stored = storedEvents();
    // The store is the yardstick: the ids are not known beforehand, so the checks below look only
    // at the text after them.
    const QStringList expected = summary(stored);
    ASSERT_EQ(expected.size(), 3) << expected.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(expected[0].endsWith(QStringLiteral(" status 11 Alarm (Mode SB)")));
    EXPECT_TRUE(expected[1].endsWith(QStringLiteral(" status-end 11 Alarm (Mode SB)")));
    EXPECT_TRUE(expected[2].endsWith(QStringLiteral(" status 12 Alarm (Mode SB)")));
    // The loop over single events stops at the shorter list, so a missing delivery shows as a
    // failed comparison and not as an index out of range.
    for (const HookReceiver* receiver : {&first, &second}) {
        const QList<QJsonObject> got = deliveredEvents(*receiver);
        EXPECT_EQ(summary(got), expected);
        // The body is the event as /api/events gives it.
        for (qsizetype i = 0; i < std::min(got.size(), stored.size()); ++i)
            EXPECT_EQ(got[i], stored[i])
                << QJsonDocument(got[i]).toJson().toStdString() << "\n"
                << QJsonDocument(stored[i]).toJson().toStdString();
        // A request answered 2xx is not sent again.
        EXPECT_EQ(receiver->seen.size(), 3);
    }
}

struct FailingCase
{
    const char* name;
    int status; // what the failing receiver answers (0: nothing)
};

// WebhooksProcess is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class WebhooksFailing : public WebhooksProcess, public testing::WithParamInterface<FailingCase>
{
protected:
    // A request left without an answer is given up after three seconds, not the default ten
    // (long enough still for the other receiver's answer on a loaded machine).
    QByteArray moreWebhookSettings() const override
    {
        return GetParam().status == 0 ? QByteArrayLiteral("TimeoutSeconds=3\n") : QByteArray();
    }
};

TEST_P(WebhooksFailing, holdsUpOnlyItselfAndGetsEverythingOnceItAnswers)
{
    // Set before the start, so that even the first request meets the failing receiver.
    second.answer(GetParam().status);
    start();
    raiseThreeEvents();
    // Also waits until the second receiver has been tried once; without that, its empty delivered
    // list would prove nothing.
    ASSERT_TRUE(waitFor([&] { return has(first, 3) && !second.seen.isEmpty(); }, 30000))
        << err.toStdString();
    const QStringList expected = summary(storedEvents());
    ASSERT_EQ(expected.size(), 3);
    EXPECT_EQ(summary(deliveredEvents(first)), expected);
    // For the silent receiver the failure appears only after the timeout of three seconds, hence
    // the wait on the health further down.
    EXPECT_TRUE(second.delivered.isEmpty());
    // The failure shows in the health, under the receiver's scheme, host and port only.
    ASSERT_TRUE(waitFor([&] { return hookHealth(second).value("failing").toBool(); }, 30000));
    const QJsonObject failing = hookHealth(second);
    EXPECT_FALSE(failing.value("last_error").toString().isEmpty());
    // The event being tried stays in the count until it is answered 2xx, so all three are waiting,
    // not two.
    EXPECT_EQ(failing.value("waiting").toInt(), 3);
    EXPECT_EQ(hookHealth(first).value("waiting").toInt(), 0);
    // Only the first waiting event is tried while the receiver fails.
    for (const HookReceiver::Request& r : second.seen)
        EXPECT_EQ(r.body, second.seen.first().body);

    // Closes the requests left hanging too. The next attempt comes when the service's own back-off
    // allows it, so the wait is longer than the others.
    second.answer(200);
    ASSERT_TRUE(waitFor([&] { return has(second, 3); }, 60000)) << err.toStdString();
    EXPECT_EQ(summary(deliveredEvents(second)), expected);
    EXPECT_EQ(first.seen.size(), 3);
    // The receiver notes a delivery before the service has read the answer, so the health may lag
    // behind for a moment and is waited for.
    ASSERT_TRUE(waitFor([&] { return hookHealth(second).value("waiting").toInt() == 0; }, 30000));
    EXPECT_FALSE(hookHealth(second).value("failing").toBool());
}

INSTANTIATE_TEST_SUITE_P(Receivers, WebhooksFailing,
                         testing::Values(FailingCase{"answering500", 500},
                                         FailingCase{"notAnswering", 0}),
                         [](const testing::TestParamInfo<FailingCase>& info) {
                             // Becomes the last part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The outbox across a restart, in a SQLite file and in a PostgreSQL database.
class WebhooksRestart : public WebhooksProcess, public testing::WithParamInterface<StoreKind>
{
protected:
    // Must run before start(), which passes db on the command line. SQLite keeps the path from
    // SetUp(); PostgreSQL gets a new database, so no test sees another's events. GTEST_SKIP()
    // leaves only this function, which is why the tests ask IsSkipped() after calling it.
    void useStore()
    {
        if (GetParam() != StoreKind::Postgresql)
            return;
        PgCluster* pg = PgCluster::shared();
        if (!pg)
            GTEST_SKIP() << PgCluster::why().toStdString();
        db = pg->createDatabase();
    }
};

TEST_P(WebhooksRestart, eventsStoredWhileAReceiverIsDownReachItAfterARestart)
{
    useStore();
    if (IsSkipped())
        return;
    // With its port closed the second receiver refuses connections, and its three events stay in
    // the outbox.
    second.refuse();
    start();
    raiseThreeEvents();
    ASSERT_TRUE(waitFor([&] { return has(first, 3); }, 30000)) << err.toStdString();
    const QStringList before = summary(storedEvents());
    ASSERT_EQ(before.size(), 3);
    // Expects exit code 0 although events are still waiting: an unreachable receiver must not keep
    // the service from ending.
    stop();

    second.listenAgain();
    start();
    // Goes to the new run's port, as start() has replaced udpPort. This fourth event shows that
    // new events queue behind the old ones.
    send(13, "SB");
    ASSERT_TRUE(waitFor([&] { return has(first, 4) && has(second, 4); }, 60000))
        << err.toStdString();
    const QStringList expected = summary(storedEvents());
    ASSERT_EQ(expected.size(), 4);
    // The ids are compared too, so the restart must neither renumber nor rewrite the stored
    // events.
    EXPECT_EQ(expected.mid(0, 3), before);
    // The first receiver had three events before the stop; one of them sent again after the
    // restart would make its list differ.
    EXPECT_EQ(summary(deliveredEvents(first)), expected);
    EXPECT_EQ(summary(deliveredEvents(second)), expected);
}

TEST_P(WebhooksRestart, theEventsOfReportsTakenJustBeforeAStopAreSentAfterTheNextStart)
{
    useStore();
    if (IsSkipped())
        return;
    start();
    // The datagrams wait in the socket when the stop comes: their events are written on the
    // way out, and must reach the outbox too.
    for (int v = 51; v < 61; ++v)
        send(v, "SB");
    // Follows the sends at once, with no wait for a delivery. Vehicles 51 to 60 raise one event
    // each, ten in all.
    stop();
    start();
    // The counts span both runs, as the receivers outlive the service: it does not matter how many
    // of the ten went out before the stop.
    ASSERT_TRUE(waitFor([&] { return has(first, 10) && has(second, 10); }, 60000))
        << "first " << first.delivered.size() << ", second " << second.delivered.size() << "\n"
        << err.toStdString();
    const QStringList expected = summary(storedEvents());
    EXPECT_EQ(expected.size(), 10);
    EXPECT_EQ(summary(deliveredEvents(first)), expected);
    EXPECT_EQ(summary(deliveredEvents(second)), expected);
}

// Runs both restart tests on each store, four tests in all.
INSTANTIATE_TEST_SUITE_P(BothStores, WebhooksRestart,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

} // namespace
