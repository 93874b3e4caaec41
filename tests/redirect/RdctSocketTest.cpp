/*
 * Sends text through RdctSocket to UDP listeners on the local machine and compares the datagrams
 * that arrive with what was sent. Each test makes its own socket, so a target set in one does not
 * carry over to the next. The setters and SendData return a MaybeFailure that is empty on success,
 * so ASSERT_FALSE around a call means it worked. Tests of refused settings also check that the
 * earlier host or port is still in force.
 */
#include "redirect/RdctSocket.h"

#include "tests/support/UdpListener.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <limits>
#include <optional>

namespace {

TEST(RdctSocket, startsAtLoopbackPort3600)
{
    RdctSocket socket;
    EXPECT_EQ(socket.RemoteHost(), "127.0.0.1");
    EXPECT_EQ(socket.RemotePort(), 3600);
}

TEST(RdctSocket, sendsEveryByteValueUnchangedAsOneDatagram)
{
    UdpListener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));

    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    // The lengths are passed explicitly because a literal read as a C string ends at its first
    // zero byte: "a\0b\r" would shrink from 4 bytes to 1. Latin-1 gives a byte the character of
    // the same value, so the text carries the payload one to one.
    const QList<QByteArray> payloads = {
        all,
        QByteArray("12|5|256000|-128000|A|x3|hello\r\n7|8", 35),
        QByteArray("\0", 1),
        QByteArray("a\0b\r", 4),
    };
    for (const QByteArray& payload : payloads) {
        ASSERT_FALSE(socket.SendData(QString::fromLatin1(payload)));
        EXPECT_EQ(listener.next(), payload);
    }
}

TEST(RdctSocket, sendsAnEmptyTextAsAnEmptyDatagram)
{
    UdpListener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    ASSERT_FALSE(socket.SendData(QString()));
    EXPECT_EQ(listener.next(), QByteArray());
}

TEST(RdctSocket, charactersBeyondLatin1LeaveAsQuestionMarks)
{
    UdpListener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    // The euro sign, U+20AC, has no Latin-1 byte and turns into '?', while U+00E9 fits and goes
    // out as the single byte E9.
    ASSERT_FALSE(socket.SendData(QStringLiteral("a\u20ACb\u00E9")));
    EXPECT_EQ(listener.next(), QByteArray("a?b\xE9"));
}

TEST(RdctSocket, newTargetTakesEffectForTheNextSend)
{
    UdpListener first;
    UdpListener second;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(first.port()));
    ASSERT_FALSE(socket.SendData("one"));
    EXPECT_EQ(first.next(), "one");

    ASSERT_FALSE(socket.setRemotePort(second.port()));
    ASSERT_FALSE(socket.SendData("two"));
    EXPECT_EQ(second.next(), "two");
    EXPECT_TRUE(first.quiet());
}

TEST(RdctSocket, hostNameIsSetWithWhatItsLookUpFoundAndKeptAsTyped)
{
    if (!localhostResolves())
        GTEST_SKIP() << "this machine does not resolve localhost";
    UdpListener listener;
    RdctSocket socket;
    std::optional<HostAddresses> found;
    QObject context;
    SystemHostLookup lookup;
    lookup.lookUp("localhost", &context, [&](const HostAddresses& a) { found = a; });
    EXPECT_FALSE(found); // answered later, never from inside lookUp
    QElapsedTimer timer;
    timer.start();
    // The answer arrives through the event loop, so the test has to run it: in slices of up to 20
    // ms, giving up after about 5 s.
    while (!found && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(found);

    ASSERT_FALSE(socket.setRemoteHost("localhost", *found));
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    EXPECT_EQ(socket.RemoteHost(), "localhost");
    ASSERT_FALSE(socket.SendData("by name"));
    EXPECT_EQ(listener.next(), "by name");
}

TEST(RdctSocket, aNameGoesToTheFirstIpv4AddressItsLookUpGave)
{
    UdpListener listener;
    RdctSocket socket;
    // The IPv6 address stands first, so simply taking the head of the list would miss the IPv4
    // listener. Names under .invalid do not resolve, so a datagram that arrives proves that the
    // given addresses were used.
    const HostAddresses found{{QHostAddress("::1"), QHostAddress::LocalHost}, {}};
    ASSERT_FALSE(socket.setRemoteHost("relay.invalid", found));
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    EXPECT_EQ(socket.RemoteHost(), "relay.invalid");
    ASSERT_FALSE(socket.SendData("first v4"));
    EXPECT_EQ(listener.next(), "first v4");
}

TEST(RdctSocket, aNameWhoseLookUpFoundNothingIsRefusedWithTheReason)
{
    RdctSocket socket;
    const MaybeFailure failure =
        socket.setRemoteHost("relay.invalid", HostAddresses{{}, "Host not found"});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::NetworkFailure);
    EXPECT_TRUE(failure->description.contains("\"relay.invalid\" cannot be found (Host not found)"))
        << failure->description.toStdString();
    EXPECT_EQ(socket.RemoteHost(), "127.0.0.1");
}

TEST(RdctSocket, anIpv6TargetIsReachedFromTheSameSocket)
{
    QUdpSocket listener;
    // Port 0 lets the system pick a free port, which localPort() reports for the target below.
    if (!listener.bind(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    UdpListener v4;
    RdctSocket socket;
    // The IPv4 send comes first, so the socket has already served one address family when it must
    // reach the other.
    ASSERT_FALSE(socket.setRemotePort(v4.port()));
    ASSERT_FALSE(socket.SendData("v4 first"));
    EXPECT_EQ(v4.next(), "v4 first");

    ASSERT_FALSE(socket.setRemoteHost("::1"));
    ASSERT_FALSE(socket.setRemotePort(listener.localPort()));
    ASSERT_FALSE(socket.SendData("v6"));
    ASSERT_TRUE(listener.waitForReadyRead(2000));
    EXPECT_EQ(listener.receiveDatagram().data(), "v6");
}

TEST(RdctSocket, refusedHostKeepsTheOldTarget)
{
    UdpListener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    // A null text, blanks alone and a name with characters no host may have are refused, and the
    // send after each refusal shows that the old target still works.
    for (const QString& host : {QString(), QStringLiteral("   "), QStringLiteral("bad name!")}) {
        SCOPED_TRACE(host.toStdString());
        const MaybeFailure failure = socket.setRemoteHost(host);
        ASSERT_TRUE(failure);
        EXPECT_FALSE(failure->description.isEmpty());
        EXPECT_EQ(socket.RemoteHost(), "127.0.0.1");
        ASSERT_FALSE(socket.SendData("still here"));
        EXPECT_EQ(listener.next(), "still here");
    }
}

TEST(RdctSocket, portOutside1To65535IsRefusedAndTheOldPortKept)
{
    RdctSocket socket;
    // 0 and 65536 lie just outside the range. Cut to 16 bits, 70000 would become 4464 and pass for
    // a valid port, so the check has to see the full value.
    for (const qint32 port : {0, -1, 65536, 70000, std::numeric_limits<qint32>::min(),
                              std::numeric_limits<qint32>::max()}) {
        SCOPED_TRACE(port);
        const MaybeFailure failure = socket.setRemotePort(port);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
        EXPECT_TRUE(failure->description.contains(QString::number(port)));
        EXPECT_EQ(socket.RemotePort(), 3600);
    }
    EXPECT_FALSE(socket.setRemotePort(1));
    EXPECT_FALSE(socket.setRemotePort(65535));
    EXPECT_EQ(socket.RemotePort(), 65535);
}

TEST(RdctSocket, sendsToALoopbackPortWithoutListenerDoNotBreakLaterSends)
{
    UdpListener listener;
    RdctSocket socket;
    // The results of the lost sends are not checked; what counts is that both sends after the
    // change of port succeed and arrive.
    ASSERT_FALSE(socket.setRemotePort(closedUdpPort()));
    // Each of these draws an ICMP port unreachable from the loopback.
    for (int i = 0; i < 5; ++i)
        socket.SendData("lost");

    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    for (const char* text : {"after one", "after two"}) {
        ASSERT_FALSE(socket.SendData(text));
        EXPECT_EQ(listener.next(), text);
    }
}

TEST(RdctSocket, aDatagramTooLargeForUdpFailsWithAReason)
{
    UdpListener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    // UDP's length field has 16 bits, so 70000 bytes cannot fit in one datagram. The small send
    // afterwards shows that the failure leaves the socket usable.
    const MaybeFailure failure = socket.SendData(QString(70000, QLatin1Char('x')));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::NetworkFailure);
    EXPECT_FALSE(failure->description.isEmpty());
    ASSERT_FALSE(socket.SendData("small"));
    EXPECT_EQ(listener.next(), "small");
}

} // namespace
