#include "fleet/cli/Dashboard.h"

#include "fleet/core/Log.h"
#include "fleet/ingest/UdpIngest.h"
#include "fleet/store/VehiclesOutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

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
        // The file as it is open, not as its name says later.
        struct stat info
        {
        };
        if (::fstat(file.handle(), &info) == 0) {
            const QString mode =
                QStringLiteral("%1").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
            if (info.st_mode & (S_IWGRP | S_IWOTH))
                return failure(QStringLiteral("the token file %1 can be changed by others (mode "
                                              "%2): chmod 600 %1")
                                   .arg(options.tokenFile, mode));
            if (info.st_mode & (S_IRGRP | S_IROTH))
                logLine(QStringLiteral("warning: the token file %1 can be read by others (mode "
                                       "%2): chmod 600 %1")
                            .arg(options.tokenFile, mode));
        }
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
    if (!options.publicOrigin.isEmpty()) {
        const std::optional<QByteArray> origin = parsePublicOrigin(options.publicOrigin);
        if (!origin)
            return failure(QStringLiteral("--public-origin takes http(s)://HOST[:PORT] (no path "
                                          "or query), not %1")
                               .arg(options.publicOrigin));
        d.publicOrigin = *origin;
        if (d.token.isEmpty())
            logLine(QStringLiteral("warning: the dashboard is reached at %1 without "
                                   "--token-file: only the proxy's own access control guards it")
                        .arg(QString::fromUtf8(*origin)));
    }
    if (options.maxPages)
        d.maxPages = *options.maxPages;
    if (options.maxConnections)
        d.limits.maxTotal = *options.maxConnections;
    if (options.maxConnectionsPerPeer)
        d.limits.maxPerPeer = *options.maxConnectionsPerPeer;
    d.staleMinutes = options.staleMinutes;
    d.offlineMinutes = kOfflineMinutes;
    return d;
}

// The reader thread's side: its own connection to the store, and the queries over it.
class StoreReader final : public DashboardBackend
{
public:
    StoreReader(DatabaseLocation location, double staleMinutes, QHash<int, QString> names)
        : m_location(std::move(location)), m_staleMinutes(staleMinutes), m_names(std::move(names))
    {
    }

    // Empty when the store is open, or why it cannot be opened.
    QString open()
    {
        if (m_store)
            return {};
        Result<std::unique_ptr<Store>> opened = Store::open(m_location);
        if (!opened)
            return opened.failure().description;
        m_store = std::move(const_cast<std::unique_ptr<Store>&>(opened.value()));
        return {};
    }
    void close() { m_store.reset(); }

    QJsonArray vehicles() override
    {
        const Result<QList<VehicleNow>> now =
            m_store->vehiclesNow(QDateTime::currentDateTimeUtc(), m_staleMinutes, kOfflineMinutes);
        if (!now) {
            lastError = now.failure().description;
            return {};
        }
        lastError.clear();
        return vehiclesJson(now.value(), m_names);
    }
    QList<Position> positions(const PositionQuery& query, QString* error) override
    {
        const Result<QList<Position>> track = m_store->track(query.vehicle, query.from, query.to);
        if (!track) {
            *error = track.failure().description;
            lastError = *error;
            return {};
        }
        lastError.clear();
        return track.value();
    }
    QJsonObject health() override { return {}; }

    QString lastError; // of the last query, empty when it worked

private:
    DatabaseLocation m_location;
    double m_staleMinutes;
    QHash<int, QString> m_names;
    std::unique_ptr<Store> m_store;
};

StoreDashboardBackend::StoreDashboardBackend(const DatabaseLocation& location, double staleMinutes,
                                             QHash<int, QString> names,
                                             std::function<QJsonObject()> counters)
    : m_location(location),
      m_reader(std::make_unique<StoreReader>(location, staleMinutes, std::move(names))),
      m_counters(std::move(counters))
{
    m_thread.setObjectName(QStringLiteral("dashboard reader"));
    m_readerContext.moveToThread(&m_thread);
    m_thread.start();
}

StoreDashboardBackend::~StoreDashboardBackend()
{
    // A query still running finishes first; the answers not yet delivered are dropped with
    // m_context.
    QMetaObject::invokeMethod(
        &m_readerContext, [this] { m_reader->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QJsonArray StoreDashboardBackend::vehicles()
{
    QJsonArray out;
    QMetaObject::invokeMethod(
        &m_readerContext,
        [&] {
            if (m_reader->open().isEmpty())
                out = m_reader->vehicles();
        },
        Qt::BlockingQueuedConnection);
    return out;
}

QList<Position> StoreDashboardBackend::positions(const PositionQuery& query, QString* error)
{
    QList<Position> out;
    QMetaObject::invokeMethod(
        &m_readerContext,
        [&] {
            *error = m_reader->open();
            if (error->isEmpty())
                out = m_reader->positions(query, error);
        },
        Qt::BlockingQueuedConnection);
    return out;
}

void StoreDashboardBackend::submit(Query query, Done done)
{
    if (m_waiting >= kMaxWaiting) {
        done(QStringLiteral("%1 queries are already waiting for the database").arg(m_waiting));
        return;
    }
    ++m_waiting;
    QMetaObject::invokeMethod(
        &m_readerContext, [this, query = std::move(query), done = std::move(done)]() mutable {
            const QString unavailable = m_reader->open();
            if (unavailable.isEmpty())
                query(*m_reader);
            const QString failure = unavailable.isEmpty() ? m_reader->lastError : unavailable;
            if (!failure.isEmpty())
                m_reader->close(); // the next query connects again
            QMetaObject::invokeMethod(
                &m_context,
                [this, done = std::move(done), unavailable, failure] {
                    --m_waiting;
                    finished(failure);
                    done(unavailable);
                },
                Qt::QueuedConnection);
        });
}

void StoreDashboardBackend::finished(const QString& failure)
{
    if (!failure.isEmpty() && failure != m_lastError)
        logLine(QStringLiteral("dashboard: %1").arg(failure));
    m_lastError = failure;
}

QJsonObject StoreDashboardBackend::health()
{
    QJsonObject health = m_counters ? m_counters() : QJsonObject();
    const bool down = health.value(QStringLiteral("database_down")).toBool();
    health.insert(QStringLiteral("status"), down || !m_lastError.isEmpty()
                                                ? QStringLiteral("degraded")
                                                : QStringLiteral("ok"));
    health.insert(QStringLiteral("database"), m_location.display);
    if (!m_lastError.isEmpty())
        health.insert(QStringLiteral("last_error"), m_lastError);
    return health;
}

} // namespace fleet
