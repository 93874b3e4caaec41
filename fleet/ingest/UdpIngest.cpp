#include "fleet/ingest/UdpIngest.h"

#include "fleet/ingest/BatchWriter.h"

#include <QHostAddress>
#include <QNetworkDatagram>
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

void UdpIngest::readPending(QUdpSocket& socket, bool requeue)
{
    // A bounded number per call, so a flood cannot starve the timers that write the batches.
    for (int i = 0; i < 4096; ++i) {
        if (!socket.hasPendingDatagrams())
            return;
        const QNetworkDatagram datagram = socket.receiveDatagram();
        QHostAddress sender = datagram.senderAddress();
        bool mapped = false;
        const quint32 v4 = sender.toIPv4Address(&mapped);
        if (mapped)
            sender = QHostAddress(v4);
        const QString address = sender.toString();
        const QString source = QStringLiteral("%1:%2").arg(address).arg(datagram.senderPort());
        std::optional<Position> position = m_sources.parse(source, datagram.data());
        if (!position) {
            ++m_refused;
            continue;
        }
        ++m_reports;
        const QDateTime now = m_clock.localNow();
        position->arrival = now.toUTC();
        position->day = now.date();
        position->station = m_stations.value(address, source);
        m_writer.add(StoredRecord{std::move(*position), QString()});
    }
    if (!requeue)
        return;
    QMetaObject::invokeMethod(
        this, [this, s = &socket] { readPending(*s); }, Qt::QueuedConnection);
}

} // namespace fleet
