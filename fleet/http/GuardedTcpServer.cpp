#include "fleet/http/GuardedTcpServer.h"

#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <algorithm>
#include <sys/resource.h>

namespace fleet {

namespace {

// The headers the guard and the owner's checks read: a second one could say something else to
// whoever reads the request after them, so a request with two is refused.
const QSet<QByteArray>& singleHeaders()
{
    static const QSet<QByteArray> names = {
        "host",
        "origin",
        "authorization",
        "cookie",
        "content-length",
        "transfer-encoding",
        "upgrade",
        "connection",
        "sec-fetch-site",
        "sec-fetch-mode",
        "sec-fetch-dest",
        "sec-fetch-user",
        "sec-websocket-key",
        "sec-websocket-version",
        "sec-websocket-protocol",
    };
    return names;
}

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// A header value or a target: no control characters but the tab (values only).
bool cleanText(QByteArrayView text, bool tabAllowed)
{
    for (char c : text)
        if ((uchar(c) < 0x20 && !(tabAllowed && c == '\t')) || uchar(c) == 0x7f)
            return false;
    return true;
}

// Whether every LF in `bytes` follows a CR (a head that ends its lines with a bare LF reads as
// another request to a parser that accepts them).
bool onlyCrlf(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            return false;
    return true;
}

QByteArray peerKey(const QTcpSocket* socket)
{
    QHostAddress address = socket->peerAddress();
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    return address.toString().toUtf8();
}

qint64 openFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    return qint64(limit.rlim_cur);
}

} // namespace

bool parseRequestHead(const QByteArray& head, RequestHead* out)
{
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (!lines[i].endsWith('\r'))
            return false;
    auto line = [&](qsizetype i) {
        return i + 1 < lines.size() ? QByteArrayView(lines[i]).chopped(1)
                                    : QByteArrayView(lines[i]);
    };
    const QByteArrayView first = line(0);
    const QList<QByteArray> request = first.toByteArray().split(' ');
    if (request.size() != 3 || !isToken(request[0]) || !request[1].startsWith('/') ||
        !cleanText(request[1], false) || (request[2] != "HTTP/1.1" && request[2] != "HTTP/1.0"))
        return false;
    out->method = request[0];
    out->target = request[1];
    out->headers.clear();
    out->bodyLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView text = line(i);
        if (text.contains('\r'))
            return false;
        const qsizetype colon = text.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = text.first(colon).toByteArray().toLower();
        if (!isToken(name)) // also a folded line, or a space before the colon
            return false;
        const QByteArray value = text.sliced(colon + 1).toByteArray().trimmed();
        if (!cleanText(value, true))
            return false;
        if (out->headers.contains(name) && singleHeaders().contains(name))
            return false;
        out->headers.insert(name, value);
    }
    if (out->headers.contains("content-length")) {
        const QByteArray length = out->headers.value("content-length");
        if (length.isEmpty() || length.size() > 12 ||
            !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        out->bodyLength = length.toLongLong();
    }
    out->webSocketUpgrade = out->headers.value("upgrade").toLower() == "websocket" &&
                            out->headers.value("connection").toLower().contains("upgrade");
    return true;
}

qint64 raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        // Linux refuses an infinite soft limit for files; its own ceiling is 1,048,576.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return qint64(limit.rlim_cur);
    }
    return openFileLimit();
}

struct GuardedTcpServer::Watch
{
    QTimer timer;
    QByteArray peer;
    bool handedOver = false; // or refused: nothing more is read by the guard
    bool waiting = false;    // still sending its head: in the waiting lists
    bool kicking = false;    // the guard itself tells the HTTP server to read
    std::list<QTcpSocket*>::iterator inAll;
    std::list<QTcpSocket*>::iterator inPeer;
    std::optional<RequestHead> checked;
};

GuardedTcpServer::GuardedTcpServer(ConnectionLimits limits, Verdict verdict, Refusal refusal,
                                   QWebSocketServer* webSockets, QObject* parent)
    : QTcpServer(parent), m_limits(limits),
      m_maxTotal(int(std::clamp<qint64>(openFileLimit() - kDescriptorReserve, 16,
                                        std::max(1, limits.maxTotal)))),
      m_verdict(std::move(verdict)), m_refusal(std::move(refusal)), m_webSockets(webSockets)
{
}

GuardedTcpServer::~GuardedTcpServer()
{
    qDeleteAll(m_watched);
}

bool GuardedTcpServer::makeRoom(const QByteArray& peer)
{
    auto shed = [this](QTcpSocket* socket) {
        ++m_shed;
        forget(socket);
        socket->abort();
        socket->deleteLater();
    };
    // Next after those still sending their head: one whose answer is written and only waits for
    // the client to take it (a client that never reads holds its answer in our buffer).
    auto draining = [this](const QByteArray* of) -> QTcpSocket* {
        for (auto it = m_watched.cbegin(); it != m_watched.cend(); ++it)
            if (it.key()->state() == QAbstractSocket::ClosingState &&
                (!of || it.value()->peer == *of))
                return it.key();
        return nullptr;
    };
    if (m_peers.value(peer).count >= std::max(1, m_limits.maxPerPeer)) {
        QTcpSocket* victim =
            m_peers[peer].waiting.empty() ? draining(&peer) : m_peers[peer].waiting.front();
        if (!victim)
            return false;
        shed(victim);
    }
    if (m_watched.size() >= m_maxTotal) {
        QTcpSocket* victim = m_waiting.empty() ? draining(nullptr) : m_waiting.front();
        if (!victim)
            return false;
        shed(victim);
    }
    return true;
}

void GuardedTcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QByteArray peer = peerKey(socket);
    if (!makeRoom(peer)) {
        ++m_shed;
        socket->abort();
        delete socket;
        return;
    }
    // What is read before the request is handed on stays within one request's bytes: beyond
    // them the socket stops reading, and the kernel's window holds the client back.
    socket->setReadBufferSize(m_limits.maxHeadBytes + 4 + m_limits.maxBodyBytes + 1);
    auto* watch = new Watch;
    watch->peer = peer;
    m_watched.insert(socket, watch);
    Peer& p = m_peers[peer];
    ++p.count;
    watch->inPeer = p.waiting.insert(p.waiting.end(), socket);
    watch->inAll = m_waiting.insert(m_waiting.end(), socket);
    watch->waiting = true;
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

void GuardedTcpServer::stopWaiting(Watch* watch)
{
    if (!watch->waiting)
        return;
    watch->waiting = false;
    m_waiting.erase(watch->inAll);
    auto peer = m_peers.find(watch->peer);
    if (peer != m_peers.end())
        peer->waiting.erase(watch->inPeer);
}

void GuardedTcpServer::forget(QTcpSocket* socket)
{
    Watch* watch = m_watched.take(socket);
    if (!watch)
        return;
    stopWaiting(watch);
    auto peer = m_peers.find(watch->peer);
    if (peer != m_peers.end() && --peer->count <= 0)
        m_peers.erase(peer);
    delete watch;
}

std::optional<RequestHead> GuardedTcpServer::takeCheckedHead(QTcpSocket* socket)
{
    Watch* watch = m_watched.value(socket);
    if (!watch || !watch->checked)
        return std::nullopt;
    std::optional<RequestHead> head = std::move(watch->checked);
    watch->checked.reset();
    return head;
}

void GuardedTcpServer::inspect(QTcpSocket* socket)
{
    Watch* watch = m_watched.value(socket);
    if (!watch || watch->handedOver)
        return;
    const qint64 most = m_limits.maxHeadBytes + 4 + m_limits.maxBodyBytes + 1;
    const QByteArray seen = socket->peek(most);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (!onlyCrlf(QByteArrayView(seen).first(end < 0 ? seen.size() : end + 4))) {
        refuse(socket, m_refusal(400));
        return;
    }
    if (end < 0 || end > m_limits.maxHeadBytes) {
        if (seen.size() > m_limits.maxHeadBytes)
            refuse(socket, m_refusal(431));
        return;
    }
    RequestHead head;
    if (!parseRequestHead(seen.left(end), &head) || head.headers.contains("transfer-encoding")) {
        refuse(socket, m_refusal(400));
        return;
    }
    if (head.bodyLength > m_limits.maxBodyBytes) {
        refuse(socket, m_refusal(413));
        return;
    }
    const qint64 requestBytes = end + 4 + head.bodyLength;
    if (seen.size() < requestBytes)
        return; // the body is still coming
    if (seen.size() > requestBytes) {
        // A second request behind the first, or more body than announced.
        refuse(socket, m_refusal(400));
        return;
    }
    head.body = seen.mid(end + 4, head.bodyLength);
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
    if (watch) {
        stopWaiting(watch);
        watch->handedOver = true; // nothing more is read from it
    }
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->write(answer);
    socket->disconnectFromHost();
    if (watch)
        watch->timer.start(m_limits.idleTimeoutMs);
}

void GuardedTcpServer::afterHandOver(QTcpSocket* socket)
{
    Watch* watch = m_watched.value(socket);
    if (!watch || watch->kicking)
        return;
    // The socket held exactly one request when it was handed on: whatever comes now is not
    // part of it. Nobody reads it (the HTTP server's slot comes after this one).
    disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    socket->abort();
}

void GuardedTcpServer::handOver(QTcpSocket* socket, const RequestHead& head)
{
    Watch* watch = m_watched.value(socket);
    stopWaiting(watch);
    watch->handedOver = true;
    socket->setReadBufferSize(0);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    if (head.webSocketUpgrade) {
        // The WebSocket server takes the socket and its own keep-alive from here; it reads the
        // head that was checked, and nothing follows it.
        if (m_upgrading)
            m_upgrading(socket);
        forget(socket);
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
        m_webSockets->handleConnection(socket);
        return;
    }
    watch->checked = head;
    watch->timer.start(m_limits.idleTimeoutMs);
    connect(socket, &QTcpSocket::bytesWritten, &watch->timer, [this, socket] {
        if (Watch* w = m_watched.value(socket))
            w->timer.start(m_limits.idleTimeoutMs);
    });
    // Connected before the HTTP server's own, so it runs first on every readyRead.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { afterHandOver(socket); });
    addPendingConnection(socket);
    emit newConnection();
    // The request is already waiting in the socket, and its readyRead has passed: tell the HTTP
    // server again, now that it listens.
    QMetaObject::invokeMethod(
        socket,
        [this, socket] {
            Watch* w = m_watched.value(socket);
            if (!w)
                return;
            w->kicking = true;
            emit socket->readyRead();
            if ((w = m_watched.value(socket)))
                w->kicking = false;
        },
        Qt::QueuedConnection);
}

} // namespace fleet
