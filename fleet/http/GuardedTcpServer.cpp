#include "fleet/http/GuardedTcpServer.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

namespace fleet {

bool parseRequestHead(const QByteArray& head, RequestHead* out)
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return false;
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.") || request[0].isEmpty() ||
        !request[1].startsWith('/'))
        return false;
    out->method = request[0];
    out->target = request[1];
    out->headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        out->headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    out->webSocketUpgrade = out->headers.value("upgrade").toLower() == "websocket" &&
                            out->headers.value("connection").toLower().contains("upgrade");
    return true;
}

struct GuardedTcpServer::Watch
{
    QTimer timer;
    bool handedOver = false;
    qint64 receivedAfterHead = 0;
};

GuardedTcpServer::GuardedTcpServer(ConnectionLimits limits, Verdict verdict, Refusal refusal,
                                   QWebSocketServer* webSockets, QObject* parent)
    : QTcpServer(parent), m_limits(limits), m_verdict(std::move(verdict)),
      m_refusal(std::move(refusal)), m_webSockets(webSockets)
{
}

GuardedTcpServer::~GuardedTcpServer()
{
    qDeleteAll(m_watched);
}

void GuardedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    auto* watch = new Watch;
    m_watched.insert(socket, watch);
    watch->timer.setSingleShot(true);
    connect(&watch->timer, &QTimer::timeout, socket, [this, socket] {
        Watch* w = m_watched.value(socket);
        if (w && !w->handedOver)
            refuse(socket, m_refusal(408));
        else
            socket->abort();
    });
    watch->timer.start(m_limits.headTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        forget(socket);
        socket->deleteLater();
    });
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    inspect(socket);
}

void GuardedTcpServer::forget(QTcpSocket* socket)
{
    delete m_watched.take(socket);
}

void GuardedTcpServer::inspect(QTcpSocket* socket)
{
    Watch* watch = m_watched.value(socket);
    if (!watch)
        return;
    if (watch->handedOver) {
        // The HTTP server reads after us; what it is given beyond one request is bounded.
        watch->receivedAfterHead += socket->bytesAvailable();
        if (watch->receivedAfterHead > m_limits.maxHeadBytes + m_limits.maxBodyBytes)
            socket->abort();
        else
            watch->timer.start(m_limits.idleTimeoutMs);
        return;
    }
    const QByteArray seen = socket->peek(m_limits.maxHeadBytes + 4);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() > m_limits.maxHeadBytes)
            refuse(socket, m_refusal(431));
        return;
    }
    RequestHead head;
    if (!parseRequestHead(seen.left(end), &head)) {
        refuse(socket, m_refusal(400));
        return;
    }
    bool lengthOk = true;
    const qint64 length = head.headers.value("content-length", "0").toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || head.headers.contains("transfer-encoding")) {
        refuse(socket, m_refusal(400));
        return;
    }
    if (length > m_limits.maxBodyBytes) {
        refuse(socket, m_refusal(413));
        return;
    }
    const QByteArray answer = m_verdict(head);
    if (!answer.isEmpty()) {
        refuse(socket, answer);
        return;
    }
    handOver(socket, head);
}

void GuardedTcpServer::refuse(QTcpSocket* socket, const QByteArray& answer)
{
    Watch* watch = m_watched.value(socket);
    if (watch)
        watch->handedOver = true; // nothing more is read from it
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->write(answer);
    socket->disconnectFromHost();
    if (watch)
        watch->timer.start(m_limits.idleTimeoutMs);
}

void GuardedTcpServer::handOver(QTcpSocket* socket, const RequestHead& head)
{
    Watch* watch = m_watched.value(socket);
    watch->handedOver = true;
    if (head.webSocketUpgrade) {
        // The WebSocket server takes the socket and its own keep-alive from here.
        forget(socket);
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
        m_webSockets->handleConnection(socket);
        return;
    }
    watch->timer.start(m_limits.idleTimeoutMs);
    connect(socket, &QTcpSocket::bytesWritten, &watch->timer, [this, socket] {
        if (Watch* w = m_watched.value(socket))
            w->timer.start(m_limits.idleTimeoutMs);
    });
    addPendingConnection(socket);
    emit newConnection();
    // The request is already waiting in the socket, and its readyRead has passed: tell the HTTP
    // server again, now that it listens.
    QMetaObject::invokeMethod(
        socket, [socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
}

} // namespace fleet
