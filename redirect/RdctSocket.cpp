#include "RdctSocket.h"

// Placeholder bodies: the real socket replaces these.
struct RdctSocket::Impl
{
    QString host = QStringLiteral("127.0.0.1");
    qint32 port = 3600;
};
RdctSocket::RdctSocket() : d(std::make_unique<Impl>()) {}
RdctSocket::~RdctSocket() = default;
QString RdctSocket::RemoteHost() const { return d->host; }
MaybeFailure RdctSocket::setRemoteHost(const QString& host) { d->host = host; return std::nullopt; }
qint32 RdctSocket::RemotePort() const { return d->port; }
MaybeFailure RdctSocket::setRemotePort(qint32 port) { d->port = port; return std::nullopt; }
MaybeFailure RdctSocket::SendData(const QString&) { return std::nullopt; }
