#include "fleet/cli/Commands.h"

#include "fleet/cli/Dashboard.h"
#include "fleet/cli/Signals.h"
#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/LogFollower.h"
#include "fleet/ingest/LogReading.h"
#include "fleet/ingest/Retention.h"
#include "fleet/ingest/UdpIngest.h"
#include "fleet/store/VehiclesOutput.h"

#if OMBREL_HAVE_FLEET_EXPORT
#include "fleet/export/Export.h"
#endif

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>

#include <cstdio>
#include <memory>
#include <vector>

namespace fleet {

namespace {

void writeStdout(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

QHash<QString, QString> loadStationNames()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    QHash<QString, QString> names;
    settings.beginGroup(QStringLiteral("Stations"));
    for (const QString& address : settings.childKeys())
        names.insert(address, settings.value(address).toString());
    return names;
}

namespace {
// How long the first report of a batch waits for the store when the dashboard is on.
constexpr int kLiveFlushIntervalMs = 100;
} // namespace

int runServe(const Options& options, Store& store)
{
    SystemClock clock;
    BatchWriter writer(store);
    UdpIngest udp(writer, clock, loadStationNames());

    QStringList listen = options.udp;
    // A report that reaches us both by datagram and through the log must not be stored twice: a
    // followed station's datagrams are only read when asked for.
    if (listen.isEmpty() && options.follow.isEmpty())
        listen.append(QStringLiteral("127.0.0.1:3600"));
    for (const QString& text : std::as_const(listen)) {
        const Result<ListenAddress> address = parseListenAddress(text);
        MaybeFailure f = address ? udp.listen(address.value()) : address.error();
        if (f) {
            logLine(f->description);
            return 1;
        }
    }
    std::vector<std::unique_ptr<LogFollower>> followers;
    for (const QString& folder : options.follow) {
        auto follower = std::make_unique<LogFollower>(writer, store, clock, folder);
        if (MaybeFailure f = follower->start()) {
            logLine(f->description);
            return 1;
        }
        followers.push_back(std::move(follower));
    }
    std::unique_ptr<Retention> retention;
    if (options.keepDays) {
        retention = std::make_unique<Retention>(store, clock, *options.keepDays);
        retention->start();
    }
    std::unique_ptr<StoreDashboardBackend> backend;
    std::unique_ptr<DashboardServer> dashboard;
    if (options.http != QStringLiteral("none")) {
        const Result<DashboardOptions> settings = dashboardOptions(options, dashboardPageFolder());
        if (!settings) {
            logLine(settings.failure().description);
            return 1;
        }
        auto counters = [&] {
            qint64 logRecords = 0, logRefused = 0;
            for (const auto& f : followers) {
                logRecords += f->recordCount();
                logRefused += f->refusedCount();
            }
            return QJsonObject{
                {QStringLiteral("database_down"), writer.databaseDown()},
                {QStringLiteral("stored"), double(writer.storedCount())},
                {QStringLiteral("queued"), double(writer.queued())},
                {QStringLiteral("dropped"), double(writer.droppedCount())},
                {QStringLiteral("refused_by_database"), double(writer.refusedCount())},
                {QStringLiteral("udp_reports"), double(udp.reportCount())},
                {QStringLiteral("udp_not_reports"), double(udp.refusedCount())},
                {QStringLiteral("log_records"), double(logRecords)},
                {QStringLiteral("log_refused"), double(logRefused)},
            };
        };
        backend = std::make_unique<StoreDashboardBackend>(store.location(), options.staleMinutes,
                                                          loadVehicleNames(), counters);
        dashboard = std::make_unique<DashboardServer>(*backend, settings.value());
        QString error;
        if (!dashboard->start(&error)) {
            logLine(QStringLiteral("dashboard: %1").arg(error));
            return 1;
        }
        QObject::connect(&writer, &BatchWriter::batchStored, dashboard.get(),
                         &DashboardServer::publish);
        // A report reaches the pages within about a tenth of a second of its arrival.
        writer.setFlushInterval(kLiveFlushIntervalMs);
        const QHostAddress& address = settings.value().address;
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                 : address.toString();
        logLine(
            QStringLiteral("dashboard at http://%1:%2/%3")
                .arg(host)
                .arg(dashboard->port())
                .arg(settings.value().token.isEmpty() ? QString() : QStringLiteral("?token=...")));
    }

    QStringList sources;
    for (quint16 port : udp.ports())
        sources.append(QStringLiteral("udp port %1").arg(port));
    for (const auto& f : followers)
        sources.append(QStringLiteral("folder %1").arg(f->folder()));
    logLine(QStringLiteral("serving: %1; database %2")
                .arg(sources.join(QStringLiteral(", ")), store.location().display));

    quitOnTerminationSignals();
    QCoreApplication::exec();

    udp.drain();
    const bool flushed = writer.flush();
    qint64 refusedLog = 0;
    for (const auto& f : followers)
        refusedLog += f->refusedCount();
    logLine(QStringLiteral("stopping: %1 reports stored, %2 datagrams that were not reports, %3 "
                           "log records not in the daily-log form, %4 dropped, %5 refused by the "
                           "database%6")
                .arg(writer.storedCount())
                .arg(udp.refusedCount())
                .arg(refusedLog)
                .arg(writer.droppedCount())
                .arg(writer.refusedCount())
                .arg(flushed ? QString()
                             : QStringLiteral(", %1 still queued and lost (database unreachable)")
                                   .arg(writer.queued())));
    return 0;
}

int runImport(const Options& options, Store& store)
{
    int status = 0;
    for (const QString& path : options.files) {
        const Result<ImportOutcome> outcome = importDailyLog(store, path);
        if (!outcome) {
            logLine(outcome.failure().description);
            status = 1;
            continue;
        }
        logLine(QStringLiteral("%1: %2 positions added, %3 already stored, %4 records not in the "
                               "daily-log form")
                    .arg(path)
                    .arg(outcome.value().stored)
                    .arg(outcome.value().duplicates)
                    .arg(outcome.value().refused));
    }
    return status;
}

int runExport(const Options& options, Store& store)
{
#if OMBREL_HAVE_FLEET_EXPORT
    const std::optional<ExportFormat> format = exportFormatFromName(options.format);
    if (!format) {
        logLine(QStringLiteral("unknown export format %1").arg(options.format));
        return 2;
    }
    const Result<QList<Position>> positions =
        store.track(options.vehicle, options.from, options.to);
    if (!positions) {
        logLine(positions.failure().description);
        return 1;
    }
    if (options.output.isEmpty()) {
        writeStdout(exportToBytes(*format, positions.value()));
        return 0;
    }
    QSaveFile file(options.output);
    if (!file.open(QIODevice::WriteOnly) || !writeExport(*format, positions.value(), file) ||
        !file.commit()) {
        logLine(QStringLiteral("cannot write %1: %2").arg(options.output, file.errorString()));
        return 1;
    }
    logLine(QStringLiteral("%1 positions written to %2")
                .arg(positions.value().size())
                .arg(options.output));
    return 0;
#else
    (void)store;
    logLine(QStringLiteral("this ombrel-fleet was built without the export formats (%1)")
                .arg(options.format));
    return 1;
#endif
}

int runVehicles(const Options& options, Store& store)
{
    const Result<QList<VehicleNow>> vehicles =
        store.vehiclesNow(QDateTime::currentDateTimeUtc(), options.staleMinutes, kOfflineMinutes);
    if (!vehicles) {
        logLine(vehicles.failure().description);
        return 1;
    }
    if (options.format == QStringLiteral("json"))
        writeStdout(vehiclesJsonText(vehicles.value(), loadVehicleNames()));
    else
        writeStdout(vehiclesText(vehicles.value()).toUtf8());
    return 0;
}

} // namespace fleet
