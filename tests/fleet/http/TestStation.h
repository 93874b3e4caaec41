#pragma once
// A station as the fleet sees it over its link: a real QWebSocket client that speaks the link's
// protocol (no Origin header, the hello first, one outcome per command). What it answers is the
// test's to say; every command it gets is kept.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QWebSocket>

#include <functional>
#include <optional>

class TestStation
{
public:
    // answer: the outcome for a command, or none to leave it unanswered.
    using Answer = std::function<std::optional<QString>(const QJsonObject& command)>;

    TestStation()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            received.append(m);
            const QString type = m.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("welcome"))
                welcomed = true;
            if (type != QLatin1String("command"))
                return;
            commands.append(m);
            if (!answer)
                return;
            if (const std::optional<QString> outcome = answer(m))
                send({{QStringLiteral("type"), QStringLiteral("outcome")},
                      {QStringLiteral("id"), m.value(QStringLiteral("id"))},
                      {QStringLiteral("outcome"), *outcome}});
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    }

    // Connects and waits for the upgrade; false when it was refused.
    bool open(const QString& url, int timeoutMs = 5000)
    {
        socket.open(QUrl(url));
        return wait([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; },
                    timeoutMs) &&
               socket.state() == QAbstractSocket::ConnectedState;
    }

    void hello(const QString& name, const QString& token, std::optional<int> udpPort = {},
               const QString& folder = {})
    {
        send({{QStringLiteral("type"), QStringLiteral("hello")},
              {QStringLiteral("version"), 1},
              {QStringLiteral("name"), name},
              {QStringLiteral("token"), token},
              {QStringLiteral("udp_port"), udpPort ? QJsonValue(*udpPort) : QJsonValue()},
              {QStringLiteral("folder"), folder.isEmpty() ? QJsonValue() : QJsonValue(folder)}});
    }

    // Opens, says hello and waits for the welcome.
    bool link(const QString& url, const QString& name, const QString& token,
              std::optional<int> udpPort = {}, const QString& folder = {})
    {
        if (!open(url))
            return false;
        hello(name, token, udpPort, folder);
        return wait([this] { return welcomed || closed; }) && welcomed;
    }

    void send(const QJsonObject& message)
    {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    template <typename Pred> static bool wait(Pred done, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    QWebSocket socket; // no Origin: a station is a program, not a page
    Answer answer = [](const QJsonObject&) { return std::optional<QString>(QStringLiteral("sent")); };
    QList<QJsonObject> received;
    QList<QJsonObject> commands;
    bool welcomed = false;
    bool closed = false;
};
