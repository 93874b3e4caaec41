#include "RdctSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// A real UDP listener on loopback, on a port the system picks so parallel tests never collide.
class Listener
{
public:
    Listener() { EXPECT_TRUE(m_socket.bind(QHostAddress::LocalHost, 0)); }
    qint32 port() const { return m_socket.localPort(); }

    // Waits (briefly, on the loopback) for the next datagram; empty when none came.
    std::optional<QByteArray> next(int timeoutMs = 2000)
    {
        if (!m_socket.hasPendingDatagrams() && !m_socket.waitForReadyRead(timeoutMs))
            return std::nullopt;
        return m_socket.receiveDatagram().data();
    }
    bool quiet() { return !m_socket.waitForReadyRead(100) && !m_socket.hasPendingDatagrams(); }

private:
    QUdpSocket m_socket;
};

// A loopback port that nobody listens on: bind one, note it, close it.
qint32 closedPort()
{
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
    const qint32 port = probe.localPort();
    probe.close();
    return port;
}

TEST(RdctSocket, startsAtLoopbackPort3600)
{
    RdctSocket socket;
    EXPECT_EQ(socket.RemoteHost(), "127.0.0.1");
    EXPECT_EQ(socket.RemotePort(), 3600);
}

TEST(RdctSocket, sendsEveryByteValueUnchangedAsOneDatagram)
{
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));

    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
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
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    ASSERT_FALSE(socket.SendData(QString()));
    EXPECT_EQ(listener.next(), QByteArray());
}

TEST(RdctSocket, charactersBeyondLatin1LeaveAsQuestionMarks)
{
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    ASSERT_FALSE(socket.SendData(QStringLiteral("a\u20ACb\u00E9")));
    EXPECT_EQ(listener.next(), QByteArray("a?b\xE9"));
}

TEST(RdctSocket, newTargetTakesEffectForTheNextSend)
{
    Listener first;
    Listener second;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(first.port()));
    ASSERT_FALSE(socket.SendData("one"));
    EXPECT_EQ(first.next(), "one");

    ASSERT_FALSE(socket.setRemotePort(second.port()));
    ASSERT_FALSE(socket.SendData("two"));
    EXPECT_EQ(second.next(), "two");
    EXPECT_TRUE(first.quiet());
}

TEST(RdctSocket, hostNameIsResolvedWhenSetAndKeptAsTyped)
{
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemoteHost("localhost"));
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    EXPECT_EQ(socket.RemoteHost(), "localhost");
    ASSERT_FALSE(socket.SendData("by name"));
    EXPECT_EQ(listener.next(), "by name");
}

TEST(RdctSocket, refusedHostKeepsTheOldTarget)
{
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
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
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(closedPort()));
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
    Listener listener;
    RdctSocket socket;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    const MaybeFailure failure = socket.SendData(QString(70000, QLatin1Char('x')));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::NetworkFailure);
    EXPECT_FALSE(failure->description.isEmpty());
    ASSERT_FALSE(socket.SendData("small"));
    EXPECT_EQ(listener.next(), "small");
}

} // namespace
