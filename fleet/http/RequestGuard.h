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
};

// A Host header names this server: on loopback, 127.0.0.1, localhost or [::1] with our port (or
// no port when it is 80); bound to another address, any host with our port (the token guards it).
bool hostAllowed(const GuardPolicy& policy, const QByteArray& host);

// An Origin header, when a browser sends one, is this server's own: http:// and the same Host.
// No Origin (a program, or a same-origin GET) is allowed.
bool originAllowed(const QByteArray& origin, const QByteArray& host);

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
