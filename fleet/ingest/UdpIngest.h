#pragma once
// Report datagrams from stations: one or more UDP listeners, each datagram stamped with its arrival
// (UTC, milliseconds, from the clock) and its sender, parsed with that sender's own state and
// queued for the store. Datagrams that are not reports are counted and dropped.
//
// The sockets are our own, not QUdpSocket: non-blocking, watched by a level-triggered read
// notifier and read with recvmmsg, a batch per call, up to a bound per wake-up so a flood cannot
// starve the timers that write the batches. A socket with datagrams left keeps its notifier
// active, so the next wake-up comes by itself and a socket is never left unread. (QUdpSocket keeps
// a latch of its own beside the notifier: a readyRead that finds the socket already emptied, as a
// reader that re-queues itself can leave it, sets the latch for good and the next notification
// turns the notifier off for ever.)
//
// What the kernel drops when a receive buffer is full is counted exactly: each datagram carries
// the socket's drop counter (SO_RXQ_OVFL), and refreshKernelDrops() reads the same counter from
// /proc/net/udp{,6} for drops that no datagram followed.

#include "common/Clock.h"
#include "common/Failure.h"
#include "fleet/core/ReportSources.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <utility>
#include <vector>

class QSocketNotifier;
struct mmsghdr;
struct sockaddr_storage;

namespace fleet {

class BatchWriter;

// "ADDR:PORT" (IPv6 addresses in brackets: "[::1]:3600").
struct ListenAddress
{
    QString address;
    quint16 port = 0;
};
Result<ListenAddress> parseListenAddress(const QString& text);

class UdpIngest : public QObject
{
    Q_OBJECT

public:
    // Room for the datagrams of a few seconds at a busy moment (the kernel may grant less).
    static constexpr int kDefaultReceiveBufferBytes = 8 * 1024 * 1024;
    static constexpr int kDatagramsPerCall = 64;
    static constexpr int kDatagramsPerWakeup = 4096;

    // stations: names by sender address, from the [Stations] section of the settings.
    UdpIngest(BatchWriter& writer, const Clock& clock, QHash<QString, QString> stations,
              QObject* parent = nullptr);
    ~UdpIngest() override;

    // The receive buffer asked for the sockets listened from now on.
    void setReceiveBufferAsked(int bytes) { m_receiveBufferAsked = bytes; }

    MaybeFailure listen(const ListenAddress& address);
    // The local ports, in the order listened (a port of 0 asks the system for one).
    QList<quint16> ports() const;

    // Reads the datagrams already waiting in the sockets (at shutdown, before the last batch),
    // and the kernel's drop counts as they are then.
    void drain();

    qint64 reportCount() const { return m_reports; }
    qint64 refusedCount() const { return m_refused; }
    // Of the datagrams: those cut at the station's line limit, and those refused for a vehicle
    // number that does not convert (counted among the refused too).
    qint64 cutCount() const { return m_sources.cutCount(); }
    qint64 badVehicleCount() const { return m_sources.badVehicleCount(); }
    // How many (sender, vehicle) parse states are kept at most.
    void setParseStateBound(qsizetype states) { m_sources = ReportSources(states); }

    // Datagrams the kernel dropped because a receive buffer was full, over all sockets since they
    // were opened: the kernel's own count as of the last datagram read or refreshKernelDrops().
    qint64 kernelDrops() const;
    // The receive buffer the kernel granted, in bytes (the smallest over the sockets, 0 without
    // any); comparable with the size asked: the kernel's accounting limit is twice this, for its
    // own bookkeeping.
    qint64 receiveBufferBytes() const;
    // Reads the sockets' drop counters from /proc/net/udp and udp6: drops followed by silence
    // bring no datagram to carry the count. Cheap enough for about once a second.
    void refreshKernelDrops();

private:
    // A sender's "address:port" and its station name, made once per sender rather than for every
    // datagram (kept for a bounded number of senders).
    struct Sender
    {
        QString source;
        QString station;
    };
    static constexpr qsizetype kMaxSenderNames = 4096;
    // The address bytes as received (IPv4 in the first four), the port, the family and the
    // scope (with no padding between them: they are hashed as bytes).
    struct SenderKey
    {
        std::array<quint8, 16> address{};
        quint16 port = 0;
        quint16 family = 0;
        quint32 scope = 0;
        friend bool operator==(const SenderKey&, const SenderKey&) = default;
    };
    static_assert(sizeof(SenderKey) == 24);
    friend size_t qHash(const SenderKey& key, size_t seed) noexcept
    {
        return qHashBits(&key, sizeof key, seed);
    }

    struct Socket
    {
        int fd = -1;
        quint16 port = 0;
        bool ipv6 = false;
        QByteArray inode; // as /proc/net/udp shows it
        qint64 receiveBuffer = 0;
        QSocketNotifier* notifier = nullptr;
        quint32 dropCounter = 0; // the kernel's counter as last seen (it wraps)
        qint64 drops = 0;
        qint64 dropsLogged = 0;
        QElapsedTimer sinceLogged;
    };
    // The receive slots: one recvmmsg call fills up to kDatagramsPerCall of them.
    struct Slots;

    // Reads up to bound datagrams, or until the socket is empty.
    void readPending(Socket& socket, int bound);
    void take(Socket& socket, const mmsghdr& message);
    void noteDropCounter(Socket& socket, quint32 counter);
    void logDrops(Socket& socket);
    const Sender& sender(const sockaddr_storage& from);

    BatchWriter& m_writer;
    const Clock& m_clock;
    QHash<QString, QString> m_stations;
    ReportSources m_sources;
    std::vector<std::unique_ptr<Socket>> m_sockets;
    QHash<SenderKey, Sender> m_senders;
    std::unique_ptr<Slots> m_slots;
    int m_receiveBufferAsked = kDefaultReceiveBufferBytes;
    qint64 m_reports = 0;
    qint64 m_refused = 0;
};

} // namespace fleet
