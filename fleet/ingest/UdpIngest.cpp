#include "fleet/ingest/UdpIngest.h"

#include "fleet/ingest/BatchWriter.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace fleet {

Result<ListenAddress> parseListenAddress(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    auto bad = [&] {
        return Failure{ErrorCode::InvalidPropertyValue,
                       QStringLiteral("%1 is not ADDRESS:PORT").arg(text)};
    };
    if (colon <= 0)
        return bad();
    QString address = text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535 || QHostAddress(address).isNull())
        return bad();
    return ListenAddress{address, quint16(port)};
}

UdpIngest::UdpIngest(BatchWriter& writer, const Clock& clock, QHash<QString, QString> stations,
                     QObject* parent)
    : QObject(parent), m_writer(writer), m_clock(clock), m_stations(std::move(stations))
{
}

UdpIngest::~UdpIngest() = default;

MaybeFailure UdpIngest::listen(const ListenAddress& address)
{
    auto* socket = new QUdpSocket(this);
    if (!socket->bind(QHostAddress(address.address), address.port)) {
        const QString reason = socket->errorString();
        delete socket;
        return Failure{ErrorCode::NetworkFailure, QStringLiteral("cannot listen on %1:%2: %3")
                                                      .arg(address.address)
                                                      .arg(address.port)
                                                      .arg(reason)};
    }
    // Room for the datagrams of a few seconds at a busy moment (the kernel may cap it).
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 * 1024 * 1024);
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readPending(*socket); });
    m_sockets.append(socket);
    return std::nullopt;
}

QList<quint16> UdpIngest::ports() const
{
    QList<quint16> ports;
    for (const QUdpSocket* socket : m_sockets)
        ports.append(socket->localPort());
    return ports;
}

void UdpIngest::drain()
{
    for (QUdpSocket* socket : std::as_const(m_sockets))
        while (socket->hasPendingDatagrams())
            readPending(*socket, false);
}

const UdpIngest::Sender& UdpIngest::sender(const QHostAddress& address, quint16 port)
{
    const auto key = std::make_pair(address, port);
    auto it = m_senders.constFind(key);
    if (it != m_senders.cend())
        return it.value();
    if (m_senders.size() >= kMaxSenderNames)
        m_senders.clear();
    QHostAddress unmapped = address;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        unmapped = QHostAddress(v4);
    const QString text = unmapped.toString();
    Sender s;
    s.source = QStringLiteral("%1:%2").arg(text).arg(port);
    s.station = m_stations.value(text, s.source);
    return m_senders.insert(key, s).value();
}

void UdpIngest::readPending(QUdpSocket& socket, bool requeue)
{
    // Every datagram waiting is read in this one wakeup, into one buffer (room for the largest a
    // datagram can be), up to a bound, so a flood cannot starve the timers that write the batches.
    if (m_buffer.isEmpty())
        m_buffer.resize(65536);
    for (int i = 0; i < 4096; ++i) {
        if (!socket.hasPendingDatagrams())
            return;
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = socket.readDatagram(m_buffer.data(), m_buffer.size(), &address, &port);
        if (size < 0)
            return;
        const Sender& from = sender(address, port);
        std::optional<Position> position =
            m_sources.parse(from.source, QByteArrayView(m_buffer.constData(), size));
        if (!position) {
            ++m_refused;
            continue;
        }
        ++m_reports;
        position->arrival = m_clock.utcNow();
        position->day = m_clock.localDate();
        position->station = from.station;
        m_writer.add(StoredRecord{std::move(*position), QString()});
    }
    if (!requeue)
        return;
    QMetaObject::invokeMethod(
        this, [this, s = &socket] { readPending(*s); }, Qt::QueuedConnection);
}

} // namespace fleet
