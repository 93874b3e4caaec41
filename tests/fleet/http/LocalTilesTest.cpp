// Map tiles of this machine: what --tiles mbtiles:FILE and dir:FOLDER accept, how a request's
// path becomes a tile, and the tiles served by the real dashboard server over loopback, read off
// the event thread.

#include "fleet/http/LocalTiles.h"

#include "fleet/http/DashboardServer.h"
#include "tests/fleet/support/TileFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace fleet;
using fleet::test::FixtureTile;

namespace {

// Runs the events of the test's thread, on which the sockets and the server depend, until the
// condition holds or the time is up. A final check decides the result, so a condition met in the
// last round is not lost.
template <typename Pred> bool waitFor(Pred done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// An empty store, enough to start a server: the tile tests ask for no positions.
class NoStore final : public DashboardBackend
{
public:
    QJsonArray vehicles() override { return {}; }
    QList<Position> positions(const PositionQuery&, QString*) override { return {}; }
    QJsonObject health() override { return {{QStringLiteral("status"), QStringLiteral("ok")}}; }
};

// One request on a connection of its own, read as it comes while the test goes on.
struct Exchange
{
    QTcpSocket socket;
    QByteArray raw;

    // Returns at once: the socket keeps the request until the connection is made, and events do
    // the rest. The handler holds this object's address, so an Exchange must stay where it was
    // made; a list of them has to hold pointers.
    Exchange(quint16 port, const QByteArray& target)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { raw += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\n\r\n");
    }
    // The server closing the connection marks the end of the answer. A connection that fails also
    // counts as done, with raw empty and so a status of 0.
    bool done() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    bool finish()
    {
        const bool ended = waitFor([this] { return done(); });
        // Takes what is still in the socket's buffer, which stays readable after the close.
        raw += socket.readAll();
        return ended;
    }
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    int status() const { return raw.mid(9, 3).toInt(); }
    // Compares without case and with the colon, so "content" does not match Content-Type. The
    // first match wins, and an absent header gives an empty value, which the tests also use to
    // check that one was not sent.
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : raw.left(raw.indexOf("\r\n\r\n")).split('\n'))
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
    // The bytes after the blank line just as they came, with no chunked coding undone. Meant for
    // after finish(), when the head is complete.
    QByteArray body() const { return raw.mid(raw.indexOf("\r\n\r\n") + 4); }
};

// Colours far enough apart that one pixel tells which tile was served.
const QColor kRed(200, 30, 40);
const QColor kBlue(20, 60, 210);
const QColor kGreen(30, 170, 60);

// Three tiles at zoom 2 and one at zoom 3; rows counted from the north.
const QList<FixtureTile> kTiles = {
    {2, 1, 1, kRed}, {2, 1, 2, kBlue}, {2, 3, 0, kGreen}, {3, 7, 7, kBlue}};

// One pixel is enough, and PNG is lossless, so the colour can be compared exactly. Bytes that are
// no PNG give an invalid colour, which equals none of the three.
QColor colourOf(const QByteArray& png)
{
    const QImage image = QImage::fromData(png, "PNG");
    return image.isNull() ? QColor() : image.pixelColor(128, 128);
}

// Keeps the page in a folder of its own beside the tile stores, so a tile can only be served by
// the tile route and not as a file of the page.
class LocalTilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QDir().mkpath(page());
        QFile index(page() + "/index.html");
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("page");
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString page() const { return m_dir.filePath(QStringLiteral("page")); }

    // Each call writes a new file, map-1.mbtiles, map-2.mbtiles and so on, so the cases of one
    // test do not overwrite each other's metadata.
    QString mbtiles(const QList<std::pair<QString, QString>>& meta,
                    const QList<FixtureTile>& tiles = kTiles)
    {
        const QString file = path(QStringLiteral("map-%1.mbtiles").arg(++m_files));
        QString error;
        EXPECT_TRUE(fleet::test::writeMBTiles(file, meta, tiles, &error)) << error.toStdString();
        return file;
    }

    // The server refers to m_backend, so it must be gone before the fixture is. Tests keep it in a
    // local variable, which sees to that.
    std::unique_ptr<DashboardServer> serve(const LocalTiles& tiles)
    {
        DashboardOptions o;
        o.port = 0;
        o.pageRoot = page();
        o.localTiles = tiles;
        auto server = std::make_unique<DashboardServer>(m_backend, o);
        QString error;
        EXPECT_TRUE(server->start(&error)) << error.toStdString();
        return server;
    }

private:
    QTemporaryDir m_dir;
    NoStore m_backend;
    int m_files = 0;
};

} // namespace

TEST(TilePath, onlyThreeStrictNumbersInRangeNameATile)
{
    // No tile means that the path is refused. Zoom z has 2^z columns and rows, so at zoom 2 the
    // numbers run from 0 to 3, and at 24 up to 16,777,215. The escaped %31 is refused, not decoded
    // to 1, so a tile has just one address.
    struct Case
    {
        const char* path;
        std::optional<TileAddress> tile;
    } cases[] = {
        {"/tiles/0/0/0", TileAddress{0, 0, 0}},
        {"/tiles/2/3/1", TileAddress{2, 3, 1}},
        {"/tiles/24/16777215/16777215", TileAddress{24, 16777215, 16777215}},
        {"/tiles/2/4/0", std::nullopt},  // x beyond 2^z
        {"/tiles/2/0/4", std::nullopt},  // y beyond 2^z
        {"/tiles/25/0/0", std::nullopt}, // beyond the deepest zoom
        {"/tiles/2/01/1", std::nullopt}, // a leading zero: another spelling of the same tile
        {"/tiles/2/+1/1", std::nullopt},
        {"/tiles/2/-1/1", std::nullopt},
        {"/tiles/2/1/1.png", std::nullopt},
        {"/tiles/2/1/1/", std::nullopt},
        {"/tiles/2/1", std::nullopt},
        {"/tiles/2/1/", std::nullopt},
        {"/tiles//1/1", std::nullopt},
        {"/tiles/2/1/%31", std::nullopt},
        {"/tiles/2/../1", std::nullopt},
        {"/tiles/2/1/99999999999", std::nullopt},
        {"/tile/2/1/1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseTilePath(c.path), c.tile) << c.path;
}

TEST(TileCredit, htmlBecomesPlainText)
{
    // Tags go and entities become their characters, so the credit can be shown as text without
    // carrying markup into the page.
    EXPECT_EQ(plainAttribution(QStringLiteral(
                  "<a href=\"https://example.org/\">&copy; Example Maps</a> &amp; contributors")),
              QStringLiteral("\u00a9 Example Maps & contributors"));
    // The tags alone are dropped; the text between them stays, even that of a script, as harmless
    // letters.
    EXPECT_EQ(plainAttribution(QStringLiteral("<script>x</script>Plain")),
              QStringLiteral("xPlain"));
    EXPECT_EQ(plainAttribution(QString()), QString());
}

TEST_F(LocalTilesTest, anMBTilesFileGivesItsFormatZoomsAndCreditOrIsRefusedWithAReason)
{
    struct Case
    {
        const char* what;
        QList<std::pair<QString, QString>> meta;
        QByteArray type; // empty: refused
        // Where the metadata gives no usable range, these are the zooms of kTiles, 2 to 3. The
        // first case shows that a usable range wins over the tiles: 1 to 5.
        int minZoom, maxZoom;
        // Words that the message must hold, so that it names both the option and what is wrong
        // with the file.
        QStringList said; // in the refusal
    } cases[] = {
        {"png with its range and credit",
         {{"format", "png"},
          {"minzoom", "1"},
          {"maxzoom", "5"},
          {"attribution", "<b>&copy; Fjord Maps</b>"}},
         "image/png",
         1,
         5,
         {}},
        {"no format: png; the range from the tiles", {}, "image/png", 2, 3, {}},
        {"jpg", {{"format", "JPG"}}, "image/jpeg", 2, 3, {}},
        {"webp", {{"format", "webp"}}, "image/webp", 2, 3, {}},
        {"a range that is no number: the tiles'",
         {{"minzoom", "x"}, {"maxzoom", "99"}},
         "image/png",
         2,
         3,
         {}},
        {"vector tiles", {{"format", "pbf"}}, {}, 0, 0, {"--tiles", "vector", "pbf", "raster"}},
        {"another format", {{"format", "tiff"}}, {}, 0, 0, {"--tiles", "tiff"}},
    };
    for (const Case& c : cases) {
        const QString file = mbtiles(c.meta);
        const Result<LocalTiles> opened = openLocalTiles("mbtiles:" + file);
        // An empty type marks a case to be refused. The zooms in such a row are fillers and are
        // not compared.
        if (c.type.isEmpty()) {
            ASSERT_FALSE(opened) << c.what;
            for (const QString& word : c.said)
                EXPECT_TRUE(opened.failure().description.contains(word))
                    << c.what << ": " << opened.failure().description.toStdString();
            continue;
        }
        ASSERT_TRUE(opened) << c.what << ": " << opened.failure().description.toStdString();
        EXPECT_EQ(opened.value().kind, LocalTiles::Kind::MBTiles) << c.what;
        EXPECT_EQ(opened.value().contentType, c.type) << c.what;
        EXPECT_EQ(opened.value().minZoom, c.minZoom) << c.what;
        EXPECT_EQ(opened.value().maxZoom, c.maxZoom) << c.what;
    }
    EXPECT_EQ(openLocalTiles("mbtiles:" + mbtiles({{"attribution", "<b>&copy; Fjord Maps</b>"}}))
                  .value()
                  .attribution,
              QStringLiteral("\u00a9 Fjord Maps"));
}

TEST_F(LocalTilesTest, whatIsNoTileStoreIsRefusedNamingTiles)
{
    QFile text(path("notes.mbtiles"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("these are not tiles\n");
    // Closing writes out the buffered text; before that the file could still look empty to the
    // code under test.
    text.close();
    QDir().mkpath(path("empty"));
    QDir().mkpath(path("flat"));
    // Opening it for writing creates the file, so the folder is not empty but has no zoom folders
    // in it.
    QFile stray(path("flat/tile.png"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    // Each kind of store is tried with a missing path, a path of the wrong kind, an empty folder
    // and no path at all.
    const QString cases[] = {
        "mbtiles:" + path("missing.mbtiles"),
        "mbtiles:" + path("notes.mbtiles"),
        "mbtiles:" + path("empty"),
        "mbtiles:",
        "dir:" + path("missing"),
        "dir:" + path("empty"),
        "dir:" + path("flat"),
        "dir:" + path("notes.mbtiles"),
        "dir:",
    };
    for (const QString& spec : cases) {
        const Result<LocalTiles> opened = openLocalTiles(spec);
        ASSERT_FALSE(opened) << spec.toStdString();
        EXPECT_TRUE(opened.failure().description.contains(QLatin1String("--tiles")))
            << opened.failure().description.toStdString();
    }
    // Nothing was created where a file was missing.
    EXPECT_FALSE(QFile::exists(path("missing.mbtiles")));
}

// The same tiles from a file and from a folder: found where they are (an MBTiles file counts rows
// from the south), 204 where there is none, 404 for a path that names no tile.
TEST_F(LocalTilesTest, tilesAreServedWhereThePageAsksAndNothingElse)
{
    QString error;
    // Column 1 at zoom 2 is red in row 1 and blue in row 2. Counted from the south, row y becomes
    // 3 - y, so these two change places: a reader that forgot to turn the rows would serve the
    // wrong colour, not just a gap.
    ASSERT_TRUE(fleet::test::writeTileFolder(path("folder"), kTiles, &error))
        << error.toStdString();
    QFile credit(path("folder/attribution.txt"));
    ASSERT_TRUE(credit.open(QIODevice::WriteOnly));
    // The credit expected below is the first line alone.
    credit.write("Folder credit\nsecond line\n");
    credit.close();
    // A real PNG beside the tile folder. If a path could climb out of the folder, this image would
    // come back and be known by its first bytes.
    QFile outside(path("secret.png"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(fleet::test::drawTile(kRed));
    outside.close();

    const QString specs[] = {"mbtiles:" +
                                 mbtiles({{"format", "png"}, {"attribution", "File credit"}}),
                             "dir:" + path("folder")};
    for (const QString& spec : specs) {
        SCOPED_TRACE(spec.toStdString());
        const Result<LocalTiles> tiles = openLocalTiles(spec);
        ASSERT_TRUE(tiles) << tiles.failure().description.toStdString();
        auto server = serve(tiles.value());
        const quint16 port = server->port();
        struct Found
        {
            const char* target;
            QColor colour;
        } found[] = {{"/tiles/2/1/1", kRed},
                     {"/tiles/2/1/2", kBlue},
                     {"/tiles/2/3/0", kGreen},
                     {"/tiles/3/7/7", kBlue}};
        for (const Found& f : found) {
            Exchange e(port, f.target);
            ASSERT_TRUE(e.finish()) << f.target;
            EXPECT_EQ(e.status(), 200) << f.target;
            EXPECT_EQ(e.header("content-type"), QByteArray("image/png")) << f.target;
            EXPECT_EQ(colourOf(e.body()), f.colour) << f.target;
        }
        // Proper addresses without a tile: two at a zoom the store has, one below its range of 2
        // to 3 and one above it.
        for (const char* target :
             {"/tiles/2/1/3", "/tiles/2/0/0", "/tiles/0/0/0", "/tiles/4/0/0"}) {
            Exchange e(port, target);
            ASSERT_TRUE(e.finish()) << target;
            EXPECT_EQ(e.status(), 204) << target;
            EXPECT_TRUE(e.body().isEmpty()) << target;
            // HTTP does not allow a Content-Length in a 204.
            EXPECT_TRUE(e.header("content-length").isEmpty()) << target;
        }
        // Out of range, a leading zero, a suffix, escaped and plain steps upwards, and an extra
        // part: none names a tile, so the answer is 404 and not the 204 of an empty place.
        for (const char* target :
             {"/tiles/2/4/1", "/tiles/2/01/1", "/tiles/2/1/1.png", "/tiles/2/1/%2e%2e%2fsecret",
              "/tiles/../secret.png", "/tiles/2/1/1/x"}) {
            Exchange e(port, target);
            ASSERT_TRUE(e.finish()) << target;
            EXPECT_EQ(e.status(), 404) << target;
            // These four bytes open a PNG file, so an image sent under an error status would be
            // caught too.
            EXPECT_FALSE(e.body().startsWith("\x89PNG")) << target;
        }
        // Images from this server only, and the page told to use them with their credit.
        Exchange config(port, "/api/config");
        ASSERT_TRUE(config.finish());
        // The semicolon is part of the check: it ends the directive right after 'self', so no
        // other source can stand in it.
        EXPECT_TRUE(config.header("content-security-policy").contains("img-src 'self';"))
            << config.header("content-security-policy").toStdString();
        const QJsonObject c = QJsonDocument::fromJson(config.body()).object();
        EXPECT_EQ(c.value("tiles").toString(), QStringLiteral("tiles/{z}/{x}/{y}"));
        EXPECT_TRUE(c.value("tiles_local").toBool());
        // The zooms come from the tiles stored, as neither the file's metadata nor the folder
        // states a range.
        EXPECT_EQ(c.value("tile_min_zoom").toInt(), 2);
        EXPECT_EQ(c.value("tile_max_zoom").toInt(), 3);
        EXPECT_EQ(c.value("attribution").toString(), spec.startsWith("dir:")
                                                         ? QStringLiteral("Folder credit")
                                                         : QStringLiteral("File credit"));
    }
}

// While the file is locked by another program the tile waits on its own thread; the event loop
// goes on answering, and the tile comes once the lock is gone.
TEST_F(LocalTilesTest, aSlowTileReadHoldsUpNeitherTheEventLoopNorOtherAnswers)
{
    const QString file = mbtiles({{"format", "png"}});
    // Opened before the lock is taken, since reading the file's metadata would have to wait for it
    // as well.
    const Result<LocalTiles> tiles = openLocalTiles("mbtiles:" + file);
    ASSERT_TRUE(tiles);
    LocalTiles patient = tiles.value();
    patient.lockWaitMs = 120'000; // however slow the machine, the lock goes first
    auto server = serve(patient);

    // A second connection plays the other program. BEGIN EXCLUSIVE keeps other connections from
    // reading the file until the COMMIT.
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The tile is asked for first. If its read ran on the event thread, the config answer would be
    // stuck behind it and finish() would time out.
    Exchange tile(server->port(), "/tiles/2/1/1");
    Exchange config(server->port(), "/api/config");
    ASSERT_TRUE(config.finish());
    EXPECT_EQ(config.status(), 200);
    // Shows that the tile really was waiting while the config was answered; otherwise the test
    // would prove nothing.
    EXPECT_FALSE(tile.done()) << tile.raw.toStdString();

    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    ASSERT_TRUE(tile.finish());
    EXPECT_EQ(tile.status(), 200);
    EXPECT_EQ(colourOf(tile.body()), kRed);
}

// Without local tiles, /tiles/ is no route, and the images may come from the tile server.
TEST_F(LocalTilesTest, withoutLocalTilesThereIsNoTileRoute)
{
    // Set up here and not through serve(), so that localTiles keeps its default.
    DashboardOptions o;
    o.port = 0;
    o.pageRoot = page();
    NoStore backend;
    DashboardServer server(backend, o);
    QString error;
    ASSERT_TRUE(server.start(&error));
    Exchange e(server.port(), "/tiles/2/1/1");
    ASSERT_TRUE(e.finish());
    EXPECT_EQ(e.status(), 404);
    // With no tiles of its own, the page has to be allowed to load images from the public
    // OpenStreetMap server.
    EXPECT_TRUE(e.header("content-security-policy").contains("https://tile.openstreetmap.org"));
}

// A tile that cannot be read (the file gone, a tile too large to send) is an error of the
// server's, whose answer names no file.
TEST_F(LocalTilesTest, aTileThatCannotBeReadIsAServerErrorNamingNoFile)
{
    QString error;
    ASSERT_TRUE(fleet::test::writeTileFolder(path("folder"), kTiles, &error));
    // Takes the place of the red tile at 2/1/1. Opening empties the file, and resize() stretches
    // it to 4 MiB and one byte, 4,194,305, without writing an image.
    QFile huge(path("folder/2/1/1.png"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize((4 << 20) + 1));
    huge.close();
    const QString file = mbtiles({{"format", "png"}});

    struct Case
    {
        QString spec;
        // The store has to be sound when it is opened and the server starts. The folder needs no
        // spoiling, as opening it does not trip over the oversized tile.
        std::function<void()> spoil; // after the start
    } cases[] = {
        {"dir:" + path("folder"), [] {}},
        {"mbtiles:" + file, [file] { QFile::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.toStdString());
        const Result<LocalTiles> tiles = openLocalTiles(c.spec);
        ASSERT_TRUE(tiles);
        auto server = serve(tiles.value());
        c.spoil();
        Exchange e(server->port(), "/tiles/2/1/1");
        ASSERT_TRUE(e.finish());
        // Neither 204 nor 404: the page must be able to tell a tile that failed from one that does
        // not exist.
        EXPECT_EQ(e.status(), 500);
        // Both stores lie under the test's temporary folder, so its path in the answer would give
        // away where the files are.
        EXPECT_FALSE(e.body().contains(QFile::encodeName(path(QString()))))
            << e.body().toStdString();
    }
}

// The reads that wait are bounded: one more than TileReader::kMaxWaiting is answered busy at once,
// and those waiting are all answered once the file can be read again.
TEST_F(LocalTilesTest, tilesWaitingBeyondTheBoundAreAnsweredBusyAtOnce)
{
    const QString file = mbtiles({{"format", "png"}});
    const Result<LocalTiles> tiles = openLocalTiles("mbtiles:" + file);
    ASSERT_TRUE(tiles);
    LocalTiles patient = tiles.value();
    patient.lockWaitMs = 120'000; // however slow the machine, the lock goes first
    auto server = serve(patient);
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Held by pointer because an Exchange cannot be moved: it owns a socket, and its handler keeps
    // its address.
    std::vector<std::unique_ptr<Exchange>> waiting;
    // These only start the requests. They are sent and queue up once events run, which first
    // happens in the wait below.
    for (int i = 0; i < TileReader::kMaxWaiting; ++i)
        waiting.push_back(std::make_unique<Exchange>(server->port(), "/tiles/2/1/1"));
    // Asks over a new connection each time and runs events itself while it waits, even inside the
    // condition of another waitFor(). That it gets answers also shows the event loop is free while
    // the reads are stuck.
    const auto health = [&] {
        Exchange e(server->port(), "/api/health");
        EXPECT_TRUE(e.finish());
        return QJsonDocument::fromJson(e.body()).object();
    };
    // The bound has to be reached before the extra request, which would otherwise take a free
    // place and wait too. The count includes the read that is blocked on the lock, as no more than
    // kMaxWaiting tiles were asked for.
    ASSERT_TRUE(waitFor([&] {
        return health().value("tiles_waiting").toInt() == TileReader::kMaxWaiting;
    })) << QJsonDocument(health()).toJson().toStdString();
    Exchange extra(server->port(), "/tiles/2/1/2");
    // Ends while the lock is still held, so the refusal cannot have come from a finished read.
    ASSERT_TRUE(extra.finish());
    EXPECT_EQ(extra.status(), 503);
    // Exactly one: none of those within the bound was turned away.
    EXPECT_EQ(health().value("tiles_busy").toInt(), 1);
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    // Being at the bound costs the waiting requests nothing: each gets its tile once the lock is
    // gone.
    for (auto& e : waiting) {
        ASSERT_TRUE(e->finish());
        EXPECT_EQ(e->status(), 200);
    }
}
