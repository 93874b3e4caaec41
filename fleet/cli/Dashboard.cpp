/*
 * Turns the command line and the settings file into checked dashboard options, and answers the
 * dashboard's queries from a database thread of its own. A submitted query is posted to that
 * thread, runs there against the shared reader, and its outcome comes back as a queued call on the
 * backend's context object, which also keeps the count of waiting queries and the last failure for
 * the health answer. Blocking calls take the same thread but wait for it on a semaphore. Exports
 * bypass it with a store connection of their own.
 */
#include "fleet/cli/Dashboard.h"

#include "fleet/store/DatabaseThread.h"

#include <QJsonArray>
#include <QPointer>
#include <QSemaphore>

#include "fleet/core/Log.h"
#include "fleet/core/SecretFile.h"
#include "fleet/ingest/UdpIngest.h"
#include "fleet/store/PositionCursor.h"
#include "fleet/store/VehiclesOutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

namespace fleet {

// Keys that don't read as a whole number are skipped without a message. Keys are compared as
// numbers, so "7" and "07" mean the same vehicle and the one read later wins.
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

// Yields either "iso" or "locale", whatever the file holds: case and surrounding blanks don't
// matter, a missing value means iso, and an unknown one is logged and falls back to iso.
QString loadPageTimeFormat()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("Velmarin Ombrel"), QStringLiteral("ombrel-fleet"));
    const QString value =
        settings.value(QStringLiteral("Page/TimeFormat")).toString().trimmed().toLower();
    if (value.isEmpty() || value == QLatin1String("iso"))
        return QStringLiteral("iso");
    if (value == QLatin1String("locale"))
        return value;
    logLine(QStringLiteral("[Page] TimeFormat=%1 is neither iso nor locale: keeping iso")
                .arg(settings.value(QStringLiteral("Page/TimeFormat")).toString()));
    return QStringLiteral("iso");
}

// The page is looked for relative to the program, so an installed tree can be moved as a whole: a
// program in /opt/x/bin finds /opt/x/share/ombrel-fleet/web. The presence of index.html decides. A
// build that defines the source folder falls back to it; others return the installed path even
// when nothing is there.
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

// Stops at the first option that can't be used, so later ones stay unchecked. The order matters:
// the desks are parsed against the token, and the warning about the public origin looks at both.
Result<DashboardOptions> dashboardOptions(const Options& options, const QString& pageFolder)
{
    auto failure = [](const QString& text) {
        return Failure{ErrorCode::InvalidPropertyValue, text};
    };
    DashboardOptions d;
    d.fields = loadFieldSettings();
    d.reports = loadReportSettings();
    d.vehicleNames = loadVehicleNames();
    const Result<ListenAddress> address = parseListenAddress(options.http);
    if (!address)
        return failure(
            QStringLiteral("--http takes ADDRESS:PORT or none, not %1").arg(options.http));
    d.address = QHostAddress(address.value().address);
    d.port = address.value().port;
    d.pageRoot = pageFolder;
    d.timeFormat = loadPageTimeFormat();
    // An empty value falls through all branches and leaves the defaults of DashboardOptions in
    // place, which is different from "none", which clears them.
    if (options.tiles == QStringLiteral("none")) {
        d.tiles.clear();
        d.tileAttribution.clear();
    } else if (isLocalTilesSpec(options.tiles)) {
        const Result<LocalTiles> local = openLocalTiles(options.tiles);
        if (!local)
            return local.failure();
        d.localTiles = local.value();
    } else if (!options.tiles.isEmpty()) {
        const QUrl url(options.tiles);
        if (!url.isValid() ||
            (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
            return failure(QStringLiteral("--tiles takes an http(s) URL template, mbtiles:FILE, "
                                          "dir:FOLDER or none, not %1")
                               .arg(options.tiles));
        // Keeps the text as it was given; the QUrl above serves only to check it, so the
        // template's placeholders can't be re-encoded.
        d.tiles = options.tiles;
        d.tileAttribution.clear(); // a site's own tiles carry no attribution of ours
    }
    if (!options.tokenFile.isEmpty()) {
        // As every secret file: refused when others can change it, a warning when they can read it.
        QString warning;
        const Result<QByteArray> token =
            readSecretFile(options.tokenFile, QStringLiteral("token file"), &warning);
        if (!token)
            return token.failure();
        if (!warning.isEmpty())
            logLine(QStringLiteral("warning: %1").arg(warning));
        // Trimming drops the newline an editor leaves at the end of the file, which would
        // otherwise fail the character check below.
        d.token = token.value().trimmed();
        if (d.token.isEmpty())
            return failure(
                QStringLiteral("the token file %1 holds no token").arg(options.tokenFile));
        // These are the bytes a cookie value may hold unquoted. A token such as "ab cd" is refused
        // for its space (0x20), and a UTF-8 letter for its bytes above 0x7e. as_const keeps the
        // loop from detaching the byte array.
        for (char c : std::as_const(d.token))
            if (uchar(c) < 0x21 || uchar(c) > 0x7e || c == ';' || c == ',' || c == '"' || c == '\\')
                return failure(QStringLiteral("the token in %1 must be one word of printable "
                                              "ASCII, without ; , \" or \\")
                                   .arg(options.tokenFile));
    }
    if (!options.desksFile.isEmpty()) {
        QString warning;
        const Result<QByteArray> content =
            readSecretFileContent(options.desksFile, QStringLiteral("desks file"), &warning);
        if (!content)
            return content.failure();
        if (!warning.isEmpty())
            logLine(QStringLiteral("warning: %1").arg(warning));
        // d.token is empty here when no token file was given.
        const Result<QList<Desk>> desks = parseDesks(content.value(), options.desksFile, d.token);
        if (!desks)
            return desks.failure();
        // Without this check an empty list would look the same as no desks file at all, and the
        // start would go on without the desks that were asked for.
        if (desks.value().isEmpty())
            return failure(QStringLiteral("the desks file %1 names no desk").arg(options.desksFile));
        d.desks = desks.value();
    }
    d.localDispatch = options.localDispatch;
    if (!options.publicOrigin.isEmpty()) {
        const std::optional<QByteArray> origin = parsePublicOrigin(options.publicOrigin);
        if (!origin)
            return failure(QStringLiteral("--public-origin takes http(s)://HOST[:PORT] (no path "
                                          "or query), not %1")
                               .arg(options.publicOrigin));
        d.publicOrigin = *origin;
        // Only a warning: the start goes on. It relies on the token and the desks having been
        // filled in above.
        if (d.token.isEmpty() && d.desks.isEmpty())
            logLine(QStringLiteral("warning: the dashboard is reached at %1 without "
                                   "--token-file: only the proxy's own access control guards it")
                        .arg(QString::fromUtf8(*origin)));
    }
    // Limits that weren't given keep the defaults of DashboardOptions; the minutes and days
    // further down are copied in any case.
    if (options.maxPages)
        d.maxPages = *options.maxPages;
    if (options.maxConnections)
        d.limits.maxTotal = *options.maxConnections;
    if (options.maxConnectionsPerPeer)
        d.limits.maxPerPeer = *options.maxConnectionsPerPeer;
    d.staleMinutes = options.staleMinutes;
    d.offlineMinutes = options.offlineMinutes;
    d.exportMaxDays = options.exportMaxDays;
    return d;
}

// The reader thread's side: the queries over the thread's connection to the store.
class StoreReader final : public DashboardBackend
{
public:
    StoreReader(double staleMinutes, double offlineMinutes, QHash<int, QString> names)
        : m_staleMinutes(staleMinutes), m_offlineMinutes(offlineMinutes), m_names(std::move(names))
    {
    }

    // The store of the database thread, for the query about to run.
    void use(Store* store) { m_store = store; }

    // Has no error parameter, so an empty array means either no vehicles or a failed query;
    // lastError tells them apart.
    QJsonArray vehicles() override
    {
        const Result<QList<VehicleNow>> now =
            m_store->vehiclesNow(QDateTime::currentDateTimeUtc(), m_staleMinutes, m_offlineMinutes);
        if (!now) {
            lastError = now.failure().description;
            return {};
        }
        lastError.clear();
        return vehiclesJson(now.value(), m_names);
    }
    QList<Position> positions(const PositionQuery& query, QString* error) override
    {
        // A limit of zero or less means no limit: the whole track is then read into memory at
        // once.
        if (query.limit > 0)
            return boundedPositions(query, error);
        const Result<QList<Position>> track = m_store->track(query.vehicle, query.from, query.to);
        if (!track) {
            *error = track.failure().description;
            lastError = *error;
            return {};
        }
        lastError.clear();
        return track.value();
    }
    // At most limit + 1 positions (so the caller can tell it reached the limit), read a batch at
    // a time: a window of many positions never comes whole into memory.
    QList<Position> boundedPositions(const PositionQuery& query, QString* error)
    {
        Result<std::unique_ptr<PositionCursor>> cursor =
            PositionCursor::open(*m_store, query.vehicle, query.from, query.to);
        if (!cursor) {
            *error = cursor.failure().description;
            lastError = *error;
            return {};
        }
        QList<Position> out;
        // Goes on at exactly limit positions, since only one more shows that the limit was passed.
        // With a limit of 100 and batches of 60 it reads 60, then 120, stops, and the result is
        // cut to 101.
        while (out.size() <= query.limit) {
            const Result<QList<Position>> batch = cursor.value()->next();
            if (!batch) {
                *error = batch.failure().description;
                lastError = *error;
                return {};
            }
            // An empty batch is the cursor's end.
            if (batch.value().isEmpty())
                break;
            out.append(batch.value());
        }
        if (out.size() > query.limit + 1)
            out.resize(query.limit + 1);
        lastError.clear();
        return out;
    }
    // Only completes the interface; StoreDashboardBackend::health() builds the real answer from
    // state the reader doesn't have.
    QJsonObject health() override { return {}; }
    QList<AlertEvent> events(const EventQuery& query, qint64* unacknowledged,
                             QString* error) override
    {
        const Result<QList<AlertEvent>> events = m_store->events(query);
        // The count is asked for only after the events were read. The zero stands in otherwise, so
        // a failure of the events is the one reported below.
        const Result<qint64> open = events ? m_store->unacknowledgedCount() : Result<qint64>(0);
        if (!events || !open) {
            *error = events ? open.failure().description : events.failure().description;
            lastError = *error;
            return {};
        }
        lastError.clear();
        *unacknowledged = open.value();
        return events.value();
    }
    QList<CommandRecord> commands(const LogQuery& query, QString* error) override
    {
        const Result<QList<CommandRecord>> read = m_store->commands(query);
        return logRows(read, error);
    }
    QList<MessageRecord> messages(const LogQuery& query, QString* error) override
    {
        const Result<QList<MessageRecord>> read = m_store->messages(query);
        return logRows(read, error);
    }
    // Common ending of the log queries: sets both the caller's error and lastError on failure. On
    // success only lastError is cleared, so the caller must pass an error that is already empty.
    template <typename T> QList<T> logRows(const Result<QList<T>>& read, QString* error)
    {
        if (!read) {
            *error = read.failure().description;
            lastError = *error;
            return {};
        }
        lastError.clear();
        return read.value();
    }

    QString lastError; // of the last query, empty when it worked

private:
    double m_staleMinutes;
    double m_offlineMinutes;
    QHash<int, QString> m_names;
    // Not owned. Null until use() is called, and the queries dereference it unchecked, so use()
    // comes before each query, on the database thread.
    Store* m_store = nullptr;
};

StoreDashboardBackend::StoreDashboardBackend(const DatabaseLocation& location, double staleMinutes,
                                             QHash<int, QString> names,
                                             std::function<QJsonObject()> counters,
                                             double offlineMinutes)
    : m_location(location),
      m_reader(std::make_unique<StoreReader>(staleMinutes, offlineMinutes, std::move(names))),
      m_db(std::make_unique<DatabaseThread>(location, QStringLiteral("dashboard reader"))),
      m_counters(std::move(counters))
{
    // With m_context as the receiver, the message is logged on that object's thread, and the
    // connection ends with it.
    QObject::connect(m_db.get(), &DatabaseThread::statementCut, &m_context,
            [](const QString& what) { logLine(QStringLiteral("dashboard: %1").arg(what)); });
}

StoreDashboardBackend::~StoreDashboardBackend()
{
    stop(DatabaseThread::kStopWaitMs);
}

// Returns whether the thread ended within the wait. Calling it again is harmless and repeats the
// first result. Afterwards submitted queries are refused, but the blocking calls dereference m_db
// and must no longer be made.
bool StoreDashboardBackend::stop(int waitMs)
{
    if (!m_db)
        return !m_stuck;
    // A query still running finishes first (or is cut off); the answers not yet delivered are
    // dropped with m_context.
    if (!m_db->stop(waitMs)) {
        // The running query still uses both the thread object and the reader, so neither may be
        // deleted. The flag lets later calls, with m_db now null, still report the failure.
        m_stuck = true;
        (void)m_db.release(); // left behind, stuck in the database; the process ends soon
        (void)m_reader.release();
    }
    m_db.reset();
    return !m_stuck;
}

namespace {

// Runs query on the reader thread and waits for it (for callers that may block).
template <typename Query>
void runAndWait(DatabaseThread& db, StoreReader& reader, QString* error, Query query)
{
    // The job refers to this frame's variables, which is sound only because the function doesn't
    // return before the job releases the semaphore. Calling it from the database thread itself
    // would deadlock, as the job would queue behind its own caller.
    QSemaphore done;
    db.post([&](Store* store, const QString& failure) {
        if (store) {
            reader.use(store);
            query();
        } else if (error) {
            *error = failure;
        }
        done.release();
    });
    done.acquire();
}

} // namespace

// Passes no error pointer, so an unreachable store gives an empty array without a reason. Failures
// of the blocking calls don't go through finished(), so health() doesn't show them.
QJsonArray StoreDashboardBackend::vehicles()
{
    QJsonArray out;
    runAndWait(*m_db, *m_reader, nullptr, [&] { out = m_reader->vehicles(); });
    return out;
}

QList<AlertEvent> StoreDashboardBackend::events(const EventQuery& query, qint64* unacknowledged,
                                                QString* error)
{
    QList<AlertEvent> out;
    // Both outputs are set first, because the reader writes the error only on failure and the
    // count only on success.
    error->clear();
    *unacknowledged = 0;
    runAndWait(*m_db, *m_reader, error,
               [&] { out = m_reader->events(query, unacknowledged, error); });
    return out;
}

QList<Position> StoreDashboardBackend::positions(const PositionQuery& query, QString* error)
{
    QList<Position> out;
    error->clear();
    runAndWait(*m_db, *m_reader, error, [&] { out = m_reader->positions(query, error); });
    return out;
}

void StoreDashboardBackend::submit(Query query, Done done)
{
    (void)submitCancellable(std::move(query), std::move(done));
}

// Returns a function that cancels the query. When the query is refused, done runs at once, before
// the return, and the returned function is empty, so callers must test it before calling it.
std::function<void()> StoreDashboardBackend::submitCancellable(Query query, Done done)
{
    if (m_waiting >= kMaxWaiting || !m_db) {
        done(QStringLiteral("%1 queries are already waiting for the database").arg(m_waiting));
        return {};
    }
    // Lowered again only when the answer is delivered, so finished queries whose answers are still
    // queued count against kMaxWaiting too.
    ++m_waiting;
    DatabaseThread* db = m_db.get();
    StoreReader* reader = m_reader.get();
    // Shared, since the job and the cancelling function may each outlive the other, and atomic,
    // since they run on different threads.
    auto cancelled = std::make_shared<std::atomic_bool>(false);
    auto ticket = db->post([this, db, reader, cancelled, query = std::move(query),
                            done = std::move(done)](Store* store, QString unavailable) mutable {
        if (store) {
            reader->use(store);
            query(*reader);
        }
        // A query cancelled (its client gone) is no failure of the database's.
        QString failure = *cancelled ? QString() : store ? reader->lastError : unavailable;
        // done learns only that the store was unavailable or the query cancelled. A failure inside
        // the query is passed to finished() instead.
        if (*cancelled)
            unavailable = QStringLiteral("cancelled");
        // The next query connects again (also after an interrupted one: on PostgreSQL the
        // interruption cut the connection).
        if (!failure.isEmpty() || (*cancelled && store))
            db->closeStore();
        // Brings the outcome back to m_context's thread; it is dropped if that object is destroyed
        // first.
        QMetaObject::invokeMethod(
            &m_context,
            [this, done = std::move(done), unavailable, failure] {
                // Lowered before done runs, so done may submit a follow-up query even when the
                // queue was full.
                --m_waiting;
                finished(failure);
                done(unavailable);
            },
            Qt::QueuedConnection);
    });
    // May be called after the backend is gone: it holds no this, and the QPointer turns null with
    // the thread object. The flag is set before the cut, so that the interrupted job sees a
    // cancellation and not a database failure.
    return [db = QPointer<DatabaseThread>(db), ticket, cancelled] {
        *cancelled = true;
        if (db)
            db->cancel(ticket);
    };
}

// Opens a second connection on the calling thread, so a long export neither holds up the
// dashboard's queries nor counts as waiting. Returns null with the error set when the store or the
// cursor can't be opened.
std::unique_ptr<ExportCursor> StoreDashboardBackend::openExport(const PositionQuery& query,
                                                                QString* error)
{
    class StoreCursor final : public ExportCursor
    {
    public:
        bool next(QList<Position>* batch, QString* error) override
        {
            // At the end of the track this still returns true, with an empty batch; false means a
            // failure.
            const Result<QList<Position>> read = cursor->next();
            if (!read) {
                *error = read.failure().description;
                return false;
            }
            *batch = read.value();
            return true;
        }
        void interrupt() override { cursor->interrupt(); }

        std::unique_ptr<Store> store;
        std::unique_ptr<PositionCursor> cursor; // closed before the store
    };
    Result<std::unique_ptr<Store>> opened = Store::open(m_location);
    if (!opened) {
        *error = opened.failure().description;
        return nullptr;
    }
    auto out = std::make_unique<StoreCursor>();
    // The cast lets the pointer be moved out of the Result, which is left holding null. The store
    // must be in place before the cursor is opened on it.
    out->store = std::move(const_cast<std::unique_ptr<Store>&>(opened.value()));
    Result<std::unique_ptr<PositionCursor>> cursor =
        PositionCursor::open(*out->store, query.vehicle, query.from, query.to);
    if (!cursor) {
        *error = cursor.failure().description;
        return nullptr;
    }
    out->cursor = std::move(const_cast<std::unique_ptr<PositionCursor>&>(cursor.value()));
    return out;
}

// Logs a failure only when it differs from the one before, so a database that stays down gives one
// line. Timeout, timeout, success, timeout logs twice. A cancelled query passes an empty text and
// so resets this as a success does.
void StoreDashboardBackend::finished(const QString& failure)
{
    if (!failure.isEmpty() && failure != m_lastError)
        logLine(QStringLiteral("dashboard: %1").arg(failure));
    m_lastError = failure;
}

// Starts from the counters' own answer and fills in "ok" only where they gave no status. A failing
// query overrides whatever status they set with "degraded" and adds its reason to theirs.
QJsonObject StoreDashboardBackend::health()
{
    QJsonObject health = m_counters ? m_counters() : QJsonObject();
    if (!health.contains(QStringLiteral("status")))
        health.insert(QStringLiteral("status"), QStringLiteral("ok"));
    health.insert(QStringLiteral("database"), m_location.display);
    if (!m_lastError.isEmpty()) {
        health.insert(QStringLiteral("last_error"), m_lastError);
        QJsonArray reasons = health.value(QStringLiteral("reasons")).toArray();
        reasons.append(QStringLiteral("the dashboard's queries fail: %1").arg(m_lastError));
        // toArray() gave a copy, so the extended list has to be put back.
        health.insert(QStringLiteral("reasons"), reasons);
        health.insert(QStringLiteral("status"), QStringLiteral("degraded"));
    }
    return health;
}

} // namespace fleet
