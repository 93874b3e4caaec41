/*
 * Keeps one WebSocket link to the fleet open, announces the station on it and runs the commands
 * that arrive. An attempt goes from open through hello to welcome, and only after the welcome are
 * commands queued and served, one per event loop turn, with each outcome sent back under the
 * command's id. Failures, refusals, missed deadlines and closes meet in attemptEnded, which clears
 * the attempt's state and schedules the next open. The flag m_attemptOpen makes that happen once
 * per attempt, while m_up tells whether the welcome has come.
 */
#include "link/FleetLink.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

#include <algorithm>
#include <cstdio>

namespace {

// A text from the other side, fit for one log line: printable, and not too long.
QString shownText(const QString& text)
{
    // Control characters, line breaks among them, become question marks, so a text from the fleet
    // cannot start a log line of its own. The cut at 200 counts UTF-16 units.
    QString out;
    for (QChar c : text.left(200))
        out +=
            (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f)) ? QChar(u'?') : c;
    return out;
}

void logToStandardError(const QString& line)
{
    std::fprintf(stderr, "ombrel: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

FleetLink::FleetLink(FleetLinkSettings settings, RemoteCommandTarget& target, StationReach reach,
                     LinkTiming timing, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_target(target), m_reach(std::move(reach)),
      m_timing(timing), m_log(logToStandardError), m_nextRetryMs(timing.firstRetryMs)
{
    // The deadlines never fire early (a coarse timer may, by 5 %).
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        endAttempt(QStringLiteral("no welcome from the fleet within %1 ms of the open")
                       .arg(m_timing.handshakeMs));
    });
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        if (!m_socket)
            return;
        m_socket->ping();
        // The deadline counts from the oldest unanswered ping. Restarting it on each ping would
        // put it off forever if pings came more often than the deadline.
        if (!m_pongTimer.isActive())
            m_pongTimer.start(m_timing.pongDeadlineMs);
    });
    m_pongTimer.setSingleShot(true);
    m_pongTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pongTimer, &QTimer::timeout, this, [this] {
        endAttempt(QStringLiteral("no answer to a ping within %1 ms").arg(m_timing.pongDeadlineMs));
    });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &FleetLink::open);
    m_commandTimer.setSingleShot(true);
    // A zero interval serves one command per pass of the event loop, so socket events and timers
    // get their turn between commands.
    m_commandTimer.setInterval(0);
    connect(&m_commandTimer, &QTimer::timeout, this, &FleetLink::serveOneCommand);
}

FleetLink::~FleetLink()
{
    // With the flag down and the signals disconnected, abort() cannot lead into attemptEnded,
    // which would start a retry and emit signals from an object being destroyed.
    m_attemptOpen = false;
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        delete m_socket;
    }
}

void FleetLink::setLog(Log log)
{
    // An empty function brings back the standard error log, so m_log can be called without a test.
    m_log = log ? std::move(log) : Log(logToStandardError);
}

void FleetLink::start()
{
    // Does nothing while an attempt is under way or a retry is due, so repeated calls never open a
    // second socket.
    if (!m_socket && !m_retryTimer.isActive())
        open();
}

QString FleetLink::shownUrl() const
{
    return m_settings.url.toDisplayString(QUrl::RemoveUserInfo);
}

void FleetLink::open()
{
    // The client sends no Origin header: the fleet refuses upgrades that carry one (pages).
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    connect(socket, &QWebSocket::connected, this, &FleetLink::onConnected);
    connect(socket, &QWebSocket::stateChanged, this, &FleetLink::onStateChanged);
    connect(socket, &QWebSocket::textMessageReceived, this, &FleetLink::onText);
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this] { logOnce(QStringLiteral("fleet link: a binary message was ignored")); });
    connect(socket, &QWebSocket::pong, this, [this] { m_pongTimer.stop(); });
    m_socket = socket;
    // The attempt's state is set before the socket opens, so that a failure reported early already
    // finds an attempt to end.
    m_attemptOpen = true;
    m_unknownLogged = false;
    m_endReason.clear();
    // One deadline covers connecting, the upgrade and the wait for the welcome, since only
    // onWelcome or the attempt's end stops it.
    m_handshakeTimer.start(m_timing.handshakeMs);
    socket->open(QNetworkRequest(m_settings.url));
}

void FleetLink::onConnected()
{
    const std::optional<quint16> udpPort = m_reach.udpPort ? m_reach.udpPort() : std::nullopt;
    const QJsonObject hello{
        {QStringLiteral("type"), QStringLiteral("hello")},
        {QStringLiteral("version"), 1},
        {QStringLiteral("name"), m_settings.name},
        {QStringLiteral("token"), QString::fromUtf8(m_settings.token)},
        {QStringLiteral("udp_port"), udpPort ? QJsonValue(int(*udpPort)) : QJsonValue()},
        {QStringLiteral("folder"), m_reach.folder ? m_reach.folder() : QString()}};
    send(QJsonDocument(hello).toJson(QJsonDocument::Compact));
}

void FleetLink::onStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::UnconnectedState)
        attemptEnded();
}

void FleetLink::onText(const QString& text)
{
    if (!m_socket)
        return;
    // Qt holds incoming messages to kMaxMessageBytes of bytes; the decoded text is no longer.
    if (text.size() > kMaxMessageBytes) {
        endAttempt(QStringLiteral("a message over 64 KiB"));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (!document.isObject()) {
        logOnce(QStringLiteral("fleet link: a message that is not a JSON object was ignored"));
        return;
    }
    const QJsonObject message = document.object();
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("welcome")) {
        // A repeated welcome is ignored; it would otherwise restart m_upSince and emit up() again.
        if (!m_up)
            onWelcome();
        return;
    }
    if (type == QLatin1String("refused")) {
        endAttempt(QStringLiteral("the fleet refused the link: %1")
                       .arg(shownText(message.value(QLatin1String("reason")).toString())));
        return;
    }
    // A command that comes before the welcome is not run but falls through to the ignored messages
    // below.
    if (type == QLatin1String("command") && m_up) {
        onCommand(message);
        return;
    }
    if (!m_unknownLogged) {
        m_unknownLogged = true;
        m_log(QStringLiteral("fleet link: a message of type \"%1\" was ignored (logged once)")
                  .arg(shownText(type)));
    }
}

void FleetLink::onWelcome()
{
    m_handshakeTimer.stop();
    m_up = true;
    m_upSince.start();
    m_pingTimer.start(m_timing.pingIntervalMs);
    m_lastProblem.clear();
    m_log(QStringLiteral("fleet link up: %1 as %2").arg(shownUrl(), m_settings.name));
    emit up();
}

void FleetLink::onCommand(const QJsonObject& message)
{
    CheckedCommand checked = CheckLinkCommand(message);
    // Without an id there is nothing to address an outcome to, so this is the one refusal that is
    // only logged.
    if (checked.id.isEmpty()) {
        logOnce(QStringLiteral("fleet link: a command without a usable id was dropped"));
        return;
    }
    if (!checked.command) {
        send(OutcomeMessage(checked.id, checked.refusal));
        return;
    }
    if (m_waiting.size() >= kMaxWaitingCommands) {
        send(OutcomeMessage(checked.id, QStringLiteral("refused: too many commands")));
        return;
    }
    m_waiting.push_back(std::move(*checked.command));
    if (!m_commandTimer.isActive())
        m_commandTimer.start();
}

void FleetLink::serveOneCommand()
{
    if (m_waiting.empty() || !m_up)
        return;
    // The command leaves the queue before the target runs, because a link that ends meanwhile
    // clears m_waiting.
    const LinkCommand command = std::move(m_waiting.front());
    m_waiting.pop_front();
    const QString outcome =
        m_target.sendRemote(command.frame, command.desk, command.kind, command.vehicle);
    // The target may have served events; the link may be gone by now.
    if (m_up)
        send(OutcomeMessage(command.id, outcome));
    if (!m_waiting.empty())
        m_commandTimer.start();
}

void FleetLink::send(const QByteArray& message)
{
    if (!m_socket)
        return;
    m_socket->sendTextMessage(QString::fromUtf8(message));
    // The socket is tested again because sending may itself end the attempt, which sets m_socket
    // to null.
    if (m_socket && m_socket->bytesToWrite() > kMaxUnsentBytes)
        endAttempt(QStringLiteral("the fleet does not take what the station sends"));
}

void FleetLink::endAttempt(const QString& reason)
{
    if (!m_socket || !m_attemptOpen)
        return;
    // The first reason wins, and it is stored before abort() because attemptEnded may run inside
    // that call and reads it.
    if (m_endReason.isEmpty())
        m_endReason = reason;
    m_socket->abort();
    // abort() usually reports the end at once; where it does not, the state change follows.
    attemptEnded();
}

void FleetLink::attemptEnded()
{
    if (!m_attemptOpen)
        return;
    m_attemptOpen = false;
    m_handshakeTimer.stop();
    m_pingTimer.stop();
    m_pongTimer.stop();
    m_commandTimer.stop();
    // Commands still waiting are dropped without an outcome and are not carried over to the next
    // link.
    m_waiting.clear();

    QString reason = m_endReason;
    // Without a reason of our own, a close code or text from the socket comes first, then its
    // error.
    if (reason.isEmpty() && m_socket) {
        if (m_socket->closeCode() != QWebSocketProtocol::CloseCodeNormal ||
            !m_socket->closeReason().isEmpty())
            reason = QStringLiteral("the link was closed (%1 %2)")
                         .arg(int(m_socket->closeCode()))
                         .arg(shownText(m_socket->closeReason()));
        else if (m_socket->error() != QAbstractSocket::UnknownSocketError)
            reason = shownText(m_socket->errorString());
        else
            reason = QStringLiteral("the link was closed");
    }
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        // Deletion is deferred because this may be running inside one of the socket's own signals.
        m_socket->deleteLater();
        m_socket = nullptr;
    }

    const bool wasUp = m_up;
    m_up = false;
    // Only a link that stayed up for stableMs resets the delay, so one that is welcomed and soon
    // dropped keeps backing off. With a first delay of 1000 and a longest of 5000, the waits run
    // 1000, 2000, 4000, 5000, 5000.
    if (wasUp && m_upSince.elapsed() >= m_timing.stableMs)
        m_nextRetryMs = m_timing.firstRetryMs;
    const int delay = m_nextRetryMs;
    m_nextRetryMs = std::min(delay * 2, m_timing.longestRetryMs);
    m_retryTimer.start(delay);

    if (wasUp) {
        m_lastProblem = reason;
        m_log(QStringLiteral("fleet link lost: %1").arg(reason));
        emit lost();
    } else {
        logOnce(QStringLiteral("fleet link to %1 not up: %2").arg(shownUrl(), reason));
    }
    emit attemptFailed(reason);
}

void FleetLink::logOnce(const QString& line)
{
    // Only the latest problem is compared, so a station retrying against the same failure logs it
    // once, while two alternating problems are logged each time.
    if (line == m_lastProblem)
        return;
    m_lastProblem = line;
    m_log(line);
}
