// A station's link for the browser tests, as a program: a real QWebSocket client (TestStation.h)
// that links with a name and token and prints what happens as JSON lines on standard output
// ({"welcomed":...}, {"command":{...}}, {"closed":CODE}). A line on standard input sets the
// outcome of the commands that follow ("sent", "port closed", ..., or "none" to answer nothing).
//
// Usage: fleet_test_station URL NAME TOKEN_FILE
#include "tests/fleet/http/TestStation.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

void print(const QJsonObject& o)
{
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: fleet_test_station URL NAME TOKEN_FILE\n", stderr);
        return 2;
    }
    QFile tokenFile(QString::fromLocal8Bit(argv[3]));
    if (!tokenFile.open(QIODevice::ReadOnly))
        return 2;
    QByteArray token = tokenFile.readAll();
    if (token.endsWith('\n'))
        token.chop(1);
    TestStation station;
    QString outcome = QStringLiteral("sent");
    station.answer = [&](const QJsonObject& command) -> std::optional<QString> {
        print({{QStringLiteral("command"), command}});
        if (outcome == QLatin1String("none"))
            return std::nullopt;
        return outcome;
    };
    QObject::connect(&station.socket, &QWebSocket::textMessageReceived, [&](const QString&) {
        if (station.welcomed && !station.received.isEmpty() &&
            station.received.last().value(QStringLiteral("type")) == QLatin1String("welcome"))
            print({{QStringLiteral("welcomed"), station.received.last().value(QStringLiteral("name"))}});
    });
    QObject::connect(&station.socket, &QWebSocket::disconnected, [&] {
        print({{QStringLiteral("closed"), int(station.socket.closeCode())}});
        app.quit();
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        for (const QByteArray& line : QByteArray(buffer, n).split('\n'))
            if (!line.trimmed().isEmpty())
                outcome = QString::fromUtf8(line.trimmed());
        print({{QStringLiteral("outcome"), outcome}});
    });
    station.open(QString::fromLocal8Bit(argv[1]));
    station.hello(QString::fromLocal8Bit(argv[2]), QString::fromUtf8(token));
    return app.exec();
}
