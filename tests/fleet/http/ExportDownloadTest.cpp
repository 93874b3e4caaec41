// The dashboard's exports over real sockets on loopback: chunked answers read by a raw client that
// checks every chunk and by Qt's QNetworkAccessManager, the bytes of the whole-list writers, the
// window of a day by default and its longest, a cut answer a client can tell from a whole one, the
// number of exports at once, a client that goes away, and reading no further ahead than the
// client takes.

#include "fleet/http/ExportDownload.h"

#include "fleet/http/DashboardServer.h"
#include "fleet/report/ReportOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace fleet;

namespace {

// Both ends of each connection live on the test's thread, so nothing is sent, read or closed
// unless this loop runs the events. The condition is asked once more on the way out: one that came
// true during the last round still counts, and a timeout gives false.
template <typename Pred> bool waitFor(Pred done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Batches of the stored positions; it can fail after some batches, or wait in next() until let
// go (or interrupted), as a database that is slow to answer.
class FakeExportBackend final : public DashboardBackend
{
public:
    QJsonArray vehicles() override { return {}; }
    // Filters by vehicle alone and ignores the window in the query. A test that cares about the
    // window has to look at lastQuery, and the bytes it expects come from the stored list as it
    // stands.
    QList<Position> positions(const PositionQuery& query, QString*) override
    {
        QList<Position> out;
        for (const Position& p : stored)
            if (!query.vehicle || p.vehicle == *query.vehicle)
                out.append(p);
        return out;
    }
    QJsonObject health() override { return {{QStringLiteral("status"), QStringLiteral("ok")}}; }

    std::unique_ptr<ExportCursor> openExport(const PositionQuery& query, QString* error) override
    {
        {
            // The lock is held just for the copy, so a test that reads lastQuery under it never
            // waits for the rows to be gathered.
            const std::lock_guard<std::mutex> hold(lock);
            lastQuery = query;
        }
        // Refused before opened is raised, so opened counts the cursors really handed out and can
        // be compared with closed.
        if (!unavailable.isEmpty()) {
            *error = unavailable;
            return nullptr;
        }
        ++opened;
        return std::make_unique<Cursor>(*this, positions(query, error));
    }

    // Serves a copy of the rows taken at the opening, batchRows at a time. The end is an empty
    // batch with true, while false means a failure. 400 rows at 100 a batch make five calls that
    // return true: four full batches and an empty one.
    class Cursor final : public ExportCursor
    {
    public:
        Cursor(FakeExportBackend& backend, QList<Position> rows)
            : m_backend(backend), m_rows(std::move(rows))
        {
        }
        // Counted in the destructor, so opened == closed proves that the server has let go of each
        // cursor it was given.
        ~Cursor() override { ++m_backend.closed; }
        bool next(QList<Position>* batch, QString* error) override
        {
            // Each gated call takes one permit and blocks the calling thread until there is one.
            // The tests keep running events meanwhile, so this works because next() is called on
            // another thread.
            if (m_backend.gated) {
                m_backend.gate.acquire();
                // Looked at after the wait, since interrupt() wakes a waiting call with a permit
                // and the flag alone tells that from an ordinary release.
                if (m_backend.interrupted) {
                    *error = QStringLiteral("interrupted");
                    return false;
                }
            }
            // With 20, the calls numbered 1 to 20 give batches and the 21st fails. A negative
            // value never fails, and 0 would fail the first call.
            if (m_backend.failAfterBatches >= 0 && m_served >= m_backend.failAfterBatches) {
                *error = QStringLiteral("the server went away");
                return false;
            }
            *batch = m_rows.mid(m_at, m_backend.batchRows);
            // Past the last row mid() gives an empty list, so m_at stays put and further calls
            // keep reporting the end.
            m_at += batch->size();
            ++m_served;
            // m_served belongs to this cursor and decides when it fails; batchesServed adds up
            // over the cursors of the backend. Both count the empty batch at the end.
            ++m_backend.batchesServed;
            return true;
        }
        void interrupt() override
        {
            // The flag goes up before the permits are given: in the other order a woken next()
            // could miss it and serve a batch. The many permits keep later calls from blocking
            // too.
            m_backend.interrupted = true;
            m_backend.gate.release(1000);
        }

    private:
        // The cursor writes to the backend even in its destructor, so the backend has to outlive
        // it.
        FakeExportBackend& m_backend;
        QList<Position> m_rows;
        qsizetype m_at = 0;
        int m_served = 0;
    };

    QList<Position> stored;
    qsizetype batchRows = 100;
    int failAfterBatches = -1;
    bool gated = false;
    // Starts without permits, so a gated next() waits until a test, TearDown() or interrupt()
    // releases some.
    QSemaphore gate;
    // While this holds text, openExport() fails with it as the error.
    QString unavailable;
    // The counters are atomic because cursors change them on the thread that reads while the test
    // polls them from its own.
    std::atomic<int> opened = 0;
    std::atomic<int> closed = 0;
    std::atomic<int> batchesServed = 0;
    std::atomic<bool> interrupted = false;
    std::mutex lock;
    PositionQuery lastQuery;
};

// The defaults stand for an answer of which nothing could be read: status 0 and not whole. The
// parser fills in what it can and returns early at the first fault, so a cut answer keeps its good
// chunks with whole still false.
struct Chunked
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body; // the chunks' data, joined
    // Chunks with data; the zero-sized one that ends the body is not counted.
    int chunks = 0;
    bool whole = false; // ended by the zero-sized chunk, with nothing after it
};

// A strict reader of an answer in chunks (RFC 9112 7.1): hex size, CR LF, data, CR LF, ..., "0"
// CR LF CR LF.
Chunked parseChunked(const QByteArray& raw)
{
    Chunked r;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return r;
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() takes off
    // the header values. In "HTTP/1.1 200 OK" the second word is the status.
    const QList<QByteArray> lines = raw.left(end).split('\n');
    r.status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Names are stored in lower case, since HTTP header names have no case; look them up in
        // lower case. A header sent twice keeps its last value.
        if (colon > 0)
            r.headers.insert(lines[i].left(colon).trimmed().toLower(),
                             lines[i].mid(colon + 1).trimmed());
    }
    qsizetype at = end + 4;
    // A plain answer, such as a refusal, gives all that follows the head as its body. Its whole
    // stays false, as there is no last chunk to prove the end.
    if (r.headers.value("transfer-encoding") != "chunked") {
        r.body = raw.mid(at);
        return r;
    }
    for (;;) {
        const qsizetype lineEnd = raw.indexOf("\r\n", at);
        if (lineEnd < 0)
            return r;
        bool ok = false;
        // The size is hexadecimal: "1f4" is 500 bytes. A line that is not purely a number ends the
        // reading, chunk extensions included.
        const qsizetype size = raw.mid(at, lineEnd - at).toLongLong(&ok, 16);
        if (!ok || size < 0)
            return r;
        at = lineEnd + 2;
        if (size == 0) {
            // Exactly one empty line may follow the zero size; trailers or stray bytes leave the
            // answer not whole.
            r.whole = raw.mid(at) == "\r\n";
            return r;
        }
        // Data and its closing CR LF must both be there. A chunk cut short is dropped entirely, so
        // body holds complete chunks only.
        if (raw.size() < at + size + 2 || raw.mid(at + size, 2) != "\r\n")
            return r;
        r.body += raw.mid(at, size);
        ++r.chunks;
        // For "5\r\nhello\r\n" from offset 0, the data starts at 3 and the next size line at 3 + 5
        // + 2 = 10.
        at += size + 2;
    }
}

// The same arguments always give the same position, so expected bytes can be built apart from the
// served ones. Reports are 30 seconds apart from 06:00 UTC, each 0.0001 degrees, about 11 m,
// further north.
Position position(int vehicle, int i, const QDate& day)
{
    Position p;
    p.vehicle = vehicle;
    p.day = day;
    p.arrival = QDateTime(day, QTime(6, 0), Qt::UTC).addSecs(i * 30);
    p.lat = 60 + i * 0.0001;
    p.lon = 5 + vehicle * 0.01;
    p.station = QStringLiteral("127.0.0.1:40000");
    p.field2 = i % 360;
    p.field5 = QStringLiteral("A");
    p.field6 = QStringLiteral("x3");
    // Holds angle brackets, an ampersand, quotes and a comma, so the XML, JSON and CSV writers
    // each meet characters they have to escape or quote.
    p.text = QStringLiteral("<b>report %1 of vehicle %2</b>, \"all\" & well %3")
                 .arg(i)
                 .arg(vehicle)
                 .arg(QString(40, u'x'));
    return p;
}

// Ten vehicles over two days, ordered by vehicle, day and time as the store gives them.
QList<Position> fleetOfTwoDays(int perDay)
{
    // Gives 20 * perDay positions. Vehicle v starts at index (v - 1) * 2 * perDay, which tests use
    // to cut out one vehicle.
    QList<Position> out;
    for (int v = 1; v <= 10; ++v)
        for (const QDate day : {QDate(2026, 12, 22), QDate(2026, 12, 23)})
            for (int i = 0; i < perDay; ++i)
                out.append(position(v, i, day));
    return out;
}

// Covers both days of fleetOfTwoDays(). It has no leading separator, so callers put "?" or "&"
// before it.
const QByteArray kWindow = "from=2026-12-22T00:00:00Z&to=2026-12-23T23:59:59Z";

// The server starts with the first call that needs it, through server(), host(), connectTo() or
// get(). Options therefore have to be set before the first request, while the backend's fields can
// still be changed between requests.
class ExportDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options.pageRoot = m_dir.path();
        // Port 0 lets the system pick a free port, so test runs side by side do not collide;
        // host() asks the server which one it got.
        options.port = 0;
        options.limits.headTimeoutMs = 5000;
        options.limits.idleTimeoutMs = 10000;
    }
    void TearDown() override
    {
        // Permits first: an export still blocked in next() could otherwise hold up the end of the
        // server.
        backend.gate.release(1000);
        m_server.reset();
    }

    DashboardServer& server()
    {
        if (!m_server) {
            m_server = std::make_unique<DashboardServer>(backend, options);
            QString error;
            // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot
            // stand in a function that returns one. The same goes for the other helpers here.
            EXPECT_TRUE(m_server->start(&error)) << error.toStdString();
        }
        return *m_server;
    }
    QByteArray host() { return "127.0.0.1:" + QByteArray::number(server().port()); }

    // Returns as soon as the request is handed to the socket, without waiting for an answer, so a
    // test can hold several requests open. The bytes go out when events next run.
    std::unique_ptr<QTcpSocket> connectTo(const QByteArray& target)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server().port());
        EXPECT_TRUE(waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
        socket->write("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        return socket;
    }
    // Reads until the server closes the connection.
    static QByteArray readToTheEnd(QTcpSocket& socket)
    {
        QByteArray raw;
        // Reading inside the condition keeps the socket drained while the answer comes. It relies
        // on the server closing the connection after its answer; one kept open would fail here
        // after the timeout.
        EXPECT_TRUE(waitFor([&] {
            raw += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        return raw + socket.readAll();
    }
    Chunked get(const QByteArray& target)
    {
        auto socket = connectTo(target);
        return parseChunked(readToTheEnd(*socket));
    }
    QJsonObject health() { return QJsonDocument::fromJson(get("/api/health").body).object(); }

    // Declared before m_server, so it is destroyed after the server that refers to it.
    FakeExportBackend backend;
    DashboardOptions options;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DashboardServer> m_server;
};

TEST_F(ExportDownloadTest, anExportComesInChunksWithTheBytesOfTheWholeList)
{
    backend.stored = fleetOfTwoDays(600); // 12,000 positions in 120 batches, 150 KiB of KML
    for (const ExportFormat format :
         {ExportFormat::Gpx, ExportFormat::Kml, ExportFormat::GeoJson, ExportFormat::Csv}) {
        const std::string name = exportFormatName(format).toStdString();
        const Chunked r = get("/api/export." + exportFormatName(format).toUtf8() + "?" + kWindow);
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.headers.value("content-type"), exportMimeType(format).toUtf8()) << name;
        // HTTP forbids a Content-Length beside the chunked coding.
        EXPECT_FALSE(r.headers.contains("content-length")) << name;
        EXPECT_EQ(r.headers.value("content-security-policy").left(18), "default-src 'self'");
        EXPECT_TRUE(r.whole) << name;
        // More than one chunk shows that the answer was sent in pieces and not gathered into one.
        EXPECT_GT(r.chunks, 1) << name;
        EXPECT_EQ(r.body, exportToBytes(format, backend.stored)) << name;
    }
    // One vehicle, and its name in the file's.
    const Chunked one = get("/api/export.gpx?vehicle=3&" + kWindow);
    EXPECT_TRUE(one.whole);
    EXPECT_TRUE(one.headers.value("content-disposition").contains("fleet-3.gpx"));
    // Vehicles 1 and 2 come first with 2 days of 600 positions each, so vehicle 3 starts at 2,400
    // and has 1,200.
    EXPECT_EQ(one.body, exportToBytes(ExportFormat::Gpx, backend.stored.mid(2 * 2 * 600, 1200)));
    // A HEAD has the head alone.
    auto socket = std::make_unique<QTcpSocket>();
    // Written by hand because connectTo() sends GET requests only.
    socket->connectToHost(QHostAddress::LocalHost, server().port());
    ASSERT_TRUE(waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    socket->write("HEAD /api/export.csv?" + kWindow + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    const QByteArray head = readToTheEnd(*socket);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(head.endsWith("\r\n\r\n"));
    EXPECT_TRUE(head.contains("Transfer-Encoding: chunked"));
    // Waited for, since a cursor may be destroyed a little after the client has seen the end.
    EXPECT_TRUE(waitFor([&] { return backend.opened == backend.closed; }));
}

TEST_F(ExportDownloadTest, qtsNetworkAccessManagerReadsAWholeExportAndSeesACutOne)
{
    backend.stored = fleetOfTwoDays(200);
    QNetworkAccessManager manager;
    // Gives the error of the finished reply and leaves its bytes in body, which is emptied first
    // so that one buffer serves several fetches. A reply finishes on failure too, so a cut answer
    // does not run into the timeout.
    auto fetch = [&](const QByteArray& target, QByteArray* body) {
        QNetworkReply* reply =
            manager.get(QNetworkRequest(QUrl(QString::fromLatin1("http://" + host() + target))));
        body->clear();
        QObject::connect(reply, &QIODevice::readyRead, [&] { *body += reply->readAll(); });
        EXPECT_TRUE(waitFor([&] { return reply->isFinished(); }));
        *body += reply->readAll();
        const QNetworkReply::NetworkError error = reply->error();
        reply->deleteLater();
        return error;
    };
    QByteArray body;
    EXPECT_EQ(fetch("/api/export.geojson?" + kWindow, &body), QNetworkReply::NoError);
    EXPECT_EQ(body, exportToBytes(ExportFormat::GeoJson, backend.stored));

    // 20 batches of 100 are 2,000 of the 4,000 positions. The 200 has long been sent by then, so
    // the missing last chunk is what Qt reports as an error.
    backend.failAfterBatches = 20;
    EXPECT_NE(fetch("/api/export.geojson?" + kWindow, &body), QNetworkReply::NoError);
}

TEST_F(ExportDownloadTest, aDatabaseThatFailsInTheMiddleCutsTheAnswerWithoutItsLastChunk)
{
    backend.stored = fleetOfTwoDays(200);
    backend.failAfterBatches = 20;
    const Chunked r = get("/api/export.csv?" + kWindow);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.whole);
    EXPECT_GT(r.chunks, 0);
    const QByteArray whole = exportToBytes(ExportFormat::Csv, backend.stored);
    EXPECT_LT(r.body.size(), whole.size());
    // What did arrive is an exact beginning of the file: nothing, such as an error text, was put
    // after the good rows.
    EXPECT_TRUE(whole.startsWith(r.body));
    // The client can see the connection close before the server has finished its accounts, so the
    // counter is read after the export has ended.
    EXPECT_TRUE(waitFor([&] { return server().runningExports() == 0; }));
    EXPECT_EQ(health().value("exports_cut").toInt(), 1);
    EXPECT_TRUE(waitFor([&] { return backend.opened == backend.closed; }));

    // A database that cannot be reached at all: a plain 503 before anything is sent.
    backend.unavailable = QStringLiteral("connection refused");
    // openExport() gives no cursor here, so the status can still tell of the failure, unlike in
    // the cut answer above.
    const Chunked refused = get("/api/export.csv?" + kWindow);
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.contains("connection refused"));
}

TEST_F(ExportDownloadTest, aDayByDefaultAndAWindowOverTheMostRefused)
{
    // Set before the first get(), which starts the server with these options.
    options.exportMaxDays = 3;
    const Chunked today = get("/api/export.csv");
    EXPECT_EQ(today.status, 200);
    EXPECT_TRUE(today.whole);
    {
        // Held within this block only: openExport() takes the same lock, so the requests further
        // down would hang if it were still held.
        const std::lock_guard<std::mutex> hold(backend.lock);
        const QDateTime midnight(QDate::currentDate(), QTime(0, 0), Qt::LocalTime);
        ASSERT_TRUE(backend.lastQuery.from && backend.lastQuery.to);
        // Unless the test ran across midnight: then the day after.
        const QDateTime from = backend.lastQuery.from->toLocalTime();
        EXPECT_TRUE(from == midnight || from == midnight.addDays(1))
            << from.toString().toStdString();
        // The end is the last millisecond of the local day, 23:59:59.999, compared in UTC as the
        // query carries it.
        EXPECT_EQ(*backend.lastQuery.to, from.addDays(1).addMSecs(-1).toUTC());
    }
    struct Case
    {
        QByteArray query;
        int status;
        const char* says;
    };
    // From 1 to 4 December is exactly the 3 days allowed, and one second more is refused: the
    // limit is on the length of the window and includes its bound.
    const Case cases[] = {
        {"from=2026-12-01T00:00:00Z&to=2026-12-04T00:00:00Z", 200, ""},
        {"from=2026-12-01T00:00:00Z&to=2026-12-04T00:00:01Z", 400, "at most 3 days"},
        {"from=2026-12-05T00:00:00Z&to=2026-12-04T00:00:00Z", 400, "before its start"},
        {"from=yesterday", 400, "ISO 8601"},
    };
    for (const Case& c : cases) {
        const Chunked r = get("/api/export.kml?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query.constData();
        EXPECT_TRUE(r.body.contains(c.says)) << c.query.constData() << ": " << r.body.constData();
    }
}

TEST_F(ExportDownloadTest, moreExportsThanTheMostAtOnceAreAskedToComeBack)
{
    backend.stored = fleetOfTwoDays(20);
    backend.gated = true; // the first two wait for the database
    auto first = connectTo("/api/export.csv?" + kWindow);
    auto second = connectTo("/api/export.gpx?" + kWindow);
    // Both must hold their places before the third asks, or the third could take one of them. The
    // limit of two is the server's default, as the test sets none.
    ASSERT_TRUE(waitFor([&] { return backend.opened == 2 && server().runningExports() == 2; }));

    const Chunked third = get("/api/export.csv?" + kWindow);
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.headers.value("retry-after"), "10");
    // Turned away before the store was asked for a cursor.
    EXPECT_EQ(backend.opened, 2);

    // Clearing gated lets later calls pass, and the permits wake the two already waiting; neither
    // alone would surely free both.
    backend.gated = false;
    backend.gate.release(1000);
    const Chunked a = parseChunked(readToTheEnd(*first));
    const Chunked b = parseChunked(readToTheEnd(*second));
    EXPECT_TRUE(a.whole && b.whole);
    EXPECT_EQ(a.body, exportToBytes(ExportFormat::Csv, backend.stored));
    // A place may be freed just after the client sees the end, and the next export would then be
    // refused.
    ASSERT_TRUE(waitFor([&] { return server().runningExports() == 0; }));
    EXPECT_TRUE(get("/api/export.csv?" + kWindow).whole);
    EXPECT_EQ(health().value("exports_refused_busy").toInt(), 1);
}

TEST_F(ExportDownloadTest, aClientThatGoesAwayStopsTheExportAtOnce)
{
    backend.stored = fleetOfTwoDays(20);
    backend.gated = true; // the database is slow to give the first batch
    auto client = connectTo("/api/export.csv?" + kWindow);
    QByteArray raw;
    // The head comes although no batch has been served, so it is sent before the first read is
    // done.
    ASSERT_TRUE(waitFor([&] {
        raw += client->readAll();
        return raw.contains("\r\n\r\n");
    }));
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200"));
    client->abort();
    // Interrupted, not waited for: its connection is closed and the place is free again.
    EXPECT_TRUE(waitFor([&] { return backend.interrupted.load(); }));
    EXPECT_TRUE(waitFor([&] { return server().runningExports() == 0; }));
    EXPECT_EQ(backend.closed, 1);
}

TEST_F(ExportDownloadTest, theStoreIsReadOnlyAsFarAheadAsTheClientTakes)
{
    // About 45 MiB of CSV in 400 batches; the client reads nothing at first.
    backend.stored = fleetOfTwoDays(20'000);
    backend.batchRows = 1000;
    // 400,000 positions at 1,000 a batch make 400 full batches, and the empty one at the end makes
    // 401.
    const int batches = int(backend.stored.size() / backend.batchRows) + 1;
    auto client = std::make_unique<QTcpSocket>();
    // Without a bound QTcpSocket would take in whatever arrives while events run, and the client
    // would not be slow at all.
    client->setReadBufferSize(64 * 1024);
    client->connectToHost(QHostAddress::LocalHost, server().port());
    ASSERT_TRUE(waitFor([&] { return client->state() == QAbstractSocket::ConnectedState; }));
    client->write("GET /api/export.csv?" + kWindow + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return backend.batchesServed >= 3; }));
    // However long it is left, it stops where the socket's buffers are full.
    waitFor([] { return false; }, 1000);
    const int served = backend.batchesServed;
    // 401 / 4 is 100, so fewer than 100 batches may have been read for a client that has taken
    // almost nothing.
    EXPECT_LT(served, batches / 4);

    // Zero lifts the bound, and the export has to pick up again from where it stood.
    client->setReadBufferSize(0);
    const Chunked r = parseChunked(readToTheEnd(*client));
    EXPECT_TRUE(r.whole);
    // No batch was skipped or read twice across the pause.
    EXPECT_EQ(backend.batchesServed, batches);
    EXPECT_EQ(r.body.size(), exportToBytes(ExportFormat::Csv, backend.stored).size());
}

} // namespace

TEST_F(ExportDownloadTest, aReportComesThroughTheExportsWayWithTheBytesTheLibraryWrites)
{
    backend.stored = fleetOfTwoDays(600);
    // 250 does not divide the 1,200 positions of a vehicle, so batches run across vehicles: the
    // fifth holds the last 200 of vehicle 1 and the first 50 of vehicle 2.
    backend.batchRows = 250;
    options.reports.stopRadiusMeters = 40; // the fleet creeps 11 m a report: stops of 90 s
    options.reports.stopMinutes = 1;
    options.reports.fields.field2IsSpeed = true;
    options.vehicleNames = {{3, QStringLiteral("Tug Fjord")}};
    const QDateTime from(QDate(2026, 12, 22), QTime(0, 0), Qt::UTC);
    const QDateTime to(QDate(2026, 12, 23), QTime(23, 59, 59), Qt::UTC);
    // Builds the report straight from the library with the same options, adding the positions in
    // one go. The server adds them batch by batch, so equal bytes show that the split does not
    // matter.
    auto expected = [&](ReportFormat format, std::optional<int> vehicle) {
        ReportBuilder builder(options.reports, from, to);
        QString error;
        builder.add(backend.positions(PositionQuery{vehicle, {}, {}, 0}, &error));
        Report r = builder.finish();
        r.names = options.vehicleNames;
        return reportToBytes(format, r);
    };
    struct Case
    {
        QByteArray query;
        ReportFormat format;
        std::optional<int> vehicle;
        QByteArray fileName;
    };
    const QList<Case> cases = {
        {"", ReportFormat::Json, {}, "report-2026-12-22.json"},
        {"format=json&", ReportFormat::Json, {}, "report-2026-12-22.json"},
        {"format=csv&vehicle=3&", ReportFormat::Csv, 3, "report-3-2026-12-22.csv"},
        {"format=ods&", ReportFormat::Ods, {}, "report-2026-12-22.ods"},
    };
    for (const Case& c : cases) {
        const Chunked r = get("/api/report?" + c.query + kWindow);
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.whole);
        EXPECT_EQ(r.headers.value("content-type"), reportMimeType(c.format).toUtf8());
        EXPECT_TRUE(r.headers.value("content-disposition").contains(c.fileName))
            << r.headers.value("content-disposition").toStdString();
        const QByteArray want = expected(c.format, c.vehicle);
        EXPECT_EQ(r.body, want);
        // The fake store ignores the window, so the bytes alone would not show that it was passed
        // on.
        EXPECT_EQ(backend.lastQuery.from, from);
        EXPECT_EQ(backend.lastQuery.to, to);
    }
    // Stops and trips were found, for each of the ten vehicles.
    const QJsonObject json = QJsonDocument::fromJson(expected(ReportFormat::Json, {})).object();
    EXPECT_EQ(json[QStringLiteral("vehicles")].toArray().size(), 10);
    EXPECT_GT(json[QStringLiteral("vehicles")][0][QStringLiteral("stops")].toArray().size(), 10);
    // Reports are counted with the exports, and each one's connection closed.
    EXPECT_EQ(health()[QStringLiteral("exports")].toInteger(), cases.size());
    EXPECT_TRUE(waitFor([&] { return backend.opened == backend.closed; }));
}

TEST_F(ExportDownloadTest, aReportRefusesWhatItCannotTakeAndIsCutWhenTheDatabaseFails)
{
    backend.stored = fleetOfTwoDays(100);
    struct Case
    {
        QByteArray query;
        QByteArray says;
    };
    // The format is matched with its case, so JSON is refused where json is taken. The last window
    // is 83 days long.
    const QList<Case> cases = {
        {"format=text&" + kWindow, "format wants json, csv or ods"},
        {"format=gpx&" + kWindow, "format wants json, csv or ods"},
        {"format=JSON&" + kWindow, "format wants json, csv or ods"},
        {"vehicle=x&" + kWindow, "vehicle wants a number"},
        {"from=2026-10-01T00:00:00Z&to=2026-12-23T00:00:00Z", "at most 31 days"},
    };
    for (const Case& c : cases) {
        const Chunked r = get("/api/report?" + c.query);
        EXPECT_EQ(r.status, 400) << c.query.toStdString();
        EXPECT_TRUE(r.body.contains(c.says)) << r.body.toStdString();
    }
    // Bad requests are turned away before a cursor is opened.
    EXPECT_EQ(backend.opened, 0);

    // Nothing of a report is written before its positions are all read: a failure leaves the
    // answer without a byte of it, and without its end.
    backend.batchRows = 50;
    // Three batches of 50 are read and the fourth call fails, with 150 of the 2,000 positions
    // taken.
    backend.failAfterBatches = 3;
    const Chunked cut = get("/api/report?format=ods&" + kWindow);
    // The status goes out before the positions are read, so it says 200 although the report fails.
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.whole);
    EXPECT_TRUE(cut.body.isEmpty());
    EXPECT_TRUE(waitFor([&] { return server().runningExports() == 0; }));
}
