#include "fleet/cli/Dashboard.h"

#include "fleet/core/Log.h"
#include "fleet/ingest/UdpIngest.h"
#include "fleet/store/VehiclesOutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace fleet {

QHash<int, QString> loadVehicleNames()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    QHash<int, QString> names;
    settings.beginGroup(QStringLiteral("Vehicles"));
    for (const QString& key : settings.childKeys()) {
        bool ok = false;
        const int number = key.trimmed().toInt(&ok);
        if (ok)
            names.insert(number, settings.value(key).toString());
    }
    return names;
}

QString dashboardPageFolder()
{
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                              QStringLiteral("/../share/ombrel-fleet/web"));
    if (QFileInfo::exists(installed + QStringLiteral("/index.html")))
        return installed;
#ifdef OMBREL_FLEET_WEB_SOURCE
    return QStringLiteral(OMBREL_FLEET_WEB_SOURCE);
#else
    return installed;
#endif
}

Result<DashboardOptions> dashboardOptions(const Options& options, const QString& pageFolder)
{
    auto failure = [](const QString& text) {
        return Failure{ErrorCode::InvalidPropertyValue, text};
    };
    DashboardOptions d;
    const Result<ListenAddress> address = parseListenAddress(options.http);
    if (!address)
        return failure(
            QStringLiteral("--http takes ADDRESS:PORT or none, not %1").arg(options.http));
    d.address = QHostAddress(address.value().address);
    d.port = address.value().port;
    d.pageRoot = pageFolder;
    if (options.tiles == QStringLiteral("none")) {
        d.tiles.clear();
        d.tileAttribution.clear();
    } else if (!options.tiles.isEmpty()) {
        const QUrl url(options.tiles);
        if (!url.isValid() ||
            (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
            return failure(QStringLiteral("--tiles takes an http(s) URL template or none, not %1")
                               .arg(options.tiles));
        d.tiles = options.tiles;
        d.tileAttribution.clear(); // a site's own tiles carry no attribution of ours
    }
    if (!options.tokenFile.isEmpty()) {
        QFile file(options.tokenFile);
        if (!file.open(QIODevice::ReadOnly))
            return failure(QStringLiteral("cannot read the token file %1: %2")
                               .arg(options.tokenFile, file.errorString()));
        d.token = file.read(4096).trimmed();
        if (d.token.isEmpty())
            return failure(
                QStringLiteral("the token file %1 holds no token").arg(options.tokenFile));
        for (char c : std::as_const(d.token))
            if (uchar(c) < 0x21 || uchar(c) > 0x7e || c == ';' || c == ',' || c == '"' || c == '\\')
                return failure(QStringLiteral("the token in %1 must be one word of printable "
                                              "ASCII, without ; , \" or \\")
                                   .arg(options.tokenFile));
    }
    d.staleMinutes = options.staleMinutes;
    d.offlineMinutes = kOfflineMinutes;
    return d;
}

StoreDashboardBackend::StoreDashboardBackend(Store& store, double staleMinutes,
                                             QHash<int, QString> names,
                                             std::function<QJsonObject()> counters)
    : m_store(store), m_staleMinutes(staleMinutes), m_names(std::move(names)),
      m_counters(std::move(counters))
{
}

QJsonArray StoreDashboardBackend::vehicles()
{
    const Result<QList<VehicleNow>> now =
        m_store.vehiclesNow(QDateTime::currentDateTimeUtc(), m_staleMinutes, kOfflineMinutes);
    if (!now) {
        if (m_lastError != now.failure().description)
            logLine(QStringLiteral("dashboard: %1").arg(now.failure().description));
        m_lastError = now.failure().description;
        return {};
    }
    m_lastError.clear();
    return vehiclesJson(now.value(), m_names);
}

QList<Position> StoreDashboardBackend::positions(const PositionQuery& query, QString* error)
{
    const Result<QList<Position>> track = m_store.track(query.vehicle, query.from, query.to);
    if (!track) {
        *error = track.failure().description;
        m_lastError = *error;
        return {};
    }
    m_lastError.clear();
    return track.value();
}

QJsonObject StoreDashboardBackend::health()
{
    QJsonObject health = m_counters ? m_counters() : QJsonObject();
    const bool down = health.value(QStringLiteral("database_down")).toBool();
    health.insert(QStringLiteral("status"), down || !m_lastError.isEmpty()
                                                ? QStringLiteral("degraded")
                                                : QStringLiteral("ok"));
    health.insert(QStringLiteral("database"), m_store.location().display);
    if (!m_lastError.isEmpty())
        health.insert(QStringLiteral("last_error"), m_lastError);
    return health;
}

} // namespace fleet
