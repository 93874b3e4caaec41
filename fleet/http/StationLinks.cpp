/*
 * Runs the fleet's end of the stations' WebSocket links from upgrade to close. take() wraps a
 * socket in a Link and wires its signals; received() hands the first message to hello(), which
 * checks it and enters the link in m_named, and reads later ones as outcomes. send() finds the
 * link through m_named and notes the command's id in waiting, until received(), forget() or drop()
 * takes it out. A link ends in two steps: drop() ends it for callers and starts the close, then
 * lost() frees it once the socket has disconnected.
 */
#include "fleet/http/StationLinks.h"

#include "fleet/core/Log.h"
#include "fleet/http/RequestGuard.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QWebSocket>

namespace fleet {

namespace {

const QString kWrongStation = QStringLiteral("unknown station or wrong token");
// WebSocket leaves the codes 4000 to 4999 to applications, so these cannot collide with the
// protocol's own.
constexpr int kCloseRefused = 4401;
constexpr int kCloseReplaced = 4409;
constexpr int kCloseBadHello = 4400;

// An IPv6 socket shows an IPv4 peer as ::ffff:a.b.c.d; it is written as a.b.c.d here, so that the
// address and port built in hello() read the same on either kind of socket.
QString peerText(const QHostAddress& peer)
{
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : peer.toString();
}

QString json(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// "link lost" is not accepted: drop() gives that outcome itself, so a station cannot send it.
bool validOutcome(const QString& outcome)
{
    static const QSet<QString> plain = {QStringLiteral("sent"), QStringLiteral("port closed"),
                                        QStringLiteral("port busy"),
                                        QStringLiteral("shutting down")};
    if (plain.contains(outcome))
        return true;
    const QString prefix = QStringLiteral("refused: ");
    // The prefix has 9 characters, so a refusal is 10 to 209 long: an empty reason fails, and so
    // does one of 201.
    if (!outcome.startsWith(prefix) || outcome.size() == prefix.size() ||
        outcome.size() > prefix.size() + 200)
        return false;
    // Control characters are turned away, line breaks and the range 0x80 to 0x9f among them; other
    // characters beyond ASCII pass.
    for (const QChar c : outcome)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            return false;
    return true;
}

// Made by take() and deleted by lost() or the destructor. The timers are members, so they end with
// the link; the socket is a child of StationLinks and is released with deleteLater().
struct StationLinks::Link
{
    QWebSocket* socket = nullptr;
    QString name; // once welcomed
    // Set by hello() and cleared by drop(), which emits linkDown only if it was set.
    bool welcomed = false;
    // Lets drop() do its work once, though a timer, a bad message and the disconnect may each ask
    // for it.
    bool closing = false;
    QTimer hello;
    QTimer silence;
    QTimer ping;
    QSet<QString> waiting;    // ids of the commands sent, not yet answered
    QSet<QString> identities; // the Position::station values its reports carry
    QSet<QString> unknownTypes;
};

StationLinks::StationLinks(QHash<QString, QByteArray> tokens, StationLinkLimits limits,
                           QObject* parent)
    : QObject(parent), m_tokens(std::move(tokens)), m_limits(limits)
{
}

// Each socket is disconnected from this before the abort; otherwise the abort could run lost(),
// which changes m_links during the loop and deletes the same link. No outcome or linkDown is
// emitted here.
StationLinks::~StationLinks()
{
    for (Link* link : std::as_const(m_links)) {
        link->socket->disconnect(this);
        link->socket->abort();
        link->socket->deleteLater();
        delete link;
    }
}

// Links being closed still count until lost() removes them. With the default of 64, the 65th
// socket is refused.
bool StationLinks::hasRoom() const
{
    return m_links.size() < m_limits.maxLinks;
}

// Takes over the socket in either case: without room it is aborted and deleted here.
void StationLinks::take(QWebSocket* socket)
{
    if (!hasRoom()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto* link = new Link;
    link->socket = socket;
    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(quint64(m_limits.maxMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(m_limits.maxMessageBytes));
    m_links.append(link);
    link->hello.setSingleShot(true);
    connect(&link->hello, &QTimer::timeout, socket,
            [this, link] { drop(link, kCloseBadHello, QStringLiteral("no hello")); });
    link->hello.start(m_limits.helloMs);
    link->silence.setSingleShot(true);
    connect(&link->silence, &QTimer::timeout, socket,
            [this, link] { drop(link, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("silent")); });
    link->silence.start(m_limits.silentMs);
    // The pong restarts the silence timer, so an idle station stays linked. With the defaults, the
    // ping at 20 s moves the end of silence from 60 s to about 80 s.
    connect(&link->ping, &QTimer::timeout, socket, [link] { link->socket->ping(); });
    link->ping.start(m_limits.pingMs);
    // These lambdas hold the bare link pointer. lost() and the destructor disconnect the socket
    // from this before deleting the link, so none of them runs with a freed one.
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, link](const QString& message) { received(link, message); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, link](const QByteArray&) {
        link->silence.start(m_limits.silentMs);
        if (!link->unknownTypes.contains(QStringLiteral("(binary)"))) {
            link->unknownTypes.insert(QStringLiteral("(binary)"));
            logLine(QStringLiteral("station link %1: a binary message, ignored")
                        .arg(link->name.isEmpty() ? peerText(link->socket->peerAddress())
                                                  : link->name));
        }
    });
    connect(socket, &QWebSocket::pong, this,
            [this, link](quint64, const QByteArray&) { link->silence.start(m_limits.silentMs); });
    connect(socket, &QWebSocket::disconnected, this, [this, link] { lost(link); });
}

// Text that is not a JSON object gives an empty object and so an empty type: before the welcome
// that ends the link, afterwards it is ignored like any unknown type.
void StationLinks::received(Link* link, const QString& text)
{
    link->silence.start(m_limits.silentMs);
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = message.value(QStringLiteral("type")).toString();
    if (!link->welcomed) {
        if (type != QLatin1String("hello")) {
            drop(link, kCloseBadHello, QStringLiteral("the first message must be the hello"));
            return;
        }
        hello(link, message);
        return;
    }
    if (type == QLatin1String("outcome")) {
        const QString id = message.value(QStringLiteral("id")).toString();
        const QString outcome = message.value(QStringLiteral("outcome")).toString();
        if (!link->waiting.contains(id))
            return; // answered already, forgotten, or never sent
        // The id stays in waiting, so a proper outcome may still follow; failing that, drop()
        // reports the command as lost.
        if (!validOutcome(outcome)) {
            logLine(QStringLiteral("station link %1: an outcome that is not one, ignored")
                        .arg(link->name));
            return;
        }
        // Removed before the signal, so that a slot which sends the next command finds the place
        // free, and a repeated answer is ignored.
        link->waiting.remove(id);
        emit this->outcome(link->name, id, outcome);
        return;
    }
    // Cutting the type to 32 characters and stopping at 16 types bounds what one link can add to
    // the log. Types that share their first 32 characters count as one.
    const QString shown = type.left(32);
    if (!link->unknownTypes.contains(shown) && link->unknownTypes.size() < 16) {
        link->unknownTypes.insert(shown);
        logLine(QStringLiteral("station link %1: messages of type \"%2\" are ignored")
                    .arg(link->name, shown));
    }
}

void StationLinks::hello(Link* link, const QJsonObject& message)
{
    const QJsonValue name = message.value(QStringLiteral("name"));
    const QJsonValue token = message.value(QStringLiteral("token"));
    const QJsonValue port = message.value(QStringLiteral("udp_port"));
    const QJsonValue folder = message.value(QStringLiteral("folder"));
    // toInt() gives 0 for a number that is not whole, so a port of 5000.5 fails the equality;
    // 70000 passes it and fails the range. A missing or null port or folder is allowed.
    const bool wellFormed =
        message.value(QStringLiteral("version")).toInt() == 1 && name.isString() &&
        token.isString() && !name.toString().isEmpty() && name.toString().size() <= 64 &&
        (port.isNull() || port.isUndefined() ||
         (port.isDouble() && port.toDouble() == double(port.toInt()) && port.toInt() >= 1 &&
          port.toInt() <= 65535)) &&
        (folder.isNull() || folder.isUndefined() || folder.isString());
    if (!wellFormed) {
        link->socket->sendTextMessage(
            json({{QStringLiteral("type"), QStringLiteral("refused")},
                  {QStringLiteral("reason"), QStringLiteral("the hello is not one")}}));
        drop(link, kCloseBadHello, QStringLiteral("bad hello"));
        return;
    }
    // Compared with something of a token's size whether the name is known or not.
    const auto known = m_tokens.constFind(name.toString());
    const QByteArray expected =
        known != m_tokens.cend() ? *known : QByteArray(32, '\x01');
    // The token is compared first, so the comparison also runs for an unknown name; the second
    // test then refuses that name whatever the comparison gave.
    const bool matches = tokenEquals(token.toString().toUtf8(), expected) &&
                         known != m_tokens.cend();
    if (!matches) {
        logLine(QStringLiteral("station link from %1: refused (unknown station or wrong token)")
                    .arg(peerText(link->socket->peerAddress())));
        link->socket->sendTextMessage(json({{QStringLiteral("type"), QStringLiteral("refused")},
                                            {QStringLiteral("reason"), kWrongStation}}));
        drop(link, kCloseRefused, kWrongStation);
        return;
    }
    // Left running, this timer would close the welcomed link as one that sent no hello.
    link->hello.stop();
    link->welcomed = true;
    link->name = name.toString();
    link->identities.insert(link->name);
    if (port.isDouble())
        link->identities.insert(
            QStringLiteral("%1:%2").arg(peerText(link->socket->peerAddress())).arg(port.toInt()));
    if (folder.isString() && !folder.toString().isEmpty()) {
        // Both spellings are kept, since a report may carry either. The canonical one is empty
        // when the path does not exist on this machine.
        link->identities.insert(QDir::cleanPath(folder.toString()));
        const QString canonical = QFileInfo(folder.toString()).canonicalFilePath();
        if (!canonical.isEmpty())
            link->identities.insert(canonical);
    }
    // The old link goes before the new one is entered, so listeners get its lost commands and
    // linkDown while the name is unlinked, and linkUp after that.
    if (Link* before = m_named.value(link->name)) {
        m_named.remove(link->name);
        drop(before, kCloseReplaced, QStringLiteral("replaced"));
    }
    m_named.insert(link->name, link);
    link->socket->sendTextMessage(json({{QStringLiteral("type"), QStringLiteral("welcome")},
                                        {QStringLiteral("name"), link->name}}));
    logLine(QStringLiteral("station link %1 up (from %2)")
                .arg(link->name, peerText(link->socket->peerAddress())));
    emit linkUp(link->name);
}

// Ends a link for callers at once: timers stopped, name released, waiting commands reported, then
// linkDown. The Link itself lives on until lost().
void StationLinks::drop(Link* link, int code, const QString& reason)
{
    if (link->closing)
        return;
    link->closing = true;
    link->hello.stop();
    link->silence.stop();
    link->ping.stop();
    // Its commands are lost now, not when the close is done.
    if (link->welcomed && m_named.value(link->name) == link)
        m_named.remove(link->name);
    // From here on the signals and the close use local copies, because a slot may call back into
    // this class and the link may be gone afterwards. Emptying waiting also keeps an id from being
    // reported twice.
    const QSet<QString> waiting = std::exchange(link->waiting, {});
    const QString name = link->name;
    const bool welcomed = std::exchange(link->welcomed, false);
    const QPointer<QWebSocket> socket = link->socket;
    for (const QString& id : waiting)
        emit outcome(name, id, QStringLiteral("link lost"));
    if (welcomed) {
        logLine(QStringLiteral("station link %1 down (%2)").arg(name, reason));
        emit linkDown(name);
    }
    // Last: closing may end the link (and free it) at once.
    if (!socket)
        return;
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
    // A peer that never answers the close is cut off.
    if (socket)
        QTimer::singleShot(2000, socket, [socket] {
            if (socket)
                socket->abort();
        });
}

// Runs when the socket has disconnected. If the peer went first, drop() has not run yet and must
// do so before the delete, or the waiting commands would get no outcome.
void StationLinks::lost(Link* link)
{
    if (!link->closing)
        drop(link, QWebSocketProtocol::CloseCodeNormal, QStringLiteral("closed"));
    m_links.removeOne(link);
    link->socket->disconnect(this);
    // Not deleted directly, because this runs inside the socket's own disconnected signal.
    link->socket->deleteLater();
    delete link;
}

QStringList StationLinks::linkedNames() const
{
    QStringList names = m_named.keys();
    // The hash has no fixed order; sorting gives callers a stable list.
    names.sort();
    return names;
}

bool StationLinks::isLinked(const QString& name) const
{
    return m_named.contains(name);
}

// Tries the cheap matches first: a linked name, then the identities from the hellos. The file
// system is asked only for an absolute path that matched neither.
QString StationLinks::stationFor(const QString& positionStation) const
{
    if (positionStation.isEmpty())
        return {};
    if (m_named.contains(positionStation))
        return positionStation;
    for (auto it = m_named.cbegin(); it != m_named.cend(); ++it)
        if (it.value()->identities.contains(positionStation))
            return it.key();
    // A followed folder is named as --follow gave it, which may go through a symbolic link; the
    // station names its working folder as the system has it.
    if (positionStation.startsWith(QLatin1Char('/'))) {
        // If /data/current is a symbolic link to /srv/north, a report naming the first finds the
        // station whose hello gave the second.
        const QString canonical = QFileInfo(positionStation).canonicalFilePath();
        if (!canonical.isEmpty() && canonical != positionStation)
            for (auto it = m_named.cbegin(); it != m_named.cend(); ++it)
                if (it.value()->identities.contains(canonical))
                    return it.key();
    }
    return {};
}

// True means the command was handed to the socket, not that it was carried out; that comes with
// the outcome signal. why must point to a string and is written only on failure.
bool StationLinks::send(const QString& station, const LinkCommand& command, QString* why)
{
    Link* link = m_named.value(station);
    if (!link) {
        *why = QStringLiteral("station %1 is not linked").arg(station);
        return false;
    }
    if (link->waiting.size() >= m_limits.maxWaiting) {
        *why = QStringLiteral("station %1 has %2 commands waiting").arg(station).arg(link->waiting.size());
        return false;
    }
    // Ids must differ among the commands waiting on a link: the set holds each once, and the first
    // valid outcome removes it.
    link->waiting.insert(command.id);
    link->socket->sendTextMessage(json({
        {QStringLiteral("type"), QStringLiteral("command")},
        {QStringLiteral("id"), command.id},
        {QStringLiteral("kind"), command.kind},
        {QStringLiteral("vehicle"), command.vehicle},
        {QStringLiteral("text"), command.text},
        {QStringLiteral("desk"), command.desk},
    }));
    return true;
}

// Frees the command's place under maxWaiting. A late answer then fails the waiting test in
// received(), and drop() no longer reports the id. Nothing happens if the station is not linked.
void StationLinks::forget(const QString& station, const QString& id)
{
    if (Link* link = m_named.value(station))
        link->waiting.remove(id);
}

} // namespace fleet
