/*
 * Exercises UDP ingest over real loopback sockets, from datagram to stored position. Senders write
 * to a listener on a port the system picked, the ingest reads while waitFor runs the event loop,
 * and a BatchWriter carries the reports to a test store. Reading and storing lag behind sending,
 * so tests wait on the ingest's and writer's counters before they look at the store. One fixture
 * repeats its tests on both store kinds, while the other floods a SQLite-backed ingest and
 * balances reports read against kernel drops. The remaining tests cover a hanging database, failed
 * listens and the parsing of listen addresses.
 */
#include "fleet/ingest/UdpIngest.h"

#include "tests/fleet/support/FleetTestSupport.h"
#include "tests/support/ManualClock.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace fleet;

namespace {

// The ingest is not made in SetUp because the station names go in at construction and differ by
// test. Each test holds it as a local, so it is gone before the fixture's writer and store.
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
        // Port 0 lets the system choose a free port, which tests then read from ports()[0]. A true
        // result from listen() means failure. EXPECT is used because ASSERT cannot return from a
        // function that has a value to give back.
        EXPECT_FALSE(ingest->listen({QStringLiteral("127.0.0.1"), 0}));
        return ingest;
    }
    static void send(QUdpSocket& from, quint16 port, const QByteArray& datagram)
    {
        ASSERT_EQ(from.writeDatagram(datagram, QHostAddress::LocalHost, port), datagram.size());
    }

    // The quarter second matters: an arrival cut to whole seconds on its way through the store
    // would no longer equal the clock.
    ManualClock clock{QDateTime(QDate(2026, 12, 23), QTime(10, 40, 0, 250))};
    std::unique_ptr<TestStore> t;
    // Declared after the store it writes to, so it is destroyed first.
    std::unique_ptr<BatchWriter> writer;
};

TEST_P(UdpIngestBehaviour, storesEachReportWithItsArrivalAndSender)
{
    auto ingest = listening();
    QUdpSocket station;
    ASSERT_TRUE(station.bind(QHostAddress::LocalHost, 0));
    send(station, ingest->ports()[0], "12|5|256000|-128000|A|x3|hello\r\n");
    // storedCount() moves only once the writer has done its part, so the track read below cannot
    // run ahead of the row.
    ASSERT_TRUE(waitFor([&] { return writer->storedCount() == 1; }));

    const auto track = t->store->track(12, std::nullopt, std::nullopt);
    ASSERT_TRUE(track.ok());
    ASSERT_EQ(track.value().size(), 1);
    const Position& p = track.value()[0];
    EXPECT_EQ(p.arrival, clock.localNow().toUTC());
    EXPECT_EQ(p.day, QDate(2026, 12, 23));
    EXPECT_EQ(p.station, QStringLiteral("127.0.0.1:%1").arg(station.localPort()));
    // Coordinates travel as whole hundred-thousandths of a degree: 256000 / 100000 = 2.56 and
    // -128000 / 100000 = -1.28.
    EXPECT_DOUBLE_EQ(p.lat, 2.56);
    EXPECT_DOUBLE_EQ(p.lon, -1.28);
    EXPECT_EQ(p.text, QStringLiteral("hello"));
    // The raw bytes keep the trailing CR LF, while the text field above has lost it.
    EXPECT_EQ(p.raw, QByteArray("12|5|256000|-128000|A|x3|hello\r\n"));
}

TEST_P(UdpIngestBehaviour, datagramsThatAreNotReportsAreCountedAndNeverStored)
{
    auto ingest = listening();
    QUdpSocket station;
    ASSERT_TRUE(station.bind(QHostAddress::LocalHost, 0));
    const quint16 port = ingest->ports()[0];
    QByteArray binary(300, '\0');
    // 37 is odd, so the first 256 bytes run through every byte value once. The separator '|' (124)
    // turns up a single time, at i = 204, which leaves two fields instead of seven.
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 37);
    // A report has seven fields: these have six, eight, none to speak of in an empty datagram, one
    // in the longest datagram IPv4 can carry (65535 - 20 - 8 = 65507 bytes), and two in the binary
    // one.
    const QList<QByteArray> bad = {
        "1|2|3|4|5|6\r\n", "1|2|3|4|5|6|7|8\r\n", QByteArray(), QByteArray(65507, 'z'), binary,
    };
    for (const QByteArray& datagram : bad)
        send(station, port, datagram);
    // Equally long but well formed: 12 bytes of prefix and 65495 of text make seven fields, so
    // size alone must not get a report refused.
    QByteArray big = "3|1|2|3|4|5|";
    big += QByteArray(65507 - big.size(), 'q');
    send(station, port, big);
    send(station, port, "7|1|6039000|532000|a|b|after the bad ones\r\n");
    // Seven datagrams went out: five refused, and two stored, the big one and the last. The last
    // also shows that reading goes on after an empty or malformed datagram.
    ASSERT_TRUE(waitFor([&] { return ingest->refusedCount() == 5 && writer->storedCount() == 2; }));
    EXPECT_EQ(t->store->positionCount().value(), 2);
    const auto seven = t->store->track(7, std::nullopt, std::nullopt);
    ASSERT_EQ(seven.value().size(), 1);
    EXPECT_EQ(seven.value()[0].text, QStringLiteral("after the bad ones"));
}

// Both sockets share one address, hence one name, and differ only in port. The name is looked up
// by address, but the previous values are kept by address and port.
TEST_P(UdpIngestBehaviour, namesSendersFromTheStationsSectionAndKeepsTheirStatesApart)
{
    auto ingest = listening({{QStringLiteral("127.0.0.1"), QStringLiteral("Harbour")}});
    QUdpSocket a;
    QUdpSocket b;
    ASSERT_TRUE(a.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(b.bind(QHostAddress::LocalHost, 0));
    const quint16 port = ingest->ports()[0];
    send(a, port, "5|111|1|1|a|b|c\r\n");
    // Waiting for each report before the next send fixes the order, so track entries 2 and 3 below
    // are the second reports of a and b.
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
    // 99999 is replaced by the sender's own last value. State shared by name or by vehicle number
    // would give 222 here, the value b sent in between.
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
    // Built from a location instead of an open store, so the writer has to connect by itself.
    BatchWriter writer(location.value());
    ManualClock clock;
    UdpIngest ingest(writer, clock, {});
    ASSERT_FALSE(ingest.listen({QStringLiteral("127.0.0.1"), 0}));
    QUdpSocket station;
    const quint16 port = ingest.ports()[0];
    station.writeDatagram("1|1|1|1|a|b|c\r\n", QHostAddress::LocalHost, port);
    // Once the connection is pending, the writer is inside its connect, and the hundred datagrams
    // below arrive during the hang.
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }));

    for (int i = 0; i < 100; ++i)
        station.writeDatagram("2|1|1|1|a|b|c\r\n", QHostAddress::LocalHost, port);
    // The one-second limit is the point: 1 + 100 reports must be read well before the connect
    // gives up. If reading waited for the database, the count would stay behind.
    EXPECT_TRUE(waitFor([&] { return ingest.reportCount() == 101; }, 1000));
    EXPECT_FALSE(writer.databaseDown()) << "the connect should still be waiting";
    ASSERT_TRUE(waitFor([&] { return writer.databaseDown(); }, 10000));
    // Nothing is lost when the connect fails: the report that set it off is still queued along
    // with the other hundred.
    EXPECT_EQ(writer.queued(), 101);
}

// Sends count reports to 127.0.0.1:port as fast as one thread can, each its own text.
void flood(quint16 port, int count)
{
    // A plain blocking socket needs no event loop, so this can run on a second thread or while the
    // test's own loop stands still.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int k = 0; k < count; ++k) {
        // Numbers cycle through 1 to 1000 while the text stays unique: k = 0 gives number 1 with
        // "f0", k = 1000 gives number 1 with "f1000".
        const QByteArray datagram =
            QByteArray::number(k % 1000 + 1) + "|1|6039000|532000|A|x3|f" + QByteArray::number(k);
        // This shows only that the local kernel took the datagram. A full receive buffer at the
        // other end does not make sendto fail, so drops have to be counted on the receiving side.
        ASSERT_EQ(::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  datagram.size());
    }
    ::close(fd);
}

// Every datagram sent is either read or counted by the kernel as dropped, and every one read is
// stored: whatever the receive buffer, the accounting is exact.
class UdpFlood : public testing::TestWithParam<int>
{
protected:
    // Stops short of listen(), because the receive buffer size has to be asked for first.
    // GetParam() is not used here, which lets the TEST_F tests share the fixture.
    void SetUp() override
    {
        t = makeTestStore(StoreKind::Sqlite);
        ASSERT_TRUE(t);
        writer = std::make_unique<BatchWriter>(*t->store);
        ingest = std::make_unique<UdpIngest>(*writer, clock, QHash<QString, QString>{});
    }
    // Until every datagram sent was read or counted as dropped by the socket's kernel counter
    // (or the loopback itself dropped some, see lostOnTheWay()).
    bool allAccounted(qint64 sent, int timeoutMs = 60000)
    {
        // The drop count is refreshed on every poll, since drops with no datagram after them would
        // otherwise go unseen. A datagram lost before the socket would keep the sum below sent
        // until the timeout, so such a loss ends the wait too, and callers must check
        // lostOnTheWay() before comparing totals.
        return waitFor(
            [&] {
                ingest->refreshKernelDrops();
                return ingest->reportCount() + ingest->kernelDrops() >= sent || lostOnTheWay() > 0;
            },
            timeoutMs);
    }
    // Datagrams the input queue of the loopback dropped (net.core.netdev_max_backlog) before any
    // socket saw them, on this machine since the test began: none, unless the machine is too
    // busy to run the kernel's deferred work.
    qint64 lostOnTheWay() const { return backlogDrops() - m_backlogDropsAtStart; }
    static qint64 backlogDrops()
    {
        // One line per CPU, with hexadecimal columns, the second being the drops: "0000001f" adds
        // 31. The size check passes over the empty piece after the last newline. An unreadable
        // file gives 0 both at the start and later, so no loss is reported.
        QFile file(QStringLiteral("/proc/net/softnet_stat"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        qint64 dropped = 0;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (const QList<QByteArray> fields = line.split(' '); fields.size() > 1)
                dropped += fields[1].toLongLong(nullptr, 16);
        return dropped;
    }

    // Taken when the fixture is constructed, before any datagram of the test, because the kernel's
    // counters run on from earlier activity.
    qint64 m_backlogDropsAtStart = backlogDrops();
    ManualClock clock{QDateTime(QDate(2026, 12, 23), QTime(10, 40, 0, 250))};
    std::unique_ptr<TestStore> t;
    std::unique_ptr<BatchWriter> writer;
    // Last in the list, so it is destroyed before the writer and the store.
    std::unique_ptr<UdpIngest> ingest;
};

TEST_P(UdpFlood, everyDatagramSentIsStoredOrCountedAsDroppedByTheKernel)
{
    LogCapture log;
    const int asked = GetParam();
    ingest->setReceiveBufferAsked(asked);
    ASSERT_FALSE(ingest->listen({QStringLiteral("127.0.0.1"), 0}));
    const quint16 port = ingest->ports()[0];
    // Root asks past net.core.rmem_max; others get at most that.
    if (::geteuid() == 0)
        EXPECT_EQ(ingest->receiveBufferBytes(), asked);
    else
        EXPECT_GT(ingest->receiveBufferBytes(), 0);

    constexpr int kSent = 100'000;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        flood(port, kSent);
        sent = true;
    });
    // The event loop runs all the while, reading as the datagrams come.
    const bool done = waitFor([&] { return sent.load(); }, 60000);
    // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the whole process.
    sender.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(allAccounted(kSent));
    if (const qint64 lost = lostOnTheWay())
        GTEST_SKIP() << lost << " datagrams lost in the loopback's input queue: no count to check";
    EXPECT_EQ(ingest->reportCount() + ingest->kernelDrops(), kSent);
    EXPECT_EQ(ingest->refusedCount(), 0);
    // Storing trails reading, so the store is counted only after the writer has caught up.
    ASSERT_TRUE(waitFor([&] { return writer->storedCount() == ingest->reportCount(); }, 60000));
    EXPECT_EQ(t->store->positionCount().value() + ingest->kernelDrops(), kSent);
    if (asked < 64 * 1024) {
        // A buffer of a few datagrams: the kernel drops for sure, and says so once at first.
        EXPECT_GT(ingest->kernelDrops(), 0);
        EXPECT_EQ(
            log.count(QStringLiteral("datagrams dropped by the kernel (receive buffer full)")), 1)
            << log.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.lines.last().startsWith(QStringLiteral("udp port %1: ").arg(port)));
    }
}

INSTANTIATE_TEST_SUITE_P(ReceiveBuffers, UdpFlood,
                         testing::Values(UdpIngest::kDefaultReceiveBufferBytes, 4096),
                         [](const testing::TestParamInfo<int>& info) {
                             // The same 64 KiB limit as in the test body, so "Tiny" names the run
                             // in which drops are required.
                             return info.param < 64 * 1024 ? std::string("Tiny")
                                                           : std::string("Default");
                         });

TEST_F(UdpFlood, dropsThatNoDatagramFollowedAreSeenFromTheKernelsTable)
{
    LogCapture log;
    ingest->setReceiveBufferAsked(4096);
    ASSERT_FALSE(ingest->listen({QStringLiteral("127.0.0.1"), 0}));
    const quint16 port = ingest->ports()[0];
    // Sent while the event loop stands still: the buffer fills, the rest is dropped, and no
    // datagram comes after the drops to carry their count.
    constexpr int kBurst = 2'000;
    flood(port, kBurst);
    ingest->refreshKernelDrops();
    const qint64 first = ingest->kernelDrops();
    EXPECT_GT(first, 0);
    // No event loop has run, so the drops were learned without reading a single datagram.
    EXPECT_EQ(ingest->reportCount(), 0);
    const QString dropped = QStringLiteral("udp port %1: %2 datagrams dropped by the kernel "
                                           "(receive buffer full)");
    EXPECT_EQ(log.lines, QStringList({dropped.arg(port).arg(first)}));
    ASSERT_TRUE(allAccounted(kBurst, 10000));
    if (const qint64 lost = lostOnTheWay())
        GTEST_SKIP() << lost << " datagrams lost in the loopback's input queue: no count to check";
    EXPECT_EQ(ingest->reportCount() + ingest->kernelDrops(), kBurst);

    // Again: the datagrams queued this time carry the first burst's count, older than what the
    // table says now, and add nothing to it.
    flood(port, kBurst);
    ingest->refreshKernelDrops();
    const qint64 both = ingest->kernelDrops();
    EXPECT_GT(both, first);
    ASSERT_TRUE(allAccounted(2 * kBurst, 10000));
    if (const qint64 lost = lostOnTheWay())
        GTEST_SKIP() << lost << " datagrams lost in the loopback's input queue: no count to check";
    // Reading the second batch must leave the total alone. Say 1990 of 2000 were dropped each
    // time: the queued datagrams still carry 1990, the table already says 3980, and neither adding
    // nor falling back is right.
    EXPECT_EQ(ingest->kernelDrops(), both);
    EXPECT_EQ(ingest->reportCount() + both, 2 * kBurst);
    // The next line comes ten seconds after the first, or at shutdown, whichever is first.
    ingest->drain();
    // Each line gives the running total, not the increase: 1990 and then 3980 in the example
    // above.
    EXPECT_EQ(log.lines, QStringList({dropped.arg(port).arg(first), dropped.arg(port).arg(both)}));
}

TEST_F(UdpFlood, aReceiveBufferSmallerThanAskedIsSaidWithWhatToRaise)
{
    LogCapture log;
    // More than the kernel grants anyone.
    ingest->setReceiveBufferAsked(INT_MAX);
    // Getting less than asked is only logged; listening still succeeds.
    ASSERT_FALSE(ingest->listen({QStringLiteral("127.0.0.1"), 0}));
    const qint64 granted = ingest->receiveBufferBytes();
    EXPECT_GT(granted, 0);
    EXPECT_LT(granted, INT_MAX);
    ASSERT_EQ(log.lines.size(), 1);
    // Both sizes are rounded down to whole KiB, so INT_MAX appears as 2097151.
    EXPECT_EQ(log.lines[0], QStringLiteral("udp port %1: receive buffer %2 KiB, asked %3 KiB; "
                                           "raise net.core.rmem_max (sysctl -w "
                                           "net.core.rmem_max=16777216, or a file in "
                                           "/etc/sysctl.d) to absorb bursts")
                                .arg(ingest->ports()[0])
                                .arg(granted / 1024)
                                .arg(INT_MAX / 1024));
}

TEST_F(UdpFlood, drainReadsEverythingWaitingAndTheSocketIsStillReadAfterwards)
{
    ASSERT_FALSE(ingest->listen({QStringLiteral("127.0.0.1"), 0}));
    // More than one wake-up's worth, sent while the event loop stands still.
    constexpr int kSent = UdpIngest::kDatagramsPerWakeup + 17;
    flood(ingest->ports()[0], kSent);
    ingest->drain();
    EXPECT_EQ(ingest->reportCount(), kSent);
    EXPECT_EQ(ingest->kernelDrops(), 0);
    flood(ingest->ports()[0], 1);
    // Read by the event loop alone, so drain() must leave the socket's wake-ups working.
    EXPECT_TRUE(waitFor([&] { return ingest->reportCount() == kSent + 1; }));
}

TEST(UdpIngest, listensOnIpv4AndIpv6ApartAndSaysWhyItCannot)
{
    auto t = makeTestStore(StoreKind::Sqlite);
    ASSERT_TRUE(t);
    BatchWriter writer(*t->store);
    ManualClock clock;
    UdpIngest ingest(writer, clock, {});
    ASSERT_FALSE(ingest.listen({QStringLiteral("0.0.0.0"), 0}));
    const quint16 port = ingest.ports()[0];
    EXPECT_NE(port, 0);
    // The wildcard listener already covers loopback on this port, so the second bind clashes.
    const MaybeFailure again = ingest.listen({QStringLiteral("127.0.0.1"), port});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, ErrorCode::NetworkFailure);
    EXPECT_EQ(again->description,
              QStringLiteral("cannot listen on 127.0.0.1:%1: Address already in use").arg(port));
    // An address reserved for documentation, which no local interface should own.
    const MaybeFailure foreign = ingest.listen({QStringLiteral("192.0.2.1"), 0});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->description,
              QStringLiteral("cannot listen on 192.0.2.1:0: Cannot assign requested address"));
    // Failed listens leave no entry behind.
    EXPECT_EQ(ingest.ports(), QList<quint16>({port}));

    // "::" is IPv6 alone: the IPv4 listener on the same port stays apart.
    if (MaybeFailure v6 = ingest.listen({QStringLiteral("::"), port}))
        GTEST_SKIP() << "no IPv6 here: " << v6->description.toStdString();
    ASSERT_EQ(ingest.ports(), QList<quint16>({port, port}));
    QUdpSocket v6station;
    if (!v6station.bind(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback here";
    QUdpSocket v4station;
    ASSERT_TRUE(v4station.bind(QHostAddress::LocalHost, 0));
    v6station.writeDatagram("1|1|1|1|a|b|c\r\n", QHostAddress::LocalHostIPv6, port);
    v4station.writeDatagram("2|1|1|1|a|b|c\r\n", QHostAddress::LocalHost, port);
    ASSERT_TRUE(waitFor([&] { return writer.storedCount() == 2; }));
    // The station text joins address and port with a colon and puts no brackets around IPv6.
    EXPECT_EQ(t->store->track(1, std::nullopt, std::nullopt).value()[0].station,
              QStringLiteral("::1:%1").arg(v6station.localPort()));
    EXPECT_EQ(t->store->track(2, std::nullopt, std::nullopt).value()[0].station,
              QStringLiteral("127.0.0.1:%1").arg(v4station.localPort()));
}

TEST(ListenAddress, readsAddressAndPort)
{
    EXPECT_EQ(parseListenAddress(QStringLiteral("0.0.0.0:3600")).value().port, 3600);
    EXPECT_EQ(parseListenAddress(QStringLiteral("[::1]:9")).value().address, QStringLiteral("::1"));
    // In turn: no port, a host name instead of an address, an empty port, a port above 65535 (cut
    // to 16 bits it would pass as 4464), and an empty address.
    for (const char* bad : {"3600", "host:3600", "1.2.3.4:", "1.2.3.4:70000", ":5"})
        EXPECT_FALSE(parseListenAddress(QString::fromLatin1(bad)).ok()) << bad;
}

} // namespace
