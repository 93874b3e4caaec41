#pragma once
// The dashboard's listening socket. Qt's HTTP server has no limits of its own, so every
// connection first comes here: the request head is read (peeked, not taken) within a size and a
// time limit, checked by the owner's verdict (Host, Origin, token), and only then handed on, a
// plain request to the HTTP server, a WebSocket upgrade to the WebSocket server. A connection that
// sends too much or falls silent is closed. Each connection carries one request: the server
// closes it after its answer.

#include <QByteArray>
#include <QHash>
#include <QTcpServer>

#include <functional>

class QTcpSocket;
class QTimer;
class QWebSocketServer;

namespace fleet {

struct RequestHead
{
    QByteArray method;
    QByteArray target;                     // path and query, as sent
    QHash<QByteArray, QByteArray> headers; // names in lower case; a repeated header: the last
    bool webSocketUpgrade = false;
};

// Parses a request head (everything before the empty line). False when it is not HTTP/1.x.
bool parseRequestHead(const QByteArray& head, RequestHead* out);

struct ConnectionLimits
{
    int maxHeadBytes = 16 * 1024;
    qint64 maxBodyBytes = 64 * 1024;
    int headTimeoutMs = 10'000; // to send the whole head
    int idleTimeoutMs = 30'000; // no byte either way after the head
};

class GuardedTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    // The verdict on a request head: empty to let it through, or the whole HTTP answer to send
    // before closing (a refusal, with the server's own headers).
    using Verdict = std::function<QByteArray(const RequestHead& head)>;
    // What to answer when the head breaks a limit (status 400, 408, 413, 431).
    using Refusal = std::function<QByteArray(int status)>;

    GuardedTcpServer(ConnectionLimits limits, Verdict verdict, Refusal refusal,
                     QWebSocketServer* webSockets, QObject* parent = nullptr);
    ~GuardedTcpServer() override;

    int openConnections() const { return int(m_watched.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Watch;
    void inspect(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, const QByteArray& answer);
    void handOver(QTcpSocket* socket, const RequestHead& head);
    void forget(QTcpSocket* socket);

    ConnectionLimits m_limits;
    Verdict m_verdict;
    Refusal m_refusal;
    QWebSocketServer* m_webSockets;
    QHash<QTcpSocket*, Watch*> m_watched;
};

} // namespace fleet
