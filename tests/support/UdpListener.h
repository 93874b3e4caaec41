#pragma once
// A real UDP listener on loopback, on a port the system picks so parallel tests never collide.

#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <optional>

class UdpListener
{
public:
    UdpListener() { EXPECT_TRUE(m_socket.bind(QHostAddress::LocalHost, 0)); }
    qint32 port() const { return m_socket.localPort(); }

    // The next datagram, waiting briefly for it on the loopback; nothing when none came.
    std::optional<QByteArray> next(int timeoutMs = 2000)
    {
        if (!m_socket.hasPendingDatagrams() && !m_socket.waitForReadyRead(timeoutMs))
            return std::nullopt;
        return m_socket.receiveDatagram().data();
    }

    bool quiet() { return !m_socket.hasPendingDatagrams() && !m_socket.waitForReadyRead(100); }

private:
    QUdpSocket m_socket;
};

// Whether this machine resolves the name "localhost" (a machine without an /etc/hosts entry and
// without a resolver that knows it does not); tests of name resolution skip where it cannot.
inline bool localhostResolves()
{
    return !QHostInfo::fromName(QStringLiteral("localhost")).addresses().isEmpty();
}

// A loopback port that nobody listens on: bind one, note it, close it.
inline qint32 closedUdpPort()
{
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
    const qint32 port = probe.localPort();
    probe.close();
    return port;
}
