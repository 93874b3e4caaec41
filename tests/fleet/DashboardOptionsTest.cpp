// The dashboard's options as `serve` builds them from its command line, and the page's folder.
#include "fleet/cli/Dashboard.h"
#include "fleet/core/Log.h"
#include "tests/support/TestDirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

Options serveOptions(const QStringList& arguments)
{
    const Result<Options> o = parseCommandLine(arguments);
    EXPECT_TRUE(o.ok()) << o.failure().description.toStdString();
    return o.ok() ? o.value() : Options{};
}

QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

TEST(DashboardOptions, defaultsAreLoopback8080AndTheOpenStreetMapTilesWithTheirAttribution)
{
    const Result<DashboardOptions> d = dashboardOptions(serveOptions({}), QStringLiteral("/web"));
    ASSERT_TRUE(d.ok()) << d.failure().description.toStdString();
    EXPECT_EQ(d.value().address, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(d.value().port, 8080);
    EXPECT_EQ(d.value().pageRoot, QStringLiteral("/web"));
    EXPECT_TRUE(d.value().tiles.startsWith(QStringLiteral("https://tile.openstreetmap.org/")));
    EXPECT_TRUE(d.value().tileAttribution.contains(QStringLiteral("OpenStreetMap contributors")));
    EXPECT_TRUE(d.value().token.isEmpty());
    EXPECT_DOUBLE_EQ(d.value().staleMinutes, 5);
}

TEST(DashboardOptions, addressTilesStaleAndTheTokenTrimmedFromItsFile)
{
    QTemporaryDir dir;
    const QString token = writeFile(dir, "token", "  s3cret-Token_1\n\n");
    const Result<DashboardOptions> d = dashboardOptions(
        serveOptions(
            {QStringLiteral("--http"), QStringLiteral("[::1]:9001"), QStringLiteral("--tiles"),
             QStringLiteral("https://tiles.example/{z}/{x}/{y}.png"),
             QStringLiteral("--token-file"), token, QStringLiteral("--stale"),
             QStringLiteral("0.5"), QStringLiteral("--export-max-days"), QStringLiteral("62")}),
        QStringLiteral("/web"));
    ASSERT_TRUE(d.ok()) << d.failure().description.toStdString();
    EXPECT_EQ(d.value().address, QHostAddress(QHostAddress::LocalHostIPv6));
    EXPECT_EQ(d.value().port, 9001);
    EXPECT_EQ(d.value().tiles, QStringLiteral("https://tiles.example/{z}/{x}/{y}.png"));
    EXPECT_EQ(d.value().token, QByteArray("s3cret-Token_1"));
    EXPECT_DOUBLE_EQ(d.value().staleMinutes, 0.5);
    EXPECT_EQ(d.value().exportMaxDays, 62);

    const Result<DashboardOptions> none =
        dashboardOptions(serveOptions({QStringLiteral("--tiles"), QStringLiteral("none")}), {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().tiles.isEmpty());
    EXPECT_TRUE(none.value().tileAttribution.isEmpty());
}

TEST(DashboardOptions, refusesWhatItCannotUseAndNamesIt)
{
    QTemporaryDir dir;
    const QString empty = writeFile(dir, "empty", " \n\t\n");
    const QString spaced = writeFile(dir, "spaced", "two words\n");
    const QString cookie = writeFile(dir, "cookie", "a;b\n");
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const struct
    {
        QStringList arguments;
        QString named; // what the message must name
    } cases[] = {
        {{QStringLiteral("--token-file"), missing}, missing},
        {{QStringLiteral("--token-file"), empty}, empty},
        {{QStringLiteral("--token-file"), spaced}, spaced},
        {{QStringLiteral("--token-file"), cookie}, cookie},
        {{QStringLiteral("--token-file"), dir.path()}, dir.path()}, // a folder
        {{QStringLiteral("--http"), QStringLiteral("localhost:8080")}, QStringLiteral("localhost")},
        {{QStringLiteral("--http"), QStringLiteral("127.0.0.1")}, QStringLiteral("127.0.0.1")},
        {{QStringLiteral("--tiles"), QStringLiteral("javascript:alert(1)")},
         QStringLiteral("javascript:alert(1)")},
        {{QStringLiteral("--tiles"), "mbtiles:" + missing}, "--tiles mbtiles:" + missing},
        {{QStringLiteral("--tiles"), "dir:" + missing}, "--tiles dir:" + missing},
        {{QStringLiteral("--tiles"), "mbtiles:" + empty}, QStringLiteral("not an MBTiles file")},
    };
    for (const auto& c : cases) {
        const Result<DashboardOptions> d = dashboardOptions(serveOptions(c.arguments), {});
        ASSERT_FALSE(d.ok()) << c.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(d.failure().description.contains(c.named))
            << d.failure().description.toStdString();
    }
}

TEST(DashboardOptions, aTokenFileOthersCanChangeIsRefusedAndOneTheyCanReadIsNamed)
{
    QTemporaryDir dir;
    const QString token = writeFile(dir, "token", "s3cret\n");
    QStringList logged;
    setLogSink([&](const QString& line) { logged.append(line); });
    struct Case
    {
        QFile::Permissions permissions;
        bool accepted;
        QString said; // in the failure or the warning; empty: nothing said
    };
    const auto owner = QFile::ReadOwner | QFile::WriteOwner;
    const Case cases[] = {
        {owner, true, {}},
        {owner | QFile::ReadGroup | QFile::ReadOther, true,
         QStringLiteral("(mode 0644): chmod 600")},
        {owner | QFile::ReadGroup, true, QStringLiteral("(mode 0640): chmod 600")},
        {owner | QFile::WriteGroup, false, QStringLiteral("(mode 0620): chmod 600")},
        {owner | QFile::WriteOther, false, QStringLiteral("(mode 0602): chmod 600")},
    };
    for (const Case& c : cases) {
        logged.clear();
        ASSERT_TRUE(QFile::setPermissions(token, c.permissions));
        const Result<DashboardOptions> d =
            dashboardOptions(serveOptions({QStringLiteral("--token-file"), token}), {});
        EXPECT_EQ(d.ok(), c.accepted) << c.said.toStdString();
        const QString said = d.ok() ? logged.join(QLatin1Char('\n')) : d.failure().description;
        if (c.said.isEmpty()) {
            EXPECT_TRUE(said.isEmpty()) << said.toStdString();
        } else {
            EXPECT_TRUE(said.contains(c.said) && said.contains(token)) << said.toStdString();
        }
    }
    setLogSink({});
}

TEST(DashboardOptions, thePublicOriginAndTheCapsComeFromTheCommandLine)
{
    const Result<DashboardOptions> d =
        dashboardOptions(serveOptions({QStringLiteral("--public-origin"),
                                       QStringLiteral("HTTPS://Fleet.example.org:443/"),
                                       QStringLiteral("--max-pages"), QStringLiteral("5"),
                                       QStringLiteral("--max-connections"), QStringLiteral("300"),
                                       QStringLiteral("--max-connections-per-peer=30")}),
                         {});
    ASSERT_TRUE(d.ok()) << d.failure().description.toStdString();
    EXPECT_EQ(d.value().publicOrigin, QByteArray("https://fleet.example.org"));
    EXPECT_EQ(d.value().maxPages, 5);
    EXPECT_EQ(d.value().limits.maxTotal, 300);
    EXPECT_EQ(d.value().limits.maxPerPeer, 30);
    for (const char* bad : {"https://fleet.example.org/fleet", "ftp://fleet.example.org",
                            "https://fleet.example.org/?x=1", "fleet.example.org"}) {
        const Result<DashboardOptions> refused = dashboardOptions(
            serveOptions({QStringLiteral("--public-origin"), QString::fromLatin1(bad)}), {});
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_TRUE(refused.failure().description.contains(QString::fromLatin1(bad))) << bad;
    }
    EXPECT_FALSE(parseCommandLine({QStringLiteral("--max-pages"), QStringLiteral("0")}).ok());
}

TEST(DashboardOptions, thePageFolderOfABuildTreeIsTheSourceTreesOwn)
{
    const QString folder = dashboardPageFolder();
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/index.html"))) << folder.toStdString();
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/app.js")));
}

} // namespace

// Tiles of this machine take the place of a tile server; the page's time format comes from
// [Page] TimeFormat, iso unless it says locale.
TEST(DashboardOptions, localTilesAndThePagesTimeFormat)
{
    TestDirs dirs;
    QTemporaryDir tiles;
    ASSERT_TRUE(QDir().mkpath(tiles.filePath(QStringLiteral("14/8000"))));
    const Result<DashboardOptions> d = dashboardOptions(
        serveOptions({QStringLiteral("--tiles"), "dir:" + tiles.path()}), {});
    ASSERT_TRUE(d.ok()) << d.failure().description.toStdString();
    ASSERT_TRUE(d.value().localTiles.has_value());
    EXPECT_EQ(d.value().localTiles->kind, LocalTiles::Kind::Folder);
    EXPECT_EQ(d.value().localTiles->maxZoom, 14);
    EXPECT_EQ(d.value().timeFormat, QStringLiteral("iso"));

    const QString conf = dirs.configHome() + QStringLiteral("/Velmarin Ombrel/ombrel-fleet.conf");
    QDir().mkpath(QFileInfo(conf).path());
    const struct
    {
        QByteArray section;
        QString format;
    } cases[] = {
        {"[Page]\nTimeFormat=locale\n", QStringLiteral("locale")},
        {"[Page]\nTimeFormat=LOCALE\n", QStringLiteral("locale")},
        {"[Page]\nTimeFormat=iso\n", QStringLiteral("iso")},
        {"[Page]\nTimeFormat=12h\n", QStringLiteral("iso")}, // kept, and logged
        {"[Fields]\nField2Name=Speed\n", QStringLiteral("iso")},
    };
    for (const auto& c : cases) {
        QFile f(conf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.section);
        f.close();
        EXPECT_EQ(loadPageTimeFormat(), c.format) << c.section.toStdString();
    }
}
namespace {

// --desks: a secret file of desks; the token file's token joins them as the view desk "token";
// a bad line, or a file others can change, stops the start and says where.
TEST(DashboardOptions, desksComeFromASecretFileBesideTheTokenFile)
{
    QTemporaryDir dir;
    const QString token = writeFile(dir, "token", "v13w\n");
    const QString desks = writeFile(dir, "desks", "North dispatch n0rth\nLobby view l0bby\n");
    const Result<DashboardOptions> d = dashboardOptions(
        serveOptions({QStringLiteral("--desks"), desks, QStringLiteral("--token-file"), token,
                      QStringLiteral("--local-dispatch")}),
        {});
    ASSERT_TRUE(d) << d.failure().description.toStdString();
    ASSERT_EQ(d.value().desks.size(), 3);
    EXPECT_EQ(d.value().desks[0].name, QStringLiteral("North"));
    EXPECT_EQ(d.value().desks[2].name, QStringLiteral("token"));
    EXPECT_EQ(d.value().desks[2].right, DeskRight::View);
    EXPECT_TRUE(d.value().localDispatch);
    EXPECT_FALSE(dashboardOptions(serveOptions({}), {}).value().localDispatch);

    const QString bad = writeFile(dir, "bad", "North dispatch n0rth\nSouth dispatch n0rth\n");
    const QString empty = writeFile(dir, "empty", "# nobody yet\n");
    const QString clash = writeFile(dir, "clash", "North dispatch v13w\n");
    const QString open = writeFile(dir, "open", "North dispatch n0rth\n");
    ASSERT_TRUE(QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::WriteOther | QFile::ReadOther));
    const struct
    {
        QStringList arguments;
        QString said;
    } cases[] = {
        {{QStringLiteral("--desks"), bad}, bad + QStringLiteral(", line 2:")},
        {{QStringLiteral("--desks"), empty}, QStringLiteral("names no desk")},
        {{QStringLiteral("--desks"), clash, QStringLiteral("--token-file"), token},
         clash + QStringLiteral(", line 1: this desk's token is the token file's")},
        {{QStringLiteral("--desks"), open}, QStringLiteral("chmod 600")},
        {{QStringLiteral("--desks"), dir.filePath(QStringLiteral("missing"))},
         dir.filePath(QStringLiteral("missing"))},
    };
    for (const auto& c : cases) {
        const Result<DashboardOptions> refused = dashboardOptions(serveOptions(c.arguments), {});
        ASSERT_FALSE(refused) << c.said.toStdString();
        EXPECT_TRUE(refused.failure().description.contains(c.said))
            << refused.failure().description.toStdString();
        EXPECT_FALSE(refused.failure().description.contains(QLatin1String("n0rth")));
    }
    const Result<Options> valued = parseCommandLine({QStringLiteral("--local-dispatch=yes")});
    EXPECT_FALSE(valued);
}

} // namespace
