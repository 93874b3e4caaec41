#pragma once
// The fleet's end of the station link, for tests: a QWebSocketServer on loopback that records
// what each station sends and answers the hello as it is told to. Beside it, a TCP server that
// accepts connections and never answers (a fleet that hangs), and a TCP relay that can stop
// passing bytes (a fleet that stops answering, pings included, while its socket stays open).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <vector>

// Runs the event loop until ready() holds; false when it does not within the time (a bound for a
// broken build, not a measure of speed).
inline bool waitUntil(const std::function<bool()>& ready, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

class FakeFleet
{
public:
    enum class Answer { Welcome, Refuse, Silent };

    FakeFleet() { listen(); }
    ~FakeFleet() { close(); }

    bool listen(quint16 port = 0)
    {
        m_server = std::make_unique<QWebSocketServer>(QStringLiteral("fake fleet"),
                                                      QWebSocketServer::NonSecureMode);
        if (!m_server->listen(QHostAddress::LocalHost, port))
            return false;
        m_port = m_server->serverPort();
        QObject::connect(m_server.get(), &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = m_server->nextPendingConnection())
                accept(socket);
        });
        return true;
    }

    // The fleet goes away: the listening socket and every link with it, without a close frame.
    void close()
    {
        for (const QPointer<QWebSocket>& socket : m_sockets) {
            if (socket) {
                socket->abort();
                delete socket.data();
            }
        }
        m_sockets.clear();
        m_server.reset();
    }

    quint16 port() const { return m_port; }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/api/station").arg(m_port)); }

    // The link accepted last, while it is open.
    QWebSocket* current() const
    {
        return m_sockets.empty() || !m_sockets.back() ? nullptr : m_sockets.back().data();
    }
    bool linked() const
    {
        return current() && current()->state() == QAbstractSocket::ConnectedState;
    }

    void send(const QJsonObject& message)
    {
        requireLink();
        current()->sendTextMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        current()->flush();
    }
    void sendText(const QString& text)
    {
        requireLink();
        current()->sendTextMessage(text);
        current()->flush();
    }

    // What the stations sent, in order, over every link; outcomes by id.
    QList<QJsonObject> messagesOfType(const QString& type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& m : received) {
            if (m.value(QLatin1String("type")).toString() == type)
                out.push_back(m);
        }
        return out;
    }
    QString outcomeOf(const QString& id) const
    {
        for (const QJsonObject& m : messagesOfType(QStringLiteral("outcome"))) {
            if (m.value(QLatin1String("id")).toString() == id)
                return m.value(QLatin1String("outcome")).toString();
        }
        return QString();
    }

    Answer answer = Answer::Welcome;
    QByteArray token = "harbour-token-5f2a";
    QList<QJsonObject> received;
    QStringList origins; // the Origin header of each link, empty where there was none
    QStringList paths;   // the request path of each link
    int links = 0;
    std::function<void(const QJsonObject&)> onMessage;

private:
    void requireLink() const
    {
        if (!current())
            qFatal("the fake fleet has no link to send on");
    }

    void accept(QWebSocket* socket)
    {
        ++links;
        origins << socket->origin();
        paths << socket->requestUrl().path();
        m_sockets.emplace_back(socket);
        QObject::connect(
            socket, &QWebSocket::textMessageReceived, [this, socket](const QString& t) {
                const QJsonObject message = QJsonDocument::fromJson(t.toUtf8()).object();
                received.push_back(message);
                if (message.value(QLatin1String("type")).toString() == QLatin1String("hello"))
                    answerHello(socket, message);
                if (onMessage)
                    onMessage(message);
            });
    }

    void answerHello(QWebSocket* socket, const QJsonObject& hello)
    {
        if (answer == Answer::Silent)
            return;
        const QString name = hello.value(QLatin1String("name")).toString();
        if (answer == Answer::Welcome &&
            hello.value(QLatin1String("token")).toString().toUtf8() == token) {
            socket->sendTextMessage(
                QStringLiteral("{\"type\":\"welcome\",\"name\":\"%1\"}").arg(name));
            return;
        }
        socket->sendTextMessage(
            QStringLiteral("{\"type\":\"refused\",\"reason\":\"unknown station or wrong token\"}"));
        socket->close(QWebSocketProtocol::CloseCode(4401), QStringLiteral("refused"));
    }

    std::unique_ptr<QWebSocketServer> m_server;
    std::vector<QPointer<QWebSocket>> m_sockets;
    quint16 m_port = 0;
};

// Accepts TCP connections and never reads or answers: a WebSocket upgrade never completes.
class HangingServer
{
public:
    HangingServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                m_held.emplace_back(socket);
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/api/station").arg(m_server.serverPort()));
    }
    int accepted() const { return int(m_held.size()); }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_held;
};

// Passes bytes between the station and a fleet; hold() stops passing them on the links open now
// (both ways), so pings go unanswered while the connections stay up. Links opened later pass.
class TcpRelay
{
public:
    explicit TcpRelay(quint16 target) : m_target(target)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* station = m_server.nextPendingConnection())
                relay(station);
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/api/station").arg(m_server.serverPort()));
    }
    void hold()
    {
        for (auto& pair : m_pairs)
            pair->held = true;
    }
    // Bytes passed on from the station.
    qint64 fromStation() const { return m_fromStation; }

private:
    struct Pair
    {
        std::unique_ptr<QTcpSocket> station;
        std::unique_ptr<QTcpSocket> fleet;
        bool held = false;
    };

    void relay(QTcpSocket* stationSocket)
    {
        auto pair = std::make_unique<Pair>();
        pair->station.reset(stationSocket);
        pair->fleet = std::make_unique<QTcpSocket>();
        Pair* p = pair.get();
        QObject::connect(p->station.get(), &QTcpSocket::readyRead, [this, p] {
            if (p->held)
                return; // left in the socket: nothing passes, nothing is answered
            const QByteArray bytes = p->station->readAll();
            m_fromStation += bytes.size();
            p->fleet->write(bytes);
        });
        QObject::connect(p->fleet.get(), &QTcpSocket::readyRead, [p] {
            if (!p->held)
                p->station->write(p->fleet->readAll());
        });
        QObject::connect(p->station.get(), &QTcpSocket::disconnected,
                         [p] { p->fleet->disconnectFromHost(); });
        QObject::connect(p->fleet.get(), &QTcpSocket::disconnected,
                         [p] { p->station->disconnectFromHost(); });
        p->fleet->connectToHost(QHostAddress::LocalHost, m_target);
        m_pairs.push_back(std::move(pair));
    }

    QTcpServer m_server;
    quint16 m_target;
    std::vector<std::unique_ptr<Pair>> m_pairs;
    qint64 m_fromStation = 0;
};
