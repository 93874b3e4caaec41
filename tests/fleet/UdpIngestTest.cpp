#include "fleet/ingest/UdpIngest.h"

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/ManualClock.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/ingest/BatchWriter.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>

using namespace fleet;

namespace {

class UdpIngestBehaviour : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        ASSERT_TRUE(t);
        writer = std::make_unique<BatchWriter>(*t->store);
    }
    std::unique_ptr<UdpIngest> listening(QHash<QString, QString> names = {})
    {
        auto ingest = std::make_unique<UdpIngest>(*writer, clock, std::move(names));
        EXPECT_FALSE(ingest->listen({QStringLiteral("127.0.0.1"), 0}));
        return ingest;
    }
    static void send(QUdpSocket& from, quint16 port, const QByteArray& datagram)
    {
        ASSERT_EQ(from.writeDatagram(datagram, QHostAddress::LocalHost, port), datagram.size());
    }

    ManualClock clock{QDateTime(QDate(2026, 12, 23), QTime(10, 40, 0, 250))};
    std::unique_ptr<TestStore> t;
    std::unique_ptr<BatchWriter> writer;
};

TEST_P(UdpIngestBehaviour, storesEachReportWithItsArrivalAndSender)
{
    auto ingest = listening();
    QUdpSocket station;
    ASSERT_TRUE(station.bind(QHostAddress::LocalHost, 0));
    send(station, ingest->ports()[0], "12|5|256000|-128000|A|x3|hello\r\n");
    ASSERT_TRUE(waitFor([&] { return writer->storedCount() == 1; }));

    const auto track = t->store->track(12, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 1);
    const Position& p = track.value()[0];
    EXPECT_EQ(p.arrival, clock.localNow().toUTC());
    EXPECT_EQ(p.day, QDate(2026, 12, 23));
    EXPECT_EQ(p.station, QStringLiteral("127.0.0.1:%1").arg(station.localPort()));
    EXPECT_DOUBLE_EQ(p.lat, 2.56);
    EXPECT_DOUBLE_EQ(p.lon, -1.28);
    EXPECT_EQ(p.text, QStringLiteral("hello"));
    EXPECT_EQ(p.raw, QByteArray("12|5|256000|-128000|A|x3|hello\r\n"));
}

TEST_P(UdpIngestBehaviour, datagramsThatAreNotReportsAreCountedAndNeverStored)
{
    auto ingest = listening();
    QUdpSocket station;
    ASSERT_TRUE(station.bind(QHostAddress::LocalHost, 0));
    const quint16 port = ingest->ports()[0];
    QByteArray binary(300, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 37);
    const QList<QByteArray> bad = {
        "1|2|3|4|5|6\r\n", "1|2|3|4|5|6|7|8\r\n", QByteArray(), QByteArray(65507, 'z'), binary,
    };
    for (const QByteArray& datagram : bad)
        send(station, port, datagram);
    QByteArray big = "3|1|2|3|4|5|";
    big += QByteArray(65507 - big.size(), 'q');
    send(station, port, big);
    send(station, port, "7|1|6039000|532000|a|b|after the bad ones\r\n");
    ASSERT_TRUE(waitFor([&] { return ingest->refusedCount() == 5 && writer->storedCount() == 2; }));
    EXPECT_EQ(t->store->positionCount().value(), 2);
    const auto seven = t->store->track(7, std::nullopt, std::nullopt);
    ASSERT_EQ(seven.value().size(), 1);
    EXPECT_EQ(seven.value()[0].text, QStringLiteral("after the bad ones"));
}

TEST_P(UdpIngestBehaviour, namesSendersFromTheStationsSectionAndKeepsTheirStatesApart)
{
    auto ingest = listening({{QStringLiteral("127.0.0.1"), QStringLiteral("Harbour")}});
    QUdpSocket a;
    QUdpSocket b;
    ASSERT_TRUE(a.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(b.bind(QHostAddress::LocalHost, 0));
    const quint16 port = ingest->ports()[0];
    send(a, port, "5|111|1|1|a|b|c\r\n");
    ASSERT_TRUE(waitFor([&] { return ingest->reportCount() == 1; }));
    send(b, port, "5|222|2|2|a|b|c\r\n");
    ASSERT_TRUE(waitFor([&] { return ingest->reportCount() == 2; }));
    // Field 2 fails: each sender keeps its own previous value.
    send(a, port, "5|99999|3|3|a|b|c\r\n");
    ASSERT_TRUE(waitFor([&] { return ingest->reportCount() == 3; }));
    send(b, port, "5|99999|4|4|a|b|c\r\n");
    ASSERT_TRUE(waitFor([&] { return writer->storedCount() == 4; }));
    const auto track = t->store->track(5, std::nullopt, std::nullopt);
    ASSERT_EQ(track.value().size(), 4);
    EXPECT_EQ(track.value()[2].field2, 111);
    EXPECT_EQ(track.value()[3].field2, 222);
    for (const Position& p : track.value())
        EXPECT_EQ(p.station, QStringLiteral("Harbour"));
}

INSTANTIATE_TEST_SUITE_P(BothStores, UdpIngestBehaviour,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

TEST(UdpIngest, datagramsAreReadWhileTheDatabaseHangs)
{
    // A "server" that takes the connection and never answers: the connect waits for its timeout.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const auto location = parseDatabaseLocation(
        QStringLiteral("postgresql://fleet@127.0.0.1:%1/fleet").arg(silent.serverPort()));
    ASSERT_TRUE(location.ok());
    BatchWriter writer(location.value());
    ManualClock clock;
    UdpIngest ingest(writer, clock, {});
    ASSERT_FALSE(ingest.listen({QStringLiteral("127.0.0.1"), 0}));
    QUdpSocket station;
    const quint16 port = ingest.ports()[0];
    station.writeDatagram("1|1|1|1|a|b|c\r\n", QHostAddress::LocalHost, port);
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }));

    for (int i = 0; i < 100; ++i)
        station.writeDatagram("2|1|1|1|a|b|c\r\n", QHostAddress::LocalHost, port);
    EXPECT_TRUE(waitFor([&] { return ingest.reportCount() == 101; }, 1000));
    EXPECT_FALSE(writer.databaseDown()) << "the connect should still be waiting";
    ASSERT_TRUE(waitFor([&] { return writer.databaseDown(); }, 10000));
    EXPECT_EQ(writer.queued(), 101);
}

TEST(ListenAddress, readsAddressAndPort)
{
    EXPECT_EQ(parseListenAddress(QStringLiteral("0.0.0.0:3600")).value().port, 3600);
    EXPECT_EQ(parseListenAddress(QStringLiteral("[::1]:9")).value().address, QStringLiteral("::1"));
    for (const char* bad : {"3600", "host:3600", "1.2.3.4:", "1.2.3.4:70000", ":5"})
        EXPECT_FALSE(parseListenAddress(QString::fromLatin1(bad)).ok()) << bad;
}

} // namespace
