// The dashboard's request rules: which Host and Origin may speak to it, the token, and which files
// a static path may name.

#include "fleet/http/RequestGuard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fleet;

TEST(RequestGuardTest, onlyThisServersOwnHostNamesAreAnswered)
{
    const GuardPolicy loopback{.port = 8080, .loopback = true, .token = {}};
    const GuardPolicy anyAddress{.port = 8080, .loopback = false, .token = "t"};
    const GuardPolicy port80{.port = 80, .loopback = true, .token = {}};
    struct Case
    {
        const GuardPolicy& policy;
        QByteArray host;
        bool allowed;
    };
    const Case cases[] = {
        {loopback, "127.0.0.1:8080", true},
        {loopback, "localhost:8080", true},
        {loopback, "LOCALHOST:8080", true},
        {loopback, "[::1]:8080", true},
        {loopback, "127.0.0.1:8081", false},
        {loopback, "127.0.0.1", false},
        // DNS rebinding: a name of the attacker's that resolves to loopback.
        {loopback, "rebind.example:8080", false},
        {loopback, "127.0.0.2:8080", false},
        {loopback, "", false},
        {loopback, ":8080", false},
        {loopback, "[::1:8080", false},
        {port80, "localhost", true},
        {port80, "localhost:80", true},
        {anyAddress, "dispatch.example:8080", true},
        {anyAddress, "dispatch.example:9000", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostAllowed(c.policy, c.host), c.allowed) << c.host.constData();
}

TEST(RequestGuardTest, anOriginMustBeThisServersOwn)
{
    EXPECT_TRUE(originAllowed("", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://LOCALHOST:8080", "localhost:8080"));
    EXPECT_FALSE(originAllowed("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://localhost:8080", "127.0.0.1:8080"));
}

TEST(RequestGuardTest, tokensCompareWhole)
{
    EXPECT_TRUE(tokenEquals("s3cret", "s3cret"));
    EXPECT_FALSE(tokenEquals("s3cre", "s3cret"));
    EXPECT_FALSE(tokenEquals("s3crett", "s3cret"));
    EXPECT_FALSE(tokenEquals("S3cret", "s3cret"));
    EXPECT_FALSE(tokenEquals("", "s3cret"));
    EXPECT_FALSE(tokenEquals("", ""));
    EXPECT_EQ(requestToken("Bearer abc", ""), QByteArray("abc"));
    EXPECT_EQ(requestToken("bearer  abc ", ""), QByteArray("abc"));
    EXPECT_EQ(requestToken("Basic abc", ""), QByteArray());
    EXPECT_EQ(requestToken("", "a=1; ombrel_fleet_token=xyz; b=2"), QByteArray("xyz"));
    EXPECT_EQ(requestToken("", "not_ombrel_fleet_token=xyz"), QByteArray());
}

TEST(RequestGuardTest, staticPathsStayInsideTheirFolder)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/page";
    QDir().mkpath(root + "/sub");
    QDir().mkpath(dir.path() + "/pagex");
    for (const QString& name : {root + "/index.html", root + "/sub/a.js",
                                dir.path() + "/secret.txt", dir.path() + "/pagex/b.js"}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    ASSERT_TRUE(QFile::link(dir.path() + "/secret.txt", root + "/link.txt"));

    struct Case
    {
        QByteArray path;
        bool found;
    };
    const Case cases[] = {
        {"index.html", true},
        {"sub/a.js", true},
        {"sub%2Fa.js", false},
        {"../secret.txt", false},
        {"%2e%2e/secret.txt", false},
        {"%2E%2E%2Fsecret.txt", false},
        {"sub/../../secret.txt", false},
        {"sub/./a.js", false},
        {"sub//a.js", false},
        {"/etc/passwd", false},
        {"%2fetc%2fpasswd", false},
        {"..%5csecret.txt", false},
        {"index.html%00.js", false},
        {"../pagex/b.js", false},
        {"link.txt", false}, // a link out of the folder
        {"sub", false},      // a folder
        {"missing.js", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto file = staticFile(root, c.path);
        EXPECT_EQ(file.has_value(), c.found) << c.path.constData();
        if (file) {
            EXPECT_TRUE(file->startsWith(QDir(root).canonicalPath() + "/"));
        }
    }
}
