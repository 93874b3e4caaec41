#include "redirect/RdctSocket.h"

#include <QHostAddress>
#include <QUdpSocket>

// The target is kept twice: the text the operator gave (what RemoteHost reads back) and the address
// it named when it was set, so no report line waits for a name look-up.
struct RdctSocket::Impl
{
    QUdpSocket socket;
    QString host = QStringLiteral("127.0.0.1");
    QHostAddress address{QHostAddress::LocalHost};
    qint32 port = 3600;

    // The local port is chosen by the system at the first send. A dual-stack socket reaches both
    // IPv4 and IPv6 targets; where IPv6 is missing an IPv4 socket still reaches IPv4 ones.
    MaybeFailure ensureBound()
    {
        if (socket.state() == QAbstractSocket::BoundState)
            return std::nullopt;
        if (socket.bind(QHostAddress::Any, 0) || socket.bind(QHostAddress::AnyIPv4, 0))
            return std::nullopt;
        return fail(ErrorCode::NetworkFailure,
                    QStringLiteral("The UDP redirect socket could not be opened: %1")
                        .arg(socket.errorString()));
    }
};

namespace {

// A name may stand for several addresses; IPv4 first, because that is where the programs that
// listen for reports usually are (and "localhost" must reach a listener on 127.0.0.1).
QHostAddress pickAddress(const QList<QHostAddress>& addresses)
{
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    return addresses.isEmpty() ? QHostAddress() : addresses.first();
}

} // namespace

RdctSocket::RdctSocket() : d(std::make_unique<Impl>()) {}
RdctSocket::~RdctSocket() = default;

QString RdctSocket::RemoteHost() const
{
    return d->host;
}

bool RdctSocket::IsAddress(const QString& host)
{
    return !QHostAddress(host).isNull();
}

MaybeFailure RdctSocket::setRemoteHost(const QString& host, const HostAddresses& lookedUp)
{
    if (host.trimmed().isEmpty()) {
        return fail(ErrorCode::InvalidPropertyValue,
                    QStringLiteral("The redirect host is empty. Enter a host name or an address "
                                   "such as 127.0.0.1."));
    }

    QHostAddress address(host);
    if (address.isNull())
        address = pickAddress(lookedUp.addresses);
    if (address.isNull()) {
        const QString reason = lookedUp.errorString.isEmpty() ? QStringLiteral("it has no address")
                                                              : lookedUp.errorString;
        return fail(ErrorCode::NetworkFailure,
                    QStringLiteral("The redirect host \"%1\" cannot be found (%2). Enter a "
                                   "host name that resolves or an address such as 127.0.0.1.")
                        .arg(host, reason));
    }

    d->host = host;
    d->address = address;
    return std::nullopt;
}

qint32 RdctSocket::RemotePort() const
{
    return d->port;
}

MaybeFailure RdctSocket::checkRemotePort(qint32 port)
{
    // Port 0 only means "any port" when binding; nothing can be sent to it.
    if (port < 1 || port > 65535) {
        return fail(ErrorCode::InvalidPropertyValue,
                    QStringLiteral("The redirect port %1 is not valid. Enter a port number from 1 "
                                   "to 65535.")
                        .arg(port));
    }
    return std::nullopt;
}

MaybeFailure RdctSocket::setRemotePort(qint32 port)
{
    if (MaybeFailure failure = checkRemotePort(port))
        return failure;
    d->port = port;
    return std::nullopt;
}

MaybeFailure RdctSocket::SendData(const QString& text)
{
    if (MaybeFailure failure = d->ensureBound())
        return failure;

    const QByteArray payload = text.toLatin1();
    const qint64 sent = d->socket.writeDatagram(payload, d->address, static_cast<quint16>(d->port));
    if (sent != payload.size()) {
        return fail(ErrorCode::NetworkFailure,
                    QStringLiteral("A report could not be sent to %1 port %2: %3")
                        .arg(d->host)
                        .arg(d->port)
                        .arg(d->socket.errorString()));
    }
    return std::nullopt;
}

std::optional<quint16> RdctSocket::LocalPort()
{
    if (d->ensureBound())
        return std::nullopt;
    return d->socket.localPort();
}
