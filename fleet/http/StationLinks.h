#pragma once
// The links stations open to the fleet (WebSocket /api/station, the station always the client):
// the hello and its token, the commands sent on a link and the outcomes that come back. The
// protocol is the station link's (docs/fleet.md):
//   station -> fleet  {"type":"hello","version":1,"name":...,"token":...,"udp_port":N|null,
//                      "folder":...}     within helloMs of the upgrade, else the link is closed
//   fleet -> station  {"type":"welcome","name":...}, or {"type":"refused","reason":...} and
//                      close 4401 (the same reason for an unknown name and a wrong token)
//   fleet -> station  {"type":"command","id":...,"kind":"poll"|"message","vehicle":"12",
//                      "text":...,"desk":...}
//   station -> fleet  {"type":"outcome","id":...,"outcome":...}
// A second link with a name replaces the first (closed 4409 "replaced") once it is welcomed. A
// link that sends nothing (no message, no ping) for silentMs is dropped; a message over 64 KiB
// ends it. Unknown types are ignored, logged once per link. Tokens are compared in constant time
// and never logged.
//
// A link says how its station's reports reach the fleet, so that a vehicle's last report leads to
// the link: the station's name (a [Stations] name for its sender address), its redirect socket's
// address and port (the link's peer address with the hello's udp_port), and its working folder
// (the station of a followed folder's reports).

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QWebSocket;

namespace fleet {

struct StationLinkLimits
{
    int helloMs = 5000;
    int silentMs = 60'000;
    int pingMs = 20'000;  // the fleet's own pings, so a quiet station still answers something
    int maxLinks = 64;    // links open at once (welcomed or not)
    int maxWaiting = 64;  // commands waiting for their outcome on one link
    qint64 maxMessageBytes = 64 * 1024;
};

struct LinkCommand
{
    QString id;
    QString kind; // poll or message
    QString vehicle;
    QString text;
    QString desk;
};

class StationLinks : public QObject
{
    Q_OBJECT
public:
    // tokens: each station's token by name ([Stations] Name=token file).
    StationLinks(QHash<QString, QByteArray> tokens, StationLinkLimits limits = {},
                 QObject* parent = nullptr);
    ~StationLinks() override;

    // Whether one more link may be taken now (the upgrade is refused with 503 otherwise).
    bool hasRoom() const;
    // Takes an upgraded WebSocket on /api/station; it waits for its hello.
    void take(QWebSocket* socket);

    QStringList linkedNames() const;
    bool isLinked(const QString& name) const;
    // The linked station whose reports carry this Position::station, or empty.
    QString stationFor(const QString& positionStation) const;

    // Sends the command on the station's link; false with `why` when it cannot (not linked, too
    // many commands waiting on the link).
    bool send(const QString& station, const LinkCommand& command, QString* why);
    // Forgets a command that waits (its answer no longer counts).
    void forget(const QString& station, const QString& id);

    int openLinks() const { return int(m_links.size()); }

signals:
    // The station's answer to a command, or "link lost" for each command that waited on a link
    // that went away.
    void outcome(const QString& station, const QString& id, const QString& outcome);
    void linkUp(const QString& name);
    void linkDown(const QString& name);

private:
    struct Link;
    void received(Link* link, const QString& message);
    void hello(Link* link, const QJsonObject& message);
    void drop(Link* link, int code, const QString& reason);
    void lost(Link* link);

    QHash<QString, QByteArray> m_tokens;
    StationLinkLimits m_limits;
    QList<Link*> m_links;          // every open link, welcomed or not
    QHash<QString, Link*> m_named; // the welcomed link of each station
};

// Whether an outcome from a station reads as one: sent, port closed, port busy, shutting down,
// or "refused: " and a reason of printable characters (at most 200).
bool validOutcome(const QString& outcome);

} // namespace fleet
