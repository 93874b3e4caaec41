// The dashboard's request rules: which Host and Origin may speak to it, the token, and which files
// a static path may name.

#include "fleet/http/RequestGuard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fleet;

// Each row gives hostAllowed a policy and a Host value with the verdict it must return. The loop
// uses EXPECT, so a failing row is reported with its host and the rows after it still run; the
// other tables in these tests work the same way.
TEST(RequestGuardTest, onlyThisServersOwnHostNamesAreAnswered)
{
    // loopback is the base the others vary: anyAddress clears the loopback flag and sets a token,
    // port80 makes the port HTTP's default, and proxied adds a public origin while the server
    // itself stays on loopback.
    const GuardPolicy loopback{.port = 8080, .loopback = true, .token = {}, .publicOrigin = {}};
    const GuardPolicy anyAddress{.port = 8080, .loopback = false, .token = "t", .publicOrigin = {}};
    const GuardPolicy port80{.port = 80, .loopback = true, .token = {}, .publicOrigin = {}};
    const GuardPolicy proxied{
        .port = 8080, .loopback = true, .token = {}, .publicOrigin = "https://fleet.example.org"};
    struct Case
    {
        // A reference, so the policies must be declared before the table and outlive it.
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
        // Behind a reverse proxy: the public name, with or without its default port.
        {proxied, "fleet.example.org", true},
        {proxied, "FLEET.example.org:443", true},
        {proxied, "fleet.example.org:8443", false},
        {proxied, "evil.example.org", false},
        {proxied, "127.0.0.1:8080", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostAllowed(c.policy, c.host), c.allowed) << c.host.constData();
}

// originAllowed needs the Host as well, because a plain origin is held against the very name the
// request was sent to, not against a list of the server's names.
TEST(RequestGuardTest, anOriginMustBeThisServersOwn)
{
    const GuardPolicy plain{.port = 8080, .loopback = true, .token = {}, .publicOrigin = {}};
    const GuardPolicy proxied{
        .port = 8080, .loopback = true, .token = {}, .publicOrigin = "https://fleet.example.org"};
    struct Case
    {
        const GuardPolicy& policy;
        QByteArray origin;
        QByteArray host;
        bool allowed;
    };
    const Case cases[] = {
        {plain, "", "127.0.0.1:8080", true},
        {plain, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {plain, "http://LOCALHOST:8080", "localhost:8080", true},
        {plain, "http://evil.example", "127.0.0.1:8080", false},
        {plain, "null", "127.0.0.1:8080", false},
        {plain, "https://127.0.0.1:8080", "127.0.0.1:8080", false},
        {plain, "http://localhost:8080", "127.0.0.1:8080", false},
        {plain, "https://fleet.example.org", "127.0.0.1:8080", false},
        {proxied, "https://fleet.example.org", "fleet.example.org", true},
        {proxied, "https://fleet.example.org", "127.0.0.1:8080", true}, // the proxy kept its Host
        {proxied, "http://fleet.example.org", "fleet.example.org", false},
        {proxied, "https://evil.example", "fleet.example.org", false},
        {proxied, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(originAllowed(c.policy, c.origin, c.host), c.allowed)
            << c.origin.constData() << " for " << c.host.constData();
}

TEST(RequestGuardTest, aPublicOriginIsASchemeAHostAndAPortOnly)
{
    struct Case
    {
        QString text;
        QByteArray origin; // empty: refused
    };
    // Accepted texts come back in one normal form, so that they can be compared with what a
    // browser sends: host in lower case, no trailing slash, no default port. Thus :443 disappears
    // under https and :8443 stays. Anything beyond scheme, host and port is refused, even a lone
    // "?", and so is a port above 65535.
    const Case cases[] = {
        {"https://fleet.example.org", "https://fleet.example.org"},
        {"https://Fleet.Example.org/", "https://fleet.example.org"},
        {"https://fleet.example.org:443", "https://fleet.example.org"},
        {"https://fleet.example.org:8443", "https://fleet.example.org:8443"},
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"https://[2001:db8::1]", "https://[2001:db8::1]"},
        {"ftp://fleet.example.org", {}},
        {"fleet.example.org", {}},
        {"https://", {}},
        {"https://fleet.example.org/fleet", {}},
        {"https://fleet.example.org/?a=1", {}},
        {"https://fleet.example.org?", {}},
        {"https://fleet.example.org#x", {}},
        {"https://user@fleet.example.org", {}},
        {"https://fleet.example.org:99999", {}},
        {"https://fleet example.org", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // A refusal has no value; turning it into an empty array lets one comparison serve both
        // kinds of row.
        const auto origin = parsePublicOrigin(c.text);
        EXPECT_EQ(origin.value_or(QByteArray()), c.origin) << c.text.toStdString();
    }
    // The scheme goes and a port other than the default stays, which is the form a Host header
    // has.
    EXPECT_EQ(publicHost("https://fleet.example.org:8443"), QByteArray("fleet.example.org:8443"));
}

// site, mode and dest are the values of the browser's Sec-Fetch headers, which a page's script
// cannot set itself.
TEST(RequestGuardTest, anotherSitesPageReachesOnlyThePageByNavigation)
{
    struct Case
    {
        QByteArray site, mode, dest, path;
        bool allowed;
    };
    // Empty, "same-origin" and "none" pass. A cross-site request passes only when it is a
    // navigation, into a whole document, to exactly "/"; changing one of the three, as the iframe,
    // /index.html and export rows do, refuses it. Values are compared without case.
    const Case cases[] = {
        {"", "", "", "/api/positions", true}, // a program, or an older browser
        {"same-origin", "cors", "empty", "/api/positions", true},
        {"none", "navigate", "document", "/", true},
        {"cross-site", "no-cors", "image", "/api/positions", false}, // <img src>
        {"cross-site", "no-cors", "empty", "/api/vehicles", false},  // fetch(no-cors)
        {"same-site", "no-cors", "image", "/api/positions", false},  // another port, same site
        {"cross-site", "navigate", "document", "/", true},           // a link to the dashboard
        {"Cross-Site", "Navigate", "Document", "/", true},
        {"cross-site", "navigate", "document", "/api/export.csv", false},
        {"cross-site", "navigate", "iframe", "/", false},
        {"cross-site", "navigate", "document", "/index.html", false},
        {"same-site", "websocket", "websocket", "/api/live", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetchSiteAllowed(c.site, c.mode, c.dest, c.path), c.allowed)
            << c.site.constData() << ' ' << c.mode.constData() << ' ' << c.dest.constData() << ' '
            << c.path.constData();
}

TEST(RequestGuardTest, theRedirectAfterATokenStaysOnThisServer)
{
    struct Case
    {
        QByteArray target;
        QByteArray location;
    };
    // Only the token parameter is cut out; the others keep their order, and the "?" goes when none
    // is left. A path falls back to "/" when its decoded form could mislead: "//" or a backslash
    // can make a browser read the next part as a host, and a line break could start a new header.
    // Ordinary paths are encoded again, so a space becomes %20.
    const Case cases[] = {
        {"/?token=T", "/"},
        {"/?token=T&x=1", "/?x=1"},
        {"/?x=1&token=T&y=2", "/?x=1&y=2"},
        {"/api/vehicles?token=T", "/api/vehicles"},
        {"/%2F%2Fevil.example/?token=T", "/"},
        {"//evil.example/?token=T", "/"},
        {"/%2f%2Fevil.example", "/"},
        {"/%5Cevil.example/?token=T", "/"},
        {"/\\evil.example/", "/"},
        {"/./%2e%2e/x?token=T", "/"},
        {"/a%0d%0aSet-Cookie:%20x=1?token=T", "/"},
        {"/%ff%fe?token=T", "/"},
        {"/a b/%C3%A9?token=T", "/a%20b/%C3%A9"},
        {"/sub/page.html?token=T#frag", "/sub/page.html"},
    };
    for (const Case& c : cases) {
        const QByteArray location = redirectTarget(c.target);
        EXPECT_EQ(location, c.location) << c.target.constData();
        // Checked on the result itself, so a row added with a wrong expected location cannot let
        // another host through.
        EXPECT_TRUE(location.startsWith('/') && !location.startsWith("//")) << c.target.constData();
    }
}

TEST(RequestGuardTest, tokensCompareWhole)
{
    EXPECT_TRUE(tokenEquals("s3cret", "s3cret"));
    EXPECT_FALSE(tokenEquals("s3cre", "s3cret"));
    EXPECT_FALSE(tokenEquals("s3crett", "s3cret"));
    EXPECT_FALSE(tokenEquals("S3cret", "s3cret"));
    EXPECT_FALSE(tokenEquals("", "s3cret"));
    // Two empty values do not match either: a request without a token must not equal a token that
    // was not set.
    EXPECT_FALSE(tokenEquals("", ""));
    // The first argument is the Authorization value, the second the Cookie header. The scheme's
    // case and extra spaces do not matter, and a scheme other than Bearer yields no token.
    EXPECT_EQ(requestToken("Bearer abc", ""), QByteArray("abc"));
    EXPECT_EQ(requestToken("bearer  abc ", ""), QByteArray("abc"));
    EXPECT_EQ(requestToken("Basic abc", ""), QByteArray());
    EXPECT_EQ(requestToken("", "a=1; ombrel_fleet_token=xyz; b=2"), QByteArray("xyz"));
    // The cookie's name must match whole; a search for the name as a substring would find xyz
    // here.
    EXPECT_EQ(requestToken("", "not_ombrel_fleet_token=xyz"), QByteArray());
}

TEST(RequestGuardTest, staticPathsStayInsideTheirFolder)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/page";
    QDir().mkpath(root + "/sub");
    // pagex begins with the same letters as the root folder, so a prefix test without the closing
    // slash would take its files for the page's own.
    QDir().mkpath(dir.path() + "/pagex");
    for (const QString& name : {root + "/index.html", root + "/sub/a.js",
                                dir.path() + "/secret.txt", dir.path() + "/pagex/b.js"}) {
        QFile f(name);
        // Must stop the test: with a file missing, the rows that expect a refusal would pass for
        // the wrong reason.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    ASSERT_TRUE(QFile::link(dir.path() + "/secret.txt", root + "/link.txt"));

    struct Case
    {
        QByteArray path;
        bool found;
    };
    // Some refused rows point at a file that exists inside the root: "sub/./a.js", "sub//a.js" and
    // "sub%2Fa.js" all lead to sub/a.js. They are refused for their spelling, so a path has one
    // accepted form.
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
            // Compared with the canonical root because the temporary folder may itself be reached
            // through a link.
            EXPECT_TRUE(file->startsWith(QDir(root).canonicalPath() + "/"));
        }
    }
}
