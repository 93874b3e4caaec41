// The dashboard server over real sockets on loopback: what it answers, to whom, with which
// headers; its limits; the token; and the live updates over a real WebSocket.

#include "fleet/http/DashboardServer.h"
#include "fleet/report/ReportOutput.h"

#include "tests/fleet/http/RawClients.h"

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

// Runs the event loop while waiting, which these tests depend on: server and clients share one
// thread, and a blocking wait would stop the server from answering. The condition is called once
// more after the loop, so it must stand being asked again after it was true; those that collect
// bytes append whatever is new. With a condition that stays false this is a plain pause.
template <typename Pred> bool waitFor(Pred done, int timeoutMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Stands in for the store. A test fills vehicleRows and stored, lets requests through the server,
// and then reads lastQuery and the counters to see what the server asked. There is no locking, so
// it relies on being used from the test's thread.
class FakeBackend final : public DashboardBackend
{
public:
    QJsonArray vehicles() override { return vehicleRows; }
    // Filters by vehicle and leaves the window and the limit aside, recording them in lastQuery.
    // With 30 rows stored and a limit of 7 it hands back 30, so the cut to 7 seen in an answer is
    // the server's work.
    QList<Position> positions(const PositionQuery& query, QString*) override
    {
        lastQuery = query;
        QList<Position> out;
        for (const Position& p : stored)
            if (!query.vehicle || p.vehicle == *query.vehicle)
                out.append(p);
        return out;
    }
    QJsonObject health() override
    {
        ++healthAsked;
        // The database address and the error with its path are details that some clients must not
        // be shown; the tests look for "dbhost" and "/srv/fleet/x" to tell a full health answer
        // from a reduced one.
        return {{QStringLiteral("status"), QStringLiteral("ok")},
                {QStringLiteral("database"), QStringLiteral("postgresql://fleet@dbhost/fleet")},
                {QStringLiteral("last_error"), QStringLiteral("cannot open /srv/fleet/x")},
                {QStringLiteral("stored"), 12}};
    }
    // Held: a store question waits until release() (a slow database).
    void submit(Query query, Done done) override
    {
        // Counted before the choice, so a held question shows up as asked too. Without hold the
        // base class handles it.
        ++submitted;
        if (!hold) {
            DashboardBackend::submit(std::move(query), std::move(done));
            return;
        }
        // The query and the callback are moved into the stored function, which owns them until
        // release(). It then runs them in the usual order: first the query against this backend,
        // then the callback with an empty text.
        held.append([this, query = std::move(query), done = std::move(done)] {
            query(*this);
            done(QString());
        });
    }
    void release()
    {
        // The list is emptied before the first answer runs. An answer that submits another
        // question while hold is set then adds to the new list, not to the one being walked, and
        // that question waits for the next release().
        for (auto& answer : std::exchange(held, {}))
            answer();
    }

    bool hold = false;
    QList<std::function<void()>> held;
    int submitted = 0;
    int healthAsked = 0;
    QJsonArray vehicleRows;
    QList<Position> stored;
    PositionQuery lastQuery;
};

// A status of 0 means that no complete head was received. The closed flag is filled in by the
// fixture's send(), since parse() sees bytes and not the connection.
struct Response
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
    bool closed = false;
};

// Takes the bytes of one connection as one answer: the status is the second word of the first
// line, and the body is everything after the first blank line, without a look at Content-Length.
// Of a header that occurs twice the later value is kept.
Response parse(const QByteArray& raw)
{
    Response r;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return r;
    // Lines are split at the line feed; trimmed() then takes the carriage return off the header
    // values.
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

// Gives each position the same arrival, 10:40 UTC on 2026-12-23, so tests that need a course over
// time shift it themselves.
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

// Starts its server at the first use, so that a test can change options beforehand. The order
// matters: host(), send() and get() all reach server(), and options set after one of them come too
// late for the fixture's server.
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
        // Port 0 lets the system pick a free one, so tests can run beside each other and beside a
        // dashboard already in use.
        options.port = 0;
        // Short times, so that a test of a silent client ends in a fraction of a second. Tests
        // that keep connections waiting raise them.
        options.limits.headTimeoutMs = 300;
        options.limits.idleTimeoutMs = 300;
        options.liveBatchMs = 20;
    }

    // Creates and starts the server on the first call and returns the same one afterwards. A
    // failed start is reported without ending the test, because a fatal assertion cannot be used
    // in a function that returns a value.
    DashboardServer& server()
    {
        if (!m_server) {
            m_server = std::make_unique<DashboardServer>(backend, options);
            QString error;
            EXPECT_TRUE(m_server->start(&error)) << error.toStdString();
        }
        return *m_server;
    }

    // Starts the server if it is not running yet, since the port is known only after that.
    QByteArray host() { return "127.0.0.1:" + QByteArray::number(server().port()); }

    // Sends the bytes as they are and reads until the server closes the connection.
    Response send(const QByteArray& bytes, int timeoutMs = 3000)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server().port());
        EXPECT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(bytes);
        QByteArray raw;
        // The condition collects bytes as it goes. When the time runs out the answer so far is
        // still parsed, and closed stays false for the caller to check.
        bool closed = waitFor(
            [&] {
                raw += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        // Bytes can still lie in the socket's buffer after it has become unconnected, so it is
        // read once more.
        raw += socket.readAll();
        Response r = parse(raw);
        r.closed = closed;
        return r;
    }

    // A server of its own for a case, beside the fixture's.
    std::unique_ptr<DashboardServer> another(DashboardOptions o)
    {
        // Uses the fixture's backend, so its counters add up the questions of both servers. The
        // caller owns the server and has to keep the pointer for as long as it sends requests.
        auto other = std::make_unique<DashboardServer>(backend, std::move(o));
        QString error;
        EXPECT_TRUE(other->start(&error)) << error.toStdString();
        return other;
    }

    Response get(const QByteArray& target, const QByteArray& extraHeaders = {})
    {
        return send("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extraHeaders +
                    "\r\n");
    }

    // Members are destroyed in reverse order of declaration: the server goes first, then the
    // directory it serves, and last the options and the backend it was built with. Moving the
    // backend below m_server would leave the server with a dead reference during destruction.
    FakeBackend backend;
    DashboardOptions options;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DashboardServer> m_server;
};

// Sends the bytes to the port and reads all that comes back until the server closes.
QByteArray exchange(quint16 port, const QByteArray& bytes)
{
    // Unlike the fixture's send(), this takes a port, so it serves the servers made by another(),
    // and a connection that stays open is itself a failure.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(bytes);
    QByteArray raw;
    EXPECT_TRUE(waitFor([&] {
        raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }));
    return raw + socket.readAll();
}

// Called for refusals as well as for pages, so an answer built on an error path without these
// headers is noticed. The policy is compared by its beginning, because the rest depends on the
// server's hosts.
void expectSecurityHeaders(const Response& r, const char* what)
{
    EXPECT_TRUE(r.headers.value("content-security-policy").startsWith("default-src 'self'"))
        << what;
    EXPECT_EQ(r.headers.value("x-content-type-options"), QByteArray("nosniff")) << what;
    EXPECT_EQ(r.headers.value("x-frame-options"), QByteArray("DENY")) << what;
}

} // namespace

// /api/positions is bounded as an export is: a window (today without from and to, at most
// exportMaxDays), and a number of rows, the answer saying when it stopped there.
TEST_F(DashboardServerTest, positionsAreBoundedByAWindowAndARowLimit)
{
    // The stored positions carry a fixed date. That does no harm to a query for today, because the
    // fake backend does not filter by time.
    for (int i = 0; i < 30; ++i)
        backend.stored.append(position(3, 60 + i * 0.001, 5, QStringLiteral("p%1").arg(i)));

    const Response today = get("/api/positions?vehicle=3&limit=30");
    EXPECT_EQ(today.status, 200);
    ASSERT_TRUE(backend.lastQuery.from && backend.lastQuery.to);
    const QDate localToday = QDate::currentDate();
    // The default window starts at local midnight, not at midnight in UTC, so the query is
    // converted before it is compared.
    EXPECT_EQ(backend.lastQuery.from->toLocalTime(), QDateTime(localToday, QTime(0, 0)));
    EXPECT_EQ(backend.lastQuery.to->toLocalTime().date(), localToday);
    EXPECT_EQ(backend.lastQuery.limit, 30);
    // Thirty rows for a limit of thirty are complete: the header says "true" only when rows were
    // left out.
    EXPECT_EQ(today.headers.value("x-positions-truncated"), QByteArray("false"));
    EXPECT_EQ(QJsonDocument::fromJson(today.body).array().size(), 30);

    // The cut keeps the beginning: of p0 to p29 the answer holds p0 to p6, and the header tells
    // the page that there was more. The status remains 200.
    const Response cut = get("/api/positions?vehicle=3&limit=7");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.headers.value("x-positions-truncated"), QByteArray("true"));
    const QJsonArray first = QJsonDocument::fromJson(cut.body).array();
    ASSERT_EQ(first.size(), 7);
    EXPECT_EQ(first[6].toObject().value("text").toString(), QStringLiteral("p6"));

    // Without a limit: the server's most.
    EXPECT_EQ(get("/api/positions").status, 200);
    EXPECT_EQ(backend.lastQuery.limit, options.maxPositions);

    // A bad limit is refused and not quietly corrected, and so is a window of nearly a year or one
    // whose end lies before its start.
    struct Bad
    {
        const char* query;
    } bad[] = {{"limit=0"}, {"limit=-1"}, {"limit=x"}, {"limit=100001"},
               {"from=2026-01-01T00:00:00Z&to=2026-12-31T00:00:00Z"},
               {"from=2026-12-23T10:00:00Z&to=2026-12-22T10:00:00Z"}};
    for (const Bad& b : bad)
        EXPECT_EQ(get(QByteArray("/api/positions?") + b.query).status, 400) << b.query;
}

// Compares the server's report, byte for byte, with one built here through the report library from
// the same positions, window and options. This covers what the server adds: choosing the vehicle,
// the window, the names and the media type.
TEST_F(DashboardServerTest, aReportInOneAnswerHasTheLibrarysBytesOverTheExportsWindow)
{
    // Vehicle 3 drives 10 km north in 20 minutes, one position a minute.
    for (int i = 0; i <= 20; ++i) {
        // Half a kilometre north a step, at about 111.195 km for a degree of latitude. The 21
        // positions make 20 steps, which gives the 10,000 m and the 20 times 60 = 1200 s of
        // driving expected further down.
        Position p = position(3, 60 + i * 0.5 / 111.195, 5, QStringLiteral("p%1").arg(i));
        p.arrival = p.arrival->addSecs(60 * i);
        backend.stored.append(p);
    }
    // A second vehicle, stored after the 21 positions: it must not turn up in a report asked for
    // vehicle 3.
    backend.stored.append(position(4, 61, 6, QStringLiteral("other")));
    options.vehicleNames = {{3, QStringLiteral("Tug Fjord")}};
    const QDateTime from(QDate(2026, 12, 23), QTime(0, 0), Qt::UTC);
    // The end of a window belongs to it, so the day ends at 23:59:59.999, the same instant as in
    // the query text below.
    const QDateTime to = from.addDays(1).addMSecs(-1);
    const QByteArray window = "&from=2026-12-23T00:00:00Z&to=2026-12-23T23:59:59.999Z";
    for (const ReportFormat format : {ReportFormat::Json, ReportFormat::Csv, ReportFormat::Ods}) {
        // Calls answer() directly, so the format and the bytes are tested without a socket in
        // between.
        const DashboardServer::Answer a =
            server().answer("GET", QUrl(QStringLiteral("/api/report?vehicle=3&format=") +
                                        reportFormatName(format) + QString::fromLatin1(window)));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.contentType, reportMimeType(format).toUtf8());
        ReportBuilder builder(options.reports, from, to);
        builder.add(backend.stored.mid(0, 21));
        Report want = builder.finish();
        // Names are put in after the builder has finished; the figures come from the positions
        // alone.
        want.names = options.vehicleNames;
        EXPECT_EQ(a.body, reportToBytes(format, want)) << reportFormatName(format).toStdString();
        EXPECT_EQ(backend.lastQuery.vehicle, 3);
    }
    // Without a format the answer is JSON.
    const QJsonObject json =
        QJsonDocument::fromJson(server().answer("GET", QUrl("/api/report?vehicle=3" + window)).body)
            .object();
    const QJsonObject tug = json[QStringLiteral("vehicles")][0].toObject();
    EXPECT_EQ(tug[QStringLiteral("name")].toString(), QStringLiteral("Tug Fjord"));
    EXPECT_NEAR(tug[QStringLiteral("distance_m")].toDouble(), 10'000, 1);
    EXPECT_EQ(tug[QStringLiteral("driving_s")].toDouble(), 1200);

    // Without a window: today, local, as an export.
    EXPECT_EQ(server().answer("GET", QUrl("/api/report")).status, 200);
    EXPECT_EQ(backend.lastQuery.from->toLocalTime(), QDateTime(QDate::currentDate(), QTime(0, 0)));
    EXPECT_EQ(server().answer("GET", QUrl("/api/report?format=text")).status, 400);
}

TEST_F(DashboardServerTest, answersThePageItsFilesAndNothingOutsideThem)
{
    struct Case
    {
        QByteArray target;
        int status;
        QByteArray body;
    };
    // The paths that leave the page directory come in plain, half encoded and fully encoded form,
    // because a check made before decoding would miss the latter. A leading double slash must not
    // turn the rest into an absolute path. Export names are matched exactly: .GPX is not .gpx.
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
        // This also rules out an error page that repeats the requested path, since "secret" is
        // part of several of the targets. "root:" is how a Unix password file usually begins.
        EXPECT_FALSE(r.body.contains("secret")) << c.target.constData();
        EXPECT_FALSE(r.body.contains("root:")) << c.target.constData();
        expectSecurityHeaders(r, c.target.constData());
        EXPECT_TRUE(r.closed) << c.target.constData();
    }
    // An absolute form or a target that is not a path is not HTTP the server speaks.
    EXPECT_EQ(send("GET /etc/passwd HTTP/1.1\r\nHost: " + host() + "\r\n\r\n").status, 404);
    // The two refusals differ: /etc/passwd is a proper path that is simply looked up in the page
    // directory and not found, while a full URL as target is turned down as a malformed request.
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
    // Closing writes the buffered content out, so that the server finds the whole file when it
    // reads it.
    js.close();
    // Set before get(), which starts the server with these options.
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
    // The head is complete but over its limit, so this tests the size and not the time allowed.
    const Response longHead = send("GET / HTTP/1.1\r\nHost: " + host() +
                                   "\r\nX-Big: " + QByteArray(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(longHead.status, 431);
    expectSecurityHeaders(longHead, "long head");
    // No body is sent at all: the announced length alone has to bring the refusal, without the
    // server waiting for ten million bytes.
    const Response bigBody =
        send("POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10000000\r\n\r\n");
    EXPECT_EQ(bigBody.status, 413);
    const Response chunked =
        send("POST / HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(chunked.status, 400);
    // Half a head, then silence: answered and closed once the head's time is up.
    const Response silent = send("GET / HTTP/1.1\r\nHost: ", 3000);
    // The head's time here is 300 ms and the client waits up to 3 seconds, so a server that did
    // not act would leave closed false.
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.status, 408);
}

TEST_F(DashboardServerTest, theApiAnswersFromTheStoreWithTextsEscaped)
{
    // Holds markup, quotes, an ampersand, a letter beyond ASCII and a control character. JSON must
    // give it back unchanged, while the GPX export must not contain it as a tag.
    const QString hostile = QStringLiteral("<img src=x onerror=alert(1)> \"q\" & \u00e9\u0001");
    backend.vehicleRows = QJsonArray{QJsonObject{{"vehicle", 3}, {"text", hostile}}};
    backend.stored = {position(3, 60.39, 5.32, hostile), position(4, 61, 6, "other")};

    const Response vehicles = get("/api/vehicles");
    EXPECT_EQ(vehicles.status, 200);
    EXPECT_EQ(vehicles.headers.value("content-type"), QByteArray("application/json"));
    const QJsonArray rows = QJsonDocument::fromJson(vehicles.body).array();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("text").toString(), hostile);

    // The window reaches the backend as the exact instants given, down to the half second at its
    // end.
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
    // QJsonObject sorts its keys, so the list is in alphabetical order. It is the full set: a new
    // field in the answer has to be added here too.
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
    // HEAD is answered with the status of the matching GET but without its body.
    const Response head = send("HEAD /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
}

TEST_F(DashboardServerTest, anAddressOtherThanLoopbackNeedsAToken)
{
    // This server is made outside the fixture, because the fixture's server() expects the start to
    // succeed. The error has to name the option that supplies the token.
    options.address = QHostAddress::AnyIPv4;
    DashboardServer open(backend, options);
    QString error;
    EXPECT_FALSE(open.start(&error));
    EXPECT_TRUE(error.contains("--token-file")) << error.toStdString();
}

// The token is asked for before the target is looked at: a missing file gives 401 like an existing
// one, so a client without the token cannot find out which paths exist. Afterwards it is accepted
// in three ways, as a Bearer header, in the address, and as the cookie that the address leads to.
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
    // The token is taken out of the address and the other parameters stay, so it does not remain
    // in the address bar or in a bookmark.
    EXPECT_EQ(opened.headers.value("location"), QByteArray("/?x=1"));
    const QByteArray cookie = opened.headers.value("set-cookie");
    EXPECT_TRUE(cookie.startsWith("ombrel_fleet_token=s3cret-token;"));
    EXPECT_TRUE(cookie.contains("HttpOnly"));
    EXPECT_TRUE(cookie.contains("SameSite=Strict"));
    const Response page = get("/", "Cookie: ombrel_fleet_token=s3cret-token\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, QByteArray("content of index.html"));
    // A wrong token in the address gives a plain 401, with no redirect.
    EXPECT_EQ(get("/?token=wrong").status, 401);

    // The WebSocket: refused at the upgrade without the token, taken with the cookie.
    QWebSocket refused;
    QNetworkRequest bare(QUrl("ws://" + host() + "/api/live"));
    refused.open(bare);
    EXPECT_TRUE(waitFor([&] { return refused.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(server().livePages(), 0);

    QWebSocket page2;
    QNetworkRequest withCookie(QUrl("ws://" + host() + "/api/live"));
    // The browser interface for WebSockets cannot set an Authorization header, so the cookie is
    // the way in for a page.
    withCookie.setRawHeader("Cookie", "ombrel_fleet_token=s3cret-token");
    page2.open(withCookie);
    EXPECT_TRUE(waitFor([&] { return page2.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(waitFor([&] { return server().livePages() == 1; }));
}

TEST_F(DashboardServerTest, newPositionsReachOpenPagesInBatches)
{
    // The constructor's argument is the Origin the socket sends; here it is the server's own, as
    // it would be for the real page.
    QWebSocket page(QStringLiteral("http://") + QString::fromLatin1(host()));
    QStringList messages;
    QObject::connect(&page, &QWebSocket::textMessageReceived,
                     [&](const QString& m) { messages.append(m); });
    page.open(QUrl("ws://" + host() + "/api/live"));
    // Waits for the server's own count, since positions published before the page is registered
    // would not reach it.
    ASSERT_TRUE(waitFor([&] { return server().livePages() == 1; }));

    QList<Position> batch;
    for (int i = 0; i < 50; ++i)
        batch.append(position(i, 60, 5, QStringLiteral("<b>%1</b>").arg(i)));
    // The two calls follow each other without the event loop running in between, so neither can
    // have been sent before the second is added. One message with 50 positions is expected.
    server().publish(batch.mid(0, 25));
    server().publish(batch.mid(25));
    ASSERT_TRUE(waitFor([&] { return !messages.isEmpty(); }));
    // A pause of five batch intervals: a second message, if the calls had been sent apart, would
    // arrive in this time.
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
    // The upper bound is loose for slow machines. The lower bound below is 15 and not 20, which
    // leaves room for a timer that fires slightly early and for the time between sending and
    // receiving.
    EXPECT_LT(clock.elapsed(), 500);
    clock.start();
    server().publish(batch.mid(1, 1));
    ASSERT_TRUE(waitFor([&] { return messages.size() == 3; }));
    EXPECT_GE(clock.elapsed(), 15);

    // A page from another site cannot open the live connection.
    QWebSocket foreign(QStringLiteral("http://evil.example"));
    foreign.open(QUrl("ws://" + host() + "/api/live"));
    EXPECT_TRUE(waitFor([&] { return foreign.state() == QAbstractSocket::UnconnectedState; }));
    // Still the first page alone: the foreign socket was turned away without disturbing it.
    EXPECT_EQ(server().livePages(), 1);

    page.close();
    EXPECT_TRUE(waitFor([&] { return server().livePages() == 0; }));
}

// What came from outside, each as the bytes of one connection, and what the server must do: one
// answer at most, the status given, the backend asked only when the request is served.
TEST_F(DashboardServerTest, requestsThatTryToSlipPastTheChecksAreRefused)
{
    // Three servers share one backend: the fixture's with a token, one on loopback without, and
    // one that also has a public name behind a proxy. Each case picks the server whose rules it is
    // about.
    options.token = "T0ken";
    DashboardOptions plain = options;
    plain.token.clear();
    DashboardOptions proxiedOptions = plain;
    proxiedOptions.publicOrigin = "https://fleet.example.org";
    const auto loopback = another(plain);
    const auto proxied = another(proxiedOptions);
    enum Mode { Token, Loopback, Proxied };
    struct Case
    {
        const char* what;
        Mode mode;
        QByteArray request; // {host}: the server's own Host; {auth}: the token's header
        int status;
        QByteArray mustHave = {};
        // By default no page content may appear in an answer. Cases that are served name something
        // else that must be missing, and those that expect details in mustHave rely on the
        // default.
        QByteArray mustNotHave = "content of";
    };
    const QByteArray crossSite = "Sec-Fetch-Site: cross-site\r\n";
    // Requests whose end or meaning could be read in two ways get 400 even when one reading would
    // be allowed: extra bytes, bare line ends, a repeated Host, Origin, Authorization or Cookie,
    // folded lines. The Sec-Fetch cases turn on the target: another site may link to the page, but
    // not into the API. The health cases show the reduced answer for a proxied client without a
    // token, and the full one with the token or on plain loopback.
    const Case cases[] = {
        {"a second request behind an allowed one", Token,
         "GET / HTTP/1.1\r\nHost: {host}\r\n{auth}\r\n"
         "GET /api/health HTTP/1.1\r\nHost: evil.example:1\r\n\r\n",
         400},
        {"a second request without the token", Token,
         "GET /app.js HTTP/1.1\r\nHost: {host}\r\n{auth}\r\nGET /app.js HTTP/1.1\r\nHost: "
         "{host}\r\n\r\n",
         400},
        {"a request after a body", Token,
         "POST / HTTP/1.1\r\nHost: {host}\r\n{auth}Content-Length: 2\r\n\r\nab"
         "GET /api/health HTTP/1.1\r\nHost: evil.example:1\r\n\r\n",
         400},
        {"a bare-LF head before a CRLF one", Token,
         "GET /api/health HTTP/1.1\nHost: evil.example:1\n\nGET / HTTP/1.1\r\nHost: "
         "{host}\r\n{auth}\r\n",
         400},
        {"one line ending in a bare LF", Loopback, "GET / HTTP/1.1\r\nHost: {host}\nX: y\r\n\r\n",
         400},
        {"a bare CR", Loopback, "GET / HTTP/1.1\r\nHost: {host}\rX: y\r\n\r\n", 400},
        {"a second Host, the foreign one first", Token,
         "GET /api/health HTTP/1.1\r\nHost: evil.example:1\r\nHost: {host}\r\n{auth}\r\n", 400},
        {"a second Origin, the foreign one first", Loopback,
         "GET /api/vehicles HTTP/1.1\r\nHost: {host}\r\nOrigin: http://evil.example\r\n"
         "Origin: http://{host}\r\n\r\n",
         400},
        {"a second Authorization", Token,
         "GET / HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer wrong\r\n{auth}\r\n", 400},
        {"a second Cookie", Token,
         "GET / HTTP/1.1\r\nHost: {host}\r\nCookie: a=1\r\nCookie: "
         "ombrel_fleet_token=T0ken\r\n\r\n",
         400},
        {"Transfer-Encoding", Loopback,
         "POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"a body over 64 KiB", Loopback,
         "POST / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 65537\r\n\r\n", 413},
        {"more body than announced", Loopback,
         "POST / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1\r\n\r\nab", 400},
        {"a Content-Length that is not digits", Loopback,
         "POST / HTTP/1.1\r\nHost: {host}\r\nContent-Length: +2\r\n\r\nab", 400},
        {"a folded header line", Loopback, "GET / HTTP/1.1\r\nHost: {host}\r\n X-Fold: y\r\n\r\n",
         400},
        {"a space before the colon", Loopback, "GET / HTTP/1.1\r\nHost : {host}\r\n\r\n", 400},
        {"not HTTP/1.x", Loopback, "GET / HTTP/2.0\r\nHost: {host}\r\n\r\n", 400},
        {"<img src> on another site's page", Loopback,
         "GET /api/positions HTTP/1.1\r\nHost: {host}\r\n" + crossSite +
             "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
         403},
        {"fetch(no-cors) from another port of this site", Loopback,
         "GET /api/vehicles HTTP/1.1\r\nHost: {host}\r\nSec-Fetch-Site: same-site\r\n"
         "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n\r\n",
         403},
        {"a link from an intranet page to the dashboard", Loopback,
         "GET / HTTP/1.1\r\nHost: {host}\r\n" + crossSite +
             "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
         200, "content of index.html", "secret"},
        {"a link from another site straight into the API", Loopback,
         "GET /api/export.csv HTTP/1.1\r\nHost: {host}\r\n" + crossSite +
             "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
         403},
        {"no token", Token, "GET /api/health HTTP/1.1\r\nHost: {host}\r\n\r\n", 401},
        {"the token and another site's Host", Token,
         "GET /app.js HTTP/1.1\r\nHost: evil.example:1\r\n{auth}\r\n", 421},
        {"the public name through the proxy", Proxied,
         "GET / HTTP/1.1\r\nHost: fleet.example.org\r\nOrigin: https://fleet.example.org\r\n\r\n",
         200, "content of index.html", "secret"},
        {"the public name, but plain http", Proxied,
         "GET /api/vehicles HTTP/1.1\r\nHost: fleet.example.org\r\n"
         "Origin: http://fleet.example.org\r\n\r\n",
         403},
        {"the health through the proxy, without a token", Proxied,
         "GET /api/health HTTP/1.1\r\nHost: fleet.example.org\r\n\r\n", 200, "\"stored\":12",
         "dbhost"},
        {"the health with the token", Token,
         "GET /api/health HTTP/1.1\r\nHost: {host}\r\n{auth}\r\n", 200, "dbhost"},
        {"the health on loopback", Loopback, "GET /api/health HTTP/1.1\r\nHost: {host}\r\n\r\n",
         200, "/srv/fleet/x"},
    };
    for (const Case& c : cases) {
        const DashboardServer& to = c.mode == Token      ? server()
                                    : c.mode == Loopback ? *loopback
                                                         : *proxied;
        QByteArray request = c.request;
        // The port is known only once the server runs, so it is filled in here. The same
        // placeholder serves in Host and in Origin lines.
        request.replace("{host}", "127.0.0.1:" + QByteArray::number(to.port()));
        request.replace("{auth}", "Authorization: Bearer T0ken\r\n");
        // Both counters together: health is asked directly and the store questions go through
        // submit(). An unchanged sum proves that a refused request did not get as far as the
        // backend.
        const int asked = backend.healthAsked + backend.submitted;
        const QByteArray raw = exchange(to.port(), request);
        // Counts the status lines in everything received until the close. Two of them would mean
        // that the bytes behind the first request had been answered as a request of their own.
        EXPECT_EQ(raw.count("HTTP/1.1 "), 1) << c.what;
        const Response r = parse(raw);
        EXPECT_EQ(r.status, c.status) << c.what;
        expectSecurityHeaders(r, c.what);
        if (!c.mustHave.isEmpty()) {
            EXPECT_TRUE(r.body.contains(c.mustHave)) << c.what << ": " << r.body.constData();
        }
        EXPECT_FALSE(r.body.contains(c.mustNotHave)) << c.what << ": " << r.body.constData();
        if (c.status != 200) {
            EXPECT_EQ(backend.healthAsked + backend.submitted, asked) << c.what;
        }
    }
}

TEST_F(DashboardServerTest, aByteAfterTheRequestClosesTheConnectionUnanswered)
{
    // While the answer is held, the first request is accepted but unanswered, which is the moment
    // at which the extra bytes have to arrive. The wait for one held question makes sure of that
    // order.
    backend.hold = true; // the answer waits for the store
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server().port());
    ASSERT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("GET /api/vehicles HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return backend.held.size() == 1; }));
    socket.write("GET /api/health HTTP/1.1\r\nHost: evil.example:1\r\n\r\n");
    EXPECT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    // The store's answer comes after the connection has gone; it has to be dropped without harm.
    // The event loop then runs once, so that anything wrongly sent would have its chance.
    backend.release();
    QCoreApplication::processEvents();
    EXPECT_TRUE(socket.readAll().isEmpty());
    // The second request, although complete, was not carried out.
    EXPECT_EQ(backend.healthAsked, 0);
}

TEST_F(DashboardServerTest, theTokenInTheAddressLeadsBackHereAndReplacesAStaleCookie)
{
    options.token = "T0ken";
    struct Case
    {
        QByteArray target;
        QByteArray headers;
        int status;
        QByteArray location;
    };
    // A browser reads an address that starts with two slashes, or with a slash and a backslash, as
    // another host. The redirect therefore keeps the query and not the path: each of those targets
    // leads to "/". The token in the address also outranks the other ways: a good one wins over a
    // stale cookie or header, and a stale one is refused even beside a good cookie.
    const Case cases[] = {
        {"/%2F%2Fevil.example/?token=T0ken", {}, 303, "/"},
        {"//evil.example/?token=T0ken", {}, 303, "/"},
        {"/%5Cevil.example?token=T0ken", {}, 303, "/"},
        {"/?token=T0ken", "Cookie: ombrel_fleet_token=stale\r\n", 303, "/"},
        {"/?x=1&token=T0ken", "Authorization: Bearer stale\r\n", 303, "/?x=1"},
        {"/?token=stale", "Cookie: ombrel_fleet_token=T0ken\r\n", 401, {}},
    };
    for (const Case& c : cases) {
        const Response r = get(c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target.constData();
        EXPECT_EQ(r.headers.value("location"), c.location) << c.target.constData();
        if (c.status == 303) {
            EXPECT_TRUE(r.headers.value("set-cookie").startsWith("ombrel_fleet_token=T0ken;"));
            // This server is reached by plain http, where browsers in general do not send a Secure
            // cookie back. The proxied server below has an https origin, and there the attribute
            // is expected.
            EXPECT_FALSE(r.headers.value("set-cookie").contains("Secure"));
        }
    }
    DashboardOptions proxiedOptions = options;
    proxiedOptions.publicOrigin = "https://fleet.example.org";
    const auto proxied = another(proxiedOptions);
    const Response r = parse(
        exchange(proxied->port(), "GET /?token=T0ken HTTP/1.1\r\nHost: fleet.example.org\r\n\r\n"));
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(r.headers.value("set-cookie").endsWith("; Secure"));
}

TEST_F(DashboardServerTest, thePolicyNamesThisServersOwnHostsNeverTheRequests)
{
    options.token = "T0ken";
    // Listening on all addresses is possible here because a token is set; without one start()
    // refuses.
    options.address = QHostAddress::AnyIPv4;
    const QByteArray port = QByteArray::number(server().port());
    DashboardOptions proxiedOptions = options;
    proxiedOptions.address = QHostAddress::LocalHost;
    proxiedOptions.publicOrigin = "https://fleet.example.org";
    const auto proxied = another(proxiedOptions);

    // Off loopback any Host with the port passes (the token guards), and names nothing.
    const Response any =
        parse(exchange(server().port(), "GET / HTTP/1.1\r\nHost: evil.example:" + port +
                                            "\r\nAuthorization: Bearer T0ken\r\n\r\n"));
    // The foreign Host is accepted, and so it must not find its way into the policy: otherwise a
    // request could choose which hosts the page may connect to.
    EXPECT_EQ(any.status, 200);
    EXPECT_FALSE(any.headers.value("content-security-policy").contains("evil"));
    const Response behind =
        parse(exchange(proxied->port(), "GET / HTTP/1.1\r\nHost: fleet.example.org\r\n"
                                        "Authorization: Bearer T0ken\r\n\r\n"));
    EXPECT_EQ(behind.status, 200);
    const QByteArray csp = behind.headers.value("content-security-policy");
    // Two live addresses are listed, the direct one with the real port as ws and the public one as
    // wss, following the https of publicOrigin.
    EXPECT_TRUE(
        csp.contains("connect-src 'self' ws://127.0.0.1:" + QByteArray::number(proxied->port())))
        << csp.constData();
    EXPECT_TRUE(csp.contains(" wss://fleet.example.org;")) << csp.constData();
}

// Two pages are open, one that reads and one that does not. The second must be cut off once more
// than the budget is queued for it, while the first must keep its connection and go on receiving.
// Both kinds of queue are tried, the pongs that pings call for and the batches of positions.
TEST_F(DashboardServerTest, aPageThatDoesNotReadIsCutOffWithinItsBudget)
{
    options.maxQueuedPerPage = 1024 * 1024;
    QWebSocket reading(QStringLiteral("http://") + QString::fromLatin1(host()));
    int received = 0;
    QObject::connect(&reading, &QWebSocket::textMessageReceived, [&] { ++received; });
    reading.open(QUrl("ws://" + host() + "/api/live"));
    ASSERT_TRUE(waitFor([&] { return server().livePages() == 1; }));

    // Pings whose pongs it never reads; then batches it never reads.
    enum Flood { Pings, Batches };
    for (Flood flood : {Pings, Batches}) {
        const char* what = flood == Pings ? "pings" : "batches";
        // The counter runs on through the loop, so each round compares it with its own starting
        // value.
        const qint64 droppedBefore = server().livePagesDropped();
        DeafClient deaf(server().port());
        ASSERT_TRUE(deaf.connected());
        deaf.send(upgradeRequest(host()));
        ASSERT_TRUE(deaf.readHead().startsWith("HTTP/1.1 101")) << what;
        ASSERT_TRUE(waitFor([&] { return server().livePages() == 2; })) << what;
        QByteArray pings;
        for (int i = 0; i < 64; ++i)
            pings += pingFrame();
        QList<Position> batch;
        // At about 80 KB a batch, some 13 unread ones exceed the budget of 1 MiB, on top of what
        // the kernel's buffers take in first.
        for (int i = 0; i < 400; ++i) // about 80 KB: below the budget, as batches are
            batch.append(position(i, 60, 5, QString(40, QLatin1Char('t'))));
        QElapsedTimer sincePublished;
        sincePublished.start();
        const bool cut = waitFor(
            [&] {
                if (flood == Pings) {
                    deaf.send(pings);
                } else if (sincePublished.elapsed() >= 20) { // one batch per live interval
                    // Published no faster than the live interval of 20 ms, since positions
                    // published closer together would be joined into larger batches.
                    server().publish(batch);
                    sincePublished.start();
                }
                // The reading page remains, so a count of one means that the deaf page was let go.
                return server().livePages() == 1;
            },
            20000);
        EXPECT_TRUE(cut) << what;
        EXPECT_EQ(server().livePagesDropped(), droppedBefore + 1) << what;
        // The server's count alone does not show that the socket is closed; a send that fails
        // does.
        EXPECT_TRUE(waitFor([&] { return !deaf.send(pings); })) << what << ": still connected";
    }
    // The page that reads kept its connection all along.
    EXPECT_EQ(reading.state(), QAbstractSocket::ConnectedState);
    EXPECT_GT(received, 0);
    EXPECT_EQ(server().livePages(), 1);
}

TEST_F(DashboardServerTest, pagesAndConnectionsAreCapped)
{
    options.maxPages = 2;
    options.limits.maxPerPeer = 4;
    options.limits.headTimeoutMs = 60000; // idle ones stay until made room for
    std::vector<std::unique_ptr<QWebSocket>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<QWebSocket>());
        pages.back()->open(QUrl("ws://" + host() + "/api/live"));
    }
    // Three pages are opened with room for two. Which of them is turned away is left open, as the
    // order in which they connect is not fixed.
    EXPECT_TRUE(waitFor([&] {
        return std::count_if(pages.begin(), pages.end(), [](const auto& p) {
                   return p->state() == QAbstractSocket::UnconnectedState;
               }) == 1;
    }));
    EXPECT_EQ(server().livePages(), 2);

    // Four idle connections from 127.0.0.1 fill its share; a fifth makes room by closing the
    // oldest idle one; another peer (127.0.0.2) is not counted against it.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    auto open = [&](const char* from) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(QString::fromLatin1(from)));
        socket->connectToHost(QHostAddress::LocalHost, server().port());
        EXPECT_TRUE(waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
        idle.push_back(std::move(socket));
    };
    for (int i = 0; i < 4; ++i)
        open("127.0.0.1");
    // Exactly four: the two live pages above are not part of this count and take nothing from the
    // peer's share.
    ASSERT_TRUE(waitFor([&] { return server().openConnections() == 4; }));
    open("127.0.0.2");
    ASSERT_TRUE(waitFor([&] { return server().openConnections() == 5; }));
    // The fifth connection came from the other address, so the oldest of the full peer has to be
    // untouched at this point.
    EXPECT_EQ(idle[0]->state(), QAbstractSocket::ConnectedState);
    open("127.0.0.1");
    EXPECT_TRUE(waitFor([&] { return idle[0]->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(idle[1]->state(), QAbstractSocket::ConnectedState);
    // A real request from the full peer still gets in, and is answered.
    EXPECT_EQ(get("/api/vehicles").status, 200);
    EXPECT_EQ(idle[4]->state(), QAbstractSocket::ConnectedState); // the other peer's
}

// With room for a single connection from this address, the one that does not read has to give way
// although its answer is unfinished. The second request must be served, and the first client then
// finds its connection gone.
TEST_F(DashboardServerTest, aClientThatNeverReadsItsAnswerMakesRoomForTheNextOne)
{
    options.limits.maxPerPeer = 1;
    QFile big(options.pageRoot + "/big.bin");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(16 << 20, 'b')); // more than the kernel's buffers hold
    big.close();
    DeafClient deaf(server().port());
    ASSERT_TRUE(deaf.connected());
    deaf.send("GET /big.bin HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    // Waits until bytes of the answer have arrived, so that the connection is busy writing and not
    // merely idle when the next request comes.
    ASSERT_TRUE(waitFor([&] { return deaf.hasIncoming(); })); // its answer is being written
    EXPECT_EQ(get("/api/vehicles").status, 200);
    EXPECT_TRUE(waitFor([&] { return !deaf.send("x"); }));
}

// A port another program holds (8080 often is): the error says how to choose another.
TEST_F(DashboardServerTest, aTakenPortIsRefusedNamingTheOptionThatChoosesAnother)
{
    DashboardOptions o = options;
    // Calling server() starts the fixture's server, which holds the port while the second one
    // tries to take it.
    o.port = server().port();
    DashboardServer second(backend, o);
    QString error;
    ASSERT_FALSE(second.start(&error));
    EXPECT_TRUE(error.contains(QString::number(o.port))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("--http"))) << error.toStdString();
}

namespace {

// A route that keeps what it was given and answers with it.
struct Recorder
{
    QList<DashboardServer::WriteRequest> seen;

    DashboardServer::WriteHandler handler()
    {
        return [this](const DashboardServer::WriteRequest& request) {
            seen.append(request);
            return DashboardServer::jsonAnswer(
                200, QJsonObject{{"desk", request.desk}, {"rest", request.rest}});
        };
    }
};

// Content-Length is worked out from the body and sent for an empty one too, as 0. The extra
// headers must each end in CRLF, because the length follows them directly.
QByteArray writeRequest(const QByteArray& method, const QByteArray& target, const QByteArray& host,
                        const QByteArray& headers, const QByteArray& body)
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// Every check comes before a state-changing route runs: the guard's, then an Origin of our own,
// the JSON content type, a desk's token and the route's right, and a body that is JSON.
TEST_F(DashboardServerTest, aChangeReachesItsRouteOnlyPastEveryCheck)
{
    options.token = "v13w";
    // Three desks: one may dispatch, one may only view, and one named "token" carries the value
    // that is also set as the general token and has the view right.
    options.desks = {{QStringLiteral("North"), DeskRight::Dispatch, "n0rth"},
                     {QStringLiteral("Lobby"), DeskRight::View, "l0bby"},
                     {QStringLiteral("token"), DeskRight::View, "v13w"}};
    Recorder dispatch, view;
    // A path ending in a slash matches what lies below it and hands the remainder to the route:
    // /api/things/7 gives "7". Without the slash only the exact path matches, which is why a POST
    // to /api/looks finds no route.
    server().addWriteRoute("POST", "/api/things", DeskRight::Dispatch, dispatch.handler());
    server().addWriteRoute("DELETE", "/api/things/", DeskRight::Dispatch, dispatch.handler());
    server().addWriteRoute("POST", "/api/looks/", DeskRight::View, view.handler());
    const QByteArray origin = "Origin: http://" + host() + "\r\n";
    const QByteArray json = "Content-Type: application/json\r\n";
    const QByteArray north = "Authorization: Bearer n0rth\r\n";
    // Each refused case breaks one rule and keeps the others, so its status shows which check
    // spoke: 403 for the origin or the right, 415 for the content type, 401 for the token, 400 for
    // the body, 413 for its size and 405 where no route fits. A token in the address does not
    // count for a change. The content type is compared without regard to case or to a charset
    // behind it.
    const struct
    {
        const char* what;
        QByteArray method;
        QByteArray target;
        QByteArray headers;
        QByteArray body;
        int status;
        bool served;
    } cases[] = {
        {"a dispatch desk", "POST", "/api/things", origin + json + north, "{\"a\":1}", 200, true},
        {"its cookie", "POST", "/api/things", origin + json + "Cookie: ombrel_fleet_token=n0rth\r\n",
         "{}", 200, true},
        {"a charset", "POST", "/api/things", origin + "Content-Type: Application/JSON; charset=utf-8\r\n" + north,
         "[]", 200, true},
        {"an empty body", "DELETE", "/api/things/7", origin + json + north, "", 200, true},
        {"no Origin", "POST", "/api/things", json + north, "{}", 403, false},
        {"a foreign Origin", "POST", "/api/things",
         "Origin: http://evil.example\r\n" + json + north, "{}", 403, false},
        {"the null Origin", "POST", "/api/things", "Origin: null\r\n" + json + north, "{}", 403,
         false},
        {"a cross-site fetch", "POST", "/api/things",
         origin + json + north + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", "{}",
         403, false},
        {"a form's content type", "POST", "/api/things",
         origin + "Content-Type: application/x-www-form-urlencoded\r\n" + north, "a=1", 415, false},
        {"text/plain", "POST", "/api/things", origin + "Content-Type: text/plain\r\n" + north,
         "{}", 415, false},
        {"no content type", "POST", "/api/things", origin + north, "{}", 415, false},
        {"no token", "POST", "/api/things", origin + json, "{}", 401, false},
        {"a wrong token", "POST", "/api/things", origin + json + "Authorization: Bearer n0rt\r\n",
         "{}", 401, false},
        {"the token in the address only", "POST", "/api/things?token=n0rth", origin + json, "{}",
         401, false},
        {"a view desk", "POST", "/api/things", origin + json + "Authorization: Bearer l0bby\r\n",
         "{}", 403, false},
        {"the token file's desk", "POST", "/api/things",
         origin + json + "Authorization: Bearer v13w\r\n", "{}", 403, false},
        {"a view desk on a view route", "POST", "/api/looks/a%20b",
         origin + json + "Authorization: Bearer l0bby\r\n", "{}", 200, true},
        {"a body that is not JSON", "POST", "/api/things", origin + json + north, "{a:1}", 400,
         false},
        {"a JSON scalar", "POST", "/api/things", origin + json + north, "12", 400, false},
        {"a body over 64 KiB", "POST", "/api/things", origin + json + north,
         "[\"" + QByteArray(65 * 1024, 'a') + "\"]", 413, false},
        {"a method the path has no route for", "PUT", "/api/things", origin + json + north, "{}",
         405, false},
        {"a path without routes", "POST", "/api/vehicles", origin + json + north, "{}", 405,
         false},
        {"the prefix of a route below it", "POST", "/api/looks", origin + json + north, "{}", 405,
         false},
    };
    for (const auto& c : cases) {
        // The route must run in exactly the cases marked as served, which catches a refusal sent
        // after the change was already made.
        const qsizetype before = dispatch.seen.size() + view.seen.size();
        const Response r = send(writeRequest(c.method, c.target, host(), c.headers, c.body));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.constData();
        EXPECT_EQ(dispatch.seen.size() + view.seen.size() > before, c.served) << c.what;
        expectSecurityHeaders(r, c.what);
    }
    // The first four served cases land in this recorder in table order, so index 3 is the DELETE.
    // Adding a served case before it shifts the index.
    ASSERT_GE(dispatch.seen.size(), 4);
    EXPECT_EQ(dispatch.seen[0].desk, QStringLiteral("North"));
    EXPECT_EQ(dispatch.seen[0].right, DeskRight::Dispatch);
    EXPECT_EQ(dispatch.seen[0].body.toObject()["a"].toInt(), 1);
    // A body is optional: an empty one passes the JSON check and reaches the route as a null
    // document.
    EXPECT_TRUE(dispatch.seen[3].body.isNull());
    EXPECT_EQ(dispatch.seen[3].method, QByteArray("DELETE"));
    EXPECT_EQ(dispatch.seen[3].rest, QStringLiteral("7"));
    ASSERT_EQ(view.seen.size(), 1);
    EXPECT_EQ(view.seen[0].desk, QStringLiteral("Lobby"));
    // The remainder of the path arrives decoded, with %20 as a space.
    EXPECT_EQ(view.seen[0].rest, QStringLiteral("a b"));
    const Response wrongMethod =
        send(writeRequest("PUT", "/api/things", host(), origin + json + north, "{}"));
    // Allow names the methods of this very path. DELETE is missing, since it was registered for
    // the paths below /api/things/.
    EXPECT_EQ(wrongMethod.headers.value("allow"), QByteArray("GET, HEAD, POST"));
}

// Without desks nothing changes, except for the page on this machine with --local-dispatch.
TEST_F(DashboardServerTest, withoutDesksOnlyTheLocalPageDispatchesAndOnlyWhenAllowed)
{
    Recorder route;
    const QByteArray json = "Content-Type: application/json\r\n";
    // Sends a change that is right in everything but the desk, with the Origin and Host of the
    // server given, so the status depends on the rights alone.
    auto post = [&](DashboardServer& s, const QByteArray& extra = {}) {
        const QByteArray h = "127.0.0.1:" + QByteArray::number(s.port());
        return parse(exchange(
            s.port(),
            writeRequest("POST", "/api/things", h, "Origin: http://" + h + "\r\n" + json + extra, "{}")));
    };
    // An answer that is not a JSON object, such as a refusal, comes back as an empty object.
    auto configOf = [&](DashboardServer& s, const QByteArray& extra = {}) {
        const QByteArray raw = exchange(s.port(), "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                      QByteArray::number(s.port()) + "\r\n" +
                                                      extra + "\r\n");
        return QJsonDocument::fromJson(parse(raw).body).object();
    };

    server().addWriteRoute("POST", "/api/things", DeskRight::Dispatch, route.handler());
    const Response plain = post(server());
    EXPECT_EQ(plain.status, 403);
    // The refusal tells the operator which option would allow changes, and the configuration
    // reports no desk and the view right to match.
    EXPECT_TRUE(plain.body.contains("no desks: start with --desks FILE")) << plain.body.constData();
    EXPECT_TRUE(configOf(server())["desk"].isNull());
    EXPECT_EQ(configOf(server())["right"].toString(), QStringLiteral("view"));

    DashboardOptions local = options;
    local.localDispatch = true;
    // The same request as above now succeeds, because localDispatch gives a client on loopback a
    // desk called "local".
    const auto localServer = another(local);
    localServer->addWriteRoute("POST", "/api/things", DeskRight::Dispatch, route.handler());
    EXPECT_EQ(post(*localServer).status, 200);
    ASSERT_EQ(route.seen.size(), 1);
    EXPECT_EQ(route.seen[0].desk, QStringLiteral("local"));
    EXPECT_EQ(configOf(*localServer)["desk"].toString(), QStringLiteral("local"));
    EXPECT_EQ(configOf(*localServer)["right"].toString(), QStringLiteral("dispatch"));

    // The token alone reads and changes nothing.
    DashboardOptions tokenOnly = local;
    // The local right is switched off here, so the token is all the client has. It opens the
    // configuration but leaves the right at view.
    tokenOnly.localDispatch = false;
    tokenOnly.token = "T0ken";
    const auto tokenServer = another(tokenOnly);
    tokenServer->addWriteRoute("POST", "/api/things", DeskRight::Dispatch, route.handler());
    EXPECT_EQ(post(*tokenServer, "Authorization: Bearer T0ken\r\n").status, 403);
    EXPECT_EQ(configOf(*tokenServer, "Authorization: Bearer T0ken\r\n")["right"].toString(),
              QStringLiteral("view"));

    // Behind a proxy every client is on loopback: the local desk is not given.
    DashboardOptions proxied = local;
    // localDispatch is still set in this copy. The public origin alone must withdraw the local
    // desk, since the proxy's connections come from loopback whoever the real client is.
    proxied.publicOrigin = "https://fleet.example.org";
    const auto proxiedServer = another(proxied);
    proxiedServer->addWriteRoute("POST", "/api/things", DeskRight::Dispatch, route.handler());
    const QByteArray raw = exchange(
        proxiedServer->port(),
        writeRequest("POST", "/api/things", "fleet.example.org",
                     "Origin: https://fleet.example.org\r\n" + json, "{}"));
    EXPECT_EQ(parse(raw).status, 403);
    // Still the single call from the local server: neither the token nor the proxied request
    // reached the route.
    EXPECT_EQ(route.seen.size(), 1);

    // With desks, the page says which desk and right it has.
    DashboardOptions desks = options;
    desks.desks = {{QStringLiteral("North"), DeskRight::Dispatch, "n0rth"},
                   {QStringLiteral("Lobby"), DeskRight::View, "l0bby"}};
    desks.localDispatch = true; // desks decide, loopback or not
    const auto deskServer = another(desks);
    EXPECT_EQ(configOf(*deskServer, "Cookie: ombrel_fleet_token=n0rth\r\n")["desk"].toString(),
              QStringLiteral("North"));
    EXPECT_EQ(configOf(*deskServer, "Cookie: ombrel_fleet_token=n0rth\r\n")["right"].toString(),
              QStringLiteral("dispatch"));
    EXPECT_EQ(configOf(*deskServer, "Cookie: ombrel_fleet_token=l0bby\r\n")["right"].toString(),
              QStringLiteral("view"));
    EXPECT_TRUE(configOf(*deskServer).isEmpty()); // 401: every request needs a desk's token
    // The token in the address becomes the cookie of its own desk.
    const QByteArray opened = exchange(deskServer->port(),
                                       "GET /?token=l0bby HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           QByteArray::number(deskServer->port()) + "\r\n\r\n");
    // The cookie carries the token that was given, so the page opened this way gets the view right
    // of Lobby and not the right of another desk.
    EXPECT_TRUE(parse(opened).headers.value("set-cookie").startsWith("ombrel_fleet_token=l0bby;"));
}

// A route that waits (for a station, say) answers later; the event loop runs on meanwhile, and a
// request left unanswered is answered 500 rather than held open.
TEST_F(DashboardServerTest, aDeferredRouteAnswersLaterWithoutHoldingTheEventLoop)
{
    options.localDispatch = true;
    // Raised from the fixture's 300 ms, so that the idle time cannot end a connection while its
    // answer is still being waited for.
    options.limits.idleTimeoutMs = 10'000;
    // The route does nothing but store its Reply here. The request stays open for as long as the
    // Reply is kept, and the test decides when to answer, drop or outlive it.
    QList<DashboardServer::Reply> waiting;
    server().addDeferredWriteRoute(
        "POST", "/api/slow", DeskRight::Dispatch,
        [&](const DashboardServer::WriteRequest&, DashboardServer::Reply reply) {
            waiting.append(reply);
        });
    const QByteArray request =
        writeRequest("POST", "/api/slow", host(),
                     "Origin: http://" + host() + "\r\nContent-Type: application/json\r\n", "{}");
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, server().port());
    ASSERT_TRUE(waitFor([&] { return first.state() == QAbstractSocket::ConnectedState; }));
    first.write(request);
    ASSERT_TRUE(waitFor([&] { return waiting.size() == 1; }));
    EXPECT_TRUE(waiting[0].alive());
    // Another request is answered while the first one waits.
    EXPECT_EQ(get("/api/config").status, 200);
    // Nothing has been sent yet on the first connection, although the other request was served in
    // full meanwhile.
    EXPECT_EQ(first.bytesAvailable(), 0);
    // The first call answers and ends the request; a second call on the same Reply has no effect.
    // That is why the text of the second must be missing, and alive() is false afterwards.
    waiting[0](DashboardServer::textAnswer(504, QStringLiteral("no answer from station X")));
    waiting[0](DashboardServer::textAnswer(200, QStringLiteral("a second answer")));
    QByteArray raw;
    ASSERT_TRUE(waitFor([&] {
        raw += first.readAll();
        return first.state() == QAbstractSocket::UnconnectedState;
    }));
    raw += first.readAll();
    EXPECT_EQ(parse(raw).status, 504);
    EXPECT_TRUE(parse(raw).body.contains("no answer from station X"));
    EXPECT_FALSE(raw.contains("a second answer"));
    EXPECT_FALSE(waiting[0].alive());

    // Dropped unanswered: 500.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, server().port());
    ASSERT_TRUE(waitFor([&] { return second.state() == QAbstractSocket::ConnectedState; }));
    second.write(request);
    ASSERT_TRUE(waitFor([&] { return waiting.size() == 2; }));
    // Destroys the stored Reply without calling it, as a route that forgets its request would. The
    // client must get an answer all the same.
    waiting.clear();
    raw.clear();
    ASSERT_TRUE(waitFor([&] {
        raw += second.readAll();
        return second.state() == QAbstractSocket::UnconnectedState;
    }));
    raw += second.readAll();
    EXPECT_EQ(parse(raw).status, 500);

    // The client gone: the reply says so, and answering it is harmless.
    {
        QTcpSocket third;
        third.connectToHost(QHostAddress::LocalHost, server().port());
        ASSERT_TRUE(waitFor([&] { return third.state() == QAbstractSocket::ConnectedState; }));
        third.write(request);
        ASSERT_TRUE(waitFor([&] { return waiting.size() == 1; }));
        // abort() closes at once while the Reply is still stored. The server notices through its
        // event loop, so alive() is waited for and not read straight away.
        third.abort();
    }
    EXPECT_TRUE(waitFor([&] { return !waiting[0].alive(); }));
    waiting[0](DashboardServer::textAnswer(200, QStringLiteral("late")));
}

// Messages of their own type reach every live page, after the positions that wait for their
// batch; the positions' batches look as they did.
TEST_F(DashboardServerTest, aBroadcastReachesEveryPageAfterThePendingPositions)
{
    // The first position goes out at once after the quiet start, while the second would be held
    // for 5 seconds. waitFor() gives up after 3, so three messages in that time show that the
    // broadcast pushed the waiting batch out ahead of itself.
    options.liveBatchMs = 5000; // a batch that would wait: the broadcast sends it first
    QWebSocket a(QStringLiteral("http://") + QString::fromLatin1(host()));
    QWebSocket b(QStringLiteral("http://") + QString::fromLatin1(host()));
    QStringList gotA, gotB;
    QObject::connect(&a, &QWebSocket::textMessageReceived, [&](const QString& m) { gotA.append(m); });
    QObject::connect(&b, &QWebSocket::textMessageReceived, [&](const QString& m) { gotB.append(m); });
    a.open(QUrl("ws://" + host() + "/api/live"));
    b.open(QUrl("ws://" + host() + "/api/live"));
    ASSERT_TRUE(waitFor([&] { return server().livePages() == 2; }));
    server().publish({position(1, 60, 5, QStringLiteral("first"))});
    ASSERT_TRUE(waitFor([&] { return gotA.size() == 1 && gotB.size() == 1; }));
    server().publish({position(2, 60, 5, QStringLiteral("second"))});
    server().broadcast(QJsonObject{{"type", "outcome"}, {"id", "c-1"}});
    ASSERT_TRUE(waitFor([&] { return gotA.size() == 3 && gotB.size() == 3; }));
    // Index 1 is the batch that was waiting and index 2 the broadcast. A batch has "positions" as
    // its sole key and no "type", which is how a page can tell the two apart.
    for (const QStringList& got : {gotA, gotB}) {
        const QJsonObject batch = QJsonDocument::fromJson(got[1].toUtf8()).object();
        EXPECT_EQ(batch.keys(), QStringList{"positions"});
        EXPECT_EQ(batch["positions"].toArray()[0].toObject()["vehicle"].toInt(), 2);
        EXPECT_EQ(QJsonDocument::fromJson(got[2].toUtf8()).object(),
                  (QJsonObject{{"type", "outcome"}, {"id", "c-1"}}));
    }
}

namespace {

// The alerts as the server sees them: the changes asked for, each answered at once.
struct FakeAlerts : AlertsEndpoint
{
    struct Call
    {
        QString what;
        // Set when the id comes from the path, for a fence changed or deleted. A new fence has
        // none, and an acknowledgement carries its id in the body.
        std::optional<qint64> id;
        QString desk;
        QJsonObject body;
    };
    QList<Call> calls;

    QJsonObject fences() const override
    {
        return QJsonObject{{"type", "FeatureCollection"}, {"features", QJsonArray{QJsonObject{{"id", 3}}}}};
    }
    QJsonObject rules() const override { return QJsonObject{{"fence_margin_m", 10}}; }
    // Serves new and changed fences alike: an empty id means a new one. The feature is sent back
    // as the answer.
    void saveFence(const QJsonObject& feature, std::optional<qint64> id, const QString& desk,
                   Reply reply) override
    {
        calls.append({QStringLiteral("save"), id, desk, feature});
        reply(200, feature);
    }
    void deleteFence(qint64 id, const QString& desk, Reply reply) override
    {
        calls.append({QStringLiteral("delete"), id, desk, {}});
        reply(200, QJsonObject{{"deleted", double(id)}});
    }
    void acknowledge(const QJsonObject& body, const QString& desk, Reply reply) override
    {
        calls.append({QStringLiteral("ack"), std::nullopt, desk, body});
        reply(200, QJsonObject{{"acknowledged", 1}});
    }
};

} // namespace

// The alerts' changes are routes of the dispatch right; their reads need none.
TEST_F(DashboardServerTest, theAlertsChangesAreRoutesForDispatchDesksOnly)
{
    options.desks = {{QStringLiteral("North"), DeskRight::Dispatch, "n0rth"},
                     {QStringLiteral("Lobby"), DeskRight::View, "l0bby"}};
    FakeAlerts alerts;
    // The server is handed a pointer, so the alerts must stay alive while requests can arrive.
    server().setAlerts(&alerts);
    const QByteArray head = "Origin: http://" + host() + "\r\nContent-Type: application/json\r\n";
    const QByteArray north = head + "Authorization: Bearer n0rth\r\n";
    // An id in the path must be a number that is not negative: x1 and -3 give 404 even to a desk
    // with the dispatch right, and the alerts are not asked. A POST with an id gives 405, since
    // new fences are posted to the path without one. The view desk is turned away with 403 from
    // both kinds of change.
    const struct
    {
        const char* what;
        QByteArray method, target, headers, body;
        int status;
        const char* call; // null: the alerts are not asked
        std::optional<qint64> id;
    } cases[] = {
        {"a new fence", "POST", "/api/fences", north, "{\"type\":\"Feature\"}", 200, "save", std::nullopt},
        {"a fence changed", "PUT", "/api/fences/7", north, "{}", 200, "save", 7},
        {"a fence deleted", "DELETE", "/api/fences/12", north, "", 200, "delete", 12},
        {"an acknowledgement", "POST", "/api/events/ack", north, "{\"id\":5}", 200, "ack", std::nullopt},
        {"a fence id that is not one", "PUT", "/api/fences/x1", north, "{}", 404, nullptr, std::nullopt},
        {"a negative id", "DELETE", "/api/fences/-3", north, "", 404, nullptr, std::nullopt},
        {"a view desk's fence", "POST", "/api/fences", head + "Authorization: Bearer l0bby\r\n", "{}", 403, nullptr, std::nullopt},
        {"a view desk's acknowledgement", "POST", "/api/events/ack", head + "Authorization: Bearer l0bby\r\n", "{\"id\":5}", 403, nullptr, std::nullopt},
        {"an id in a new fence's path", "POST", "/api/fences/7", north, "{}", 405, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const qsizetype before = alerts.calls.size();
        const Response r = send(writeRequest(c.method, c.target, host(), c.headers, c.body));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.constData();
        // Must stop the test when it fails: the lines below read the last call, and without a new
        // one they would look at the call of an earlier case.
        ASSERT_EQ(alerts.calls.size(), before + (c.call ? 1 : 0)) << c.what;
        if (!c.call)
            continue;
        EXPECT_EQ(alerts.calls.last().what, QLatin1String(c.call)) << c.what;
        EXPECT_EQ(alerts.calls.last().id, c.id) << c.what;
        EXPECT_EQ(alerts.calls.last().desk, QStringLiteral("North")) << c.what;
    }
    // The fourth call is the acknowledgement, after two saves and a delete; its id arrived in the
    // body.
    EXPECT_EQ(alerts.calls[3].body["id"].toInt(), 5);

    // Reads with the token of the view desk, which shows that the dispatch right is not needed
    // here.
    auto getJson = [&](const QByteArray& target) {
        const Response r = send("GET " + target + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nAuthorization: Bearer l0bby\r\n\r\n");
        return std::pair(r.status, QJsonDocument::fromJson(r.body).object());
    };
    const QJsonObject fences = getJson("/api/fences").second;
    EXPECT_EQ(fences.value("features").toArray().at(0).toObject().value("id").toInt(), 3);
    const QJsonObject config = getJson("/api/config").second;
    EXPECT_EQ(config.value("alerts").toObject().value("fence_margin_m").toInt(), 10);
    // Several kinds can be given with commas between them. An unknown kind is refused, which keeps
    // a misspelt name from looking like a day without events.
    EXPECT_EQ(getJson("/api/events?kind=geofence-enter,offline").first, 200);
    EXPECT_EQ(getJson("/api/events?kind=teleport").first, 400);
    EXPECT_EQ(getJson("/api/events?limit=0").first, 400);
    EXPECT_EQ(getJson("/api/events?from=yesterday").first, 400);
}
