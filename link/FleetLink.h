#pragma once
// FleetLink: the station's link to the fleet service, opened outward so that a station behind NAT
// or a firewall works and the station itself never listens.
//
// A WebSocket client (wire protocol: one JSON object per text message). It opens the URL without
// an Origin header, sends the hello (name, token, the UDP port its reports leave from, its
// working folder) and waits for the welcome; from then on it takes commands, checks each one
// (LinkCommand.h), hands what passes to the station through RemoteCommandTarget and answers every
// command with its outcome. Qt's client has neither a handshake timeout nor a keepalive, so the
// link has its own: the welcome must come within LinkTiming::handshakeMs of the open, and while
// up a ping goes out every pingIntervalMs and a pong must follow within pongDeadlineMs. Any end
// (refused, closed, a deadline, a message over 64 KiB, the fleet gone) is followed by a new
// attempt after a back-off that starts at firstRetryMs and doubles up to longestRetryMs, back at
// the start after a link that stayed up stableMs or more. Nothing is ever asked of the operator;
// up() and lost() come once per change, and a line on the log says why an attempt failed, once
// until the reason changes. The token is never logged.
//
// Everything runs on the event loop of the thread that owns the object, and nothing waits:
// commands are queued (at most kMaxWaitingCommands; beyond that "refused: too many commands") and
// handed to the target one per pass of the event loop, so a burst of commands never holds up the
// serial port's events. A fleet that stops reading what the station sends ends the link once
// kMaxUnsentBytes are waiting.

#include "link/LinkCommand.h"
#include "link/LinkSettings.h"
#include "link/LinkTiming.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <functional>
#include <optional>

// Where the link's commands go: the station writes the frame or says why not, at once.
class RemoteCommandTarget
{
public:
    virtual ~RemoteCommandTarget() = default;
    // The outcome: kOutcomeSent, kOutcomePortClosed, kOutcomePortBusy, kOutcomeShuttingDown.
    virtual QString sendRemote(const QString& frame, const QString& desk, const QString& kind,
                               const QString& vehicle) = 0;
};

// What the hello says of how the station's reports reach the fleet, read when each link opens.
struct StationReach
{
    // The local UDP port of the redirect socket while forwarding is on; nothing otherwise.
    std::function<std::optional<quint16>()> udpPort;
    // The working folder (absolute), where the daily logs are written.
    std::function<QString()> folder;
};

class FleetLink : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxWaitingCommands = 64;
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    static constexpr qint64 kMaxUnsentBytes = 256 * 1024;

    using Log = std::function<void(const QString& line)>;

    FleetLink(FleetLinkSettings settings, RemoteCommandTarget& target, StationReach reach,
              LinkTiming timing = {}, QObject* parent = nullptr);
    ~FleetLink() override;

    // Where the link's log lines go; standard error ("ombrel: ...") unless set.
    void setLog(Log log);

    // Opens the first link; the link keeps itself going from then on.
    void start();

    bool isUp() const { return m_up; }
    // The delay before the next attempt, as the back-off stands now.
    int nextRetryMs() const { return m_nextRetryMs; }
    // Commands taken and not yet handed to the target.
    int waitingCommands() const { return int(m_waiting.size()); }
    QUrl url() const { return m_settings.url; }

signals:
    void up();
    void lost();
    // An attempt ended before the link came up, or a link went down; with the reason.
    void attemptFailed(const QString& reason);

private:
    void open();
    void onConnected();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onText(const QString& text);
    void onWelcome();
    void onCommand(const QJsonObject& message);
    void serveOneCommand();
    void send(const QByteArray& message);
    void endAttempt(const QString& reason);
    void attemptEnded();
    void logOnce(const QString& line);
    QString shownUrl() const;

    FleetLinkSettings m_settings;
    RemoteCommandTarget& m_target;
    StationReach m_reach;
    LinkTiming m_timing;
    Log m_log;

    QPointer<QWebSocket> m_socket;
    QTimer m_handshakeTimer;
    QTimer m_pingTimer;
    QTimer m_pongTimer;
    QTimer m_retryTimer;
    QTimer m_commandTimer;
    QElapsedTimer m_upSince;
    std::deque<LinkCommand> m_waiting;

    bool m_up = false;
    bool m_attemptOpen = false;
    bool m_unknownLogged = false;
    QString m_endReason;   // why the current attempt is ending, when the link ended it
    QString m_lastProblem; // the last reason logged, so a retrying failure is logged once
    int m_nextRetryMs = 0;
};
