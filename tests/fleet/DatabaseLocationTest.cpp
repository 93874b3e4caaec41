#include "fleet/core/DatabaseLocation.h"

#include <gtest/gtest.h>

using namespace fleet;

namespace {

TEST(DatabaseLocation, aPathIsAnSqliteFileAndNothingIsTheDefaultFile)
{
    qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
    const auto none = parseDatabaseLocation(QString());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().kind, DatabaseLocation::Kind::Sqlite);
    EXPECT_EQ(none.value().sqlitePath,
              QStringLiteral("/tmp/xdg-data/Velmarin Ombrel/fleet.sqlite"));
    const auto file = parseDatabaseLocation(QStringLiteral("x/fleet.db"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value().sqlitePath, QStringLiteral("x/fleet.db"));
}

TEST(DatabaseLocation, readsPostgresqlUrls)
{
    struct Case
    {
        const char* url;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* database;
        const char* display;
    };
    const Case cases[] = {
        {"postgresql://fleet@db.example:5433/positions", "db.example", 5433, "fleet", "",
         "positions", "postgresql://fleet@db.example:5433/positions"},
        {"postgresql://fleet:s3cr%40t@db.example/positions", "db.example", -1, "fleet", "s3cr@t",
         "positions", "postgresql://fleet:***@db.example/positions"},
        {"postgresql:///positions?host=/tmp/pg.x", "/tmp/pg.x", -1, "", "", "positions",
         "postgresql:///positions?host=/tmp/pg.x"},
        {"postgres://u@h/d?password=hush", "h", -1, "u", "hush", "d",
         "postgres://u@h/d?password=***"},
    };
    for (const Case& c : cases) {
        const auto l = parseDatabaseLocation(QString::fromLatin1(c.url));
        ASSERT_TRUE(l.ok()) << c.url;
        EXPECT_EQ(l.value().kind, DatabaseLocation::Kind::Postgresql);
        EXPECT_EQ(l.value().host, QString::fromLatin1(c.host)) << c.url;
        EXPECT_EQ(l.value().port, c.port) << c.url;
        EXPECT_EQ(l.value().user, QString::fromLatin1(c.user)) << c.url;
        EXPECT_EQ(l.value().password, QString::fromLatin1(c.password)) << c.url;
        EXPECT_EQ(l.value().database, QString::fromLatin1(c.database)) << c.url;
        EXPECT_EQ(l.value().display, QString::fromLatin1(c.display)) << c.url;
    }
}

TEST(DatabaseLocation, aBadUrlIsRefusedWithoutShowingItsPassword)
{
    for (const char* url :
         {"postgresql://u:topsecret@host", "postgresql://u:topsecret@ho st:x/d"}) {
        const auto l = parseDatabaseLocation(QString::fromLatin1(url));
        ASSERT_FALSE(l.ok()) << url;
        EXPECT_FALSE(l.failure().description.contains(QStringLiteral("topsecret"))) << url;
    }
}

} // namespace
