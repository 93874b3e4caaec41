// A stand-in for the fleet's end of the station link, for bench/e2e-cpu: listens on a loopback
// port the system picks, prints "port N" on standard output and then
//   --mode up      welcomes every station that says hello and answers its pings (Qt does);
//                  with --command-every MS it also polls vehicle 1 that often
//   --mode silent  accepts TCP connections and never reads or answers them
// It checks no token: it measures the station, it guards nothing.
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QString mode = QStringLiteral("up");
    int commandEveryMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mode") == 0)
            mode = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--command-every") == 0)
            commandEveryMs = std::atoi(argv[i + 1]);
    }

    QWebSocketServer webSockets(QStringLiteral("fleet stub"), QWebSocketServer::NonSecureMode);
    QTcpServer tcp;
    std::vector<std::unique_ptr<QTcpSocket>> held;
    std::vector<QWebSocket*> stations;
    quint16 port = 0;
    if (mode == QLatin1String("silent")) {
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            return 1;
        QObject::connect(&tcp, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* socket = tcp.nextPendingConnection())
                held.emplace_back(socket);
        });
        port = tcp.serverPort();
    } else if (mode == QLatin1String("up")) {
        if (!webSockets.listen(QHostAddress::LocalHost, 0))
            return 1;
        QObject::connect(&webSockets, &QWebSocketServer::newConnection, [&] {
            while (QWebSocket* socket = webSockets.nextPendingConnection()) {
                QObject::connect(
                    socket, &QWebSocket::textMessageReceived,
                    [socket, &stations](const QString& text) {
                        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
                        if (m.value(QLatin1String("type")).toString() == "hello") {
                            socket->sendTextMessage(
                                QStringLiteral("{\"type\":\"welcome\",\"name\":\"%1\"}")
                                    .arg(m.value(QLatin1String("name")).toString()));
                            stations.push_back(socket);
                        }
                    });
                QObject::connect(socket, &QWebSocket::disconnected, [socket, &stations] {
                    std::erase(stations, socket);
                    socket->deleteLater();
                });
            }
        });
        port = webSockets.serverPort();
    } else {
        std::fprintf(stderr, "link_fleet_stub: --mode up or silent\n");
        return 2;
    }

    QTimer commands;
    int next = 0;
    if (commandEveryMs > 0) {
        QObject::connect(&commands, &QTimer::timeout, [&] {
            for (QWebSocket* s : stations)
                s->sendTextMessage(QStringLiteral("{\"type\":\"command\",\"id\":\"b-%1\","
                                                  "\"kind\":\"poll\",\"vehicle\":\"1\","
                                                  "\"text\":\"\",\"desk\":\"Bench\"}")
                                       .arg(next++));
        });
        commands.start(commandEveryMs);
    }
    std::printf("port %u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
