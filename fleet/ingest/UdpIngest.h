#pragma once
// Report datagrams from stations: one or more UDP listeners, each datagram stamped with its arrival
// (UTC, milliseconds, from the clock) and its sender, parsed with that sender's own state and
// queued for the store. Datagrams that are not reports are counted and dropped.

#include "common/Clock.h"
#include "common/Failure.h"
#include "fleet/core/ReportSources.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <utility>

class QUdpSocket;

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
    // stations: names by sender address, from the [Stations] section of the settings.
    UdpIngest(BatchWriter& writer, const Clock& clock, QHash<QString, QString> stations,
              QObject* parent = nullptr);
    ~UdpIngest() override;

    MaybeFailure listen(const ListenAddress& address);
    // The local ports, in the order listened (a port of 0 asks the system for one).
    QList<quint16> ports() const;

    // Reads the datagrams already waiting in the sockets (at shutdown, before the last batch).
    void drain();

    qint64 reportCount() const { return m_reports; }
    qint64 refusedCount() const { return m_refused; }

private:
    // A sender's "address:port" and its station name, made once per sender rather than for every
    // datagram (kept for a bounded number of senders).
    struct Sender
    {
        QString source;
        QString station;
    };
    static constexpr qsizetype kMaxSenderNames = 4096;

    void readPending(QUdpSocket& socket, bool requeue = true);
    const Sender& sender(const QHostAddress& address, quint16 port);

    BatchWriter& m_writer;
    const Clock& m_clock;
    QHash<QString, QString> m_stations;
    ReportSources m_sources;
    QList<QUdpSocket*> m_sockets;
    QHash<std::pair<QHostAddress, quint16>, Sender> m_senders;
    QByteArray m_buffer;
    qint64 m_reports = 0;
    qint64 m_refused = 0;
};

} // namespace fleet
