/*
 * Carries out the subcommands of ombrel-fleet on a Store opened by the caller, and gives back the
 * exit status. The service builds a pipeline around one BatchWriter: datagrams and followed logs
 * feed it, and its batchStored signal drives the alerts, the dashboard and the dispatcher, while
 * the alerts' stored events go on to the pages and the webhooks. It is taken down in a fixed
 * order, sources first, so that what is already received still reaches the store, the spool or the
 * outbox. The one-shot commands query the store and format the answer; export and report share a
 * streaming path that reads positions a batch at a time. Station names, station tokens and limits
 * come from the user's settings, apart from the command line.
 */
#include "fleet/cli/Commands.h"

#include "fleet/cli/AlertService.h"
#include "fleet/cli/Dashboard.h"
#include "fleet/cli/Health.h"
#include "fleet/cli/Signals.h"
#include "fleet/core/Log.h"
#include "fleet/core/SecretFile.h"
#include "fleet/http/Dispatcher.h"
#include "fleet/http/StationLinks.h"
#include "fleet/ingest/BatchWriter.h"
#include "fleet/ingest/LogFollower.h"
#include "fleet/ingest/LogReading.h"
#include "fleet/ingest/Retention.h"
#include "fleet/ingest/Spool.h"
#include "fleet/ingest/UdpIngest.h"
#include "fleet/store/VehiclesOutput.h"
#include "fleet/webhooks/Webhooks.h"

#include "fleet/export/Export.h"
#include "fleet/report/ReportOutput.h"
#include "fleet/export/ExportText.h"
#include "fleet/store/PositionCursor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>

#include <cstdio>
#include <functional>
#include <unistd.h>
#include <memory>
#include <vector>

namespace fleet {

namespace {

void writeStdout(const QByteArray& bytes)
{
    // The length is passed explicitly, so a zero byte in the data does not end the output early.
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
    // A key that reads as an address names a sender; any other names a linked station.
    for (const QString& address : settings.childKeys())
        if (!QHostAddress(address).isNull())
            names.insert(address, settings.value(address).toString());
    return names;
}

// The linked stations' tokens: station name to token. The setting holds the path of a token file,
// not the token itself. The first file that cannot be read, or that is empty, fails the whole
// call, and runServe() then refuses to start rather than run with some of the stations missing.
Result<QHash<QString, QByteArray>> loadStationTokens()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    QHash<QString, QByteArray> tokens;
    settings.beginGroup(QStringLiteral("Stations"));
    for (const QString& name : settings.childKeys()) {
        if (!QHostAddress(name).isNull())
            continue;
        const QString file = settings.value(name).toString();
        QString warning;
        const Result<QByteArray> token = readSecretFile(
            file, QStringLiteral("token file of station %1").arg(name), &warning);
        if (!token)
            return token.failure();
        // A warning does not refuse the token: it is logged and the station is kept.
        if (!warning.isEmpty())
            logLine(QStringLiteral("warning: %1").arg(warning));
        // An empty token is an error of its own, because reading an empty file can succeed;
        // without this test the station would be entered with nothing to check.
        if (token.value().isEmpty())
            return Failure{ErrorCode::InvalidPropertyValue,
                           QStringLiteral("the token file %1 of station %2 holds no token")
                               .arg(file, name)};
        tokens.insert(name, token.value());
    }
    return tokens;
}

// The [Limits] group over the defaults of Limits. Unlike the tokens, a bad value here never stops
// the start: the default stays in force.
Limits loadLimits()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    Limits limits;
    // A value that is not a positive number leaves the default (and says so).
    auto number = [&](const char* key, qlonglong fallback) {
        const QString name = QStringLiteral("Limits/") + QLatin1String(key);
        // A key that is absent takes the default silently; only one that is present and unusable
        // is worth a log line.
        if (!settings.contains(name))
            return fallback;
        bool ok = false;
        const qlonglong value = settings.value(name).toLongLong(&ok);
        // Both tests are needed: "abc" fails the conversion, while "0" and "-5" convert well and
        // are refused by the sign.
        if (ok && value > 0)
            return value;
        logLine(QStringLiteral("[Limits] %1=%2 is not a positive number: keeping %3")
                    .arg(QLatin1String(key), settings.value(name).toString())
                    .arg(fallback));
        return fallback;
    };
    limits.parseStates = number("ParseStates", limits.parseStates);
    // Capped at a day before the narrowing to int, because runServe() multiplies it by 1000:
    // 86,400 s gives 86,400,000 ms, which fits an int, where an uncapped value could overflow. A
    // setting of 100000 therefore counts as 86400.
    limits.statementSeconds = int(std::min<qlonglong>(number("StatementSeconds", limits.statementSeconds), 86'400));
    limits.spoolMiB = number("SpoolMiB", limits.spoolMiB);
    return limits;
}

namespace {
// How long the first report of a batch waits for the store when the dashboard is on.
constexpr int kLiveFlushIntervalMs = 100;
} // namespace

namespace {

// Stopping: the database thread gets this long to write what is queued, and the batch then in
// flight a little longer; the rest is spooled, so that a termination signal ends the service
// within five seconds whatever the database does.
constexpr int kFinishDeadlineMs = 2500;
constexpr int kLastBatchDeadlineMs = 3500;
// After them (and the alerts' last events), the webhooks' events in memory are written to the
// outbox.
constexpr int kWebhooksFinishMs = 1000;

// An event as the webhooks send it: the JSON that /api/events gives, compact.
QByteArray webhookBody(const AlertEvent& event)
{
    return QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
}

// Milliseconds since the first call, which starts the clock and so gives about 0. The health
// figures are judged by differences of this time, so a change of the system's date must not reach
// them.
qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

// Runs the service until a termination signal. Gives 1 when something it was asked for cannot be
// set up, or when records were lost at the end, and otherwise 0. It does not return at all if a
// thread is still stuck at the end (see the _exit below). The locals are declared in order of
// dependence: the later ones hold references to the earlier ones and are destroyed before them.
int runServe(const Options& options, Store& store)
{
    routeQtMessages();
    // Before anything that may take a while (the followers' catch-up runs on the event loop): a
    // termination signal always reaches the event loop and ends it in order.
    quitOnTerminationSignals();
    // One clock for the datagrams, the followers and the retention; it is declared before them
    // because they keep to it for the whole run.
    SystemClock clock;
    const Limits limits = loadLimits();
    BatchWriter writer(store);
    writer.setStatementBound(limits.statementSeconds * 1000);
    // Records that cannot be written for a while wait in a spool file, across a restart too.
    writer.setSpoolFolder(spoolFolderFor(store.location()), limits.spoolMiB << 20);
    UdpIngest udp(writer, clock, loadStationNames());
    // The same bound goes to the alerts below, so one setting limits both.
    udp.setParseStateBound(limits.parseStates);

    QStringList listen = options.udp;
    // A report that reaches us both by datagram and through the log must not be stored twice: a
    // followed station's datagrams are only read when asked for.
    if (listen.isEmpty() && options.follow.isEmpty())
        listen.append(QStringLiteral("127.0.0.1:3600"));
    for (const QString& text : std::as_const(listen)) {
        const Result<ListenAddress> address = parseListenAddress(text);
        // Mind the two senses of a test: a Result is true when it holds a value, a MaybeFailure
        // when it holds a failure. An address that does not parse and one that cannot be bound
        // thus end in the same branch.
        MaybeFailure f = address ? udp.listen(address.value()) : address.error();
        if (f) {
            logLine(f->description);
            return 1;
        }
    }
    // The alerts' rules and fences, and what the last run knew of each vehicle, before the first
    // report is taken.
    AlertRules rules = loadAlertRules();
    // The limits of the command line replace those of the loaded rules, so that the alerts and the
    // dashboard call a vehicle stale or offline after the same time.
    rules.staleMinutes = options.staleMinutes;
    rules.offlineMinutes = options.offlineMinutes;
    AlertService alerts(writer, rules, limits.parseStates);
    // Not fatal, unlike a socket or a folder that fails: reports can be stored without the earlier
    // states, and the log tells what is missing.
    if (MaybeFailure f = alerts.load(store))
        logLine(QStringLiteral("alerts: %1; starting without the fences and vehicle states kept")
                    .arg(f->description));
    QObject::connect(&writer, &BatchWriter::batchStored, &alerts, &AlertService::take);

    std::vector<std::unique_ptr<LogFollower>> followers;
    // One follower for each --follow. A folder that cannot be followed stops the start, as a bad
    // address does.
    for (const QString& folder : options.follow) {
        auto follower = std::make_unique<LogFollower>(writer, store, clock, folder);
        if (MaybeFailure f = follower->start()) {
            logLine(f->description);
            return 1;
        }
        followers.push_back(std::move(follower));
    }
    // Each event goes to every URL of [Webhooks] through the store's outbox (Webhooks.h), once
    // it is stored (with its id), as the JSON that /api/events gives.
    const Result<WebhookSettings> hookSettings = loadWebhookSettings();
    // Settings that cannot be used end the start even if the rest would work; having no targets at
    // all is not an error and simply leaves `webhooks` null.
    if (!hookSettings) {
        logLine(hookSettings.failure().description);
        return 1;
    }
    // Null when no target is configured; the health figures and the shutdown test for it.
    std::unique_ptr<Webhooks> webhooks;
    if (!hookSettings.value().targets.isEmpty()) {
        WebhookTiming timing;
        timing.timeoutMs = hookSettings.value().timeoutSeconds * 1000;
        QStringList urls;
        // The log gets the display form of each target, and of the secret only whether there is
        // one.
        for (const WebhookTarget& target : hookSettings.value().targets)
            urls.append(target.display);
        webhooks = std::make_unique<Webhooks>(store.location(), hookSettings.value(), timing);
        webhooks->start();
        logLine(QStringLiteral("webhooks to %1%2")
                    .arg(urls.join(QStringLiteral(", ")),
                         hookSettings.value().secret.isEmpty() ? QString()
                                                               : QStringLiteral(", signed")));
        // The lambda holds a plain pointer, so `webhooks` must stay in place for as long as the
        // alerts can emit. Events written after the loop has ended are enqueued by hand further
        // down.
        QObject::connect(&alerts, &AlertService::eventsStored, &alerts,
                         [hooks = webhooks.get()](const QList<AlertEvent>& events) {
                             for (const AlertEvent& e : events)
                                 hooks->enqueue(webhookBody(e));
                         });
    }
    std::unique_ptr<Retention> retention;
    // Without --keep-days no Retention is made, so age alone removes nothing from here.
    if (options.keepDays) {
        retention = std::make_unique<Retention>(writer, clock, *options.keepDays);
        retention->start();
    }

    HealthMonitor monitor;
    // Gathers the figures of all parts into one answer. The timer below and the dashboard's
    // backend both call it, and they share `monitor`, whose reasons are those of the last
    // evaluation. It captures the locals by reference, so whoever keeps a copy must not outlive
    // them.
    auto health = [&] {
        HealthFigures f;
        f.writer = writer.health();
        f.stored = writer.storedCount();
        f.udpReports = udp.reportCount();
        f.udpNotReports = udp.refusedCount();
        f.kernelDrops = udp.kernelDrops();
        f.receiveBuffer = udp.receiveBufferBytes();
        f.udpCut = udp.cutCount();
        f.udpBadVehicle = udp.badVehicleCount();
        // Summed over the followers: two that have read 120 and 30 records count as 150. Without
        // --follow the loop adds nothing.
        for (const auto& follower : followers) {
            f.logRecords += follower->recordCount();
            f.logRefused += follower->refusedCount();
        }
        if (webhooks)
            f.webhooks = webhooks->health();
        QJsonObject answer = monitor.evaluate(f, monotonicMs());
        // JSON numbers are doubles here; a count stays exact up to 2^53.
        answer.insert(QStringLiteral("events_stored"), double(alerts.storedEvents()));
        answer.insert(QStringLiteral("events_dropped"), double(alerts.droppedEvents()));
        return answer;
    };
    // The log hears of every change of health, whether anyone asks for it or not.
    QTimer healthTick;
    // The kinds of reason last logged. It starts empty, so a healthy start logs nothing, while one
    // that is degraded at the first tick is logged.
    QStringList lastKinds;
    QObject::connect(&healthTick, &QTimer::timeout, [&] {
        // Drops followed by silence bring no datagram to carry the kernel's count.
        udp.refreshKernelDrops();
        (void)health();
        // The kinds are compared, not the texts: a reason whose wording changes from one second to
        // the next, say by a rising count, would otherwise fill the log with a line per tick.
        if (monitor.reasonKinds() == lastKinds)
            return;
        if (monitor.reasons().isEmpty())
            logLine(QStringLiteral("health: ok again"));
        else
            logLine(QStringLiteral("health: degraded: %1")
                        .arg(monitor.reasons().join(QStringLiteral("; "))));
        lastKinds = monitor.reasonKinds();
    });
    healthTick.start(1000);

    // The four stay null with --http none. The dispatcher is built on the dashboard and the links,
    // and the dashboard on the backend, so this order of declaration destroys the dispatcher first
    // and the backend last.
    std::unique_ptr<StoreDashboardBackend> backend;
    std::unique_ptr<DashboardServer> dashboard;
    std::unique_ptr<StationLinks> links;
    std::unique_ptr<Dispatcher> dispatcher;
    // Read before the test of --http, so a token file that cannot be used stops the start even
    // when no dashboard is wanted.
    const Result<QHash<QString, QByteArray>> stationTokens = loadStationTokens();
    if (!stationTokens) {
        logLine(stationTokens.failure().description);
        return 1;
    }
    if (options.http != QStringLiteral("none")) {
        const Result<DashboardOptions> settings = dashboardOptions(options, dashboardPageFolder());
        if (!settings) {
            logLine(settings.failure().description);
            return 1;
        }
        // The backend is given the store's location, not `store`: it opens its own way to the
        // data, and has to be stopped separately at the end.
        backend = std::make_unique<StoreDashboardBackend>(store.location(), options.staleMinutes,
                                                          loadVehicleNames(), health,
                                                          options.offlineMinutes);
        dashboard = std::make_unique<DashboardServer>(*backend, settings.value());
        QString error;
        if (!dashboard->start(&error)) {
            logLine(QStringLiteral("dashboard: %1").arg(error));
            return 1;
        }
        // Connected only once the server has started; a failed start has returned by then.
        QObject::connect(&writer, &BatchWriter::batchStored, dashboard.get(),
                         &DashboardServer::publish);
        // Set before the event loop runs, so that no page is answered by a dashboard without its
        // alerts.
        dashboard->setAlerts(&alerts);
        QObject::connect(&alerts, &AlertService::eventsStored, dashboard.get(),
                         &DashboardServer::publishEvents);
        QObject::connect(&alerts, &AlertService::acknowledged, dashboard.get(),
                         &DashboardServer::publishAcknowledged);
        QObject::connect(&alerts, &AlertService::fencesChanged, dashboard.get(),
                         &DashboardServer::publishFencesChanged);
        // The stations' links, and dispatch through them.
        links = std::make_unique<StationLinks>(stationTokens.value());
        dashboard->setStationLinks(links.get());
        // The dispatcher's log of commands and outcomes. Both go through the writer, between its
        // batches, instead of using `store` from here, so they take their turn with the reports on
        // the writer's connection. A failure is only logged: the dispatch itself does not depend
        // on it.
        CommandSink sink;
        sink.added = [&writer](const CommandRecord& command) {
            // The command is captured by value, because the task may run after this call has
            // returned and its argument is gone.
            writer.runBetweenBatches(
                [command](Store& s) -> Result<qint64> {
                    if (MaybeFailure f = s.addCommand(command))
                        return *f;
                    // The task has to give a number; 1 carries no meaning, and the completion
                    // looks only at success or failure.
                    return qint64(1);
                },
                [](const Result<qint64>& done) {
                    if (!done)
                        logLine(QStringLiteral("dispatch: cannot log a command: %1")
                                    .arg(done.failure().description));
                });
        };
        sink.answered = [&writer](const QString& key, const QString& outcome,
                                  const QDateTime& time) {
            // Copies again, for the same reason. The key is what ties the outcome to the command
            // logged earlier.
            writer.runBetweenBatches(
                [key, outcome, time](Store& s) -> Result<qint64> {
                    if (MaybeFailure f = s.setCommandOutcome(key, outcome, time))
                        return *f;
                    return qint64(1);
                },
                [](const Result<qint64>& done) {
                    if (!done)
                        logLine(QStringLiteral("dispatch: cannot log an outcome: %1")
                                    .arg(done.failure().description));
                });
        };
        dispatcher = std::make_unique<Dispatcher>(*dashboard, *links, std::move(sink));
        {
            // Where each vehicle was last heard, before the first new report says it.
            const Result<QList<VehicleNow>> now =
                store.vehiclesNow(QDateTime::currentDateTimeUtc(), options.staleMinutes,
                                  kOfflineMinutes);
            // Stays empty if the query fails: the dispatcher then starts without known positions
            // and learns them from the batches that follow.
            QList<Position> latest;
            if (now)
                for (const VehicleNow& v : now.value())
                    latest.append(v.last);
            dispatcher->seed(latest);
        }
        // Connected after the seed, so that old positions are never laid over newer ones.
        QObject::connect(&writer, &BatchWriter::batchStored, dispatcher.get(),
                         &Dispatcher::seen);
        // A report reaches the pages within about a tenth of a second of its arrival.
        writer.setFlushInterval(kLiveFlushIntervalMs);
        const QHostAddress& address = settings.value().address;
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                 : address.toString();
        // The port is asked of the running server, not taken from the options. The token is only
        // hinted at, so that it does not end up in the log.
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

    // Started last, when the webhooks and the pages are connected and can hear its events.
    alerts.start();
    // Blocks here until the loop is told to quit; everything above runs from its events, and
    // everything below is the shutdown.
    QCoreApplication::exec();

    // The order from here on matters. The timer stops so that health is no longer evaluated; the
    // datagrams are drained while the writer still takes records; the alerts stop using the writer
    // before it is finished; and only then does the writer end, within its deadlines.
    healthTick.stop();
    udp.drain();
    alerts.stopWriting();
    const bool finished = writer.finish(kFinishDeadlineMs, kLastBatchDeadlineMs);
    // The events of the last batches and the vehicles' states, on this thread's own connection
    // (the event loop has ended: nothing waits for it).
    if (!writer.databaseThreadStuck()) {
        // These events come back as a list and are enqueued here, since the event loop no longer
        // runs. If the database thread is stuck, the step is skipped: another write to the same
        // database could hang in turn, and the service would miss its time to stop.
        const QList<AlertEvent> last = alerts.finish(store);
        if (webhooks)
            for (const AlertEvent& e : last)
                webhooks->enqueue(webhookBody(e));
    }
    // Only then do the events in memory go to the outbox, those just written with them, for the
    // next start (usually a few milliseconds).
    const bool webhooksEnded = !webhooks || webhooks->finish(kWebhooksFinishMs);
    qint64 refusedLog = 0;
    for (const auto& f : followers)
        refusedLog += f->refusedCount();
    QString rest;
    // Spooled and lost are told apart: spooled records wait on disk for the next start and leave
    // the status at 0, while lost ones are gone and make it 1. With 12 spooled and none lost the
    // status is 0; with 3 lost it is 1.
    if (writer.spooledAtExit() > 0)
        rest += QStringLiteral(", %1 spooled for the next start (the database could not write "
                               "them in time)")
                    .arg(writer.spooledAtExit());
    if (writer.lostAtExit() > 0)
        rest += QStringLiteral(", %1 still queued and lost (the database could not write them "
                               "and there is no spool)")
                    .arg(writer.lostAtExit());
    // Each arg() fills the lowest placeholder still open, so the calls below must keep the order
    // of the numbers in the text. %7 is `rest`, empty when nothing was left over.
    logLine(QStringLiteral("stopping: %1 reports stored, %2 datagrams that were not reports, %3 "
                           "log records not in the daily-log form, %4 dropped, %5 refused by the "
                           "database, %6 dropped by the kernel%7")
                .arg(writer.storedCount())
                .arg(udp.refusedCount())
                .arg(refusedLog)
                .arg(writer.droppedCount())
                .arg(writer.refusedCount())
                .arg(udp.kernelDrops())
                .arg(rest));
    // Taken now, because both ways out below need it.
    const int status = writer.lostAtExit() > 0 ? 1 : 0;
    // A missing backend counts as ended, as missing webhooks do above.
    const bool readerEnded = !backend || backend->stop(1000);
    if (!finished && writer.databaseThreadStuck()) {
        logLine(QStringLiteral("the database did not answer in time: ending without waiting for "
                               "it"));
    }
    // One thread that has not ended is enough to leave this way: a normal return would run the
    // destructors, which could wait for it without end.
    if (writer.databaseThreadStuck() || !readerEnded || !webhooksEnded) {
        // A thread stuck in the database cannot be joined: end here, everything is written out.
        std::fflush(stderr);
        // _exit() runs no destructors and does not flush the C streams, so they are flushed by
        // hand or their last lines would be lost.
        std::fflush(stdout);
        ::_exit(status);
    }
    return status;
}

// Imports the files one by one. A file that fails is logged and the next is still tried: if the
// second of three cannot be read, the first and third are imported and the status is 1. Duplicates
// and records not in the daily-log form are only counted and do not change the status.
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

namespace {

// A selection of positions read from the store's cursor and handed to `sink` a batch at a time,
// never all at once, into the file of -o or standard output. `what` names the file in the log.
int writeSelection(const Options& options, Store& store, const ExportWindow& window,
                   const QString& what,
                   const std::function<std::unique_ptr<PositionSink>(QIODevice&)>& makeSink,
                   const std::function<QString()>& written)
{
    // Opened before the output, so that a query that fails leaves the file of -o untouched.
    const Result<std::unique_ptr<PositionCursor>> cursor =
        PositionCursor::open(store, options.vehicle, window.from, window.to);
    if (!cursor) {
        logLine(cursor.failure().description);
        return 1;
    }
    // Both devices exist but only one is opened; `out` points to that one. They are declared
    // before the sink, which writes to them and must be destroyed first.
    QFile standardOutput;
    QSaveFile file(options.output);
    QIODevice* out = &file;
    if (options.output.isEmpty()) {
        // Goes through the C stream, which the process keeps: closing this QFile later flushes it
        // but does not close stdout.
        standardOutput.open(stdout, QIODevice::WriteOnly);
        out = &standardOutput;
    } else if (!file.open(QIODevice::WriteOnly)) {
        logLine(QStringLiteral("cannot write %1: %2").arg(options.output, file.errorString()));
        return 1;
    }
    const QString target =
        options.output.isEmpty() ? QStringLiteral("standard output") : options.output;
    const std::unique_ptr<PositionSink> sink = makeSink(*out);
    for (;;) {
        const Result<QList<Position>> batch = cursor.value()->next();
        if (!batch) {
            // A file is not replaced by a part; what went to standard output stays, without its
            // end, and the status says it is not whole.
            logLine(QStringLiteral("%1; the %2 to %3 is not complete")
                        .arg(batch.failure().description, what, target));
            // Returning without commit() makes QSaveFile throw away its temporary file, so an
            // earlier file of that name stays as it was.
            return 1;
        }
        // An empty batch marks the end, not a gap. A selection without positions ends at the first
        // round, and finish() still runs, so the output gets its ending.
        if (batch.value().isEmpty())
            break;
        if (!sink->write(batch.value()))
            break;
    }
    // finish() comes first because it can still write the end of the document; commit() then puts
    // the new file in place of the old. If finish() fails, commit() is not reached and the old
    // file stays. Standard output has nothing to commit.
    if (!sink->finish() || (out == &file && !file.commit())) {
        logLine(QStringLiteral("cannot write %1: %2").arg(target, out->errorString()));
        return 1;
    }
    standardOutput.close();
    // `written` is called only here, after everything succeeded and while the sink still exists;
    // runExport() relies on both.
    if (out == &file)
        logLine(QStringLiteral("%1 written to %2").arg(written(), options.output));
    return 0;
}

} // namespace

// Exports the positions of a window. Gives 2 for a format or window that cannot be used, found
// before the store is read, and 1 when reading or writing fails.
int runExport(const Options& options, Store& store)
{
    const std::optional<ExportFormat> format = exportFormatFromName(options.format);
    if (!format) {
        logLine(QStringLiteral("unknown export format %1").arg(options.format));
        return 2;
    }
    // The local time is passed, not UTC, because the default window and the limit are counted in
    // local days: without --from and --to it is the whole of today here.
    const Result<ExportWindow> window =
        exportWindow(options.from, options.to, options.exportMaxDays, QDateTime::currentDateTime());
    if (!window) {
        logLine(window.failure().description);
        return 2;
    }
    // A view of the sink that writeSelection() owns, kept to ask for its count at the end. It is
    // set when the sink is made and is valid only until writeSelection() returns.
    ExportStream* stream = nullptr;
    return writeSelection(
        options, store, window.value(), QStringLiteral("export"),
        [&](QIODevice& out) {
            auto made = std::make_unique<ExportStream>(*format, out);
            stream = made.get();
            return made;
        },
        [&] { return QStringLiteral("%1 positions").arg(stream->positionCount()); });
}

// As runExport(), with the same statuses and window rules, but the positions go through a
// ReportBuilder instead of being written out as they are.
int runReport(const Options& options, Store& store)
{
    const std::optional<ReportFormat> format = reportFormatFromName(options.format);
    if (!format) {
        logLine(QStringLiteral("unknown report format %1").arg(options.format));
        return 2;
    }
    const Result<ExportWindow> window =
        exportWindow(options.from, options.to, options.exportMaxDays, QDateTime::currentDateTime());
    if (!window) {
        logLine(window.failure().description);
        return 2;
    }
    const ReportSettings settings = loadReportSettings();
    return writeSelection(
        options, store, window.value(), QStringLiteral("report"),
        [&](QIODevice& out) {
            // The builder gets the same bounds as the cursor, so the report's period and the
            // positions read for it agree.
            return std::make_unique<ReportStream>(
                *format, ReportBuilder(settings, window.value().from, window.value().to),
                loadVehicleNames(), out);
        },
        [] { return QStringLiteral("the report"); });
}

// Lists the logged commands as JSON or CSV; any other format gives text.
int runCommands(const Options& options, Store& store)
{
    LogQuery query;
    query.vehicle = options.vehicle;
    query.from = options.from;
    query.to = options.to;
    // Without --from the list covers the seven days before --to, or before now: --to
    // 2026-12-23T10:40:00Z starts it at 2026-12-16T10:40:00Z. With --from alone the end stays
    // open.
    if (!query.from)
        query.from = (query.to ? *query.to : QDateTime::currentDateTimeUtc()).addDays(-7);
    query.limit = 1'000'000;
    const Result<QList<CommandRecord>> commands = store.commands(query);
    if (!commands) {
        logLine(commands.failure().description);
        return 1;
    }
    if (options.format == QStringLiteral("json"))
        writeStdout(commandsJson(commands.value()));
    else if (options.format == QStringLiteral("csv"))
        writeStdout(commandsCsv(commands.value()));
    else
        writeStdout(commandsText(commands.value()));
    return 0;
}

// The state of the vehicles at this moment, judged by --stale and --offline. A vehicle's
// configured name appears only in the JSON; the text is made without the names.
int runVehicles(const Options& options, Store& store)
{
    const Result<QList<VehicleNow>> vehicles =
        store.vehiclesNow(QDateTime::currentDateTimeUtc(), options.staleMinutes,
                          options.offlineMinutes);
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

// Lists the alert events. Unlike runCommands() it sets no default start: without --from and --to
// the query has no bounds in time, only the limit on the number of events.
int runEvents(const Options& options, Store& store)
{
    EventQuery query;
    query.from = options.from;
    query.to = options.to;
    query.limit = 10'000'000;
    const Result<QList<AlertEvent>> read = store.events(query);
    if (!read) {
        logLine(read.failure().description);
        return 1;
    }
    // Oldest first, as a log reads.
    QList<AlertEvent> events = read.value();
    // The store gives the newest first. A copy is reversed, since the result is const.
    std::reverse(events.begin(), events.end());
    // Takes an optional so that one helper serves both the event's time and the acknowledgement's,
    // which may be missing.
    auto time = [](const std::optional<QDateTime>& t) {
        QString out;
        detail::appendIsoTime(out, t);
        return out;
    };
    QString out;
    if (options.format == QStringLiteral("json")) {
        QJsonArray array;
        for (const AlertEvent& e : std::as_const(events))
            array.append(e.toJson());
        writeStdout(QJsonDocument(array).toJson(QJsonDocument::Indented));
        return 0;
    }
    if (options.format == QStringLiteral("csv")) {
        // The rows below must keep the order of these eleven columns. Lines end in CR LF, as is
        // usual for CSV.
        out += QStringLiteral("id,time,vehicle,station,kind,detail,lat,lon,report,acked_by,"
                              "acked_at\r\n");
        for (const AlertEvent& e : std::as_const(events)) {
            out += QString::number(e.id) + QLatin1Char(',') + time(e.time) + QLatin1Char(',') +
                   QString::number(e.vehicle) + QLatin1Char(',');
            // The station, the detail and the name of who acknowledged are free text, so they go
            // through the CSV helper: a comma or quote in them must not break the row.
            detail::appendCsvField(out, e.station);
            out += QLatin1Char(',') + e.kind + QLatin1Char(',');
            detail::appendCsvField(out, e.detail);
            out += QLatin1Char(',');
            detail::appendCoordinate(out, e.lat);
            out += QLatin1Char(',');
            detail::appendCoordinate(out, e.lon);
            out += QLatin1Char(',') + QString::number(e.report) + QLatin1Char(',');
            detail::appendCsvField(out, e.ackedBy);
            // Left empty for an event that nobody has acknowledged, so each row has the same
            // number of columns.
            out += QLatin1Char(',') + (e.ackedAt ? time(e.ackedAt) : QString()) +
                   QStringLiteral("\r\n");
        }
    } else {
        for (const AlertEvent& e : std::as_const(events)) {
            QString coordinates;
            detail::appendCoordinate(coordinates, e.lat);
            coordinates += QLatin1Char(' ');
            detail::appendCoordinate(coordinates, e.lon);
            // The last arg() takes its five strings in one call, which fills %3 to %7 in a single
            // pass. With separate calls, a detail that itself contains "%5" would be taken for a
            // placeholder and filled with the coordinates.
            out += QStringLiteral("%1  vehicle %2  %3%4  at %5  (%6)%7\n")
                       .arg(time(e.time))
                       .arg(e.vehicle)
                       .arg(e.kind,
                            e.detail.isEmpty() ? QString() : QStringLiteral(": ") + e.detail,
                            coordinates, e.station.isEmpty() ? QStringLiteral("-") : e.station,
                            e.ackedAt ? QStringLiteral("  acknowledged by %1 at %2")
                                            .arg(e.ackedBy, time(e.ackedAt))
                                      : QString());
        }
    }
    writeStdout(out.toUtf8());
    return 0;
}

// Exports the fences as one GeoJSON FeatureCollection, or imports them from files; any action
// other than "export" means import.
int runFences(const Options& options, Store& store)
{
    if (options.fencesAction == QStringLiteral("export")) {
        const Result<QList<Fence>> fences = store.fences();
        if (!fences) {
            logLine(fences.failure().description);
            return 1;
        }
        QJsonArray features;
        // A store without fences still gives a valid collection, with an empty list of features.
        for (const Fence& f : fences.value())
            features.append(f.toGeoJson());
        const QByteArray text =
            QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                                      {QStringLiteral("features"), features}})
                .toJson(QJsonDocument::Indented);
        if (options.output.isEmpty()) {
            writeStdout(text);
            return 0;
        }
        QSaveFile file(options.output);
        // Evaluated from left to right and ended by the first failure, so commit() is reached only
        // after a complete write; a short write counts as a failure, and the earlier file then
        // stays.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
            logLine(QStringLiteral("cannot write %1: %2").arg(options.output, file.errorString()));
            return 1;
        }
        logLine(QStringLiteral("%1 fences written to %2").arg(features.size()).arg(options.output));
        return 0;
    }
    // Every feature of every file is checked before any is added: a file is taken whole or not
    // at all.
    constexpr qint64 kMaxFileBytes = 64 << 20;
    int status = 0;
    for (const QString& path : options.files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            logLine(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
            status = 1;
            continue;
        }
        // Checked before readAll(), which would take the whole file into memory. The bound is 64
        // << 20 = 67,108,864 bytes; a file of exactly that size is still read. The shift back by
        // 20 gives the 64 of the message.
        if (file.size() > kMaxFileBytes) {
            logLine(QStringLiteral("%1: larger than %2 MiB").arg(path).arg(kMaxFileBytes >> 20));
            status = 1;
            continue;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        const QJsonObject root = document.object();
        // Covers text that is not JSON and also valid JSON of another kind, such as an array.
        // Taking object() from such a document above does no harm: it gives an empty object.
        if (document.isNull() || !document.isObject()) {
            logLine(QStringLiteral("%1: not a GeoJSON object (%2)")
                        .arg(path, parseError.errorString()));
            status = 1;
            continue;
        }
        // A file that is not a collection is treated as a list of one, so that the loop below
        // serves both forms.
        QJsonArray features;
        if (root.value(QStringLiteral("type")) == QLatin1String("FeatureCollection"))
            features = root.value(QStringLiteral("features")).toArray();
        else
            features.append(root);
        QList<Fence> fences;
        QStringList problems;
        // Goes through all the features even after a problem, so that one run names everything to
        // be corrected in the file.
        for (qsizetype i = 0; i < features.size(); ++i) {
            const QJsonObject feature = features[i].toObject();
            // Only for the message, where it is cut to 60 characters; the fence takes its own data
            // from the feature. Missing properties give an empty name, and the message then has
            // the number alone.
            QString name = feature.value(QStringLiteral("properties"))
                               .toObject()
                               .value(QStringLiteral("name"))
                               .toString();
            Result<Fence> fence = fenceFromGeoJson(feature);
            if (!fence) {
                // Counted from 1 for the reader: the feature at index 0 is "feature 1".
                problems.append(QStringLiteral("feature %1%2: %3")
                                    .arg(i + 1)
                                    .arg(name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name.left(60)),
                                         fence.failure().description));
                continue;
            }
            Fence f = fence.value();
            f.id = 0; // added, whatever id the file gives
            fences.append(f);
        }
        // One bad feature keeps the whole file out, but the next file is still tried; the status
        // remembers the failure.
        if (!problems.isEmpty()) {
            logLine(QStringLiteral("%1: nothing added: %2").arg(path, problems.join(QStringLiteral("; "))));
            status = 1;
            continue;
        }
        for (const Fence& f : std::as_const(fences)) {
            const Result<Fence> saved = store.saveFence(f);
            if (!saved) {
                logLine(QStringLiteral("%1: %2").arg(path, saved.failure().description));
                return 1;
            }
        }
        logLine(QStringLiteral("%1: %2 fences added").arg(path).arg(fences.size()));
    }
    return status;
}

} // namespace fleet
