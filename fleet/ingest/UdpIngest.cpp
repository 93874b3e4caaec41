/*
 * Receives datagrams on UDP sockets and hands those that parse as a position to the batch writer,
 * stamped with arrival time, local day and station. listen() opens a socket and ties a notifier to
 * it; a wake-up runs readPending(), which fills the shared slots with recvmmsg and passes each
 * message to take(). Kernel drop counts come in two ways, on the datagrams and from /proc, and
 * meet in noteDropCounter(). The slots, the sender cache and the counters have no lock, so
 * everything here relies on running on one thread.
 */
#include "fleet/ingest/UdpIngest.h"

#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"

#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

// The split is at the last colon, so an IPv6 address keeps its own: "[::1]:5000" gives "::1" and
// 5000. Port 0 passes; the kernel then picks a port at bind.
Result<ListenAddress> parseListenAddress(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    auto bad = [&] {
        return Failure{ErrorCode::InvalidPropertyValue,
                       QStringLiteral("%1 is not ADDRESS:PORT").arg(text)};
    };
    // Catches both a missing colon (-1) and an empty address such as ":5000" (0).
    if (colon <= 0)
        return bad();
    QString address = text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    // The range is tested before the narrowing below, where 70000 would otherwise wrap to 4464.
    if (!ok || port > 65535 || QHostAddress(address).isNull())
        return bad();
    return ListenAddress{address, quint16(port)};
}

// The buffers of one recvmmsg call, created at the first read and reused by all sockets. A
// datagram's bytes last only until the next call, so take() must be done with them by then.
struct UdpIngest::Slots
{
    // Room for the largest datagram IPv4 can carry; anything longer arrives truncated.
    static constexpr size_t kBytes = 65536;
    static constexpr size_t kControlBytes = 64; // one SO_RXQ_OVFL message, with room to spare

    // Left uninitialised: only the pages that datagrams fill are ever touched.
    Slots() : data(new char[size_t(kDatagramsPerCall) * kBytes])
    {
        // Set once, since the kernel reads these entries but does not change them. Slot 2, for
        // example, starts at byte 131072.
        for (int i = 0; i < kDatagramsPerCall; ++i) {
            iov[i].iov_base = data.get() + size_t(i) * kBytes;
            iov[i].iov_len = kBytes;
        }
    }
    // Sets every header back to its full room (recvmmsg shrinks what it filled).
    void reset(int count)
    {
        for (int i = 0; i < count; ++i) {
            msghdr& h = messages[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &from[i];
            h.msg_namelen = sizeof(sockaddr_storage);
            h.msg_iov = &iov[i];
            h.msg_iovlen = 1;
            h.msg_control = control[i].data();
            h.msg_controllen = kControlBytes;
            messages[i].msg_len = 0;
        }
    }

    std::unique_ptr<char[]> data;
    std::array<iovec, kDatagramsPerCall> iov{};
    std::array<sockaddr_storage, kDatagramsPerCall> from{};
    std::array<std::array<char, kControlBytes>, kDatagramsPerCall> control{};
    std::array<mmsghdr, kDatagramsPerCall> messages{};
};

UdpIngest::UdpIngest(BatchWriter& writer, const Clock& clock, QHash<QString, QString> stations,
                     QObject* parent)
    : QObject(parent), m_writer(writer), m_clock(clock), m_stations(std::move(stations))
{
}

// Each notifier goes before its descriptor is closed. Left to the QObject parent, the notifiers
// would be deleted after this body and meanwhile watch closed descriptors.
UdpIngest::~UdpIngest()
{
    for (const auto& s : m_sockets) {
        delete s->notifier;
        ::close(s->fd);
    }
}

// May be called once per address; each success adds a socket. The socket joins m_sockets only as
// the last step, so a failure on the way leaves nothing behind but the returned error.
MaybeFailure UdpIngest::listen(const ListenAddress& address)
{
    auto failed = [&](int error) {
        return Failure{ErrorCode::NetworkFailure, QStringLiteral("cannot listen on %1:%2: %3")
                                                      .arg(address.address)
                                                      .arg(address.port)
                                                      .arg(qt_error_string(error))};
    };
    const QHostAddress host(address.address);
    sockaddr_storage local{};
    socklen_t localSize = 0;
    bool ipv6 = false;
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        in->sin_addr.s_addr = htonl(host.toIPv4Address());
        localSize = sizeof(sockaddr_in);
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        ipv6 = true;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        // A scope may be a number or an interface name: "fe80::1%2" gives 2 directly,
        // "fe80::1%eth0" is looked up. An unknown name gives 0, which means no scope.
        if (const QString scope = host.scopeId(); !scope.isEmpty()) {
            bool number = false;
            in6->sin6_scope_id = scope.toUInt(&number);
            if (!number)
                in6->sin6_scope_id = ::if_nametoindex(scope.toLocal8Bit().constData());
        }
        localSize = sizeof(sockaddr_in6);
    } else {
        return failed(EAFNOSUPPORT);
    }

    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed(errno);
    // The error comes in as an argument, so errno is read before close() can overwrite it.
    auto closeWith = [&](int error) {
        ::close(fd);
        return failed(error);
    };
    const int on = 1;
    // "::" means IPv6 only, as it did with QUdpSocket: 0.0.0.0 on the same port is another
    // listener.
    if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return closeWith(errno);
    // Asks the kernel to attach its drop count to received datagrams, where take() finds it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
        return closeWith(errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localSize) != 0)
        return closeWith(errno);

    auto s = std::make_unique<Socket>();
    s->fd = fd;
    s->ipv6 = ipv6;
    // getsockname needs the full room again, as the size was cut to the family's for bind. It
    // gives the real port when port 0 was asked for.
    localSize = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
        return closeWith(errno);
    s->port = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                         : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    // The inode is how refreshKernelDrops() finds this socket in /proc. Without it that lookup
    // passes the socket over, and only counts carried by datagrams remain.
    struct stat status = {};
    if (::fstat(fd, &status) == 0)
        s->inode = QByteArray::number(quint64(status.st_ino));

    // Beyond net.core.rmem_max only with CAP_NET_ADMIN; otherwise the kernel caps it there.
    const int asked = m_receiveBufferAsked;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    // A capped request still succeeds, so the size is read back: 425984 reported means 212992
    // granted. Too small a buffer is logged but does not fail listen().
    int reported = 0;
    socklen_t reportedSize = sizeof reported;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &reportedSize) == 0)
        s->receiveBuffer = reported / 2; // the kernel reports twice what it grants
    if (s->receiveBuffer < asked)
        logLine(QStringLiteral("udp port %1: receive buffer %2 KiB, asked %3 KiB; raise "
                               "net.core.rmem_max (sysctl -w net.core.rmem_max=16777216, or a "
                               "file in /etc/sysctl.d) to absorb bursts")
                    .arg(s->port)
                    .arg(s->receiveBuffer / 1024)
                    .arg(asked / 1024));

    // The pointer stays good after the move below, which passes on ownership without moving the
    // Socket itself.
    Socket* socket = s.get();
    s->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(s->notifier, &QSocketNotifier::activated, this,
            [this, socket] { readPending(*socket, kDatagramsPerWakeup); });
    m_sockets.push_back(std::move(s));
    return std::nullopt;
}

QList<quint16> UdpIngest::ports() const
{
    QList<quint16> ports;
    for (const auto& s : m_sockets)
        ports.append(s->port);
    return ports;
}

// Reads the sockets directly, with no event loop needed, up to 1048576 datagrams each.
void UdpIngest::drain()
{
    // Bounded all the same, so a sender that never stops cannot hold the shutdown.
    for (const auto& s : m_sockets)
        readPending(*s, 1 << 20);
    // Comes after the reading, so it also finds drops that no later datagram was there to report.
    refreshKernelDrops();
    // The last count is said whatever the time since the one before.
    for (const auto& s : m_sockets) {
        // An invalid timer makes logDrops() skip its ten-second wait.
        if (s->drops != s->dropsLogged)
            s->sinceLogged.invalidate();
        logDrops(*s);
    }
}

// Sums what has been noted so far. It does not read /proc, so newer drops show only after a
// datagram or refreshKernelDrops() brings them.
qint64 UdpIngest::kernelDrops() const
{
    qint64 drops = 0;
    for (const auto& s : m_sockets)
        drops += s->drops;
    return drops;
}

// The smallest buffer of the sockets, as that one overflows first under equal load; 0 when nothing
// listens.
qint64 UdpIngest::receiveBufferBytes() const
{
    qint64 smallest = 0;
    for (const auto& s : m_sockets)
        if (smallest == 0 || s->receiveBuffer < smallest)
            smallest = s->receiveBuffer;
    return smallest;
}

void UdpIngest::refreshKernelDrops()
{
    // Each table is read at most once per call, and only if a socket of that family has a known
    // inode.
    for (const bool ipv6 : {false, true}) {
        bool any = false;
        for (const auto& s : m_sockets)
            any = any || (s->ipv6 == ipv6 && !s->inode.isEmpty());
        if (!any)
            continue;
        QFile file(ipv6 ? QStringLiteral("/proc/net/udp6") : QStringLiteral("/proc/net/udp"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops"
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 13)
                continue;
            // Going through a signed 64-bit number keeps the 32 bits of a count printed as
            // negative: "-1" becomes 4294967295.
            for (const auto& s : m_sockets)
                if (s->ipv6 == ipv6 && fields[9] == s->inode)
                    noteDropCounter(*s, quint32(fields[12].toLongLong()));
        }
    }
    // Runs even when no counter moved, so drops held back by the ten-second limit get said later.
    for (const auto& s : m_sockets)
        logDrops(*s);
}

void UdpIngest::noteDropCounter(Socket& socket, quint32 counter)
{
    // A datagram carries the count as it was when the datagram was queued, so it may be older
    // than what /proc showed: only a step forward (modulo the wrap) counts.
    const quint32 step = counter - socket.dropCounter;
    // From 4294967290 to 4 the step is 10, across the wrap. From 100 back to 90 it is 4294967286,
    // in the upper half, so it counts as old and is ignored.
    if (step == 0 || step >= 0x80000000u)
        return;
    socket.dropCounter = counter;
    socket.drops += step;
    logDrops(socket);
}

// Writes the running total, at most once in ten seconds per socket unless the timer is invalid.
// dropsLogged moves only when a line is written, so a count held back is included in the next
// line.
void UdpIngest::logDrops(Socket& socket)
{
    if (socket.drops == socket.dropsLogged)
        return;
    if (socket.sinceLogged.isValid() && !socket.sinceLogged.hasExpired(10'000))
        return;
    logLine(QStringLiteral("udp port %1: %2 datagrams dropped by the kernel (receive buffer full)")
                .arg(socket.port)
                .arg(socket.drops));
    socket.dropsLogged = socket.drops;
    socket.sinceLogged.start();
}

// Caches the texts, so they are built once per address, port and scope while the entry lasts. The
// reference points into the hash: use it before the next call, which may insert or clear.
const UdpIngest::Sender& UdpIngest::sender(const sockaddr_storage& from)
{
    SenderKey key;
    key.family = from.ss_family;
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        std::memcpy(key.address.data(), &in6.sin6_addr, 16);
        key.port = ntohs(in6.sin6_port);
        key.scope = in6.sin6_scope_id;
    } else {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        std::memcpy(key.address.data(), &in.sin_addr, 4);
        key.port = ntohs(in.sin_port);
    }
    auto it = m_senders.constFind(key);
    if (it != m_senders.cend())
        return it.value();
    // Bounds the memory when senders keep changing ports. Clearing everything loses only names
    // that can be built again.
    if (m_senders.size() >= kMaxSenderNames)
        m_senders.clear();
    QHostAddress address;
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        address.setAddress(in6.sin6_addr.s6_addr);
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped) {
            address = QHostAddress(v4);
        } else if (in6.sin6_scope_id != 0) {
            // Falls back to the number if the interface no longer has a name.
            char name[IF_NAMESIZE] = {};
            address.setScopeId(::if_indextoname(in6.sin6_scope_id, name)
                                   ? QString::fromLocal8Bit(name)
                                   : QString::number(in6.sin6_scope_id));
        }
    } else {
        address.setAddress(ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr));
    }
    const QString text = address.toString();
    Sender s;
    s.source = QStringLiteral("%1:%2").arg(text).arg(key.port);
    // Stations are looked up by address without port, so one entry covers all ports of a host. An
    // unknown sender is named by its "address:port".
    s.station = m_stations.value(text, s.source);
    return m_senders.insert(key, s).value();
}

void UdpIngest::readPending(Socket& socket, int bound)
{
    // Batches of datagrams per call, up to the bound, then back to the event loop: the notifier
    // is level-triggered, so what is left brings the next wake-up.
    if (!m_slots)
        m_slots = std::make_unique<Slots>();
    Slots& batch = *m_slots;
    int read = 0;
    while (read < bound) {
        // The last call asks only for the remainder, so the bound is never passed.
        const int want = std::min(kDatagramsPerCall, bound - read);
        batch.reset(want);
        const int got =
            ::recvmmsg(socket.fd, batch.messages.data(), unsigned(want), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN: empty. Anything else (an ICMP error reported on the socket) is taken by
            // the call that returned it; the notifier tries again.
            return;
        }
        // Every message is handled before the next round, which resets and overwrites the slots.
        for (int i = 0; i < got; ++i)
            take(socket, batch.messages[i]);
        read += got;
        // A short batch means the socket had run empty, which saves a further call just to learn
        // that.
        if (got < want)
            return;
    }
}

// The drop count is read first, so a datagram refused below still delivers it. Each datagram then
// ends up in either m_refused or m_reports.
void UdpIngest::take(Socket& socket, const mmsghdr& message)
{
    const msghdr& header = message.msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(quint32))) {
            quint32 counter = 0;
            std::memcpy(&counter, CMSG_DATA(c), sizeof counter);
            noteDropCounter(socket, counter);
        }
    }
    if (header.msg_flags & MSG_TRUNC) {
        ++m_refused; // longer than any report; what is left of it is not one
        return;
    }
    const Sender& from = sender(*static_cast<const sockaddr_storage*>(header.msg_name));
    std::optional<Position> position = m_sources.parse(
        from.source,
        QByteArrayView(static_cast<const char*>(header.msg_iov->iov_base), message.msg_len));
    if (!position) {
        ++m_refused;
        return;
    }
    ++m_reports;
    // The time is that of handling, so a datagram that waited in the socket buffer is stamped
    // later than it came. Arrival is UTC but the day is local, so near midnight their dates can
    // differ.
    position->arrival = m_clock.utcNow();
    position->day = m_clock.localDate();
    position->station = from.station;
    m_writer.add(StoredRecord{std::move(*position), QString()});
}

} // namespace fleet
