/*
 * Decides whether a request's Host, Origin, Sec-Fetch headers and token fit a GuardPolicy, and
 * turns request paths into a redirect target or a file on disk. The functions keep no state, and
 * most report a refusal as false or none, while redirectTarget() falls back to "/". Comparisons
 * are made byte by byte on lower-case text, so policy.publicOrigin must be in the form
 * parsePublicOrigin() returns. originAllowed() compares Origin with the Host it is given and does
 * not judge that Host, so hostAllowed() has to pass as well.
 */
#include "fleet/http/RequestGuard.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

namespace fleet {

namespace {

// Splits "name:port" (or "[v6]:port"); the port is empty when not given.
bool splitHost(const QByteArray& host, QByteArray* name, QByteArray* port)
{
    if (host.isEmpty())
        return false;
    // The colons of an IPv6 address must not be taken for the port's: "[::1]:8080" gives "[::1]",
    // brackets kept, and "8080".
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        if (close < 0)
            return false;
        *name = host.left(close + 1);
        const QByteArray rest = host.mid(close + 1);
        if (rest.isEmpty()) {
            port->clear();
            return true;
        }
        if (!rest.startsWith(':'))
            return false;
        *port = rest.mid(1);
        return true;
    }
    // The port is returned as text and not checked here; hostAllowed() compares it as text, so
    // "08080" does not match port 8080.
    const qsizetype colon = host.lastIndexOf(':');
    if (colon < 0) {
        *name = host;
        port->clear();
        return true;
    }
    *name = host.left(colon);
    *port = host.mid(colon + 1);
    return !name->isEmpty();
}

} // namespace

std::optional<QByteArray> parsePublicOrigin(const QString& text)
{
    if (text.isEmpty() || text.contains(QLatin1Char(' ')) || text.contains(QLatin1Char('\\')))
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
        text.endsWith(QLatin1Char('?')) || text.endsWith(QLatin1Char('#')))
        return std::nullopt;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    QUrl out;
    out.setScheme(scheme);
    out.setHost(url.host().toLower());
    if (url.port() > 0 && url.port() != defaultPort)
        out.setPort(url.port());
    // FullyEncoded writes a non-ASCII host in its ASCII "xn--" form, the one browsers send.
    return out.toString(QUrl::FullyEncoded).toUtf8();
}

QByteArray publicHost(const QByteArray& publicOrigin)
{
    const qsizetype start = publicOrigin.indexOf("://");
    return start < 0 ? QByteArray() : publicOrigin.mid(start + 3);
}

namespace {

bool isPublicHost(const GuardPolicy& policy, const QByteArray& lowerHost)
{
    // Without this, an unset origin would give an empty own host, and an empty Host header would
    // match it.
    if (policy.publicOrigin.isEmpty())
        return false;
    const QByteArray own = publicHost(policy.publicOrigin);
    const QByteArray defaultPort = policy.publicOrigin.startsWith("https:") ? "443" : "80";
    // Browsers leave out the default port, but other clients may write it: for an https origin
    // without a port, "fleet.example.org:443" matches too.
    return lowerHost == own || lowerHost == own + ':' + defaultPort;
}

} // namespace

bool hostAllowed(const GuardPolicy& policy, const QByteArray& host)
{
    const QByteArray lower = host.trimmed().toLower();
    // Comes before the port check, because a request through the proxy carries the public port,
    // not policy.port.
    if (isPublicHost(policy, lower))
        return true;
    QByteArray name, port;
    if (!splitHost(lower, &name, &port))
        return false;
    const bool portMatches =
        port.isEmpty() ? policy.port == 80 : port == QByteArray::number(policy.port);
    if (!portMatches)
        return false;
    if (!policy.loopback)
        return true;
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool originAllowed(const GuardPolicy& policy, const QByteArray& origin, const QByteArray& host)
{
    if (origin.isEmpty())
        return true;
    const QByteArray lower = origin.toLower();
    if (!policy.publicOrigin.isEmpty() && lower == policy.publicOrigin)
        return true;
    const QByteArray lowerHost = host.trimmed().toLower();
    if (isPublicHost(policy, lowerHost))
        return false; // reached through the proxy: only the public origin is its own
    return lower == "http://" + lowerHost;
}

bool fetchSiteAllowed(const QByteArray& site, const QByteArray& mode, const QByteArray& dest,
                      const QByteArray& path)
{
    const QByteArray who = site.toLower();
    if (who != "cross-site" && who != "same-site")
        return true;
    // All three conditions must hold: an image or a frame from another site has a different
    // Sec-Fetch-Dest and is refused, even for "/".
    return mode.toLower() == "navigate" && dest.toLower() == "document" && path == "/";
}

QByteArray redirectTarget(const QByteArray& target)
{
    const qsizetype mark = target.indexOf('?');
    const QByteArray rawPath = mark < 0 ? target : target.left(mark);
    const QByteArray rawQuery = mark < 0 ? QByteArray() : target.mid(mark + 1);
    QUrlQuery rest(QString::fromUtf8(rawQuery));
    // "/map?token=abc&zoom=3" goes back as "/map?zoom=3"; a repeated token is removed every time
    // it appears.
    rest.removeAllQueryItems(QStringLiteral("token"));
    const QByteArray query =
        rest.isEmpty() ? QByteArray() : '?' + rest.toString(QUrl::FullyEncoded).toUtf8();

    // The checks run on the decoded text, so "/%2Fhost" is seen as "//host", which a browser would
    // follow to another server, and "%2e%2e" as "..".
    const QString decoded = QUrl::fromPercentEncoding(rawPath);
    bool fits = decoded.startsWith(QLatin1Char('/')) && !decoded.startsWith(QStringLiteral("//"));
    for (const QChar c : decoded)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\') ||
            c == QChar::ReplacementCharacter)
            fits = false;
    for (const QString& segment : decoded.split(QLatin1Char('/')))
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            fits = false;
    if (!fits)
        return '/' + query;
    // "?", "#" and "%" are not in the list of characters left alone, so an encoded "?" in the path
    // stays "%3F" and does not start a query.
    const QByteArray path = QUrl::toPercentEncoding(decoded, "/!$&'()*+,;=:@-._~");
    if (!path.startsWith('/') || path.startsWith("//"))
        return '/' + query;
    return path + query;
}

bool tokenEquals(const QByteArray& given, const QByteArray& expected)
{
    // An unset token matches nothing; this also keeps the modulo below from dividing by zero.
    if (expected.isEmpty())
        return false;
    // Differences are only ever added with OR, so the loop has no early exit. The length bit is
    // needed: "abcabc" against "abc" repeats the expected text and would otherwise show no
    // difference.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^
                      static_cast<unsigned char>(expected[i % expected.size()]);
    return difference == 0;
}

QByteArray requestToken(const QByteArray& authorization, const QByteArray& cookieHeader)
{
    const QByteArray bearer = QByteArrayLiteral("bearer ");
    // The scheme's case is ignored. A Bearer header wins, and the cookie is then not looked at,
    // even if that token turns out wrong; any other scheme falls through to the cookie.
    if (authorization.size() > bearer.size() &&
        authorization.left(bearer.size()).toLower() == bearer)
        return authorization.mid(bearer.size()).trimmed();
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray cookie = part.trimmed();
        // The "=" is part of the comparison, so a cookie whose name merely begins the same way
        // does not count.
        if (cookie.startsWith(kTokenCookie + '='))
            return cookie.mid(kTokenCookie.size() + 1);
    }
    return {};
}

std::optional<QString> staticFile(const QString& root, const QByteArray& path)
{
    // Looked for before decoding, since afterwards an encoded slash could not be told from a real
    // one.
    const QByteArray lower = path.toLower();
    if (lower.contains("%2f") || lower.contains("%5c") || lower.contains("%00") ||
        path.contains('\\') || path.contains('\0'))
        return std::nullopt;
    const QString decoded = QUrl::fromPercentEncoding(path);
    if (decoded.contains(QChar(0)) || decoded.contains(QLatin1Char('\\')) ||
        decoded.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList segments = decoded.split(QLatin1Char('/'));
    // An empty path, a doubled slash and a trailing slash all leave an empty segment and are
    // refused.
    for (const QString& segment : segments)
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;

    // Symbolic links are resolved in root too, so that both sides of the prefix comparison are
    // real paths; a root that does not exist gives an empty one.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return std::nullopt;
    const QFileInfo file(QDir(canonicalRoot).filePath(decoded));
    const QString canonical = file.canonicalFilePath();
    // The added slash keeps a root "/srv/www" from matching "/srv/www-old/a.js". A link inside
    // root that points outside fails here, since its target is compared.
    if (canonical.isEmpty() || !canonical.startsWith(canonicalRoot + QLatin1Char('/')) ||
        !QFileInfo(canonical).isFile())
        return std::nullopt;
    return canonical;
}

} // namespace fleet
