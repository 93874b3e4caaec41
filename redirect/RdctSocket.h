#pragma once
// The UDP sender that forwards raw report lines to another program.
//
// One datagram per SendData, to the current remote host and port, from a local port the system
// picks. The payload is the text as Latin-1 bytes with nothing added. At creation the target is
// 127.0.0.1 port 3600. Failures are returned; the receive path ignores them.
//
// The host is set together with the addresses a look-up found for it (HostLookup.h; an address
// text names itself and needs none), so neither setting the host nor a send waits for a resolver.
// An empty host, a name without an address and a port outside 1..65535 are refused with a
// description, and the previous target stays.

#include "common/Failure.h"
#include "redirect/HostLookup.h"

#include <QString>

#include <memory>
#include <optional>

class RdctSocket
{
public:
    RdctSocket();
    ~RdctSocket();
    RdctSocket(const RdctSocket&) = delete;
    RdctSocket& operator=(const RdctSocket&) = delete;

    QString RemoteHost() const;
    // host: the text as the operator gave it, kept as RemoteHost. lookedUp: what a look-up of it
    // answered; not needed for an address such as 127.0.0.1 or ::1.
    MaybeFailure setRemoteHost(const QString& host, const HostAddresses& lookedUp = {});
    // Whether the host text is an address itself, so that no look-up is needed.
    static bool IsAddress(const QString& host);
    qint32 RemotePort() const;
    MaybeFailure setRemotePort(qint32 port);

    // Whether setRemotePort would take this port (1 to 65535), without changing anything.
    static MaybeFailure checkRemotePort(qint32 port);

    MaybeFailure SendData(const QString& text);

    // The local port the datagrams leave from, binding the socket now if no datagram has gone
    // yet; nothing when the socket cannot be opened. A listener ties reports to this station by it.
    std::optional<quint16> LocalPort();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
