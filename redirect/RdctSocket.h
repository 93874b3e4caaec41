#pragma once
// The UDP sender that forwards raw report lines to another program.
//
// One datagram per SendData, to the current remote host and port, from a local port the system
// picks. The payload is the text as Latin-1 bytes with nothing added. At creation the target is
// 127.0.0.1 port 3600. Failures are returned; the receive path ignores them.
//
// A host name is resolved once, when it is set, so a send never waits for a name look-up. An empty
// host, a name that does not resolve and a port outside 1..65535 are refused with a description,
// and the previous target stays.

#include "Failure.h"

#include <QString>

#include <memory>

class RdctSocket
{
public:
    RdctSocket();
    ~RdctSocket();
    RdctSocket(const RdctSocket&) = delete;
    RdctSocket& operator=(const RdctSocket&) = delete;

    QString RemoteHost() const;
    MaybeFailure setRemoteHost(const QString& host);
    qint32 RemotePort() const;
    MaybeFailure setRemotePort(qint32 port);

    // Whether setRemotePort would take this port (1 to 65535), without changing anything.
    static MaybeFailure checkRemotePort(qint32 port);

    MaybeFailure SendData(const QString& text);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
