// The dashboard server over real sockets on loopback: what it answers, to whom, with which
// headers; its limits; the token; and the live updates over a real WebSocket.

#include "fleet/http/DashboardServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

template <typename Pred> bool waitFor(Pred done, int timeoutMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class FakeBackend final : public DashboardBackend
{
public:
    QJsonArray vehicles() override { return vehicleRows; }
    QList<Position> positions(const PositionQuery& query, QString*) override
    {
        lastQuery = query;
        QList<Position> out;
        for (const Position& p : stored)
            if (!query.vehicle || p.vehicle == *query.vehicle)
                out.append(p);
        return out;
    }
    QJsonObject health() override { return {{QStringLiteral("status"), QStringLiteral("ok")}}; }

    QJsonArray vehicleRows;
    QList<Position> stored;
    PositionQuery lastQuery;
};

struct Response
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
    bool closed = false;
};

Response parse(const QByteArray& raw)
{
    Response r;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return r;
    const QList<QByteArray> lines = raw.left(end).split('\n');
    const QList<QByteArray> status = lines.first().split(' ');
    if (status.size() >= 2)
        r.status = status[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            r.headers.insert(lines[i].left(colon).trimmed().toLower(),
                             lines[i].mid(colon + 1).trimmed());
    }
    r.body = raw.mid(end + 4);
    return r;
}

Position position(int vehicle, double lat, double lon, const QString& text)
{
    Position p;
    p.vehicle = vehicle;
    p.lat = lat;
    p.lon = lon;
    p.text = text;
    p.field5 = QStringLiteral("A");
    p.field6 = QStringLiteral("x3");
    p.station = QStringLiteral("127.0.0.1:40000");
    p.arrival = QDateTime(QDate(2026, 12, 23), QTime(10, 40), Qt::UTC);
    p.day = QDate(2026, 12, 23);
    return p;
}

class DashboardServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString page = m_dir.path() + "/page";
        QDir().mkpath(page);
        for (const char* name : {"index.html", "app.js"}) {
            QFile f(page + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("content of ") + name);
        }
        QFile secret(m_dir.path() + "/secret.txt");
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        options.pageRoot = page;
        options.port = 0;
        options.limits.headTimeoutMs = 300;
        options.limits.idleTimeoutMs = 300;
        options.liveBatchMs = 20;
    }

    DashboardServer& server()
    {
        if (!m_server) {
            m_server = std::make_unique<DashboardServer>(backend, options);
            QString error;
            EXPECT_TRUE(m_server->start(&error)) << error.toStdString();
        }
        return *m_server;
    }

    QByteArray host() { return "127.0.0.1:" + QByteArray::number(server().port()); }

    // Sends the bytes as they are and reads until the server closes the connection.
    Response send(const QByteArray& bytes, int timeoutMs = 3000)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server().port());
        EXPECT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(bytes);
        QByteArray raw;
        bool closed = waitFor(
            [&] {
                raw += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        raw += socket.readAll();
        Response r = parse(raw);
        r.closed = closed;
        return r;
    }

    Response get(const QByteArray& target, const QByteArray& extraHeaders = {})
    {
        return send("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extraHeaders +
                    "\r\n");
    }

    FakeBackend backend;
    DashboardOptions options;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DashboardServer> m_server;
};

void expectSecurityHeaders(const Response& r, const char* what)
{
    EXPECT_TRUE(r.headers.value("content-security-policy").startsWith("default-src 'self'"))
        << what;
    EXPECT_EQ(r.headers.value("x-content-type-options"), QByteArray("nosniff")) << what;
    EXPECT_EQ(r.headers.value("x-frame-options"), QByteArray("DENY")) << what;
}

} // namespace

TEST_F(DashboardServerTest, answersThePageItsFilesAndNothingOutsideThem)
{
    struct Case
    {
        QByteArray target;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {"/", 200, "content of index.html"},
        {"/app.js", 200, "content of app.js"},
        {"/../secret.txt", 404, {}},
        {"/%2e%2e/secret.txt", 404, {}},
        {"/%2e%2e%2fsecret.txt", 404, {}},
        {"/leaflet/../../secret.txt", 404, {}},
        {"/leaflet/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, {}},
        {"//etc/passwd", 404, {}},
        {"/missing.css", 404, {}},
        {"/api/nothing", 404, {}},
        {"/api/export.exe", 404, {}},
        {"/api/export.GPX", 404, {}},
    };
    for (const Case& c : cases) {
        const Response r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target.constData();
        if (!c.body.isEmpty()) {
            EXPECT_EQ(r.body, c.body) << c.target.constData();
        }
        EXPECT_FALSE(r.body.contains("secret")) << c.target.constData();
        EXPECT_FALSE(r.body.contains("root:")) << c.target.constData();
        expectSecurityHeaders(r, c.target.constData());
        EXPECT_TRUE(r.closed) << c.target.constData();
    }
    // An absolute form or a target that is not a path is not HTTP the server speaks.
    EXPECT_EQ(send("GET /etc/passwd HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 404);
    EXPECT_EQ(send("GET http://x/ HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 400);
    const Response post =
        send("POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(post.status, 405);
    expectSecurityHeaders(post, "POST");
}

TEST_F(DashboardServerTest, leafletComesFromWhereThePackageInstallsIt)
{
    QTemporaryDir leaflet;
    QFile js(leaflet.path() + "/leaflet.js");
    ASSERT_TRUE(js.open(QIODevice::WriteOnly));
    js.write("var L = {};");
    js.close();
    options.leafletRoot = leaflet.path();
    const Response r = get("/leaflet/leaflet.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, QByteArray("var L = {};"));
    EXPECT_TRUE(r.headers.value("content-type").startsWith("text/javascript"));
}

TEST_F(DashboardServerTest, otherHostsAndForeignOriginsAreRefused)
{
    const QByteArray port = QByteArray::number(server().port());
    struct Case
    {
        QByteArray headers;
        int status;
    };
    const Case cases[] = {
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: rebind.example:" + port + "\r\n", 421},
        {"", 421},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 200},
    };
    for (const Case& c : cases) {
        const Response r = send("GET /api/vehicles HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.headers.constData();
        expectSecurityHeaders(r, c.headers.constData());
    }
}

TEST_F(DashboardServerTest, headsAndBodiesBeyondTheLimitsAndSilentClientsAreCutOff)
{
    const Response longHead = send("GET / HTTP/1.1\r\nHost: " + host() +
                                   "\r\nX-Big: " + QByteArray(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(longHead.status, 431);
    expectSecurityHeaders(longHead, "long head");
    const Response bigBody =
        send("POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10000000\r\n\r\n");
    EXPECT_EQ(bigBody.status, 413);
    const Response chunked =
        send("POST / HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(chunked.status, 400);
    // Half a head, then silence: answered and closed once the head's time is up.
    const Response silent = send("GET / HTTP/1.1\r\nHost: ", 3000);
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.status, 408);
}

TEST_F(DashboardServerTest, theApiAnswersFromTheStoreWithTextsEscaped)
{
    const QString hostile = QStringLiteral("<img src=x onerror=alert(1)> \"q\" & \u00e9\u0001");
    backend.vehicleRows = QJsonArray{QJsonObject{{"vehicle", 3}, {"text", hostile}}};
    backend.stored = {position(3, 60.39, 5.32, hostile), position(4, 61, 6, "other")};

    const Response vehicles = get("/api/vehicles");
    EXPECT_EQ(vehicles.status, 200);
    EXPECT_EQ(vehicles.headers.value("content-type"), QByteArray("application/json"));
    const QJsonArray rows = QJsonDocument::fromJson(vehicles.body).array();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("text").toString(), hostile);

    const Response positions =
        get("/api/positions?vehicle=3&from=2026-12-23T10:00:00Z&to=2026-12-23T11:00:00.500Z");
    EXPECT_EQ(positions.status, 200);
    ASSERT_TRUE(backend.lastQuery.vehicle && backend.lastQuery.from && backend.lastQuery.to);
    EXPECT_EQ(*backend.lastQuery.vehicle, 3);
    EXPECT_EQ(*backend.lastQuery.from, QDateTime(QDate(2026, 12, 23), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(*backend.lastQuery.to, QDateTime(QDate(2026, 12, 23), QTime(11, 0, 0, 500), Qt::UTC));
    const QJsonArray list = QJsonDocument::fromJson(positions.body).array();
    ASSERT_EQ(list.size(), 1);
    const QJsonObject p = list[0].toObject();
    EXPECT_EQ(p.keys(), (QStringList{"field2", "field5", "field6", "lat", "lon", "station", "text",
                                     "time", "vehicle"}));
    EXPECT_EQ(p.value("text").toString(), hostile);
    EXPECT_EQ(p.value("time").toString(), QStringLiteral("2026-12-23T10:40:00.000Z"));

    for (const QByteArray& bad : {QByteArray("vehicle=x"), QByteArray("from=yesterday"),
                                  QByteArray("to=2026-13-01T00:00:00Z")})
        EXPECT_EQ(get("/api/positions?" + bad).status, 400) << bad.constData();

    const Response gpx = get("/api/export.gpx?vehicle=3");
    EXPECT_EQ(gpx.status, 200);
    EXPECT_TRUE(gpx.headers.value("content-disposition").contains("fleet-3.gpx"));
    EXPECT_TRUE(gpx.body.contains("<gpx"));
    EXPECT_FALSE(gpx.body.contains("<img"));

    const Response health = get("/api/health");
    EXPECT_EQ(QJsonDocument::fromJson(health.body).object().value("status").toString(), "ok");
    const Response head = send("HEAD /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
}

TEST_F(DashboardServerTest, anAddressOtherThanLoopbackNeedsAToken)
{
    options.address = QHostAddress::AnyIPv4;
    DashboardServer open(backend, options);
    QString error;
    EXPECT_FALSE(open.start(&error));
    EXPECT_TRUE(error.contains("--token-file")) << error.toStdString();
}

TEST_F(DashboardServerTest, withATokenNothingAnswersWithoutIt)
{
    options.token = "s3cret-token";
    backend.vehicleRows = QJsonArray{QJsonObject{{"vehicle", 1}}};
    for (const QByteArray& target : {QByteArray("/"), QByteArray("/app.js"),
                                     QByteArray("/api/vehicles"), QByteArray("/missing")}) {
        const Response r = get(target);
        EXPECT_EQ(r.status, 401) << target.constData();
        EXPECT_FALSE(r.body.contains("content of")) << target.constData();
        expectSecurityHeaders(r, target.constData());
    }
    EXPECT_EQ(get("/api/vehicles", "Authorization: Bearer wrong\r\n").status, 401);
    EXPECT_EQ(get("/api/vehicles", "Authorization: Bearer s3cret-token\r\n").status, 200);

    // A person opens the page with the token in the address: a cookie, and the address without.
    const Response opened = get("/?token=s3cret-token&x=1");
    EXPECT_EQ(opened.status, 303);
    EXPECT_EQ(opened.headers.value("location"), QByteArray("/?x=1"));
    const QByteArray cookie = opened.headers.value("set-cookie");
    EXPECT_TRUE(cookie.startsWith("ombrel_fleet_token=s3cret-token;"));
    EXPECT_TRUE(cookie.contains("HttpOnly"));
    EXPECT_TRUE(cookie.contains("SameSite=Strict"));
    const Response page = get("/", "Cookie: ombrel_fleet_token=s3cret-token\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, QByteArray("content of index.html"));
    EXPECT_EQ(get("/?token=wrong").status, 401);

    // The WebSocket: refused at the upgrade without the token, taken with the cookie.
    QWebSocket refused;
    QNetworkRequest bare(QUrl("ws://" + host() + "/api/live"));
    refused.open(bare);
    EXPECT_TRUE(waitFor([&] { return refused.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(server().livePages(), 0);

    QWebSocket page2;
    QNetworkRequest withCookie(QUrl("ws://" + host() + "/api/live"));
    withCookie.setRawHeader("Cookie", "ombrel_fleet_token=s3cret-token");
    page2.open(withCookie);
    EXPECT_TRUE(waitFor([&] { return page2.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(waitFor([&] { return server().livePages() == 1; }));
}

TEST_F(DashboardServerTest, newPositionsReachOpenPagesInBatches)
{
    QWebSocket page(QStringLiteral("http://") + QString::fromLatin1(host()));
    QStringList messages;
    QObject::connect(&page, &QWebSocket::textMessageReceived,
                     [&](const QString& m) { messages.append(m); });
    page.open(QUrl("ws://" + host() + "/api/live"));
    ASSERT_TRUE(waitFor([&] { return server().livePages() == 1; }));

    QList<Position> batch;
    for (int i = 0; i < 50; ++i)
        batch.append(position(i, 60, 5, QStringLiteral("<b>%1</b>").arg(i)));
    server().publish(batch.mid(0, 25));
    server().publish(batch.mid(25));
    ASSERT_TRUE(waitFor([&] { return !messages.isEmpty(); }));
    waitFor([&] { return false; }, 100);
    ASSERT_EQ(messages.size(), 1); // both calls in one batch
    const QJsonArray got =
        QJsonDocument::fromJson(messages[0].toUtf8()).object()["positions"].toArray();
    ASSERT_EQ(got.size(), 50);
    EXPECT_EQ(got[7].toObject()["text"].toString(), QStringLiteral("<b>7</b>"));

    // After a quiet spell a batch goes at once; right after one, the next waits for the batch
    // interval (20 ms here).
    QElapsedTimer clock;
    clock.start();
    server().publish(batch.mid(0, 1));
    ASSERT_TRUE(waitFor([&] { return messages.size() == 2; }));
    EXPECT_LT(clock.elapsed(), 500);
    clock.start();
    server().publish(batch.mid(1, 1));
    ASSERT_TRUE(waitFor([&] { return messages.size() == 3; }));
    EXPECT_GE(clock.elapsed(), 15);

    // A page from another site cannot open the live connection.
    QWebSocket foreign(QStringLiteral("http://evil.example"));
    foreign.open(QUrl("ws://" + host() + "/api/live"));
    EXPECT_TRUE(waitFor([&] { return foreign.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(server().livePages(), 1);

    page.close();
    EXPECT_TRUE(waitFor([&] { return server().livePages() == 0; }));
}
