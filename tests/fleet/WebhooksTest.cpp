// Webhooks against receivers on loopback (a small HTTP responder of the test's own) and the real
// store: delivery once, in order and signed; a receiver that hangs or fails holds up nothing
// else; a restart delivers what the outbox holds; the bound drops the oldest. Back-off is made
// long (an hour) so that a retry happens only when the test asks for it, and the tests wait on
// what the receivers saw, never on time.

#include "fleet/webhooks/Webhooks.h"

#include "fleet/core/DatabaseLocation.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/webhooks/WebhookSettings.h"
#include "tests/fleet/support/FleetTestSupport.h"

#include <algorithm>
#include <functional>

#include <QFile>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>
#include <sys/stat.h>

// A body in a failure message as its text, not as a list of bytes.
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

using namespace fleet;

namespace {

// What these tests wait for goes through a thread of its own, its database connection and a
// back-off: on a loaded machine that can take far longer than the usual wait, and a wait that
// holds no longer than it must costs nothing when all is well.
bool waitPatiently(const std::function<bool()>& ready, int timeoutMs = 30'000)
{
    return waitFor(ready, std::max(timeoutMs, 30'000));
}

constexpr int kHour = 3600 * 1000;

// An HTTP/1.1 responder: reads each request (head and Content-Length body) on every connection,
// keeps it, and answers as its mode says, or not at all while it hangs.
class Receiver : public QObject
{
public:
    struct Request
    {
        QByteArray head;
        QByteArray body;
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

    // With a TLS configuration (certificate and key): https, each connection taken once its
    // handshake is done.
    explicit Receiver(const std::optional<QSslConfiguration>& tls = std::nullopt)
    {
        if (tls) {
            auto server = std::make_unique<QSslServer>();
            server->setSslConfiguration(*tls);
            m_server = std::move(server);
        } else {
            m_server = std::make_unique<QTcpServer>();
        }
        EXPECT_TRUE(m_server->listen(QHostAddress::LocalHost));
        auto take = [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                m_sockets.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (socket->bytesAvailable() > 0)
                    read(socket);
            }
        };
        if (tls)
            connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, take);
        else
            connect(m_server.get(), &QTcpServer::newConnection, this, take);
        m_tls = tls.has_value();
    }

    QString url(const QString& path = QStringLiteral("/hook")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(m_server->isListening() ? m_server->serverPort() : m_port)
            .arg(path);
    }

    // The answer to every request from now on: a status, or none (0: hang).
    void answer(int status) { m_status = status; }
    // Closes the listening socket: connections are refused until heal().
    void refuse()
    {
        m_port = m_server->serverPort();
        m_server->close();
    }
    // Answers 2xx to the first n requests, then status.
    void answerOkFor(int n, int status)
    {
        m_okBudget = n;
        m_status = status;
    }
    // Answers 200 from now on, and closes the connections whose requests hang: their sender
    // sees the connection closed without an answer.
    void heal()
    {
        m_status = 200;
        m_okBudget = -1;
        for (const QPointer<QTcpSocket>& socket : std::as_const(m_hanging))
            if (socket)
                socket->abort();
        m_hanging.clear();
        if (!m_server->isListening()) {
            EXPECT_TRUE(m_server->listen(QHostAddress::LocalHost, m_port));
        }
    }

    QList<Request> seen;      // every request read
    QList<Request> delivered; // those answered 2xx

    QByteArrayList deliveredBodies() const
    {
        QByteArrayList out;
        for (const Request& r : delivered)
            out.append(r.body);
        return out;
    }

private:
    void read(QTcpSocket* socket)
    {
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
            buffer.remove(0, end + 4 + length);
            seen.append(request);
            int status = m_status;
            if (m_okBudget > 0) {
                --m_okBudget;
                status = 200;
            }
            if (status == 0) {
                m_hanging.append(socket);
                continue;
            }
            if (status >= 200 && status < 300)
                delivered.append(request);
            const QByteArray text = status < 300 ? "OK" : "Failed";
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + text +
                          "\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nno");
        }
    }

    std::unique_ptr<QTcpServer> m_server;
    quint16 m_port = 0; // while refusing
    bool m_tls = false;
    QList<QPointer<QTcpSocket>> m_sockets;
    QList<QPointer<QTcpSocket>> m_hanging;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    int m_status = 200;
    int m_okBudget = -1;
};

QByteArray event(int n)
{
    return QStringLiteral("{\"kind\":\"offline\",\"vehicle\":%1,\"detail\":\"caf\u00e9 %1\"}")
        .arg(n)
        .toUtf8();
}

QByteArrayList events(int from, int to)
{
    QByteArrayList out;
    for (int n = from; n <= to; ++n)
        out.append(event(n));
    return out;
}

WebhookSettings settingsFor(const QStringList& urls, qint64 maxOutbox = 1000)
{
    WebhookSettings s;
    for (int i = 0; i < urls.size(); ++i)
        s.targets.append(webhookTarget(QStringLiteral("Url%1").arg(i + 1), urls[i]).value());
    s.maxOutbox = maxOutbox;
    return s;
}

// Retries only when asked.
WebhookTiming askedRetries()
{
    WebhookTiming timing;
    timing.firstRetryMs = kHour;
    timing.longestRetryMs = kHour;
    return timing;
}

DatabaseLocation locationOf(const TestStore& t)
{
    return parseDatabaseLocation(t.dbArgument).value();
}

qsizetype outboxSize(Store& store, const WebhookTarget& target)
{
    const Result<QList<OutboxEntry>> entries = store.outboxEntries(target.key, 0, 1'000'000);
    EXPECT_TRUE(entries.ok());
    return entries ? entries.value().size() : -1;
}

// Asks for the retry until the receiver has n deliveries (a retry asked for while a request is
// still out does nothing).
bool deliveredAfterRetries(Webhooks& webhooks, const Receiver& receiver, qsizetype n)
{
    return waitPatiently(
        [&] {
            webhooks.retryNow();
            return receiver.delivered.size() >= n;
        },
        20'000);
}

class WebhooksBehaviour : public testing::TestWithParam<StoreKind>
{
};

TEST_P(WebhooksBehaviour, everyEventArrivesOnceInOrderSignedAtEveryUrl)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    Receiver one, two;
    WebhookSettings settings = settingsFor({one.url(), two.url(QStringLiteral("/b?token=x"))});
    settings.secret = QByteArrayLiteral("s3cret key");
    Webhooks webhooks(locationOf(*t), settings);
    webhooks.start();
    const QByteArrayList sent = events(1, 150);
    // In bursts, as the event thread raises them between other work.
    for (int i = 0; i < sent.size(); ++i) {
        webhooks.enqueue(sent[i]);
        if (i % 40 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitPatiently(
        [&] { return one.delivered.size() >= sent.size() && two.delivered.size() >= sent.size(); },
        30'000))
        << one.delivered.size() << " " << two.delivered.size();
    for (const Receiver* r : {&one, &two}) {
        EXPECT_EQ(r->deliveredBodies(), sent);
        EXPECT_EQ(r->seen.size(), sent.size()); // none sent twice
        qint64 lastId = 0;
        for (const Receiver::Request& request : r->delivered) {
            EXPECT_TRUE(request.head.startsWith("POST ")) << request.head.constData();
            EXPECT_EQ(request.header("content-type"), "application/json");
            const QByteArray expected =
                "sha256=" + QMessageAuthenticationCode::hash(request.body, settings.secret,
                                                             QCryptographicHash::Sha256)
                                .toHex();
            EXPECT_EQ(request.header("x-ombrel-signature"), expected);
            const qint64 id = request.header("x-ombrel-delivery").toLongLong();
            EXPECT_GT(id, lastId);
            lastId = id;
        }
    }
    EXPECT_TRUE(two.delivered.first().head.startsWith("POST /b?token=x HTTP/1.1"));
    // Each entry goes from the outbox once its receiver has it.
    EXPECT_TRUE(waitPatiently([&] {
        return outboxSize(*t->store, settings.targets[0]) == 0 &&
               outboxSize(*t->store, settings.targets[1]) == 0;
    }));
    const WebhooksStatus status = webhooks.status();
    EXPECT_EQ(status.targets[1].delivered, sent.size());
    EXPECT_EQ(status.droppedTotal(), 0);
}

TEST_P(WebhooksBehaviour, unsignedWithoutASecret)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    Receiver one;
    Webhooks webhooks(locationOf(*t), settingsFor({one.url()}));
    webhooks.start();
    webhooks.enqueue(event(1));
    ASSERT_TRUE(waitPatiently([&] { return one.delivered.size() == 1; }));
    EXPECT_TRUE(one.delivered[0].header("x-ombrel-signature").isEmpty());
    EXPECT_EQ(one.delivered[0].body, event(1));
}

struct FailingCase
{
    const char* name;
    int status; // 0: the receiver hangs; -1: it refuses connections
};

class FailingReceiver : public testing::TestWithParam<std::tuple<StoreKind, FailingCase>>
{
};

// While one receiver hangs or fails, the other URL gets every event and the batch writer stores
// every position into the same store; once it answers again it gets everything, in order, once.
TEST_P(FailingReceiver, holdsUpNothingElseAndGetsEverythingAfterwards)
{
    const auto [kind, c] = GetParam();
    auto t = makeTestStore(kind);
    ASSERT_TRUE(t);
    LogCapture log;
    Receiver good, bad;
    if (c.status < 0)
        bad.refuse();
    else
        bad.answer(c.status);
    WebhookSettings settings = settingsFor({bad.url(), good.url()});
    Webhooks webhooks(locationOf(*t), settings, askedRetries());
    webhooks.start();
    BatchWriter writer(*t->store);
    const QDateTime noon(QDate(2026, 12, 24), QTime(12, 0), Qt::UTC);
    const QByteArrayList sent = events(1, 60);
    for (int i = 0; i < sent.size(); ++i) {
        webhooks.enqueue(sent[i]);
        for (int j = 0; j < 50; ++j)
            writer.add({makePosition(i, noon.addMSecs(i * 50 + j)), {}});
    }
    ASSERT_TRUE(waitPatiently(
        [&] { return good.delivered.size() == sent.size() && writer.storedCount() == 60 * 50; },
        30'000))
        << good.delivered.size() << " " << writer.storedCount();
    EXPECT_EQ(good.deliveredBodies(), sent);
    // Beside the outbox's writes the batch writer never had to wait past SQLite's lock.
    EXPECT_FALSE(log.has(QStringLiteral("keeping the records")))
        << log.lines.join('\n').toStdString();
    EXPECT_FALSE(writer.databaseDown());
    EXPECT_TRUE(bad.delivered.isEmpty());
    if (c.status >= 0) {
        ASSERT_FALSE(bad.seen.isEmpty());
        EXPECT_EQ(bad.seen.first().body, sent.first()); // the first is tried, nothing after it
        EXPECT_EQ(bad.seen.size(), 1);
    }
    EXPECT_EQ(webhooks.status().targets[0].waiting, sent.size());
    if (c.status != 0) {
        ASSERT_TRUE(waitPatiently([&] { return webhooks.status().targets[0].failing; }));
        EXPECT_EQ(webhooks.status().targets[0].lastError,
                  c.status < 0 ? QStringLiteral("connection refused")
                               : QStringLiteral("answered %1").arg(c.status));
    }

    bad.heal();
    ASSERT_TRUE(deliveredAfterRetries(webhooks, bad, sent.size()));
    EXPECT_EQ(bad.deliveredBodies(), sent);
    EXPECT_TRUE(waitPatiently([&] { return outboxSize(*t->store, settings.targets[0]) == 0; }));
    EXPECT_FALSE(webhooks.status().targets[0].failing);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, FailingReceiver,
    testing::Combine(testing::Values(StoreKind::Sqlite, StoreKind::Postgresql),
                     testing::Values(FailingCase{"hangs", 0}, FailingCase{"answers500", 500},
                                     FailingCase{"answers404", 404}, FailingCase{"redirects", 307},
                                     FailingCase{"refusesConnections", -1})),
    [](const auto& info) {
        return (std::get<0>(info.param) == StoreKind::Sqlite ? std::string("Sqlite_")
                                                             : std::string("Postgresql_")) +
               std::get<1>(info.param).name;
    });

TEST(Webhooks, aReceiverThatNeverAnswersIsGivenUpAfterTheTimeoutAndTriedAgain)
{
    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    Receiver hanging;
    hanging.answer(0);
    WebhookTiming timing;
    timing.timeoutMs = 200;
    timing.firstRetryMs = 10;
    Webhooks webhooks(locationOf(*t), settingsFor({hanging.url()}), timing);
    webhooks.start();
    webhooks.enqueue(event(1));
    ASSERT_TRUE(waitPatiently([&] { return hanging.seen.size() >= 2; }, 20'000));
    EXPECT_EQ(hanging.seen[1].body, event(1));
    EXPECT_TRUE(webhooks.status().targets[0].lastError.startsWith(QStringLiteral("no answer")));
}

// The wait before each retry doubles from the first up to the longest, and starts again from
// the first once a request went through.
TEST(Webhooks, theBackOffDoublesUpToItsLongestAndStartsOverAfterASuccess)
{
    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    Receiver receiver;
    receiver.answer(503);
    WebhookTiming timing;
    timing.firstRetryMs = kHour;
    timing.longestRetryMs = 5 * kHour;
    Webhooks webhooks(locationOf(*t), settingsFor({receiver.url()}), timing);
    webhooks.start();
    webhooks.enqueue(event(1));
    const int expected[] = {1, 2, 4, 5, 5};
    for (qsizetype failure = 1; failure <= qsizetype(std::size(expected)); ++failure) {
        if (failure > 1)
            webhooks.retryNow();
        ASSERT_TRUE(waitPatiently([&] { return webhooks.status().targets[0].failures == failure; }));
        EXPECT_EQ(webhooks.status().targets[0].backoffMs, expected[failure - 1] * kHour)
            << "after failure " << failure;
    }
    EXPECT_EQ(receiver.seen.size(), 5);
    receiver.heal();
    ASSERT_TRUE(deliveredAfterRetries(webhooks, receiver, 1));
    EXPECT_TRUE(waitPatiently([&] { return !webhooks.status().targets[0].failing; }));
    EXPECT_EQ(webhooks.status().targets[0].backoffMs, 0);
    receiver.answer(500);
    webhooks.enqueue(event(2));
    ASSERT_TRUE(waitPatiently([&] { return webhooks.status().targets[0].failures == 6; }));
    EXPECT_EQ(webhooks.status().targets[0].backoffMs, kHour);
}

TEST_P(WebhooksBehaviour, aRestartDeliversWhatTheOutboxHolds)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    Receiver receiver;
    receiver.answerOkFor(5, 503);
    const WebhookSettings settings = settingsFor({receiver.url()});
    const QByteArrayList sent = events(1, 40);
    {
        Webhooks first(locationOf(*t), settings, askedRetries());
        first.start();
        for (const QByteArray& e : sent)
            first.enqueue(e);
        ASSERT_TRUE(waitPatiently([&] { return receiver.seen.size() == 6; }));
        // The last few may still be on their way into the outbox: the stop writes them.
        EXPECT_TRUE(first.finish(10'000));
    }
    EXPECT_EQ(outboxSize(*t->store, settings.targets[0]), sent.size() - 5);

    receiver.heal();
    Webhooks second(locationOf(*t), settings, askedRetries());
    second.start();
    ASSERT_TRUE(waitPatiently([&] { return receiver.delivered.size() == sent.size(); }, 30'000))
        << receiver.delivered.size();
    EXPECT_EQ(receiver.deliveredBodies(), sent); // each once, in order, across the restart
    EXPECT_TRUE(waitPatiently([&] { return outboxSize(*t->store, settings.targets[0]) == 0; }));
}

TEST_P(WebhooksBehaviour, eventsEnqueuedBeforeTheStartReachTheOutboxAtTheStop)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    const WebhookSettings settings = settingsFor({QStringLiteral("http://127.0.0.1:9/x")});
    {
        // Never started: the stop still writes what was enqueued.
        Webhooks webhooks(locationOf(*t), settings, askedRetries());
        for (const QByteArray& e : events(1, 3))
            webhooks.enqueue(e);
        EXPECT_TRUE(webhooks.finish(10'000));
    }
    const Result<QList<OutboxEntry>> entries =
        t->store->outboxEntries(settings.targets[0].key, 0, 10);
    ASSERT_TRUE(entries.ok());
    QByteArrayList bodies;
    for (const OutboxEntry& e : entries.value())
        bodies.append(e.body);
    EXPECT_EQ(bodies, events(1, 3));
}

TEST_P(WebhooksBehaviour, theBoundDropsTheOldestAndCountsThem)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    Receiver receiver, other;
    receiver.answer(500);
    other.answer(500);
    const WebhookSettings settings = settingsFor({receiver.url(), other.url()}, 5);
    Webhooks webhooks(locationOf(*t), settings, askedRetries());
    webhooks.start();
    for (const QByteArray& e : events(1, 12))
        webhooks.enqueue(e);
    ASSERT_TRUE(waitPatiently([&] {
        const WebhooksStatus s = webhooks.status();
        // Once each has failed, no request is out: the next waits for retryNow().
        return s.targets[0].dropped == 7 && s.targets[1].dropped == 7 && s.notStored == 0 &&
               s.targets[0].failures >= 1 && s.targets[1].failures >= 1;
    })) << webhooks.status().targets[0].dropped;
    EXPECT_EQ(outboxSize(*t->store, settings.targets[0]), 5);
    const QJsonObject health = webhooks.health();
    EXPECT_EQ(health.value(QStringLiteral("dropped")).toInt(), 14);
    EXPECT_EQ(health.value(QStringLiteral("targets"))
                  .toArray()[0]
                  .toObject()
                  .value(QStringLiteral("dropped"))
                  .toInt(),
              7);

    receiver.heal();
    ASSERT_TRUE(deliveredAfterRetries(webhooks, receiver, 5));
    EXPECT_EQ(receiver.deliveredBodies(), events(8, 12));
}

TEST_P(WebhooksBehaviour, urlsNoLongerConfiguredLoseTheirEntriesOnlyInAStoreOfTheirOwn)
{
    auto t = makeTestStore(GetParam());
    ASSERT_TRUE(t);
    Receiver gone, kept;
    gone.answer(503);
    kept.answer(503);
    {
        Webhooks first(locationOf(*t), settingsFor({gone.url(), kept.url()}), askedRetries());
        first.start();
        for (const QByteArray& e : events(1, 4))
            first.enqueue(e);
        ASSERT_TRUE(waitPatiently([&] { return gone.seen.size() == 1 && kept.seen.size() == 1; }));
        EXPECT_TRUE(first.finish(10'000));
    }
    LogCapture log;
    kept.heal();
    const WebhookSettings second = settingsFor({kept.url()});
    Webhooks webhooks(locationOf(*t), second, askedRetries());
    webhooks.start();
    ASSERT_TRUE(waitPatiently([&] { return kept.delivered.size() == 4; }));
    EXPECT_EQ(kept.deliveredBodies(), events(1, 4));
    // A PostgreSQL store may be shared with a service that has that URL: its entries stay.
    const bool shared = GetParam() == StoreKind::Postgresql;
    EXPECT_EQ(outboxSize(*t->store, settingsFor({gone.url()}).targets[0]), shared ? 4 : 0);
    EXPECT_EQ(log.has(QStringLiteral("4 waiting events of URLs no longer in [Webhooks]")), !shared);
}

// Two services sharing one PostgreSQL store with the same URL: one of them sends its entries
// (both services' events, each once, in the order of their ids), and once it stops the other
// takes over.
TEST(WebhooksOnASharedStore, oneServiceSendsAUrlAndAnotherTakesOverWhenItStops)
{
    auto t = makeTestStore(StoreKind::Postgresql);
    ASSERT_TRUE(t);
    Receiver receiver;
    const WebhookSettings settings = settingsFor({receiver.url()});
    WebhookTiming timing = askedRetries();
    timing.claimIntervalMs = 50;
    auto first = std::make_unique<Webhooks>(locationOf(*t), settings, timing);
    first->start();
    first->enqueue(event(0));
    ASSERT_TRUE(waitPatiently([&] { return receiver.delivered.size() == 1; }));
    Webhooks second(locationOf(*t), settings, timing);
    second.start();
    QByteArrayList fromFirst{event(0)}, fromSecond;
    for (int n = 1; n <= 40; ++n) {
        (n % 2 ? fromFirst : fromSecond).append(event(n));
        (n % 2 ? *first : second).enqueue(event(n));
        if (n % 8 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitPatiently([&] { return receiver.delivered.size() == 41; }, 30'000))
        << receiver.delivered.size();
    EXPECT_EQ(second.status().targets[0].delivered, 0);
    EXPECT_FALSE(second.status().targets[0].sentHere);
    EXPECT_TRUE(first->finish(10'000));
    first.reset();
    for (int n = 41; n <= 50; ++n) {
        fromSecond.append(event(n));
        second.enqueue(event(n));
    }
    ASSERT_TRUE(waitPatiently([&] { return receiver.delivered.size() == 51; }, 30'000))
        << receiver.delivered.size();
    EXPECT_EQ(second.status().targets[0].delivered, 10);
    EXPECT_EQ(receiver.seen.size(), 51); // none twice
    // Each service's events in the order raised, and every request's id above the one before.
    QByteArrayList gotFirst, gotSecond;
    qint64 lastId = 0;
    for (const Receiver::Request& r : receiver.delivered) {
        (fromFirst.contains(r.body) ? gotFirst : gotSecond).append(r.body);
        const qint64 id = r.header("x-ombrel-delivery").toLongLong();
        EXPECT_GT(id, lastId);
        lastId = id;
    }
    EXPECT_EQ(gotFirst, fromFirst);
    EXPECT_EQ(gotSecond, fromSecond);
}

INSTANTIATE_TEST_SUITE_P(Stores, WebhooksBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

// A private certificate authority and a certificate for 127.0.0.1 signed by it, made with
// openssl in dir; false (and why) when openssl is missing or fails.
bool makeCertificates(const QTemporaryDir& dir, QString* why)
{
    const QString ext = dir.filePath(QStringLiteral("server.ext"));
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly))
        return false;
    extFile.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
    extFile.close();
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "2", "-subj", "/CN=webhook test authority", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
         "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
    };
    for (const QStringList& arguments : steps) {
        QProcess openssl;
        openssl.setWorkingDirectory(dir.path());
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(60'000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            *why = QStringLiteral("openssl %1: %2 %3")
                       .arg(arguments.first(), openssl.errorString(),
                            QString::fromLocal8Bit(openssl.readAllStandardError()));
            return false;
        }
    }
    return true;
}

struct TlsCase
{
    const char* name;
    bool trustTheAuthority; // CaFile names the private authority
};

class HttpsReceiver : public testing::TestWithParam<TlsCase>
{
};

// Over https the receiver's certificate is checked: trusted through CaFile it is delivered to,
// and without it the handshake fails and nothing is sent.
TEST_P(HttpsReceiver, isDeliveredToOnlyWhenItsCertificateIsTrusted)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "Qt has no TLS backend here";
    QTemporaryDir dir;
    QString why;
    ASSERT_TRUE(makeCertificates(dir, &why)) << why.toStdString();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(
        QSslCertificate::fromPath(dir.filePath(QStringLiteral("server.pem"))).value(0));
    QFile keyFile(dir.filePath(QStringLiteral("server.key")));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    Receiver receiver(tls);

    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    WebhookSettings settings = settingsFor({receiver.url()});
    if (GetParam().trustTheAuthority)
        settings.extraCertificates =
            QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem")));
    Webhooks webhooks(locationOf(*t), settings, askedRetries());
    webhooks.start();
    webhooks.enqueue(event(1));
    if (GetParam().trustTheAuthority) {
        ASSERT_TRUE(waitPatiently([&] { return receiver.delivered.size() == 1; }, 20'000));
        EXPECT_EQ(receiver.delivered[0].body, event(1));
        return;
    }
    ASSERT_TRUE(waitPatiently([&] { return webhooks.status().targets[0].failures >= 1; }, 20'000));
    EXPECT_TRUE(webhooks.status().targets[0].lastError.startsWith(
        QStringLiteral("the TLS handshake failed")))
        << webhooks.status().targets[0].lastError.toStdString();
    EXPECT_TRUE(receiver.seen.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Trust, HttpsReceiver,
                         testing::Values(TlsCase{"privateAuthorityInCaFile", true},
                                         TlsCase{"unknownAuthority", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// [Webhooks] as a person writes it.
struct SettingsCase
{
    const char* name;
    QList<std::pair<QString, QString>> entries;
    int secretMode;       // 0: no secret file written
    const char* failure;  // part of the failure, or empty when the settings are taken
    QStringList displays; // the targets taken, when taken
    const char* warning;  // part of a logged warning, or empty
};

class WebhookSettingsTable : public testing::TestWithParam<SettingsCase>
{
};

TEST_P(WebhookSettingsTable, readsAsWritten)
{
    const SettingsCase& c = GetParam();
    QTemporaryDir dir;
    const QString secretPath = dir.filePath(QStringLiteral("hook.secret"));
    if (c.secretMode) {
        QFile file(secretPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the key\n");
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(secretPath).constData(), mode_t(c.secretMode)), 0);
    }
    const QString path = dir.filePath(QStringLiteral("fleet.conf"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray text = "[Webhooks]\n";
        for (const auto& [key, value] : c.entries) {
            QString v = value;
            v.replace(QStringLiteral("SECRET"), secretPath);
            text += key.toUtf8() + "=" + v.toUtf8() + "\n";
        }
        file.write(text);
    }
    LogCapture log;
    QSettings settings(path, QSettings::IniFormat);
    const Result<WebhookSettings> read = readWebhookSettings(settings);
    if (*c.failure) {
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(read.failure().description.contains(QLatin1String(c.failure)))
            << read.failure().description.toStdString();
        // A URL's own text may hold a secret: never in a message.
        EXPECT_FALSE(read.failure().description.contains(QStringLiteral("tok3n")));
        return;
    }
    ASSERT_TRUE(read.ok()) << read.failure().description.toStdString();
    QStringList displays;
    for (const WebhookTarget& target : read.value().targets)
        displays.append(target.display);
    EXPECT_EQ(displays, c.displays);
    if (c.secretMode) {
        EXPECT_EQ(read.value().secret, QByteArrayLiteral("the key"));
    }
    if (*c.warning)
        EXPECT_TRUE(log.has(QLatin1String(c.warning))) << log.lines.join('\n').toStdString();
    else
        EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
    for (const QString& line : std::as_const(log.lines))
        EXPECT_FALSE(line.contains(QStringLiteral("the key")));
}

const SettingsCase kSettingsCases[] = {
    {"none", {}, 0, "", {}, ""},
    {"inTheOrderOfTheirNumbers",
     {{"Url10", "https://b.example.net/x?token=tok3n"}, {"Url2", "http://a.example.net:8080/"}},
     0,
     "",
     {"http://a.example.net:8080", "https://b.example.net:443"},
     ""},
    {"aUrlWithCommasUnquoted",
     {{"Url1", "https://a.example.net/x?tags=a,b"}},
     0,
     "",
     {"https://a.example.net:443"},
     ""},
    {"ipv6", {{"Url1", "http://[::1]:9000/h"}}, 0, "", {"http://[::1]:9000"}, ""},
    {"anotherScheme",
     {{"Url1", "ftp://a.example.net/tok3n"}},
     0,
     "Url1 is not an absolute http or https URL",
     {},
     ""},
    {"relative",
     {{"Url1", "/hooks/tok3n"}},
     0,
     "Url1 is not an absolute http or https URL",
     {},
     ""},
    {"twice",
     {{"Url1", "https://a.example.net/tok3n"}, {"Url2", "https://a.example.net/tok3n"}},
     0,
     "Url2 names a URL given before",
     {},
     ""},
    {"maxOutboxZero",
     {{"Url1", "https://a.example.net/"}, {"MaxOutbox", "0"}},
     0,
     "MaxOutbox=0 is not a number",
     {},
     ""},
    {"maxOutboxText",
     {{"Url1", "https://a.example.net/"}, {"MaxOutbox", "lots"}},
     0,
     "MaxOutbox=lots is not a number",
     {},
     ""},
    {"secretFilePrivate",
     {{"Url1", "https://a.example.net/"}, {"SecretFile", "SECRET"}},
     0600,
     "",
     {"https://a.example.net:443"},
     ""},
    {"secretFileReadableByOthers",
     {{"Url1", "https://a.example.net/"}, {"SecretFile", "SECRET"}},
     0644,
     "",
     {"https://a.example.net:443"},
     "can be read by others (mode 0644)"},
    {"secretFileWritableByOthers",
     {{"Url1", "https://a.example.net/"}, {"SecretFile", "SECRET"}},
     0622,
     "can be changed by others",
     {},
     ""},
    {"secretFileMissing",
     {{"Url1", "https://a.example.net/"}, {"SecretFile", "/nonexistent/s"}},
     0,
     "cannot read the webhook secret file",
     {},
     ""},
    {"caFileMissing",
     {{"Url1", "https://a.example.net/"}, {"CaFile", "/nonexistent/ca.pem"}},
     0,
     "cannot read CaFile /nonexistent/ca.pem",
     {},
     ""},
    {"caFileWithoutCertificates",
     {{"Url1", "https://a.example.net/"}, {"CaFile", "SECRET"}},
     0600,
     "holds no PEM certificate",
     {},
     ""},
    {"unknownKey",
     {{"Url1", "https://a.example.net/"}, {"Retries", "3"}},
     0,
     "",
     {"https://a.example.net:443"},
     "[Webhooks] has a key it does not know: Retries"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WebhookSettingsTable, testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
