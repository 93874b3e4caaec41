/*
 * Serves the dashboard over HTTP and WebSocket on one listening port. verdict() judges a request's
 * head before it is served; handleRequest() then takes that same head and sends it on to a write
 * route, a chunked download, work for the store, a tile or a direct answer, after which the
 * connection closes. On the live side publish() gathers positions in m_pending and flushLive()
 * sends them in batches, while broadcast() flushes those first so that messages keep their order.
 * Both share m_pages, and a page whose unsent bytes would pass its budget is dropped. start() must
 * succeed before anything is served.
 */
#include "fleet/http/DashboardServer.h"

#include "fleet/core/Log.h"
#include "fleet/core/RadioCommand.h"
#include "fleet/export/Export.h"
#include "fleet/http/ExportDownload.h"
#include "fleet/http/StationLinks.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <memory>

namespace fleet {

namespace {

// /api/events answers at most this many events at once.
constexpr int kMaxEventsAnswered = 5000;

// The vehicles now carry at most this much of each text (a report's text may hold 32 KiB, and the
// page shows a line of it); "text_cut" says when some was left out.
constexpr qsizetype kVehicleTextMax = 1024;

// Shortens the three free texts of a vehicle in place, counted in QChars: a text of 3000 becomes
// its first 1024 and the vehicle gets "text_cut". A key that is missing or is no string reads as
// empty and is left alone.
void cutLongTexts(QJsonArray& vehicles)
{
    static const QString keys[] = {QStringLiteral("text"), QStringLiteral("field5"),
                                   QStringLiteral("field6")};
    for (qsizetype i = 0; i < vehicles.size(); ++i) {
        QJsonObject o = vehicles[i].toObject();
        bool cut = false;
        for (const QString& key : keys) {
            const QString text = o.value(key).toString();
            if (text.size() > kVehicleTextMax) {
                o.insert(key, text.left(kVehicleTextMax));
                cut = true;
            }
        }
        if (cut) {
            o.insert(QStringLiteral("text_cut"), true);
            // The object is a copy taken out of the array, so a cut one has to be put back;
            // vehicles with short texts are not written again.
            vehicles[i] = o;
        }
    }
}


QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

DashboardServer::Answer jsonDocAnswer(const QJsonDocument& document)
{
    return {200, "application/json", document.toJson(QJsonDocument::Compact), {}};
}

// Two kinds of nothing come back, and ok tells them apart: an empty text means no bound (ok true),
// an unreadable one is an error (ok false). Callers must look at ok before they use the result.
// "2026-12-23T10:40:00+02:00" gives 08:40 UTC, and the same text without an offset gives 10:40
// UTC.
std::optional<QDateTime> parseTime(const QString& text, bool* ok)
{
    *ok = true;
    if (text.isEmpty())
        return std::nullopt;
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) {
        *ok = false;
        return std::nullopt;
    }
    if (t.timeSpec() == Qt::LocalTime && !text.endsWith(QLatin1Char('Z')))
        t.setTimeSpec(Qt::UTC); // a time without an offset is taken as UTC
    return t.toUTC();
}

bool isLoopback(const QHostAddress& address)
{
    return address.isLoopback();
}

// A request target as a URL of its own: the path stays a path even when it starts with "//".
QUrl targetUrl(const QByteArray& target)
{
    const qsizetype mark = target.indexOf('?');
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("localhost"));
    url.setPath(QString::fromUtf8(mark < 0 ? target : target.left(mark)), QUrl::TolerantMode);
    if (mark >= 0)
        url.setQuery(QString::fromUtf8(target.mid(mark + 1)), QUrl::TolerantMode);
    return url;
}

// The health answer for an asker who neither holds the token nor sits on this machine: the
// status and the figures, no names of files, servers or users.
QJsonObject publicHealth(const QJsonObject& health)
{
    QJsonObject out;
    // The filter goes by the type of the value, not by a list of names: numbers and booleans pass,
    // while strings other than "status", arrays and objects are left out. A new health entry that
    // names something must therefore stay a string, an array or an object.
    for (auto it = health.begin(); it != health.end(); ++it)
        if (it.key() == QLatin1String("status") || it.value().isDouble() || it.value().isBool())
            out.insert(it.key(), it.value());
    return out;
}

// The media type of a Content-Type header, without its parameters, in lower case.
QByteArray mediaType(const QByteArray& contentType)
{
    // "Application/JSON; charset=utf-8" becomes "application/json", which is what write() compares
    // with.
    const qsizetype semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

} // namespace

DashboardServer::Answer DashboardServer::textAnswer(int status, const QString& text)
{
    return {status, "text/plain; charset=utf-8", text.toUtf8() + '\n', {}};
}

// QJsonDocument holds an object or an array, not a bare value. Such a value is wrapped in an array
// and the brackets are taken off again: 5 is written as [5] and sent as 5.
DashboardServer::Answer DashboardServer::jsonAnswer(int status, const QJsonValue& value)
{
    QByteArray body;
    if (value.isObject())
        body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        body = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return {status, "application/json", body, {}};
}

// The one answer a write request owes its client, shared by the copies of its Reply. The first
// send() wins and later ones do nothing. When the last copy goes without an answer, the destructor
// sends a 500, so a handler that drops its Reply does not leave the client waiting. It writes to
// the socket, so it belongs on the socket's thread.
struct DashboardServer::Reply::State
{
    QPointer<DashboardServer> server;
    QPointer<QTcpSocket> socket;
    QByteArray host;
    bool answered = false;

    void send(const Answer& answer)
    {
        if (answered)
            return;
        // Set before the pointers are looked at: with the client gone the answer counts as given,
        // and neither a second call nor the destructor tries again.
        answered = true;
        if (!server || !socket)
            return; // the server stopped, or the client went away meanwhile
        // The body goes out without a question about HEAD, because a Reply is made for the other
        // methods alone (see handleRequest()).
        socket->write(server->encode(answer, host, true));
        socket->disconnectFromHost();
    }
    ~State()
    {
        send(textAnswer(500, QStringLiteral("the request was dropped unanswered")));
    }
};

// A Reply without a state, such as one that was moved from, swallows the answer.
void DashboardServer::Reply::operator()(const Answer& answer) const
{
    if (m_state)
        m_state->send(answer);
}

// Lets a handler that works for a while see whether an answer would still reach somebody: not yet
// answered, the server still there and the socket still connected.
bool DashboardServer::Reply::alive() const
{
    return m_state && !m_state->answered && m_state->server && m_state->socket &&
           m_state->socket->state() == QAbstractSocket::ConnectedState;
}

// Prepares the policy, the tiles and the timers but opens no port; that is left to start(). The
// options are the server's own copy, because local tiles overwrite the tile address and the
// attribution in them.
DashboardServer::DashboardServer(DashboardBackend& backend, DashboardOptions options,
                                 QObject* parent)
    : QAbstractHttpServer(parent), m_backend(backend), m_options(std::move(options)),
      m_webSockets(std::make_unique<QWebSocketServer>(QStringLiteral("ombrel-fleet"),
                                                      QWebSocketServer::NonSecureMode))
{
    m_policy.loopback = isLoopback(m_options.address);
    m_policy.token = m_options.token;
    m_policy.publicOrigin = m_options.publicOrigin;
    if (m_options.localTiles) {
        // Same origin: the page's images come from here alone.
        m_tileReader = std::make_unique<TileReader>(*m_options.localTiles);
        m_options.tiles = QStringLiteral("tiles/{z}/{x}/{y}");
        m_options.tileAttribution = m_options.localTiles->attribution;
    }
    // A tile template with braces, as {z}/{x}/{y}, is no proper URL; with the braces replaced it
    // can be parsed, {z} as _z_. Path, query and fragment are then cut away, and what stays goes
    // into the image sources of the page's policy. The relative template of local tiles has no
    // host and leaves m_tileOrigin empty.
    const QUrl tiles(QString(m_options.tiles)
                         .replace(QLatin1Char('{'), QLatin1Char('_'))
                         .replace(QLatin1Char('}'), QLatin1Char('_')));
    if (!m_options.tiles.isEmpty() && tiles.isValid() && !tiles.host().isEmpty())
        m_tileOrigin = tiles.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                           .toString()
                           .toUtf8();
    connect(m_webSockets.get(), &QWebSocketServer::newConnection, this,
            &DashboardServer::takeWebSockets);
    m_liveTimer.setSingleShot(true);
    connect(&m_liveTimer, &QTimer::timeout, this, &DashboardServer::flushLive);
    // Looks at the backlog of the pages ten times a second. takeWebSockets() starts it with a page
    // and it stops when the last one leaves.
    m_pageTimer.setInterval(100);
    connect(&m_pageTimer, &QTimer::timeout, this, &DashboardServer::checkPages);
}

DashboardServer::~DashboardServer()
{
    for (QWebSocket* page : std::as_const(m_pages)) {
        // Disconnected first: abort() makes the page report that it closed, and the slot connected
        // in takeWebSockets() would then take it out of m_pages while this loop walks over that
        // list.
        page->disconnect(this);
        page->abort();
        page->deleteLater();
    }
}

// Opens the port and completes what depends on its number, then hands the listener to the HTTP
// server. False comes with a reason in error, and m_tcp is null again after a failed listen, so
// openConnections() and maxConnections() give 0.
bool DashboardServer::start(QString* error)
{
    // Without a token or desks anyone who reaches the port could read the fleet, so such a setup
    // is accepted on a loopback address alone. It is checked before the port is opened.
    if (!m_policy.loopback && m_options.token.isEmpty() && m_options.desks.isEmpty()) {
        *error = QStringLiteral("the dashboard on %1 is reachable from other machines: it needs "
                                "--token-file FILE")
                     .arg(m_options.address.toString());
        return false;
    }
    // The guard asks verdict() about a head and refusal() for the bytes of an answer it gives by
    // itself. Both run on this object, which is also the parent of the listener.
    m_tcp = new GuardedTcpServer(
        m_options.limits, [this](const RequestHead& head) { return verdict(head); },
        [this](int status) { return refusal(status); }, m_webSockets.get(), this);
    m_tcp->setUpgrading([this](QTcpSocket* socket) { upgrading(socket); });
    if (!m_tcp->listen(m_options.address, m_options.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3 (choose another address or port "
                                "with --http ADDRESS:PORT, or --http none for no dashboard)")
                     .arg(m_options.address.toString())
                     .arg(m_options.port)
                     .arg(m_tcp->errorString());
        delete m_tcp;
        m_tcp = nullptr;
        return false;
    }
    // Read back from the listener, not from the options: with port 0 the system picks a free one.
    // The policy and the WebSocket sources below need the real number, so this comes after
    // listen().
    m_policy.port = m_tcp->serverPort();
    // The page's WebSocket, under the names this server answers to: 'self' covers it in
    // browsers that follow CSP 3; the names spell it out for those that do not (no IPv6
    // literals: a source list has no syntax for them).
    const QByteArray port = QByteArray::number(m_policy.port);
    QList<QByteArray> sources;
    if (m_policy.loopback) {
        for (const char* name : {"127.0.0.1", "localhost"})
            sources.append("ws://" + QByteArray(name) + ':' + port);
    } else if (m_options.address.protocol() == QAbstractSocket::IPv4Protocol &&
               m_options.address != QHostAddress::AnyIPv4) {
        sources.append("ws://" + m_options.address.toString().toLatin1() + ':' + port);
    }
    if (!m_policy.publicOrigin.isEmpty() && !publicHost(m_policy.publicOrigin).startsWith('['))
        sources.append((m_policy.publicOrigin.startsWith("https:") ? "wss://" : "ws://") +
                       publicHost(m_policy.publicOrigin));
    m_webSocketSources = sources.join(' ');
    // Last, when the policy and the sources are complete: from here on the HTTP server takes the
    // listener's connections, and their answers carry headers built from these fields.
    bind(m_tcp);
    return true;
}

quint16 DashboardServer::port() const
{
    return m_policy.port;
}

int DashboardServer::openConnections() const
{
    return m_tcp ? m_tcp->openConnections() : 0;
}

int DashboardServer::maxConnections() const
{
    return m_tcp ? m_tcp->maxConnections() : 0;
}

// The headers encode() puts on each answer, whether page, data or refusal. Images may come from
// this origin, and from the tile server when one is set; data: images are allowed unless the tiles
// are local. Scripts and styles have no source of their own and fall under default-src, so inline
// ones do not run in the page.
QList<std::pair<QByteArray, QByteArray>> DashboardServer::securityHeaders() const
{
    // Tiles of this machine: images from this origin only.
    QByteArray images = m_tileReader ? "'self'" : "'self' data:";
    if (!m_tileOrigin.isEmpty())
        images += ' ' + m_tileOrigin;
    QByteArray connect = "'self'";
    if (!m_webSocketSources.isEmpty())
        connect += ' ' + m_webSocketSources;
    return {
        {"Content-Security-Policy", "default-src 'self'; img-src " + images + "; connect-src " +
                                        connect +
                                        "; frame-ancestors 'none'; base-uri 'none'; "
                                        "form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
}

// Builds the bytes of an answer, head and body. withBody false serves HEAD: Content-Length still
// tells the size the body would have had. With chunked there is no length, and the caller sends
// the chunks itself after this head. Header names and values go out as given, so a caller must
// keep line breaks out of them.
QByteArray DashboardServer::encode(const Answer& answer, const QByteArray& host, bool withBody,
                                   bool chunked) const
{
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) + "\r\n";
    Q_UNUSED(host);
    for (const auto& [name, value] : securityHeaders())
        out += name + ": " + value + "\r\n";
    for (const auto& [name, value] : answer.headers)
        out += name + ": " + value + "\r\n";
    if (!answer.contentType.isEmpty())
        out += "Content-Type: " + answer.contentType + "\r\n";
    if (chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (answer.status != 204) // an answer without content has no length either
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    // One answer for one connection: the callers close the socket after it, and a client must not
    // send a second request on it.
    out += "Connection: close\r\n\r\n";
    if (withBody)
        out += answer.body;
    return out;
}

// A complete refusal as bytes, counted in m_refused for the health answer. A 401 must name a way
// to authenticate, which is the Bearer challenge; the other statuses carry their reason as text.
QByteArray DashboardServer::refusal(int status, const QByteArray& host) const
{
    ++m_refused;
    Answer a = textAnswer(status, QString::fromLatin1(reason(status)));
    if (status == 401)
        a.headers.push_back({"WWW-Authenticate", "Bearer realm=\"ombrel-fleet\""});
    return encode(a, host, true);
}

// The desk a token stands for, or none. With desks set up, the desks' tokens are the ones that
// count and the single token is not looked at; without desks the single token gives a desk that
// may view. With neither there is nothing to hold, so the result is none even though the request
// may be allowed.
std::optional<Desk> DashboardServer::tokenDesk(const RequestHead& head, const QUrl& url) const
{
    if (m_options.desks.isEmpty() && m_policy.token.isEmpty())
        return std::nullopt;
    // A person opening the page with ?token=...: that token decides (and replaces the cookie),
    // whatever an older cookie says. A change is never made on the strength of an address.
    const QUrlQuery query(url);
    const bool read = head.method == "GET" || head.method == "HEAD";
    // For GET and HEAD a token in the address wins even when it is empty or wrong: there is no
    // falling back to the header or the cookie. For other methods the address is ignored and the
    // headers are read.
    const QByteArray given =
        read && query.hasQueryItem(QStringLiteral("token"))
            ? query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8()
            : requestToken(head.headers.value("authorization"), head.headers.value("cookie"));
    if (!m_options.desks.isEmpty())
        return deskForToken(m_options.desks, given);
    if (tokenEquals(given, m_policy.token))
        return Desk{kTokenDeskName, DeskRight::View, m_policy.token};
    return std::nullopt;
}

// tokenDesk(), and failing that the local desk, which may dispatch without a token. That desk
// needs several things at once: no desks, the option set, a loopback listener, a loopback peer and
// no public origin. The last matters because behind a proxy on this machine every visitor would
// have a loopback peer.
std::optional<Desk> DashboardServer::requestDesk(const RequestHead& head, const QUrl& url,
                                                 const QHostAddress& peer) const
{
    if (std::optional<Desk> desk = tokenDesk(head, url))
        return desk;
    if (m_options.desks.isEmpty() && m_options.localDispatch && m_policy.loopback &&
        m_policy.publicOrigin.isEmpty() && peer.isLoopback())
        return Desk{kLocalDeskName, DeskRight::Dispatch, {}};
    return std::nullopt;
}

// Empty lets the request through; anything else is the finished refusal to send. The checks go
// from the outside in: the host name, then where the request comes from, then the token, then
// whether there is room for another WebSocket. An asker without the token therefore gets 401 and
// does not learn from the answer whether a WebSocket path exists.
QByteArray DashboardServer::verdict(const RequestHead& head) const
{
    const QByteArray host = head.headers.value("host");
    if (!hostAllowed(m_policy, host))
        return refusal(421);
    if (head.webSocketUpgrade && targetUrl(head.target).path() == QLatin1String("/api/station")) {
        // A station is a program: a browser page (which always sends an Origin with a
        // WebSocket) never links as one. The station's token comes in its hello.
        if (!head.headers.value("origin").isEmpty())
            return refusal(403, host);
        if (!m_stationLinks)
            return refusal(404, host);
        // Sockets still in their handshake are counted as well, since they have not yet reached
        // the station links. A full house is told here, before the upgrade, where an HTTP status
        // can still say so.
        if (!m_stationLinks->hasRoom() || m_upgrading.size() >= m_options.maxPages)
            return refusal(503, host);
        return {};
    }
    if (!originAllowed(m_policy, head.headers.value("origin"), host))
        return refusal(403, host);
    const QUrl url = targetUrl(head.target);
    // The encoded path is compared here, the same form in which the routes are looked up later, so
    // that both judge the same text.
    if (!fetchSiteAllowed(
            head.headers.value("sec-fetch-site"), head.headers.value("sec-fetch-mode"),
            head.headers.value("sec-fetch-dest"), url.path(QUrl::FullyEncoded).toUtf8()))
        return refusal(403, host);
    // tokenDesk() and not requestDesk(): once a token or desks exist, being on this machine is not
    // enough. Without either the server listens on loopback, which start() has made sure of, and
    // reading needs no token.
    if ((!m_policy.token.isEmpty() || !m_options.desks.isEmpty()) && !tokenDesk(head, url))
        return refusal(401, host);
    if (head.webSocketUpgrade) {
        if (url.path() != QLatin1String("/api/live"))
            return refusal(404, host);
        // A page between this check and takeWebSockets() is in m_upgrading and not yet in m_pages.
        // Without counting both, several handshakes at once would pass the limit: with maxPages
        // 10, eight open and two upgrading, the next one gets 503.
        if (m_pages.size() + m_upgrading.size() >= m_options.maxPages)
            return refusal(503, host);
    }
    return {};
}

// For a handler that has its answer at once: it is wrapped into a deferred one that replies before
// it returns, so write() knows a single kind of route.
void DashboardServer::addWriteRoute(const QByteArray& method, const QByteArray& pathPrefix,
                                    DeskRight right, WriteHandler handler)
{
    addDeferredWriteRoute(method, pathPrefix, right,
                          [handler = std::move(handler)](const WriteRequest& request, Reply reply) {
                              reply(handler(request));
                          });
}

// The method is kept in upper case, as writeRoute() compares it letter for letter. A handler may
// keep the Reply and answer later, from the event loop.
void DashboardServer::addDeferredWriteRoute(const QByteArray& method, const QByteArray& pathPrefix,
                                            DeskRight right, DeferredWriteHandler handler)
{
    // A route given again (the same method and path) takes the place of the one before.
    m_writeRoutes.removeIf([&](const WriteRoute& route) {
        return route.method == method.toUpper() && route.prefix == pathPrefix;
    });
    m_writeRoutes.append(WriteRoute{method.toUpper(), pathPrefix, right, std::move(handler)});
}

// The route for a path, the longest prefix winning. A prefix that ends in a slash covers what lies
// below it, another one matches itself alone: "/api/fences/" takes /api/fences/7 and "/api/fences"
// does not. An empty method fits every route. The pointer goes into m_writeRoutes and holds until
// that list changes.
const DashboardServer::WriteRoute* DashboardServer::writeRoute(const QByteArray& method,
                                                               const QByteArray& path) const
{
    const WriteRoute* best = nullptr;
    for (const WriteRoute& route : m_writeRoutes) {
        const bool matches = path == route.prefix ||
                             (route.prefix.endsWith('/') && path.startsWith(route.prefix));
        if (matches && (method.isEmpty() || route.method == method) &&
            (!best || route.prefix.size() > best->prefix.size()))
            best = &route;
    }
    return best;
}

// Takes a changing request through its checks and gives it to the handler. Each check that fails
// answers and returns, so the handler sees a request with an Origin, the JSON media type, a desk
// with the right for the route, and a body that is empty or parsed.
void DashboardServer::write(const RequestHead& head, const QUrl& url, QTcpSocket* socket,
                            Reply reply)
{
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const WriteRoute* route = writeRoute(head.method, path);
    if (!route) {
        // A path without a route for this method is answered with 405 and the methods that would
        // fit. For /api/fences with the alert routes in place that is "GET, HEAD, POST".
        QByteArray allow = "GET, HEAD";
        for (const char* other : {"POST", "PUT", "DELETE"})
            if (writeRoute(other, path))
                allow += ", " + QByteArray(other);
        Answer a = textAnswer(405, QStringLiteral("Method Not Allowed"));
        a.headers.push_back({"Allow", allow});
        reply(a);
        return;
    }
    // The guard refused a foreign Origin; a change also needs one (every browser sends it with
    // a POST, PUT or DELETE), so that nothing without one (an old browser's form) gets this far.
    if (head.headers.value("origin").isEmpty()) {
        reply(textAnswer(403, QStringLiteral("a change needs the Origin header of this "
                                             "dashboard")));
        return;
    }
    // A plain HTML form cannot send this media type, and a script of another origin has to ask
    // with a preflight first. The check therefore keeps out changes that a foreign page could
    // start without asking.
    if (mediaType(head.headers.value("content-type")) != "application/json") {
        reply(textAnswer(415, QStringLiteral("a change is sent as application/json")));
        return;
    }
    const std::optional<Desk> desk = requestDesk(head, url, socket->peerAddress());
    if (!desk) {
        if (!m_options.desks.isEmpty()) {
            Answer a = textAnswer(401, QStringLiteral("a change needs a desk's token"));
            a.headers.push_back({"WWW-Authenticate", "Bearer realm=\"ombrel-fleet\""});
            reply(a);
        } else {
            reply(textAnswer(403, QStringLiteral("no desks: start with --desks FILE")));
        }
        return;
    }
    // The rights of a desk count when desks are set up or when this is the local desk. A View desk
    // still passes for a route that asks for no more than View.
    if (!m_options.desks.isEmpty() || desk->name == kLocalDeskName) {
        if (route->right == DeskRight::Dispatch && desk->right != DeskRight::Dispatch) {
            reply(textAnswer(403, QStringLiteral("the desk %1 may only view").arg(desk->name)));
            return;
        }
    } else {
        // The token of --token-file alone, without desks: it reads, it changes nothing.
        reply(textAnswer(403, QStringLiteral("no desks: start with --desks FILE")));
        return;
    }
    WriteRequest request;
    request.desk = desk->name;
    request.right = desk->right;
    request.method = head.method;
    request.path = url.path(QUrl::FullyDecoded);
    // The prefix is cut off the encoded path and the rest decoded afterwards. Decoding first could
    // change the lengths, and the prefix was matched against the encoded form. PUT /api/fences/7
    // gives "7".
    request.rest = QUrl::fromPercentEncoding(path.mid(route->prefix.size()));
    request.query = QUrlQuery(url);
    // An empty body is no error here, as a DELETE usually has none; body then stays as the request
    // was made with, and the handler has to cope with that.
    if (!head.body.trimmed().isEmpty()) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(head.body, &error);
        if (document.isNull()) {
            reply(textAnswer(400, QStringLiteral("the body is not JSON: %1 at byte %2")
                                      .arg(error.errorString())
                                      .arg(error.offset)));
            return;
        }
        request.body = document.isObject() ? QJsonValue(document.object())
                                           : QJsonValue(document.array());
    }
    // The handler now owns the answer. The route is a pointer into m_writeRoutes, so a handler
    // must not add routes while it runs.
    route->handler(request, std::move(reply));
}

// Serves one checked request. It returns true in each case, also when the answer comes later or
// the connection was aborted, because the socket has been dealt with here and the HTTP server must
// not answer it a second time.
bool DashboardServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Q_UNUSED(request);
    // What is served is the head the guard checked, never the HTTP server's own reading of the
    // bytes; a connection gives one.
    const std::optional<RequestHead> checked =
        m_tcp ? m_tcp->takeCheckedHead(socket) : std::nullopt;
    if (!checked) {
        socket->abort();
        return true;
    }
    ++m_answered;
    const QByteArray host = checked->headers.value("host");
    const QByteArray method =
        checked->method == "GET" || checked->method == "HEAD" ? checked->method : "OTHER";
    const QUrl url = targetUrl(checked->target);
    const bool tokens = !m_policy.token.isEmpty() || !m_options.desks.isEmpty();
    // Decides how much the health answer tells. With tokens in use a request that came this far
    // has shown one. Without them the peer has to be on this machine, and a public origin rules
    // that out, since a proxy would make distant visitors look local.
    const bool trusted =
        tokens || (m_policy.publicOrigin.isEmpty() && socket->peerAddress().isLoopback());
    if (method == "OTHER") {
        // The Reply is built by hand around the socket. The handler may answer long after this
        // function has returned, which is why its state holds guarded pointers to server and
        // socket.
        Reply reply;
        reply.m_state = std::make_shared<Reply::State>();
        reply.m_state->server = this;
        reply.m_state->socket = socket;
        reply.m_state->host = host;
        write(*checked, url, socket, std::move(reply));
        return true;
    }
    Answer a;
    const QUrlQuery query(url);
    if (tokens && query.hasQueryItem(QStringLiteral("token"))) {
        // The token came in the address (and passed): keep it in a cookie and take it out of the
        // address bar, back to this server's own path.
        const QByteArray target = redirectTarget(checked->target);
        a = textAnswer(303, QStringLiteral("See ") + QString::fromUtf8(target));
        a.headers.push_back({"Location", target});
        // The desk's own token (the verdict let only a desk's through).
        const std::optional<Desk> desk = tokenDesk(*checked, url);
        // HttpOnly keeps the token from the page's scripts and SameSite=Strict from requests that
        // other sites start. Secure is added for an https origin alone, because a browser would
        // not send such a cookie back over plain http.
        QByteArray cookie = kTokenCookie + '=' + (desk ? desk->token : QByteArray()) +
                            "; Path=/; HttpOnly; SameSite=Strict";
        if (m_policy.publicOrigin.startsWith("https:"))
            cookie += "; Secure";
        a.headers.push_back({"Set-Cookie", cookie});
    } else {
        DashboardServer::StoreWork work;
        const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
        const bool read = method == "GET" || method == "HEAD";
        ExportFormat format = ExportFormat::Csv;
        PositionQuery exportQuery;
        ReportFormat reportFormat = ReportFormat::Json;
        if (read && path.startsWith("/api/export.")) {
            // On success the download owns the socket and nothing more is written here. On failure
            // exportRequest() has put its refusal into a, which is sent at the end like other
            // direct answers.
            if (exportRequest(path, query, &format, &exportQuery, &a)) {
                startDownload(
                    [format](QIODevice& out) {
                        return std::make_unique<ExportStream>(format, out);
                    },
                    exportMimeType(format).toUtf8(), exportFileName(format, exportQuery),
                    exportQuery, socket, host, method != "HEAD");
                return true;
            }
        } else if (read && path == "/api/report") {
            if (reportRequest(query, &reportFormat, &exportQuery, &a)) {
                startDownload(reportSink(reportFormat, exportQuery),
                              reportMimeType(reportFormat).toUtf8(),
                              reportFileName(reportFormat, exportQuery), exportQuery, socket, host,
                              method != "HEAD");
                return true;
            }
        } else if (read && storeRequest(path, query, &work, &a) && work) {
            // Answered when the store's answer comes back (at once, or from a database thread).
            const bool withBody = method != "HEAD";
            // Shared by the two callbacks: the query may fill it on a database thread, and done
            // reads it on this thread after the query has ended. That order is what makes it work
            // without a lock.
            auto result = std::make_shared<Answer>();
            // The socket and the server are held weakly, since either can be gone when the answer
            // comes. done may already have run when this returns, as it does in the default
            // backend. The cancel function is tied to the socket's disconnected signal, which the
            // normal close after an answer emits too, so it must bear a call for a query that has
            // ended.
            const std::function<void()> cancel = m_backend.submitCancellable(
                [work = std::move(work), result](DashboardBackend& reader) {
                    *result = work(reader);
                },
                [self = QPointer<DashboardServer>(this), to = QPointer<QTcpSocket>(socket), result,
                 host, withBody](const QString& unavailable) {
                    if (!self || !to)
                        return; // the server stopped, or the client went away meanwhile
                    const Answer out =
                        unavailable.isEmpty()
                            ? *result
                            : textAnswer(503,
                                         QStringLiteral("database unavailable: ") + unavailable);
                    to->write(self->encode(out, host, withBody));
                    to->disconnectFromHost();
                });
            // A client that goes away before its answer: the query is not run, or interrupted.
            if (cancel)
                connect(socket, &QTcpSocket::disconnected, this, cancel);
            return true;
        } else if (read && m_tileReader && path.startsWith("/tiles/")) {
            serveTile(path, socket, host, method != "HEAD");
            return true;
        } else {
            a = answer(method, url, trusted, requestDesk(*checked, url, socket->peerAddress()));
        }
    }
    // Direct answers, redirects and refused downloads end here. For HEAD the head is the same and
    // the body is left out.
    socket->write(encode(a, host, method != "HEAD"));
    socket->disconnectFromHost();
    return true;
}

void DashboardServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    socket->write(refusal(404, request.value("host")));
    socket->disconnectFromHost();
}

// The answers that are ready at once: files, the configuration, fences and health. Work for the
// store runs here against m_backend on the calling thread; handleRequest() does not let it come to
// that but submits it, and reaches that branch for early answers alone.
DashboardServer::Answer DashboardServer::answer(const QByteArray& method, const QUrl& url,
                                                bool trusted, const std::optional<Desk>& desk)
{
    if (method != "GET" && method != "HEAD") {
        Answer a = textAnswer(405, QStringLiteral("Method Not Allowed"));
        a.headers.push_back({"Allow", "GET, HEAD"});
        return a;
    }
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const QUrlQuery query(url);
    if (path == "/" || path == "/index.html")
        return fileAnswer(m_options.pageRoot, "index.html");
    // mid(9) takes off "/leaflet/", so fileAnswer() gets a path relative to its root.
    if (path.startsWith("/leaflet/"))
        return fileAnswer(m_options.leafletRoot, path.mid(9));
    StoreWork work;
    Answer early;
    if (storeRequest(path, query, &work, &early))
        return work ? work(m_backend) : early;
    if (path == "/api/config") {
        QJsonObject config{
            {QStringLiteral("stale_minutes"), m_options.staleMinutes},
            {QStringLiteral("offline_minutes"), m_options.offlineMinutes},
            {QStringLiteral("tiles"), m_options.tiles},
            {QStringLiteral("attribution"), m_options.tileAttribution},
            {QStringLiteral("fields"), m_options.fields.toJson()},
            {QStringLiteral("time_format"), m_options.timeFormat},
            {QStringLiteral("tiles_local"), bool(m_tileReader)},
            {QStringLiteral("alerts"), m_alerts ? m_alerts->rules() : QJsonObject()},
            {QStringLiteral("desk"), desk ? QJsonValue(desk->name) : QJsonValue(QJsonValue::Null)},
            // What the page may do: "dispatch" shows its controls. The token alone, without
            // desks, only reads.
            {QStringLiteral("right"),
             deskRightName(desk && (!m_options.desks.isEmpty() || desk->name == kLocalDeskName)
                               ? desk->right
                               : DeskRight::View)},
        };
        if (m_tileReader) {
            config.insert(QStringLiteral("tile_min_zoom"), m_tileReader->tiles().minZoom);
            config.insert(QStringLiteral("tile_max_zoom"), m_tileReader->tiles().maxZoom);
        }
        return jsonDocAnswer(QJsonDocument(config));
    }
    // Without alerts the answer is an empty collection and not a 404, so a reader finds the same
    // shape in both cases.
    if (path == "/api/fences") {
        if (m_alerts)
            return jsonDocAnswer(QJsonDocument(m_alerts->fences()));
        return jsonDocAnswer(QJsonDocument(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                        {QStringLiteral("features"), QJsonArray()}}));
    }
    if (path == "/api/health") {
        // The backend's figures come first and the server's own are inserted over them: a backend
        // key with one of these names would be replaced.
        QJsonObject health = m_backend.health();
        health.insert(QStringLiteral("live_pages"), livePages());
        health.insert(QStringLiteral("live_positions_pushed"), m_pushed);
        health.insert(QStringLiteral("live_events_pushed"), m_eventsPushed);
        health.insert(QStringLiteral("live_pages_dropped"), m_droppedPages);
        health.insert(QStringLiteral("exports_running"), m_runningExports);
        health.insert(QStringLiteral("exports"), m_exports);
        health.insert(QStringLiteral("exports_cut"), m_cutExports);
        health.insert(QStringLiteral("exports_refused_busy"), m_refusedExports);
        health.insert(QStringLiteral("http_connections"), openConnections());
        health.insert(QStringLiteral("http_answered"), m_answered);
        health.insert(QStringLiteral("http_refused"), m_refused);
        if (m_tileReader) {
            health.insert(QStringLiteral("tiles_waiting"), m_tileReader->waiting());
            health.insert(QStringLiteral("tiles_busy"), m_tilesBusy);
        }
        if (m_stationLinks) {
            health.insert(QStringLiteral("station_links"), m_stationLinks->openLinks());
            // The stations' names only to those who may see names (as the database's).
            if (trusted)
                health.insert(QStringLiteral("stations_linked"),
                              QJsonArray::fromStringList(m_stationLinks->linkedNames()));
        }
        // The filter comes last, over the complete object, so that it also covers what the backend
        // put in.
        return jsonDocAnswer(QJsonDocument(trusted ? health : publicHealth(health)));
    }
    // Paths under /api/ that nobody has answered end here and are not looked up as files of the
    // page.
    if (path.startsWith("/api/"))
        return textAnswer(404, QStringLiteral("Not Found"));
    return fileAnswer(m_options.pageRoot, path.mid(1));
}

// staticFile() turns the request path into a file below root, or into nothing. A file that is
// missing and one that cannot be opened give the same 404, so the answer does not tell them apart.
// The whole file is read into memory.
DashboardServer::Answer DashboardServer::fileAnswer(const QString& root, const QByteArray& path)
{
    const std::optional<QString> file = staticFile(root, path);
    if (!file)
        return textAnswer(404, QStringLiteral("Not Found"));
    QFile f(*file);
    if (!f.open(QIODevice::ReadOnly))
        return textAnswer(404, QStringLiteral("Not Found"));
    Answer a;
    a.body = f.readAll();
    static const QMimeDatabase mimes;
    // The type comes from the file name alone, without reading the content. Scripts are set by
    // hand because MIME databases differ in their name for them, and with the nosniff header a
    // browser refuses a script whose type is not a JavaScript one.
    QByteArray type = mimes.mimeTypeForFile(*file, QMimeDatabase::MatchExtension).name().toUtf8();
    if (file->endsWith(QLatin1String(".js")))
        type = "text/javascript";
    if (type.startsWith("text/") || type == "application/json")
        type += "; charset=utf-8";
    a.contentType = type;
    return a;
}

// Reads vehicle, from and to, each optional; an empty value counts as missing. A vehicle has to
// fit 16 bits with a sign, so 32767 is taken and 40000 refused. On false the error is set, and out
// may already hold the values read before it.
bool DashboardServer::parseQuery(const QUrlQuery& query, PositionQuery* out, QString* error)
{
    const QString vehicle = query.queryItemValue(QStringLiteral("vehicle"));
    if (!vehicle.isEmpty()) {
        bool ok = false;
        const int n = vehicle.toInt(&ok);
        if (!ok || n < -32768 || n > 32767) {
            *error = QStringLiteral("vehicle wants a number");
            return false;
        }
        out->vehicle = n;
    }
    bool ok = true;
    out->from = parseTime(query.queryItemValue(QStringLiteral("from"), QUrl::FullyDecoded), &ok);
    if (!ok) {
        *error = QStringLiteral("from wants an ISO 8601 time such as 2026-12-23T10:40:00Z");
        return false;
    }
    out->to = parseTime(query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded), &ok);
    if (!ok) {
        *error = QStringLiteral("to wants an ISO 8601 time such as 2026-12-23T10:40:00Z");
        return false;
    }
    return true;
}

// Knows the questions that read the store. False means the path is none of them. True means that
// exactly one of two is filled: work, to be run with a reader, or early, the refusal of a bad
// query. Callers tell them apart by whether work is empty.
bool DashboardServer::storeRequest(const QByteArray& path, const QUrlQuery& query, StoreWork* work,
                                   Answer* early) const
{
    // Only values are captured: the work may run on another thread.
    if (path == "/api/vehicles") {
        *work = [ages = m_ages, stale = m_options.staleMinutes,
                 offline = m_options.offlineMinutes](DashboardBackend& reader) {
            // The backend gives the vehicles, the ages set their state on the monotonic clock, and
            // the texts are cut last. ArrivalAges has its own lock, so this may run while the
            // event thread records new arrivals.
            QJsonArray vehicles = reader.vehicles();
            ages->apply(vehicles, stale, offline);
            cutLongTexts(vehicles);
            return jsonDocAnswer(QJsonDocument(vehicles));
        };
        return true;
    }
    if (path.startsWith("/api/export.")) {
        // The whole export in one answer, for answer(); over a connection it goes in chunks
        // (startExport).
        ExportFormat f = ExportFormat::Csv;
        PositionQuery q;
        if (!exportRequest(path, query, &f, &q, early))
            return true;
        *work = [q, f](DashboardBackend& reader) {
            QString error;
            const QList<Position> positions = reader.positions(q, &error);
            if (!error.isEmpty())
                return textAnswer(500, error);
            Answer a;
            a.body = exportToBytes(f, positions);
            a.contentType = exportMimeType(f).toUtf8();
            a.headers.push_back({"Content-Disposition", exportFileName(f, q)});
            return a;
        };
        return true;
    }
    if (path == "/api/report") {
        // The whole report in one answer, for answer(); over a connection, startDownload.
        ReportFormat f = ReportFormat::Json;
        PositionQuery q;
        if (!reportRequest(query, &f, &q, early))
            return true;
        *work = [q, f, makeSink = reportSink(f, q)](DashboardBackend& reader) {
            QString error;
            const QList<Position> positions = reader.positions(q, &error);
            if (!error.isEmpty())
                return textAnswer(500, error);
            Answer a;
            // The sink writes through the buffer into the answer's body. The buffer has to be open
            // before the sink is made, and finish() follows when the whole list has been given.
            QBuffer buffer(&a.body);
            buffer.open(QIODevice::WriteOnly);
            const std::unique_ptr<PositionSink> sink = makeSink(buffer);
            sink->write(positions);
            sink->finish();
            a.contentType = reportMimeType(f).toUtf8();
            a.headers.push_back({"Content-Disposition", reportFileName(f, q)});
            return a;
        };
        return true;
    }
    if (path == "/api/events") {
        EventQuery q;
        QString error;
        // parseQuery() fills a PositionQuery, so the events borrow one for the vehicle and the
        // times and copy them over. Their limit is read separately below, as it has its own range.
        PositionQuery times;
        if (!parseQuery(query, &times, &error)) {
            *early = textAnswer(400, error);
            return true;
        }
        q.from = times.from;
        q.to = times.to;
        q.vehicle = times.vehicle;
        // A list such as "a,,b" counts as two kinds, as empty parts are skipped. One unknown kind
        // refuses the whole request, so a misspelt name does not look like a quiet day. Without
        // the parameter the list stays empty.
        for (const QString& kind : query.queryItemValue(QStringLiteral("kind"))
                                       .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!alertKinds().contains(kind)) {
                *early = textAnswer(400, QStringLiteral("kind wants one or more of %1")
                                             .arg(alertKinds().join(QStringLiteral(", "))));
                return true;
            }
            q.kinds.append(kind);
        }
        // Nothing but "1" switches this on; "true" or "yes" is read as off, without an error.
        q.unacknowledgedOnly = query.queryItemValue(QStringLiteral("open")) == QLatin1String("1");
        const QString limitText = query.queryItemValue(QStringLiteral("limit"));
        if (!limitText.isEmpty()) {
            bool ok = false;
            const int limit = limitText.toInt(&ok);
            if (!ok || limit < 1 || limit > kMaxEventsAnswered) {
                *early = textAnswer(
                    400, QStringLiteral("limit wants a number from 1 to %1").arg(kMaxEventsAnswered));
                return true;
            }
            q.limit = limit;
        }
        *work = [q](DashboardBackend& reader) {
            QString error;
            qint64 open = 0;
            const QList<AlertEvent> events = reader.events(q, &open, &error);
            if (!error.isEmpty())
                return textAnswer(500, error);
            QJsonArray array;
            for (const AlertEvent& e : events)
                array.append(e.toJson());
            return jsonDocAnswer(QJsonDocument(QJsonObject{
                {QStringLiteral("events"), array},
                {QStringLiteral("unacknowledged"), double(open)},
            }));
        };
        return true;
    }
    if (path == "/api/commands" ||
        (path.startsWith("/api/vehicles/") && path.endsWith("/conversation"))) {
        // Two questions share this branch. /api/commands gives commands, for one vehicle if asked;
        // a conversation belongs to the vehicle in its path and mixes commands with messages. Both
        // read times and limit alike.
        LogQuery q;
        const bool conversation = path != "/api/commands";
        QString why;
        if (conversation) {
            const QString number = QUrl::fromPercentEncoding(path.mid(14).chopped(13));
            const std::optional<int> vehicle = checkedVehicle(number, &why);
            if (!vehicle) {
                *early = textAnswer(400, why);
                return true;
            }
            q.vehicle = *vehicle;
        } else if (query.hasQueryItem(QStringLiteral("vehicle"))) {
            const std::optional<int> vehicle =
                checkedVehicle(query.queryItemValue(QStringLiteral("vehicle")), &why);
            if (!vehicle) {
                *early = textAnswer(400, why);
                return true;
            }
            q.vehicle = *vehicle;
        }
        bool ok = true;
        q.from = parseTime(query.queryItemValue(QStringLiteral("from"), QUrl::FullyDecoded), &ok);
        if (ok)
            q.to = parseTime(query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded), &ok);
        if (!ok) {
            *early = textAnswer(400, QStringLiteral("from and to want ISO 8601 times such as "
                                                    "2026-12-23T10:40:00Z"));
            return true;
        }
        // An open start is bounded by counting back from the end, or from now. With logDefaultDays
        // 7 and to on 23 December, from becomes 16 December. This keeps a question without times
        // from reading the whole log.
        if (!q.from)
            q.from = (q.to ? *q.to : QDateTime::currentDateTimeUtc())
                         .addDays(-m_options.logDefaultDays);
        q.limit = m_options.maxLogRows;
        *work = [q, conversation](DashboardBackend& reader) {
            QString error;
            const QList<CommandRecord> commands = reader.commands(q, &error);
            if (!error.isEmpty())
                return textAnswer(500, error);
            QJsonArray out;
            if (!conversation) {
                for (const CommandRecord& c : commands)
                    out.append(commandJson(c));
                return jsonDocAnswer(QJsonDocument(out));
            }
            const QList<MessageRecord> messages = reader.messages(q, &error);
            if (!error.isEmpty())
                return textAnswer(500, error);
            // Both in time order, the commands before the texts of the same millisecond.
            qsizetype c = 0, m = 0;
            // A merge of two lists that are each in time order already. Commands at 10 and 30 with
            // messages at 10 and 20 come out as command 10, message 10, message 20, command 30.
            // Even with both lists within the limit the result can hold twice as many entries,
            // which the loop after it trims from the old end.
            while (c < commands.size() || m < messages.size()) {
                if (m >= messages.size() ||
                    (c < commands.size() && commands[c].time <= messages[m].time)) {
                    QJsonObject o = commandJson(commands[c++]);
                    o.insert(QStringLiteral("type"), QStringLiteral("command"));
                    out.append(o);
                } else {
                    QJsonObject o = messageJson(messages[m++]);
                    o.insert(QStringLiteral("type"), QStringLiteral("message"));
                    out.append(o);
                }
            }
            // At most the newest limit of both together.
            while (out.size() > q.limit)
                out.removeFirst();
            return jsonDocAnswer(QJsonDocument(out));
        };
        return true;
    }
    // The last path this function knows. Whatever is not /api/positions goes back to the caller as
    // not the store's.
    if (path != "/api/positions")
        return false;
    PositionQuery q;
    QString error;
    if (!parseQuery(query, &q, &error)) {
        *early = textAnswer(400, error);
        return true;
    }
    // Bounded as an export is: a window (today without from and to), and a number of rows.
    const Result<ExportWindow> window =
        exportWindow(q.from, q.to, m_options.exportMaxDays, QDateTime::currentDateTime());
    if (!window) {
        *early = textAnswer(400, window.failure().description);
        return true;
    }
    q.from = window.value().from;
    q.to = window.value().to;
    q.limit = m_options.maxPositions;
    // A caller may lower the number of rows but not raise it: above maxPositions, below 1 or not a
    // number is a 400 and is not quietly adjusted.
    const QString limitText = query.queryItemValue(QStringLiteral("limit"));
    if (!limitText.isEmpty()) {
        bool ok = false;
        const qlonglong limit = limitText.toLongLong(&ok);
        if (!ok || limit < 1 || limit > m_options.maxPositions) {
            *early = textAnswer(400, QStringLiteral("limit wants a number from 1 to %1")
                                         .arg(m_options.maxPositions));
            return true;
        }
        q.limit = qsizetype(limit);
    }
    *work = [q](DashboardBackend& reader) {
        QString error;
        QList<Position> positions = reader.positions(q, &error);
        if (!error.isEmpty())
            return textAnswer(500, error);
        const bool truncated = q.limit > 0 && positions.size() > q.limit;
        if (truncated)
            positions.resize(q.limit);
        QJsonArray array;
        for (const Position& p : std::as_const(positions))
            array.append(positionJson(p));
        Answer a = jsonDocAnswer(QJsonDocument(array));
        // The array stays what callers read; that it stopped at the limit is said beside it.
        a.headers.push_back({"X-Positions-Truncated", truncated ? "true" : "false"});
        a.headers.push_back({"X-Positions-Limit", QByteArray::number(q.limit)});
        return a;
    };
    return true;
}

// Checks an export's address and query before a download starts, while a plain status can still be
// sent. On false refused holds the answer; format is written on success alone, and out may be
// partly filled by then.
bool DashboardServer::exportRequest(const QByteArray& path, const QUrlQuery& query,
                                    ExportFormat* format, PositionQuery* out, Answer* refused) const
{
    const QString name = QString::fromUtf8(path.mid(12)); // after "/api/export."
    const std::optional<ExportFormat> known = exportFormatFromName(name);
    // The name has to be the format's own spelling. Another spelling that exportFormatFromName()
    // might accept gets a 404, so each export has a single address.
    if (!known || name != exportFormatName(*known)) {
        *refused = textAnswer(404, QStringLiteral("Not Found"));
        return false;
    }
    QString error;
    if (!parseQuery(query, out, &error)) {
        *refused = textAnswer(400, error);
        return false;
    }
    const Result<ExportWindow> window =
        exportWindow(out->from, out->to, m_options.exportMaxDays, QDateTime::currentDateTime());
    if (!window) {
        *refused = textAnswer(400, window.failure().description);
        return false;
    }
    // The window takes the place of the bounds that were asked for. After a success both from and
    // to are set, also when the query had neither.
    out->from = window.value().from;
    out->to = window.value().to;
    *format = *known;
    return true;
}

// The counterpart of exportRequest() for reports, with the format in the query and not in the
// path. Without a format it is JSON; a wrong one is a 400, since the path itself is right.
bool DashboardServer::reportRequest(const QUrlQuery& query, ReportFormat* format,
                                    PositionQuery* out, Answer* refused) const
{
    const QString name = query.queryItemValue(QStringLiteral("format"));
    const std::optional<ReportFormat> known =
        name.isEmpty() ? std::optional(ReportFormat::Json) : reportFormatFromName(name);
    // Text is for the command line; the page takes JSON, and people a file.
    if (!known || *known == ReportFormat::Text ||
        (!name.isEmpty() && name != reportFormatName(*known))) {
        *refused = textAnswer(400, QStringLiteral("format wants json, csv or ods"));
        return false;
    }
    QString error;
    if (!parseQuery(query, out, &error)) {
        *refused = textAnswer(400, error);
        return false;
    }
    const Result<ExportWindow> window =
        exportWindow(out->from, out->to, m_options.exportMaxDays, QDateTime::currentDateTime());
    if (!window) {
        *refused = textAnswer(400, window.failure().description);
        return false;
    }
    out->from = window.value().from;
    out->to = window.value().to;
    *format = *known;
    return true;
}

// Gives back the maker of a report's sink. It reads from and to without a test, so the query must
// have been through reportRequest(), which sets both. Settings and names are copied into the
// maker, which may be called later and on another thread than this one.
ExportDownload::MakeSink DashboardServer::reportSink(ReportFormat format,
                                                     const PositionQuery& query) const
{
    return [format, settings = m_options.reports, names = m_options.vehicleNames,
            from = *query.from, to = *query.to](QIODevice& out) {
        return std::make_unique<ReportStream>(format, ReportBuilder(settings, from, to), names,
                                              out);
    };
}

// Needs query.from, as reportSink() does. For vehicle 12 and a window that starts on 23 December
// 2026 in local time, the name is report-12-2026-12-23 with the format's extension; without a
// vehicle that number is left out.
QByteArray DashboardServer::reportFileName(ReportFormat format, const PositionQuery& query)
{
    const QByteArray name = "report" +
                            (query.vehicle ? "-" + QByteArray::number(*query.vehicle) : "") + '-' +
                            query.from->toLocalTime().date().toString(Qt::ISODate).toLatin1() +
                            '.' + reportFileExtension(format).toUtf8();
    return "attachment; filename=\"" + name + '"';
}

QByteArray DashboardServer::exportFileName(ExportFormat format, const PositionQuery& query)
{
    const QByteArray name = "fleet" +
                            (query.vehicle ? "-" + QByteArray::number(*query.vehicle) : "") + '.' +
                            exportFileExtension(format).toUtf8();
    return "attachment; filename=\"" + name + '"';
}

// Starts an export or report that is sent in chunks while it is read, or answers 503 when
// maxExports are running. Neither the head nor a 503 for an unreachable database is written here:
// the download gets a function for each, so the status can still be chosen when the outcome is
// known.
void DashboardServer::startDownload(ExportDownload::MakeSink makeSink,
                                    const QByteArray& contentType, const QByteArray& disposition,
                                    const PositionQuery& query, QTcpSocket* socket,
                                    const QByteArray& host, bool withBody)
{
    if (m_runningExports >= m_options.maxExports) {
        ++m_refusedExports;
        Answer busy = textAnswer(503, QStringLiteral("%1 exports are running; try again in a few "
                                                     "seconds")
                                          .arg(m_runningExports));
        // Tells a client how long to wait before it asks again. The refusal is counted apart from
        // the exports that ran, so health shows both.
        busy.headers.push_back(
            {"Retry-After", QByteArray::number(m_options.exportRetryAfterSeconds)});
        socket->write(encode(busy, host, withBody));
        socket->disconnectFromHost();
        return;
    }
    // Takes the place in the count before the download exists. It is given back in the slot on
    // finished below, so a download that did not report its end would hold its place for good.
    // That slot is connected after the constructor, which must therefore not emit finished itself.
    ++m_runningExports;
    ++m_exports;
    Answer head;
    head.contentType = contentType;
    head.headers.push_back({"Content-Disposition", disposition});
    auto* download = new ExportDownload(
        m_backend, socket, std::move(makeSink), query, withBody,
        [this, head, host] { return encode(head, host, false, true); },
        [this, host, withBody](const QString& reason) {
            return encode(textAnswer(503, QStringLiteral("database unavailable: ") + reason), host,
                          withBody);
        },
        this);
    connect(download, &ExportDownload::finished, this, [this, download] {
        --m_runningExports;
        if (download->cut())
            ++m_cutExports;
    });
}

// A path that is no tile address is answered at once; others wait for the reader's callback. That
// callback may outlive the client or the server, hence the guarded pointers.
void DashboardServer::serveTile(const QByteArray& path, QTcpSocket* socket, const QByteArray& host,
                                bool withBody)
{
    const std::optional<TileAddress> tile = parseTilePath(path);
    if (!tile) {
        socket->write(encode(textAnswer(404, QStringLiteral("Not Found")), host, withBody));
        socket->disconnectFromHost();
        return;
    }
    m_tileReader->fetch(
        *tile,
        [self = QPointer<DashboardServer>(this), to = QPointer<QTcpSocket>(socket), host,
         withBody](TileReader::Outcome outcome, const QByteArray& bytes, const QString& error) {
            if (!self || !to)
                return;
            Answer a;
            switch (outcome) {
            case TileReader::Outcome::Found:
                // Found leaves the status at the one an Answer starts with; the other outcomes set
                // their own.
                a.contentType = self->m_tileReader->tiles().contentType;
                a.body = bytes;
                break;
            case TileReader::Outcome::Missing:
                a.status = 204; // the page shows what lies under the tile
                break;
            case TileReader::Outcome::Busy:
                ++self->m_tilesBusy;
                a = textAnswer(503, QStringLiteral("too many tiles waiting"));
                break;
            case TileReader::Outcome::Failed:
                // The reason (it may name files) goes to the log, once while it stays the same.
                if (error != self->m_lastTileError)
                    logLine(QStringLiteral("dashboard: tiles: %1").arg(error));
                // Remembered so that a disk that fails on every tile writes one line and not
                // thousands. A different error is logged again, and so is the first one when it
                // returns after another. The client gets a general text instead.
                self->m_lastTileError = error;
                a = textAnswer(500, QStringLiteral("the tiles cannot be read"));
                break;
            }
            to->write(self->encode(a, host, withBody));
            to->disconnectFromHost();
        });
}

// One shape for /api/positions and for the live messages, so a page can read both with the same
// code. The time is in UTC with milliseconds, and null for a record that has no arrival.
QJsonObject DashboardServer::positionJson(const Position& p)
{
    return QJsonObject{
        {QStringLiteral("vehicle"), p.vehicle},
        {QStringLiteral("lat"), p.lat},
        {QStringLiteral("lon"), p.lon},
        {QStringLiteral("time"), p.arrival
                                     ? QJsonValue(p.arrival->toUTC().toString(Qt::ISODateWithMs))
                                     : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("field2"), p.field2},
        {QStringLiteral("field5"), p.field5},
        {QStringLiteral("field6"), p.field6},
        {QStringLiteral("text"), p.text},
        {QStringLiteral("station"), p.station},
    };
}

// Called for a connection that is about to become a WebSocket. It stays in m_upgrading until
// takeWebSockets() finds it, so that verdict() can count it, or until it closes. The watch on its
// unsent bytes set up below stays with the socket afterwards.
void DashboardServer::upgrading(QTcpSocket* socket)
{
    m_upgrading.append(socket);
    // Connected to both signals, as a socket may be destroyed without having said that it
    // disconnected. Removing it a second time does nothing, and the list must not keep a pointer
    // to a socket that is gone.
    auto gone = [this, socket] { m_upgrading.removeOne(socket); };
    connect(socket, &QTcpSocket::disconnected, this, gone);
    connect(socket, &QObject::destroyed, this, gone);
    // Connected before the WebSocket's own: runs before each read, so a page that sends (pings
    // whose pongs it never reads, say) while nothing is read from it is cut off here, whatever
    // the batches do.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (socket->bytesToWrite() <= m_options.maxQueuedPerPage)
            return;
        // Nothing more is read from it: the WebSocket's own slot comes after this one.
        disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        // A QWebSocket does not show its TCP socket, so the page is found by the peer's address
        // and port, which are unique among the connections to one listening port. dropPage()
        // changes the list that is being walked, so the function returns straight after it.
        for (QWebSocket* page : std::as_const(m_pages))
            if (page->peerPort() == socket->peerPort() &&
                page->peerAddress() == socket->peerAddress()) {
                dropPage(page);
                return;
            }
        // No page has this socket: it is a station's, or its handshake is not finished. There is
        // nothing to count, so it is simply cut.
        socket->abort();
    });
}

// The one way to cut off a page that does not keep up. Several places may find the same page too
// slow, and taking it out of m_pages first makes the later calls harmless. Callers that walk over
// the pages do so on a copy or stop after this call.
void DashboardServer::dropPage(QWebSocket* page)
{
    if (!m_pages.removeOne(page))
        return; // already gone: counted once
    ++m_droppedPages;
    // Without this, abort() would also run the slot for disconnected, which does the same cleaning
    // up a second time.
    page->disconnect(this);
    // At once, with what it holds: a close frame would wait behind the rest.
    page->abort();
    // Not deleted on the spot, because this may be running inside a slot of the page or of its
    // socket.
    page->deleteLater();
    if (m_pages.isEmpty())
        m_pageTimer.stop();
}

// Catches a page that stopped reading while nothing new is sent to it, when neither flushLive()
// nor broadcast() would look at its backlog. The loop runs over a copy, as dropPage() shortens
// m_pages.
void DashboardServer::checkPages()
{
    for (QWebSocket* page : QList<QWebSocket*>(m_pages))
        if (page->bytesToWrite() > m_options.maxQueuedPerPage)
            dropPage(page);
}

// Sorts finished handshakes into stations and pages. Several may be waiting behind one signal, so
// it goes on until none is left.
void DashboardServer::takeWebSockets()
{
    while (m_webSockets->hasPendingConnections()) {
        QWebSocket* page = m_webSockets->nextPendingConnection();
        page->setParent(this);
        // The handshake is over, so its socket leaves the waiting list here; otherwise the
        // connection would count twice against maxPages in verdict(). The loop goes over a copy
        // because it removes from the original.
        for (QTcpSocket* socket : QList<QTcpSocket*>(m_upgrading))
            if (socket->peerPort() == page->peerPort() &&
                socket->peerAddress() == page->peerAddress())
                m_upgrading.removeOne(socket);
        // The path is looked at again, since both kinds come out of the same WebSocket server. A
        // station is handed to the links and does not enter m_pages, so live messages do not reach
        // it. The links may have been taken away since the verdict, and then it is closed.
        if (page->requestUrl().path() == QLatin1String("/api/station")) {
            if (m_stationLinks) {
                m_stationLinks->take(page);
            } else {
                page->abort();
                page->deleteLater();
            }
            continue;
        }
        // The limit once more, at the moment that counts: the verdict was given before the
        // handshake, and pages may have joined since.
        if (m_pages.size() >= m_options.maxPages) {
            page->abort();
            page->deleteLater();
            continue;
        }
        m_pages.append(page);
        m_pageTimer.start();
        // The normal end of a page, when the browser closes it or the network fails. It is not
        // counted as dropped; that is for pages cut off by dropPage().
        connect(page, &QWebSocket::disconnected, this, [this, page] {
            m_pages.removeOne(page);
            page->deleteLater();
            if (m_pages.isEmpty())
                m_pageTimer.stop();
        });
        // A page only listens; whatever it sends is ignored, and a message too large closes it.
        page->setMaxAllowedIncomingMessageSize(4096);
        page->setMaxAllowedIncomingFrameSize(4096);
    }
}

// Takes a stored batch. The ages are noted even when nobody watches, since the vehicles answer
// needs them later; the positions are kept only for pages that are open. They wait in m_pending
// for the timer, which is started once and left alone while it runs, so a steady stream cannot
// keep pushing it back.
void DashboardServer::publish(const QList<Position>& positions)
{
    m_ages->seen(positions);
    if (m_pages.isEmpty())
        return;
    m_pending.append(positions);
    if (m_liveTimer.isActive())
        return;
    // A batch after a quiet spell goes at once (on the next turn of the event loop, with whatever
    // else arrives in this one); then no more often than every liveBatchMs.
    const qint64 since = m_sinceLive.isValid() ? m_sinceLive.elapsed() : m_options.liveBatchMs;
    // With liveBatchMs 1000 and the last flush 300 ms ago the timer waits 700 ms; after 1500 ms,
    // or before the first flush, it waits 0.
    m_liveTimer.start(int(std::max<qint64>(0, m_options.liveBatchMs - since)));
}

// Sends one message to the open pages at once. It goes through flushLive() first, and that may
// already have dropped pages, so the list is copied afterwards.
void DashboardServer::broadcast(const QJsonObject& message)
{
    if (m_pages.isEmpty())
        return;
    // After the positions already waiting: what the message says may be about them.
    m_liveTimer.stop();
    flushLive();
    const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    const QString text = QString::fromUtf8(bytes);
    for (QWebSocket* page : QList<QWebSocket*>(m_pages)) {
        // The backlog is judged with this message included, before sending. A page that would pass
        // its budget is cut off and not merely skipped: it would otherwise miss a message without
        // knowing.
        if (page->bytesToWrite() + bytes.size() > m_options.maxQueuedPerPage) {
            dropPage(page);
            continue;
        }
        page->sendTextMessage(text);
    }
}

// Sends the waiting positions to the pages, split into messages of limited size. It is called by
// the timer and by broadcast(), which stops the timer first; with nothing waiting it leaves
// m_sinceLive as it was.
void DashboardServer::flushLive()
{
    if (m_pending.isEmpty())
        return;
    m_sinceLive.start();
    // Messages of at most a quarter of a page's budget, so that a large batch goes to a page
    // that keeps up, and one that does not is cut off before its backlog passes the budget.
    const qint64 most = std::max<qint64>(m_options.maxQueuedPerPage / 4, 1024);
    const QByteArray opening = "{\"positions\":[";
    QList<QByteArray> messages;
    QByteArray message = opening;
    for (const Position& p : std::as_const(m_pending)) {
        const QByteArray one = QJsonDocument(positionJson(p)).toJson(QJsonDocument::Compact);
        // A message is closed before the position that would make it too large. Comparing with the
        // opening tells whether it holds anything yet: no empty message is sent, and a single
        // position larger than the limit still goes out, in a message of its own. With a budget of
        // 4 MiB the limit is 1 MiB, and it does not go below 1024 bytes.
        if (message.size() > opening.size() && message.size() + one.size() + 2 > most) {
            messages.append(message + "]}");
            message = opening;
        }
        if (message.size() > opening.size())
            message += ',';
        message += one;
    }
    messages.append(message + "]}");
    // Converted once here and not anew for each page. The bytes are kept beside the texts, because
    // the budget counts bytes and a QString counts UTF-16 units.
    QList<QString> texts;
    for (const QByteArray& m : std::as_const(messages))
        texts.append(QString::fromUtf8(m));
    // Counts positions, not deliveries: ten positions sent to three pages add ten.
    m_pushed += m_pending.size();
    m_pending.clear();
    for (QWebSocket* page : QList<QWebSocket*>(m_pages)) {
        for (qsizetype i = 0; i < messages.size(); ++i) {
            // It cannot keep up: cut off, it reconnects and reloads the vehicles.
            if (page->bytesToWrite() + messages[i].size() > m_options.maxQueuedPerPage) {
                dropPage(page);
                // The messages left over are not for this page any more, as it has been aborted;
                // the next page starts again at the first.
                break;
            }
            page->sendTextMessage(texts[i]);
        }
    }
}

} // namespace fleet

namespace fleet {

// Connects the server to the fences and events and adds the routes that change them. The server
// keeps the bare pointer and does not delete it, so the endpoint has to live as long as requests
// may come. The handlers read m_alerts when a request arrives, and a second call replaces the
// routes, so another endpoint can be set later.
void DashboardServer::setAlerts(AlertsEndpoint* alerts)
{
    m_alerts = alerts;
    if (!alerts)
        return;
    // Makes an endpoint's reply out of a Reply: status and JSON object become an Answer. It holds
    // a copy, so an endpoint that drops it without calling leaves the client with the 500 of
    // Reply::State.
    auto answer = [](Reply reply) {
        return [reply](int status, const QJsonObject& body) { reply(jsonAnswer(status, body)); };
    };
    auto fenceId = [](const WriteRequest& r) -> std::optional<qint64> {
        bool ok = false;
        const qint64 id = r.rest.toLongLong(&ok);
        // An id is a positive number and nothing else: "7" is taken, while "0", "-3", "+7", "7/x"
        // and an empty rest give none, and the caller answers 404.
        return ok && id > 0 && !r.rest.startsWith(QLatin1Char('+')) ? std::optional(id)
                                                                     : std::nullopt;
    };
    auto notFound = [](Reply reply) {
        reply(jsonAnswer(404, QJsonObject{{QStringLiteral("error"),
                                           QStringLiteral("no such fence: /api/fences/ID")}}));
    };
    addDeferredWriteRoute("POST", "/api/fences", DeskRight::Dispatch,
                          [this, answer](const WriteRequest& r, Reply reply) {
                              // A body that is no JSON object, such as an array or an empty one,
                              // arrives as an empty object, and it is for the endpoint to refuse
                              // it.
                              m_alerts->saveFence(r.body.toObject(), std::nullopt, r.desk,
                                                  answer(reply));
                          });
    // The trailing slash makes the prefix cover the ids below it, so PUT /api/fences/7 comes here
    // with "7" as the rest. The POST route above has no slash and matches its own path alone.
    addDeferredWriteRoute("PUT", "/api/fences/", DeskRight::Dispatch,
                          [this, answer, fenceId, notFound](const WriteRequest& r, Reply reply) {
                              const std::optional<qint64> id = fenceId(r);
                              if (!id)
                                  return notFound(reply);
                              m_alerts->saveFence(r.body.toObject(), id, r.desk, answer(reply));
                          });
    addDeferredWriteRoute("DELETE", "/api/fences/", DeskRight::Dispatch,
                          [this, answer, fenceId, notFound](const WriteRequest& r, Reply reply) {
                              const std::optional<qint64> id = fenceId(r);
                              if (!id)
                                  return notFound(reply);
                              m_alerts->deleteFence(*id, r.desk, answer(reply));
                          });
    addDeferredWriteRoute("POST", "/api/events/ack", DeskRight::Dispatch,
                          [this, answer](const WriteRequest& r, Reply reply) {
                              m_alerts->acknowledge(r.body.toObject(), r.desk, answer(reply));
                          });
}

// Tells the open pages of new events in a single message. Like the positions they are counted
// once, however many pages listen; with no page open they are neither sent nor counted, and
// /api/events still answers from the store.
void DashboardServer::publishEvents(const QList<AlertEvent>& events)
{
    if (events.isEmpty() || m_pages.isEmpty())
        return;
    QJsonArray array;
    for (const AlertEvent& e : events)
        array.append(e.toJson());
    m_eventsPushed += events.size();
    broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("events")},
                          {QStringLiteral("events"), array}});
}

// Passes the acknowledgement on to the open pages, so that desks other than the one that made it
// hear of it. The type is inserted last and replaces one that ack may carry.
void DashboardServer::publishAcknowledged(const QJsonObject& ack)
{
    QJsonObject message = ack;
    message.insert(QStringLiteral("type"), QStringLiteral("ack"));
    broadcast(message);
}

// Says that the fences changed but not how; the present ones are to be had from /api/fences.
void DashboardServer::publishFencesChanged()
{
    broadcast(QJsonObject{{QStringLiteral("type"), QStringLiteral("fences")}});
}

} // namespace fleet
