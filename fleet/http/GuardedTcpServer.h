#pragma once
// The dashboard's listening socket. Qt's HTTP server has no limits of its own, so every
// connection first comes here: the whole request (head and body) is read (peeked, not taken)
// within a size and a time limit, parsed here once, checked by the owner's verdict (Host, Origin,
// token) and only then handed on, a plain request to the HTTP server, a WebSocket upgrade to the
// WebSocket server. The head that passed is kept for the owner (checkedHead()): the request that
// is served is the one that was checked, never what the HTTP server parses on its own.
//
// One request per connection, really: a head with a bare LF, a repeated Host, Origin,
// Authorization or Cookie, a Transfer-Encoding, or any byte after the head and its
// Content-Length body is refused; a byte that arrives after the request was handed on closes
// the connection. A connection that sends too much or falls silent is closed. Connections are
// counted per peer address and in total: at a cap, the oldest one still sending its head makes
// room (a legitimate request sends its head at once), else one whose answer is written and waits
// for the client to take it, or else the new one is closed.

#include <QByteArray>
#include <QHash>
#include <QTcpServer>

#include <functional>
#include <list>
#include <optional>

class QTcpSocket;
class QTimer;
class QWebSocketServer;

namespace fleet {

struct RequestHead
{
    QByteArray method;
    QByteArray target;                     // path and query, as sent
    QHash<QByteArray, QByteArray> headers; // names in lower case; see parseRequestHead()
    qint64 bodyLength = 0;                 // Content-Length, 0 without one
    QByteArray body;                       // the whole body, read with the head (not parsed)
    bool webSocketUpgrade = false;
};

// Parses a request head (everything before the empty line, without its last CRLF). False when it
// is not strict HTTP/1.x: lines end in CRLF only, the request line is METHOD SP /target SP
// HTTP/1.0|1.1, a header name is a token right before its colon, no folded lines, no control
// characters; a header the checks depend on (Host, Origin, Authorization, Cookie, Content-Length,
// Transfer-Encoding, Upgrade, Connection, Sec-Fetch-*, Sec-WebSocket-*) appears at most once; a
// Content-Length is digits. Other repeated headers keep the last value.
bool parseRequestHead(const QByteArray& head, RequestHead* out);

struct ConnectionLimits
{
    int maxHeadBytes = 16 * 1024;
    qint64 maxBodyBytes = 64 * 1024;
    int headTimeoutMs = 10'000; // to send the whole request
    int idleTimeoutMs = 30'000; // no byte either way after the request
    // Connections open at once (WebSocket pages not counted: the owner caps those), from one
    // peer address and in all. The total is also kept below the open-file limit minus a reserve
    // for the service's own files, sockets and database connections.
    int maxPerPeer = 256;
    int maxTotal = 4096;
};

// Descriptors kept for the service beside the dashboard's connections.
constexpr int kDescriptorReserve = 128;

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard one, so that the connection
// caps, not the limit systemd sets by default (1024), decide. Returns the soft limit now.
qint64 raiseOpenFileLimit();

class GuardedTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    // The verdict on a request head: empty to let it through, or the whole HTTP answer to send
    // before closing (a refusal, with the server's own headers).
    using Verdict = std::function<QByteArray(const RequestHead& head)>;
    // What to answer when the head breaks a limit (status 400, 408, 413, 431).
    using Refusal = std::function<QByteArray(int status)>;
    // Called with a WebSocket upgrade's socket just before the WebSocket server takes it.
    using Upgrading = std::function<void(QTcpSocket* socket)>;

    GuardedTcpServer(ConnectionLimits limits, Verdict verdict, Refusal refusal,
                     QWebSocketServer* webSockets, QObject* parent = nullptr);
    ~GuardedTcpServer() override;

    void setUpgrading(Upgrading upgrading) { m_upgrading = std::move(upgrading); }

    // The head that passed the verdict on this connection, given once: a second call, or a
    // connection that was never checked, gives none.
    std::optional<RequestHead> takeCheckedHead(QTcpSocket* socket);

    int openConnections() const { return int(m_watched.size()); }
    int maxConnections() const { return m_maxTotal; }
    // Connections closed to keep within the caps (the oldest idle one, or the new one).
    qint64 connectionsShed() const { return m_shed; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Watch;
    struct Peer
    {
        int count = 0;
        std::list<QTcpSocket*> waiting; // still sending their head, oldest first
    };
    void inspect(QTcpSocket* socket);
    void afterHandOver(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, const QByteArray& answer);
    void handOver(QTcpSocket* socket, const RequestHead& head);
    void stopWaiting(Watch* watch);
    void forget(QTcpSocket* socket);
    bool makeRoom(const QByteArray& peer);

    ConnectionLimits m_limits;
    int m_maxTotal;
    Verdict m_verdict;
    Refusal m_refusal;
    Upgrading m_upgrading;
    QWebSocketServer* m_webSockets;
    QHash<QTcpSocket*, Watch*> m_watched;
    QHash<QByteArray, Peer> m_peers;
    std::list<QTcpSocket*> m_waiting; // all still sending their head, oldest first
    qint64 m_shed = 0;
};

} // namespace fleet
