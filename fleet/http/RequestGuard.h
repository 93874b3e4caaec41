#pragma once
// The checks every request to the dashboard passes before anything else: which Host and Origin
// may speak to it, the access token, and which file a static path may name. Pure functions, so
// each rule has its own table test.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

namespace fleet {

struct GuardPolicy
{
    quint16 port = 0;     // the port the server listens on
    bool loopback = true; // bound to a loopback address only
    QByteArray token;     // empty: no token asked (loopback only)
    // Where browsers reach the server through a reverse proxy: scheme://host[:port] as
    // parsePublicOrigin() gives it; empty without one.
    QByteArray publicOrigin;
};

// A --public-origin: http or https, a host, an optional port, nothing else (no user, path beyond
// "/", query or fragment). Gives it lower case, without a default port; none when it is not one.
std::optional<QByteArray> parsePublicOrigin(const QString& text);

// The Host header a browser sends for the public origin ("fleet.example.org", or with its port
// when not the scheme's default).
QByteArray publicHost(const QByteArray& publicOrigin);

// A Host header names this server: the public origin's host; on loopback, 127.0.0.1, localhost
// or [::1] with our port (or no port when it is 80); bound to another address, any host with our
// port (the token guards it).
bool hostAllowed(const GuardPolicy& policy, const QByteArray& host);

// An Origin header, when a browser sends one, is this server's own: the public origin, or
// http:// and the same Host as one of this server's own names. No Origin (a program, or a
// same-origin GET) is allowed.
bool originAllowed(const GuardPolicy& policy, const QByteArray& origin, const QByteArray& host);

// Sec-Fetch-Site says who asks: a page of another site ("cross-site", or "same-site": another
// port or subdomain of the same site) reaches nothing but the page itself, opened as a top-level
// navigation (Sec-Fetch-Mode navigate, Sec-Fetch-Dest document, path "/"), so a link from an
// intranet page still opens the dashboard. No Sec-Fetch-Site (a program, an older browser),
// "same-origin" and "none" (typed in the address bar) are allowed.
bool fetchSiteAllowed(const QByteArray& site, const QByteArray& mode, const QByteArray& dest,
                      const QByteArray& path);

// Where a request that brought the token in its address is sent back to: its own path on this
// server, decoded and encoded again, with the rest of its query but not the token. A path that
// would leave the server or does not read as one ("//host", a backslash, "." or "..", control
// characters, bad encoding) gives "/".
QByteArray redirectTarget(const QByteArray& target);

// Compares in time that depends only on the lengths, never on where the texts first differ.
bool tokenEquals(const QByteArray& given, const QByteArray& expected);

// The token a request carries: "Authorization: Bearer TOKEN", or the cookie kTokenCookie.
QByteArray requestToken(const QByteArray& authorization, const QByteArray& cookieHeader);

inline const QByteArray kTokenCookie = QByteArrayLiteral("ombrel_fleet_token");

// The file under `root` that the URL path `path` (still percent-encoded, starting with the
// prefix already removed) names, or none: a path with "..", ".", an empty segment, a backslash, a
// NUL or any percent-encoded slash is refused, and so is anything that resolves outside `root`
// or is not a regular file.
std::optional<QString> staticFile(const QString& root, const QByteArray& path);

} // namespace fleet
