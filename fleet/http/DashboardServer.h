#pragma once
// The dashboard: the page's files, a JSON API over the fleet's store, exports, and live updates
// over a WebSocket, all on the event loop of the service.
//
//   /                       the page (index.html and its files, from the page folder)
//   /leaflet/...            the map library, from where Debian's libjs-leaflet installs it
//   /tiles/{z}/{x}/{y}      map tiles of this machine (--tiles mbtiles:FILE or dir:FOLDER), read
//                           by a TileReader (LocalTiles.h); 204 for a tile that is not there
//   /api/vehicles           the vehicles now (the same JSON as `ombrel-fleet vehicles`)
//   /api/positions?vehicle=&from=&to=
//   /api/export.gpx|kml|geojson|csv?vehicle=&from=&to=   (today, local, without from and to)
//   /api/report?vehicle=&from=&to=&format=json|csv|ods   (trips, stops, distance; the same window)
//   /api/config             what the page needs to know (thresholds, tiles, field names)
//   /api/health
//   /api/events?from=&to=&kind=&vehicle=&limit=&open=1   the stored events, newest first
//   /api/fences             the geofences (a GeoJSON FeatureCollection)
//   /api/live               WebSocket: batches of new positions as they are stored, and
//                           messages of their own type (broadcast(); the alerts' events,
//                           acknowledgements and fence changes)
//   /api/station            WebSocket: the stations' links (StationLinks.h), when set; refused
//                           with an Origin header (a browser page), and the token is the hello's
//   /api/commands?vehicle=&from=&to=            dispatch's audit trail (DispatchLog.h)
//   /api/vehicles/{n}/conversation?from=&to=    a vehicle's texts and the commands sent to it
//
// State-changing requests (POST, PUT, DELETE) go to the routes added with addWriteRoute() and
// addDeferredWriteRoute(), and only after every check: the guard's (one request, its whole body
// of at most 64 KiB read within the head's deadline, Host, Origin, Sec-Fetch, the token), then an
// Origin header of this server's own (403 without one), Content-Type application/json (415), a
// desk (Desks.h: the desk's token, 401 without; without desks 403, unless the page is on this
// machine and --local-dispatch lets it dispatch as desk "local"), the route's right (403 for a
// view desk), and a body that is JSON (400). A path without a route for its method is 405.
//
// Every request passes the guard first (GuardedTcpServer.h, RequestGuard.h): one strict request
// per connection, a Host and Origin of this server's own, no fetch from another site's page, and
// the token when one is set; the request served is the head that passed. Every answer carries the
// security headers, built from this server's own names, never from the request. Each connection
// carries one request and is closed after its answer.
//
// A live page is bounded by what waits to be written to it (pongs to its pings included): past
// maxQueuedPerPage it is cut off at once (abort), checked when it sends, before each batch is
// queued and every 100 ms. At most maxPages are open.
//
// The answers that read the store (/api/vehicles, /api/positions) are built by
// the backend's submit() (DashboardBackend.h), possibly on a database thread, and written to the
// connection when they come back; a query that cannot reach the database is answered with 503.
//
// An export (/api/export.*) is sent as it is read, in chunks, from a thread and a connection of its
// own (ExportDownload.h). Its window is at most exportMaxDays days (400 beyond that); at most
// maxExports run at once, and one more is answered 503 with a Retry-After. A report (/api/report)
// is read the same way, counted among the exports, and sent once its positions are all read.

#include "fleet/http/AlertsEndpoint.h"
#include "fleet/http/ArrivalAges.h"
#include "fleet/core/FieldSettings.h"
#include "fleet/export/Export.h"
#include "fleet/http/DashboardBackend.h"
#include "fleet/http/ExportDownload.h"
#include "fleet/http/Desks.h"
#include "fleet/http/GuardedTcpServer.h"
#include "fleet/http/LocalTiles.h"
#include "fleet/http/RequestGuard.h"
#include "fleet/report/ReportOutput.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QWebSocket;
class QWebSocketServer;

namespace fleet {

class StationLinks;

struct DashboardOptions
{
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8080;
    QString pageRoot; // the folder with index.html
    QString leafletRoot = QStringLiteral("/usr/share/javascript/leaflet");
    QByteArray token; // required (non-empty) when the address is not a loopback address
    // Who may change things (Desks.h); when not empty, every request needs one of their tokens
    // (the token above is then one of them, as the view desk "token": see parseDesks()).
    QList<Desk> desks;
    // Without desks, the page on this machine (the server on loopback, no public origin, the
    // client on loopback) dispatches as desk "local".
    bool localDispatch = false;
    // scheme://host[:port] where browsers reach the server through a reverse proxy (see
    // parsePublicOrigin()); empty: none. Its Host and Origin are this server's own; the CSP, the
    // redirect after ?token= and the cookie (Secure for https) follow it.
    QByteArray publicOrigin;
    // A tile URL template ({z}/{x}/{y}), or empty for none: a plain background and a graticule.
    QString tiles = QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
    QString tileAttribution =
        QStringLiteral("\u00a9 OpenStreetMap contributors (openstreetmap.org/copyright)");
    // Tiles of this machine: served at /tiles/ and used instead of `tiles`, with their own credit.
    std::optional<LocalTiles> localTiles;
    FieldSettings fields; // what the fields are called, for the page ([Fields])
    // How the page writes dates and times: "iso" (2026-12-25 19:40:05, 24-hour) or "locale" (the
    // browser's own form). From [Page] TimeFormat.
    QString timeFormat = QStringLiteral("iso");
    ReportSettings reports;           // stops and jumps of /api/report ([Reports], [Fields])
    QHash<int, QString> vehicleNames; // for the reports ([Vehicles])
    double staleMinutes = 5;
    double offlineMinutes = 60;
    // New positions go out at most this often, at once when the last batch went out longer ago
    // than that. Half the store's live batch interval (100 ms): a batch stored every 100 ms goes
    // out at once; one period for both would lock in step and hold each batch for a period.
    int liveBatchMs = 50;
    qint64 maxQueuedPerPage = 4 << 20; // a page with this much waiting to be written is dropped
    int maxPages = 64;                 // live pages open at once; more are answered 503
    int exportMaxDays = kDefaultExportMaxDays; // the longest window of an export, in local days
    // /api/positions answers at most this many (and says so); its window is an export's.
    qsizetype maxPositions = 100'000;
    // /api/commands and a conversation: the newest this many; without from, the last days.
    qsizetype maxLogRows = 10'000;
    int logDefaultDays = 7;
    int maxExports = 2;                        // exports at once, each with its own connection
    int exportRetryAfterSeconds = 10;          // told to the client of one more
    ConnectionLimits limits;
};

class DashboardServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    DashboardServer(DashboardBackend& backend, DashboardOptions options, QObject* parent = nullptr);
    ~DashboardServer() override;

    // Starts listening. False with `error` set when it cannot (a token is missing for an address
    // other than loopback, the port is taken).
    bool start(QString* error);
    quint16 port() const;
    int livePages() const { return int(m_pages.size()); }
    // Exports whose thread still runs (their connection to the database still open).
    int runningExports() const { return m_runningExports; }
    qint64 livePagesDropped() const { return m_droppedPages; }
    // The connections the guard holds now (not the live pages), and its cap.
    int openConnections() const;
    int maxConnections() const;

    // New positions, as the store took them: pushed to the open pages in the next batch.
    void publish(const QList<Position>& positions);

    // The alerts' fences, rules and changes (none: /api/fences answers an empty collection).
    // Their changes become routes for desks with the dispatch right: POST /api/fences, PUT and
    // DELETE /api/fences/ID, POST /api/events/ack (AlertsEndpoint.h).
    void setAlerts(AlertsEndpoint* alerts);
    // Pushed to the open pages as messages of their own type (broadcast()):
    //   {"type":"events","events":[event, ...]}          events as they are stored
    //   {"type":"ack","id":N | "up_to":N,"by":desk,"at":time}   an acknowledgement
    //   {"type":"fences"}                                the fences changed: read /api/fences
    void publishEvents(const QList<AlertEvent>& events);
    void publishAcknowledged(const QJsonObject& ack);
    void publishFencesChanged();
    // Where upgrades on /api/station go; none: that path is not found.
    void setStationLinks(StationLinks* links) { m_stationLinks = links; }

    // The answer to a request, built apart from the socket so that tests can call it.
    struct Answer
    {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers; // beyond the security headers
    };
    // `trusted`: the asker holds the token, or is on this machine with no proxy in between; the
    // health answer names the database and the last error only to those. `desk`: the asker's,
    // told to the page in /api/config.
    Answer answer(const QByteArray& method, const QUrl& url, bool trusted = true,
                  const std::optional<Desk>& desk = std::nullopt);

    static Answer textAnswer(int status, const QString& text);
    static Answer jsonAnswer(int status, const QJsonValue& value);

    // A state-changing request that passed every check, as its route's handler sees it.
    struct WriteRequest
    {
        QString desk;
        DeskRight right = DeskRight::View;
        QByteArray method; // POST, PUT or DELETE
        QString path;      // decoded
        QString rest;      // the path after the route's prefix, decoded
        QUrlQuery query;
        QJsonValue body;   // the parsed body: an object or an array; null when it was empty
    };

    // Answers one state-changing request, now or later (a handler that waits for a station
    // keeps it and returns; the event loop runs on). Copies share the one answer: the first call
    // writes it and closes the connection, later ones do nothing. A request whose last copy is
    // dropped unanswered is answered 500. alive(): the client is still there to be answered.
    class Reply
    {
    public:
        void operator()(const Answer& answer) const;
        bool alive() const;

    private:
        friend class DashboardServer;
        struct State;
        std::shared_ptr<State> m_state;
    };
    using WriteHandler = std::function<Answer(const WriteRequest& request)>;
    using DeferredWriteHandler = std::function<void(const WriteRequest& request, Reply reply)>;

    // method: POST, PUT or DELETE. pathPrefix: the path itself ("/api/fences"), or, ending in
    // "/", every path below it ("/api/fences/": WriteRequest::rest holds the remainder); the
    // longest prefix wins. right: what the desk must hold.
    void addWriteRoute(const QByteArray& method, const QByteArray& pathPrefix, DeskRight right,
                       WriteHandler handler);
    void addDeferredWriteRoute(const QByteArray& method, const QByteArray& pathPrefix,
                               DeskRight right, DeferredWriteHandler handler);

    // Sends one message to every open live page, after the positions that wait for their batch;
    // its "type" keeps it apart from the positions' batches ({"positions": [...]}), which stay as
    // they are. A page that cannot take it within its budget is cut off, as for a batch.
    void broadcast(const QJsonObject& message);


    // The work of a request that reads the store: builds its answer from what `reader` gives.
    using StoreWork = std::function<Answer(DashboardBackend& reader)>;

    static QJsonObject positionJson(const Position& position);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct WriteRoute
    {
        QByteArray method;
        QByteArray prefix;
        DeskRight right;
        DeferredWriteHandler handler;
    };
    QByteArray verdict(const RequestHead& head) const;
    // The desk a request's token names (the query's ?token= for GET and HEAD only); the token's
    // own desk without desks; none without either.
    std::optional<Desk> tokenDesk(const RequestHead& head, const QUrl& url) const;
    // As tokenDesk(), and desk "local" where --local-dispatch lets the peer dispatch.
    std::optional<Desk> requestDesk(const RequestHead& head, const QUrl& url,
                                    const QHostAddress& peer) const;
    const WriteRoute* writeRoute(const QByteArray& method, const QByteArray& path) const;
    // Checks a state-changing request and hands it to its route; answered through `reply`.
    void write(const RequestHead& head, const QUrl& url, QTcpSocket* socket, Reply reply);
    // chunked: the head of an answer whose body follows in chunks (none given here).
    // `host` is not used: the headers name this server's own hosts only.
    QByteArray encode(const Answer& answer, const QByteArray& host, bool withBody,
                      bool chunked = false) const;
    QByteArray refusal(int status, const QByteArray& host = {}) const;
    QList<std::pair<QByteArray, QByteArray>> securityHeaders() const;
    Answer fileAnswer(const QString& root, const QByteArray& path);
    static bool parseQuery(const QUrlQuery& query, PositionQuery* out, QString* error);
    // True for a path that reads the store: then either `work` is set, or `early` holds the
    // answer that needs no store (a malformed query, an unknown export format).
    bool storeRequest(const QByteArray& path, const QUrlQuery& query, StoreWork* work,
                      Answer* early) const;
    // For /api/export.*: the format and the query with its window, or the answer that refuses it.
    bool exportRequest(const QByteArray& path, const QUrlQuery& query, ExportFormat* format,
                       PositionQuery* out, Answer* refused) const;
    // For /api/report: the format and the query with its window, or the answer that refuses it.
    bool reportRequest(const QUrlQuery& query, ReportFormat* format, PositionQuery* out,
                       Answer* refused) const;
    static QByteArray exportFileName(ExportFormat format, const PositionQuery& query);
    static QByteArray reportFileName(ReportFormat format, const PositionQuery& query);
    ExportDownload::MakeSink reportSink(ReportFormat format, const PositionQuery& query) const;
    // An export or a report, over the socket from a thread of its own.
    void startDownload(ExportDownload::MakeSink makeSink, const QByteArray& contentType,
                       const QByteArray& disposition, const PositionQuery& query,
                       QTcpSocket* socket, const QByteArray& host, bool withBody);
    void takeWebSockets();
    void flushLive();
    void upgrading(QTcpSocket* socket);
    void checkPages();
    void dropPage(QWebSocket* page);
    void serveTile(const QByteArray& path, QTcpSocket* socket, const QByteArray& host,
                   bool withBody);

    DashboardBackend& m_backend;
    AlertsEndpoint* m_alerts = nullptr;
    DashboardOptions m_options;
    QList<WriteRoute> m_writeRoutes;
    StationLinks* m_stationLinks = nullptr;
    GuardPolicy m_policy;
    QByteArray m_tileOrigin; // scheme://host[:port] of the tiles, for the page's image sources
    QByteArray m_webSocketSources; // the CSP's connect-src beyond 'self'
    std::unique_ptr<QWebSocketServer> m_webSockets;
    std::unique_ptr<TileReader> m_tileReader; // with local tiles only
    QString m_lastTileError;                  // of the last tile that could not be read
    qint64 m_tilesBusy = 0;                   // tiles answered 503: too many waiting
    GuardedTcpServer* m_tcp = nullptr;
    QList<QWebSocket*> m_pages;
    QList<QTcpSocket*> m_upgrading; // handed to the WebSocket server, not yet a page
    QTimer m_pageTimer;             // checks what waits for each page while there are pages
    QList<Position> m_pending;
    std::shared_ptr<ArrivalAges> m_ages = std::make_shared<ArrivalAges>();
    QTimer m_liveTimer;
    QElapsedTimer m_sinceLive; // since the last batch went out
    qint64 m_pushed = 0;
    qint64 m_eventsPushed = 0;
    qint64 m_droppedPages = 0;
    int m_runningExports = 0;
    qint64 m_exports = 0;
    qint64 m_cutExports = 0;
    qint64 m_refusedExports = 0; // more than maxExports at once
    qint64 m_answered = 0;        // requests that passed the checks and were answered
    mutable qint64 m_refused = 0; // requests refused before any answer of the API or the page
};

} // namespace fleet
