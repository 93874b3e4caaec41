#include "fleet/http/RequestGuard.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace fleet {

namespace {

// Splits "name:port" (or "[v6]:port"); the port is empty when not given.
bool splitHost(const QByteArray& host, QByteArray* name, QByteArray* port)
{
    if (host.isEmpty())
        return false;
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

bool hostAllowed(const GuardPolicy& policy, const QByteArray& host)
{
    QByteArray name, port;
    if (!splitHost(host.trimmed().toLower(), &name, &port))
        return false;
    const bool portMatches =
        port.isEmpty() ? policy.port == 80 : port == QByteArray::number(policy.port);
    if (!portMatches)
        return false;
    if (!policy.loopback)
        return true;
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool originAllowed(const QByteArray& origin, const QByteArray& host)
{
    if (origin.isEmpty())
        return true;
    return origin.toLower() == "http://" + host.trimmed().toLower();
}

bool tokenEquals(const QByteArray& given, const QByteArray& expected)
{
    if (expected.isEmpty())
        return false;
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^
                      static_cast<unsigned char>(expected[i % expected.size()]);
    return difference == 0;
}

QByteArray requestToken(const QByteArray& authorization, const QByteArray& cookieHeader)
{
    const QByteArray bearer = QByteArrayLiteral("bearer ");
    if (authorization.size() > bearer.size() &&
        authorization.left(bearer.size()).toLower() == bearer)
        return authorization.mid(bearer.size()).trimmed();
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray cookie = part.trimmed();
        if (cookie.startsWith(kTokenCookie + '='))
            return cookie.mid(kTokenCookie.size() + 1);
    }
    return {};
}

std::optional<QString> staticFile(const QString& root, const QByteArray& path)
{
    const QByteArray lower = path.toLower();
    if (lower.contains("%2f") || lower.contains("%5c") || lower.contains("%00") ||
        path.contains('\\') || path.contains('\0'))
        return std::nullopt;
    const QString decoded = QUrl::fromPercentEncoding(path);
    if (decoded.contains(QChar(0)) || decoded.contains(QLatin1Char('\\')) ||
        decoded.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList segments = decoded.split(QLatin1Char('/'));
    for (const QString& segment : segments)
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;

    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return std::nullopt;
    const QFileInfo file(QDir(canonicalRoot).filePath(decoded));
    const QString canonical = file.canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(canonicalRoot + QLatin1Char('/')) ||
        !QFileInfo(canonical).isFile())
        return std::nullopt;
    return canonical;
}

} // namespace fleet
