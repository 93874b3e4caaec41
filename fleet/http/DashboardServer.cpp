#include "fleet/http/DashboardServer.h"

#include "fleet/export/Export.h"
#include "fleet/http/ExportDownload.h"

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
            vehicles[i] = o;
        }
    }
}


QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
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
    case 413:
        return "Content Too Large";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

DashboardServer::Answer textAnswer(int status, const QString& text)
{
    return {status, "text/plain; charset=utf-8", text.toUtf8() + '\n', {}};
}

DashboardServer::Answer jsonAnswer(const QJsonDocument& document)
{
    return {200, "application/json", document.toJson(QJsonDocument::Compact), {}};
}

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
    for (auto it = health.begin(); it != health.end(); ++it)
        if (it.key() == QLatin1String("status") || it.value().isDouble() || it.value().isBool())
            out.insert(it.key(), it.value());
    return out;
}

} // namespace

DashboardServer::DashboardServer(DashboardBackend& backend, DashboardOptions options,
                                 QObject* parent)
    : QAbstractHttpServer(parent), m_backend(backend), m_options(std::move(options)),
      m_webSockets(std::make_unique<QWebSocketServer>(QStringLiteral("ombrel-fleet"),
                                                      QWebSocketServer::NonSecureMode))
{
    m_policy.loopback = isLoopback(m_options.address);
    m_policy.token = m_options.token;
    m_policy.publicOrigin = m_options.publicOrigin;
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
    m_pageTimer.setInterval(100);
    connect(&m_pageTimer, &QTimer::timeout, this, &DashboardServer::checkPages);
}

DashboardServer::~DashboardServer()
{
    for (QWebSocket* page : std::as_const(m_pages)) {
        page->disconnect(this);
        page->abort();
        page->deleteLater();
    }
}

bool DashboardServer::start(QString* error)
{
    if (!m_policy.loopback && m_options.token.isEmpty()) {
        *error = QStringLiteral("the dashboard on %1 is reachable from other machines: it needs "
                                "--token-file FILE")
                     .arg(m_options.address.toString());
        return false;
    }
    m_tcp = new GuardedTcpServer(
        m_options.limits, [this](const RequestHead& head) { return verdict(head); },
        [this](int status) { return refusal(status); }, m_webSockets.get(), this);
    m_tcp->setUpgrading([this](QTcpSocket* socket) { upgrading(socket); });
    if (!m_tcp->listen(m_options.address, m_options.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_options.address.toString())
                     .arg(m_options.port)
                     .arg(m_tcp->errorString());
        delete m_tcp;
        m_tcp = nullptr;
        return false;
    }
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

QList<std::pair<QByteArray, QByteArray>> DashboardServer::securityHeaders() const
{
    QByteArray images = "'self' data:";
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
    else
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (withBody)
        out += answer.body;
    return out;
}

QByteArray DashboardServer::refusal(int status, const QByteArray& host) const
{
    ++m_refused;
    Answer a = textAnswer(status, QString::fromLatin1(reason(status)));
    if (status == 401)
        a.headers.push_back({"WWW-Authenticate", "Bearer realm=\"ombrel-fleet\""});
    return encode(a, host, true);
}

QByteArray DashboardServer::verdict(const RequestHead& head) const
{
    const QByteArray host = head.headers.value("host");
    if (!hostAllowed(m_policy, host))
        return refusal(421);
    if (!originAllowed(m_policy, head.headers.value("origin"), host))
        return refusal(403, host);
    const QUrl url = targetUrl(head.target);
    if (!fetchSiteAllowed(
            head.headers.value("sec-fetch-site"), head.headers.value("sec-fetch-mode"),
            head.headers.value("sec-fetch-dest"), url.path(QUrl::FullyEncoded).toUtf8()))
        return refusal(403, host);
    if (!m_policy.token.isEmpty()) {
        // A person opening the page with ?token=...: that token decides (and replaces the
        // cookie), whatever an older cookie says.
        const QUrlQuery query(url);
        const QByteArray given =
            query.hasQueryItem(QStringLiteral("token"))
                ? query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8()
                : requestToken(head.headers.value("authorization"), head.headers.value("cookie"));
        if (!tokenEquals(given, m_policy.token))
            return refusal(401, host);
    }
    if (head.webSocketUpgrade) {
        if (url.path() != QLatin1String("/api/live"))
            return refusal(404, host);
        if (m_pages.size() + m_upgrading.size() >= m_options.maxPages)
            return refusal(503, host);
    }
    return {};
}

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
    const bool trusted = !m_policy.token.isEmpty() ||
                         (m_policy.publicOrigin.isEmpty() && socket->peerAddress().isLoopback());
    Answer a;
    const QUrlQuery query(url);
    if (!m_policy.token.isEmpty() && query.hasQueryItem(QStringLiteral("token"))) {
        // The token came in the address (and passed): keep it in a cookie and take it out of the
        // address bar, back to this server's own path.
        const QByteArray target = redirectTarget(checked->target);
        a = textAnswer(303, QStringLiteral("See ") + QString::fromUtf8(target));
        a.headers.push_back({"Location", target});
        QByteArray cookie =
            kTokenCookie + '=' + m_policy.token + "; Path=/; HttpOnly; SameSite=Strict";
        if (m_policy.publicOrigin.startsWith("https:"))
            cookie += "; Secure";
        a.headers.push_back({"Set-Cookie", cookie});
    } else {
        DashboardServer::StoreWork work;
        const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
        const bool read = method == "GET" || method == "HEAD";
        ExportFormat format = ExportFormat::Csv;
        PositionQuery exportQuery;
        if (read && path.startsWith("/api/export.")) {
            if (exportRequest(path, query, &format, &exportQuery, &a)) {
                startExport(format, exportQuery, socket, host, method != "HEAD");
                return true;
            }
        } else if (read && storeRequest(path, query, &work, &a) && work) {
            // Answered when the store's answer comes back (at once, or from a database thread).
            const bool withBody = method != "HEAD";
            auto result = std::make_shared<Answer>();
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
        } else {
            a = answer(method, url, trusted);
        }
    }
    socket->write(encode(a, host, method != "HEAD"));
    socket->disconnectFromHost();
    return true;
}

void DashboardServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    socket->write(refusal(404, request.value("host")));
    socket->disconnectFromHost();
}

DashboardServer::Answer DashboardServer::answer(const QByteArray& method, const QUrl& url,
                                                bool trusted)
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
            {QStringLiteral("alerts"), m_alerts ? m_alerts->rules() : QJsonObject()},
        };
        return jsonAnswer(QJsonDocument(config));
    }
    if (path == "/api/fences") {
        if (m_alerts)
            return jsonAnswer(QJsonDocument(m_alerts->fences()));
        return jsonAnswer(QJsonDocument(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                        {QStringLiteral("features"), QJsonArray()}}));
    }
    if (path == "/api/health") {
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
        return jsonAnswer(QJsonDocument(trusted ? health : publicHealth(health)));
    }
    if (path.startsWith("/api/"))
        return textAnswer(404, QStringLiteral("Not Found"));
    return fileAnswer(m_options.pageRoot, path.mid(1));
}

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
    QByteArray type = mimes.mimeTypeForFile(*file, QMimeDatabase::MatchExtension).name().toUtf8();
    if (file->endsWith(QLatin1String(".js")))
        type = "text/javascript";
    if (type.startsWith("text/") || type == "application/json")
        type += "; charset=utf-8";
    a.contentType = type;
    return a;
}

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

bool DashboardServer::storeRequest(const QByteArray& path, const QUrlQuery& query, StoreWork* work,
                                   Answer* early) const
{
    // Only values are captured: the work may run on another thread.
    if (path == "/api/vehicles") {
        *work = [ages = m_ages, stale = m_options.staleMinutes,
                 offline = m_options.offlineMinutes](DashboardBackend& reader) {
            QJsonArray vehicles = reader.vehicles();
            ages->apply(vehicles, stale, offline);
            cutLongTexts(vehicles);
            return jsonAnswer(QJsonDocument(vehicles));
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
    if (path == "/api/events") {
        EventQuery q;
        QString error;
        PositionQuery times;
        if (!parseQuery(query, &times, &error)) {
            *early = textAnswer(400, error);
            return true;
        }
        q.from = times.from;
        q.to = times.to;
        q.vehicle = times.vehicle;
        for (const QString& kind : query.queryItemValue(QStringLiteral("kind"))
                                       .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!alertKinds().contains(kind)) {
                *early = textAnswer(400, QStringLiteral("kind wants one or more of %1")
                                             .arg(alertKinds().join(QStringLiteral(", "))));
                return true;
            }
            q.kinds.append(kind);
        }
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
            return jsonAnswer(QJsonDocument(QJsonObject{
                {QStringLiteral("events"), array},
                {QStringLiteral("unacknowledged"), double(open)},
            }));
        };
        return true;
    }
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
        Answer a = jsonAnswer(QJsonDocument(array));
        // The array stays what callers read; that it stopped at the limit is said beside it.
        a.headers.push_back({"X-Positions-Truncated", truncated ? "true" : "false"});
        a.headers.push_back({"X-Positions-Limit", QByteArray::number(q.limit)});
        return a;
    };
    return true;
}

bool DashboardServer::exportRequest(const QByteArray& path, const QUrlQuery& query,
                                    ExportFormat* format, PositionQuery* out, Answer* refused) const
{
    const QString name = QString::fromUtf8(path.mid(12)); // after "/api/export."
    const std::optional<ExportFormat> known = exportFormatFromName(name);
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
    out->from = window.value().from;
    out->to = window.value().to;
    *format = *known;
    return true;
}

QByteArray DashboardServer::exportFileName(ExportFormat format, const PositionQuery& query)
{
    const QByteArray name = "fleet" +
                            (query.vehicle ? "-" + QByteArray::number(*query.vehicle) : "") + '.' +
                            exportFileExtension(format).toUtf8();
    return "attachment; filename=\"" + name + '"';
}

void DashboardServer::startExport(ExportFormat format, const PositionQuery& query,
                                  QTcpSocket* socket, const QByteArray& host, bool withBody)
{
    if (m_runningExports >= m_options.maxExports) {
        ++m_refusedExports;
        Answer busy = textAnswer(503, QStringLiteral("%1 exports are running; try again in a few "
                                                     "seconds")
                                          .arg(m_runningExports));
        busy.headers.push_back(
            {"Retry-After", QByteArray::number(m_options.exportRetryAfterSeconds)});
        socket->write(encode(busy, host, withBody));
        socket->disconnectFromHost();
        return;
    }
    ++m_runningExports;
    ++m_exports;
    Answer head;
    head.contentType = exportMimeType(format).toUtf8();
    head.headers.push_back({"Content-Disposition", exportFileName(format, query)});
    auto* download = new ExportDownload(
        m_backend, socket, format, query, withBody,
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

void DashboardServer::upgrading(QTcpSocket* socket)
{
    m_upgrading.append(socket);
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
        for (QWebSocket* page : std::as_const(m_pages))
            if (page->peerPort() == socket->peerPort() &&
                page->peerAddress() == socket->peerAddress()) {
                dropPage(page);
                return;
            }
        socket->abort();
    });
}

void DashboardServer::dropPage(QWebSocket* page)
{
    if (!m_pages.removeOne(page))
        return; // already gone: counted once
    ++m_droppedPages;
    page->disconnect(this);
    // At once, with what it holds: a close frame would wait behind the rest.
    page->abort();
    page->deleteLater();
    if (m_pages.isEmpty())
        m_pageTimer.stop();
}

void DashboardServer::checkPages()
{
    for (QWebSocket* page : QList<QWebSocket*>(m_pages))
        if (page->bytesToWrite() > m_options.maxQueuedPerPage)
            dropPage(page);
}

void DashboardServer::takeWebSockets()
{
    while (m_webSockets->hasPendingConnections()) {
        QWebSocket* page = m_webSockets->nextPendingConnection();
        page->setParent(this);
        for (QTcpSocket* socket : QList<QTcpSocket*>(m_upgrading))
            if (socket->peerPort() == page->peerPort() &&
                socket->peerAddress() == page->peerAddress())
                m_upgrading.removeOne(socket);
        if (m_pages.size() >= m_options.maxPages) {
            page->abort();
            page->deleteLater();
            continue;
        }
        m_pages.append(page);
        m_pageTimer.start();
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
    m_liveTimer.start(int(std::max<qint64>(0, m_options.liveBatchMs - since)));
}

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
        if (message.size() > opening.size() && message.size() + one.size() + 2 > most) {
            messages.append(message + "]}");
            message = opening;
        }
        if (message.size() > opening.size())
            message += ',';
        message += one;
    }
    messages.append(message + "]}");
    QList<QString> texts;
    for (const QByteArray& m : std::as_const(messages))
        texts.append(QString::fromUtf8(m));
    m_pushed += m_pending.size();
    m_pending.clear();
    for (QWebSocket* page : QList<QWebSocket*>(m_pages)) {
        for (qsizetype i = 0; i < messages.size(); ++i) {
            // It cannot keep up: cut off, it reconnects and reloads the vehicles.
            if (page->bytesToWrite() + messages[i].size() > m_options.maxQueuedPerPage) {
                dropPage(page);
                break;
            }
            page->sendTextMessage(texts[i]);
        }
    }
}

} // namespace fleet

namespace fleet {

void DashboardServer::sendToPages(const QByteArray& message)
{
    const QString text = QString::fromUtf8(message);
    for (QWebSocket* page : QList<QWebSocket*>(m_pages)) {
        if (page->bytesToWrite() + message.size() > m_options.maxQueuedPerPage) {
            dropPage(page);
            continue;
        }
        page->sendTextMessage(text);
    }
}

void DashboardServer::publishEvents(const QList<AlertEvent>& events)
{
    if (events.isEmpty() || m_pages.isEmpty())
        return;
    // The positions that raised them go first: a page shows the vehicle where the event says.
    if (!m_pending.isEmpty()) {
        m_liveTimer.stop();
        flushLive();
    }
    QJsonArray array;
    for (const AlertEvent& e : events)
        array.append(e.toJson());
    m_eventsPushed += events.size();
    sendToPages(QJsonDocument(QJsonObject{{QStringLiteral("events"), array}})
                    .toJson(QJsonDocument::Compact));
}

void DashboardServer::publishAcknowledged(const QJsonObject& ack)
{
    sendToPages(QJsonDocument(QJsonObject{{QStringLiteral("acks"), ack}})
                    .toJson(QJsonDocument::Compact));
}

void DashboardServer::publishFencesChanged()
{
    sendToPages(QJsonDocument(QJsonObject{{QStringLiteral("fences_changed"), true}})
                    .toJson(QJsonDocument::Compact));
}

bool DashboardServer::alertChange(const QByteArray& method, const QByteArray& path,
                                  const QJsonObject& body, const QString& desk,
                                  std::function<void(const Answer&)> done)
{
    auto reply = [done](int status, const QJsonObject& answer) {
        done(Answer{status, "application/json",
                    QJsonDocument(answer).toJson(QJsonDocument::Compact), {}});
    };
    std::optional<qint64> id;
    bool fence = path == "/api/fences";
    if (path.startsWith("/api/fences/")) {
        bool ok = false;
        const qint64 n = path.mid(12).toLongLong(&ok);
        if (!ok || n < 1)
            return false;
        id = n;
        fence = true;
    }
    if (!m_alerts) {
        if (fence || path == "/api/events/ack")
            reply(503, QJsonObject{{QStringLiteral("error"), QStringLiteral("no alerts here")}});
        return fence || path == "/api/events/ack";
    }
    if (fence && method == "POST" && !id)
        m_alerts->saveFence(body, std::nullopt, desk, reply);
    else if (fence && method == "PUT" && id)
        m_alerts->saveFence(body, id, desk, reply);
    else if (fence && method == "DELETE" && id)
        m_alerts->deleteFence(*id, desk, reply);
    else if (path == "/api/events/ack" && method == "POST")
        m_alerts->acknowledge(body, desk, reply);
    else
        return false;
    return true;
}

} // namespace fleet
