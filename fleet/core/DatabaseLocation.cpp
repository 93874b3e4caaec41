#include "fleet/core/DatabaseLocation.h"

#include <QDir>
#include <QUrl>
#include <QUrlQuery>

namespace fleet {

QString defaultSqlitePath()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return dataHome + QStringLiteral("/Velmarin Ombrel/fleet.sqlite");
}

Result<DatabaseLocation> parseDatabaseLocation(const QString& argument)
{
    DatabaseLocation location;
    const bool postgres = argument.startsWith(QStringLiteral("postgresql://")) ||
                          argument.startsWith(QStringLiteral("postgres://"));
    if (!postgres) {
        location.sqlitePath = argument.isEmpty() ? defaultSqlitePath() : argument;
        location.display = location.sqlitePath;
        return location;
    }

    const QUrl url(argument, QUrl::StrictMode);
    location.kind = DatabaseLocation::Kind::Postgresql;
    // The display form never carries the password, even when the URL does not parse.
    if (url.isValid()) {
        QUrl shown = url;
        if (!url.password().isEmpty())
            shown.setPassword(QStringLiteral("***"));
        QUrlQuery shownQuery(shown);
        if (shownQuery.hasQueryItem(QStringLiteral("password"))) {
            shownQuery.removeAllQueryItems(QStringLiteral("password"));
            shownQuery.addQueryItem(QStringLiteral("password"), QStringLiteral("***"));
            shown.setQuery(shownQuery);
        }
        location.display = shown.toString();
    } else {
        location.display = QStringLiteral("postgresql://...");
    }
    if (!url.isValid())
        return Failure{ErrorCode::InvalidPropertyValue,
                       QStringLiteral("%1 is not a PostgreSQL URL").arg(location.display)};

    location.user = url.userName(QUrl::FullyDecoded);
    location.password = url.password(QUrl::FullyDecoded);
    location.host = url.host(QUrl::FullyDecoded);
    location.port = url.port(-1);
    location.database = url.path(QUrl::FullyDecoded).mid(1);
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("host")))
        location.host = query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("port")))
        location.port = query.queryItemValue(QStringLiteral("port")).toInt();
    if (query.hasQueryItem(QStringLiteral("password")))
        location.password = query.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("user")))
        location.user = query.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
    if (location.database.isEmpty())
        return Failure{ErrorCode::InvalidPropertyValue,
                       QStringLiteral("%1 names no database").arg(location.display)};
    return location;
}

} // namespace fleet
