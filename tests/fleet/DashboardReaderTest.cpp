// The dashboard's store queries run on a reader thread of their own: while one waits for a
// database that does not answer, the UDP sockets are still read and the reports stored, and the
// query is then answered with a clear error instead of holding the event loop.

#include "fleet/cli/Dashboard.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/UdpIngest.h"
#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/ManualClock.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

using namespace fleet;

namespace {

// The longest time the event loop went without a turn, sampled by a zero-interval timer.
class LoopGaps
{
public:
    LoopGaps()
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 longestMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

TEST(DashboardReader, datagramsAreReadAndStoredWhileADashboardQueryWaitsForTheDatabase)
{
    // The reports go to SQLite; the dashboard reads from a "server" that takes the connection
    // and never answers, so its connect waits for the timeout.
    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const auto location = parseDatabaseLocation(
        QStringLiteral("postgresql://fleet@127.0.0.1:%1/fleet").arg(silent.serverPort()));
    ASSERT_TRUE(location.ok());

    BatchWriter writer(*t->store);
    ManualClock clock;
    UdpIngest ingest(writer, clock, {});
    ASSERT_FALSE(ingest.listen({QStringLiteral("127.0.0.1"), 0}));
    StoreDashboardBackend backend(location.value(), 5, {}, {});
    DashboardOptions options;
    options.port = 0;
    options.pageRoot = t->dir.path();
    DashboardServer dashboard(backend, options);
    QString error;
    ASSERT_TRUE(dashboard.start(&error)) << error.toStdString();

    LoopGaps gaps;
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, dashboard.port());
    ASSERT_TRUE(page.waitForConnected(2000));
    page.write("GET /api/vehicles HTTP/1.1\r\nHost: 127.0.0.1:" +
               QByteArray::number(dashboard.port()) + "\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }));

    QUdpSocket station;
    const quint16 port = ingest.ports()[0];
    for (int i = 0; i < 100; ++i)
        station.writeDatagram("2|1|1|1|a|b|c\r\n", QHostAddress::LocalHost, port);
    EXPECT_TRUE(waitFor([&] { return writer.storedCount() == 100; }, 1000));
    EXPECT_EQ(page.bytesAvailable(), 0) << "the dashboard's connect should still be waiting";

    QByteArray answer;
    ASSERT_TRUE(waitFor(
        [&] {
            answer += page.readAll();
            return page.state() == QAbstractSocket::UnconnectedState;
        },
        10000));
    answer += page.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("\r\nX-Content-Type-Options: nosniff\r\n"));
    EXPECT_TRUE(answer.contains("\r\nContent-Security-Policy: default-src 'self'"));
    EXPECT_TRUE(answer.contains("\r\n\r\ndatabase unavailable: ")) << answer.toStdString();
    EXPECT_TRUE(answer.contains(location.value().display.toUtf8())) << answer.toStdString();
    EXPECT_EQ(t->store->positionCount().value(), 100);
    EXPECT_EQ(backend.health().value(QStringLiteral("status")).toString(),
              QStringLiteral("degraded"));
    std::printf("longest turn of the event loop while the dashboard's query waited: %lld ms\n",
                static_cast<long long>(gaps.longestMs()));
    RecordProperty("longest_event_loop_turn_ms", std::to_string(gaps.longestMs()));
}

TEST(DashboardReader, answersLaterFromAConnectionOfItsOwnOnBothStores)
{
    for (StoreKind kind : {StoreKind::Sqlite, StoreKind::Postgresql}) {
        auto t = makeTestStore(kind);
        if (!t)
            continue;
        const Position p = makePosition(4, QDateTime::currentDateTimeUtc());
        ASSERT_TRUE(t->store->write({{p, {}}}, {}).ok());
        StoreDashboardBackend backend(t->store->location(), 5, {}, {});
        QJsonArray rows;
        QString unavailable = QStringLiteral("not called");
        backend.submit([&](DashboardBackend& reader) { rows = reader.vehicles(); },
                       [&](const QString& why) { unavailable = why; });
        EXPECT_EQ(unavailable, QStringLiteral("not called")) << "answered later, not at once";
        ASSERT_TRUE(waitFor([&] { return unavailable != QStringLiteral("not called"); }));
        EXPECT_TRUE(unavailable.isEmpty()) << unavailable.toStdString();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].toObject().value(QStringLiteral("vehicle")).toInt(), 4);
        QString error;
        EXPECT_EQ(backend.positions({4, std::nullopt, std::nullopt}, &error).size(), 1);
        EXPECT_TRUE(error.isEmpty());
    }
}

// A query whose client went away: one running is interrupted, one waiting never runs; neither
// makes the dashboard degraded, and the next query runs as usual.
TEST(DashboardReader, aCancelledQueryStopsAndTheNextOneRuns)
{
    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    QList<StoredRecord> records;
    const QDateTime noon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < 300'000; ++i)
        records.append({makePosition(i % 1000, noon.addMSecs(i)), {}});
    ASSERT_TRUE(t->store->write(records, {}).ok());
    StoreDashboardBackend backend(t->store->location(), 5, {}, {});

    std::atomic_bool started{false};
    std::atomic_bool neverRuns{false};
    QString firstError;
    qsizetype firstRows = -1;
    QStringList outcomes;
    QElapsedTimer elapsed;
    elapsed.start();
    auto cancelFirst = backend.submitCancellable(
        [&](DashboardBackend& reader) {
            started = true;
            QString error;
            // Every position, many times over: far longer than the test waits.
            for (int round = 0; round < 50 && error.isEmpty(); ++round)
                firstRows = reader.positions({}, &error).size();
            firstError = error;
        },
        [&](const QString& unavailable) { outcomes.append(QStringLiteral("first:") + unavailable); });
    auto cancelSecond = backend.submitCancellable(
        [&](DashboardBackend&) { neverRuns = true; },
        [&](const QString& unavailable) { outcomes.append(QStringLiteral("second:") + unavailable); });
    ASSERT_TRUE(cancelFirst && cancelSecond);
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    cancelSecond();
    cancelFirst();
    ASSERT_TRUE(waitFor([&] { return outcomes.size() == 2; }, 30000));
    EXPECT_EQ(outcomes, (QStringList{QStringLiteral("first:cancelled"),
                                     QStringLiteral("second:cancelled")}));
    EXPECT_FALSE(neverRuns);
    EXPECT_TRUE(firstError.contains(QStringLiteral("interrupt"), Qt::CaseInsensitive))
        << firstError.toStdString() << " rows " << firstRows;
    EXPECT_EQ(backend.health().value(QStringLiteral("status")).toString(), QStringLiteral("ok"));

    QJsonArray vehicles;
    bool done = false;
    backend.submit([&](DashboardBackend& reader) { vehicles = reader.vehicles(); },
                   [&](const QString&) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(vehicles.size(), 1000);
}

// A bounded question reads no more than it needs: one position more than the limit, so that the
// caller can tell it stopped there; the same positions as the whole list, in order.
TEST(DashboardReader, aBoundedPositionsQuestionStopsAtItsLimit)
{
    for (StoreKind kind : {StoreKind::Sqlite, StoreKind::Postgresql}) {
        auto t = makeTestStore(kind);
        ASSERT_TRUE(t);
        QList<StoredRecord> records;
        const QDateTime noon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);
        for (int i = 0; i < 12'000; ++i)
            records.append({makePosition(i % 3, noon.addMSecs(i)), {}});
        ASSERT_TRUE(t->store->write(records, {}).ok());
        StoreDashboardBackend backend(t->store->location(), 5, {}, {});
        PositionQuery query;
        query.from = noon.addSecs(-3600);
        query.to = noon.addSecs(3600);
        QString error;
        const QList<Position> all = backend.positions(query, &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_EQ(all.size(), 12'000);
        query.limit = 4'500;
        const QList<Position> some = backend.positions(query, &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_EQ(some.size(), 4'501);
        for (qsizetype i = 0; i < some.size(); ++i)
            ASSERT_EQ(some[i].id, all[i].id) << i;
    }
}

} // namespace
