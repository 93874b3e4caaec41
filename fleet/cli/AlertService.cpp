/*
 * Feeds stored positions and the passing of time to the alert engine, and moves what comes out
 * into the store. Engine events and changed vehicle numbers gather in m_pending, m_dirty and
 * m_forgotten, and one write at a time carries them to the database through BatchWriter. Each
 * database job comes in two parts, work on the Store and then a completion that updates this
 * object, with shared pointers carrying results between them. Call load() before start(), and at
 * shutdown stopWriting() before finish(), which collects whatever a write still in flight may have
 * left undone.
 */
#include "fleet/cli/AlertService.h"

#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <memory>

namespace fleet {

namespace {

// Milliseconds since the first call, which itself gives about 0. The engine gets this beside the
// wall clock, so spans measured with it do not jump when the system time is set.
qint64 monotonicNow()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

QJsonObject error(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

// A request without a desk is logged and recorded under "dashboard", so the name is not blank.
QString deskName(const QString& desk)
{
    return desk.isEmpty() ? QStringLiteral("dashboard") : desk;
}

} // namespace

AlertService::AlertService(BatchWriter& writer, AlertRules rules, qsizetype maxStates,
                           QObject* parent)
    : QObject(parent), m_writer(writer), m_engine(std::move(rules), maxStates, monotonicNow, [] {
          return QDateTime::currentMSecsSinceEpoch();
      })
{
    // Single shot, because each tick() works out its own next delay and arms the timer again.
    m_tick.setSingleShot(true);
    connect(&m_tick, &QTimer::timeout, this, &AlertService::tick);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &AlertService::write);
    connect(&m_poll, &QTimer::timeout, this, &AlertService::pollFences);
}

MaybeFailure AlertService::load(Store& store)
{
    // The version is read before the fences. If they change between the two reads, the older
    // version is kept, and the next poll sees a difference and reads them again. A failed version
    // read is passed on as the failure of `fences`, so one check covers both.
    const Result<qint64> version = store.fencesVersion();
    const Result<QList<Fence>> fences = version ? store.fences() : version.failure();
    if (!fences)
        return fences.failure();
    m_engine.setFences(fences.value());
    m_fencesVersion = version.value();
    const Result<QList<VehicleAlertState>> states = store.alertStates(100'000);
    if (!states)
        return states.failure();
    m_engine.restore(states.value());
    (void)m_engine.takeChanges(); // as the store has them
    return std::nullopt;
}

void AlertService::start()
{
    // The poll timer repeats by itself, but m_tick does not: this first tick() is what sets that
    // chain going.
    m_poll.start(kFencePollMs);
    tick();
}

void AlertService::take(const QList<Position>& positions)
{
    QList<AlertEvent> events;
    m_engine.take(positions, &events);
    queue(events);
}

// Lets the engine raise the events that come from time passing, then sleeps until it expects the
// next one. A result of 250 waits 251 ms, 0 waits 10 ms, and 5000 or a negative result waits 1000
// ms.
void AlertService::tick()
{
    QList<AlertEvent> events;
    const qint64 next = m_engine.tick(&events);
    queue(events);
    // At least once a second: a vehicle heard since may be the next to fall silent.
    m_tick.start(int(next < 0 ? 1000 : std::clamp<qint64>(next + 1, 10, 1000)));
}

// Takes in new events together with the engine's state changes, then starts a write if none is
// under way. It is also called with an empty list, just to collect state changes.
void AlertService::queue(const QList<AlertEvent>& events)
{
    for (const AlertEvent& e : events)
        m_pending.push_back(e);
    // The limit is applied after adding: with 100,003 events waiting, the three oldest go and
    // m_dropped rises by three. Events in flight are not counted here. m_dropped is not reset, so
    // the log line appears once in the service's life.
    while (qsizetype(m_pending.size()) > kMaxPending) {
        if (m_dropped == 0)
            logLine(QStringLiteral("alerts: %1 events wait for the database: dropping the oldest")
                        .arg(kMaxPending));
        m_pending.pop_front();
        ++m_dropped;
    }
    // Only vehicle numbers are kept, not states. Several changes to one vehicle before a write
    // become one entry, and write() asks the engine for the state as it is then.
    const AlertEngine::Changes changes = m_engine.takeChanges();
    for (const VehicleAlertState& s : changes.states)
        m_dirty.insert(s.vehicle);
    // A forgotten vehicle leaves m_dirty, so an earlier change does not ask for its state to be
    // written as well.
    for (int v : changes.forgotten) {
        m_dirty.remove(v);
        m_forgotten.append(v);
    }
    writeSoon();
}

void AlertService::stopWriting()
{
    // From here writeSoon() starts nothing, while queue() still gathers events and changes for
    // finish() to write.
    m_finishing = true;
}

void AlertService::writeSoon()
{
    // While m_retry runs, new events wait for it, so a failing database is tried about once a
    // second and not at every batch.
    if (m_writing || m_retry.isActive() || m_finishing)
        return;
    if (m_pending.empty() && m_dirty.isEmpty() && m_forgotten.isEmpty())
        return;
    write();
}

// Moves everything waiting into one job for the writer. Whatever arrives while that job is out
// gathers in the emptied containers and goes with the next write.
void AlertService::write()
{
    if (m_writing)
        return;
    QList<AlertEvent> events(m_pending.begin(), m_pending.end());
    m_pending.clear();
    QList<VehicleAlertState> states;
    // A vehicle the engine no longer has a state for is passed over.
    for (int v : std::as_const(m_dirty))
        if (const auto s = m_engine.state(v))
            states.append(*s);
    m_dirty.clear();
    QList<int> forgotten = std::exchange(m_forgotten, {});
    if (events.isEmpty() && states.isEmpty() && forgotten.isEmpty())
        return;
    // The copies in the flight members let finish() send this job again if its completion has not
    // arrived by shutdown.
    m_writing = true;
    m_flightEvents = events;
    m_flightStates = states;
    m_flightForgotten = forgotten;
    // Filled by the database part and read by the completion. The lists are captured by value, so
    // the job does not touch members that the event thread may be changing.
    auto stored = std::make_shared<QList<AlertEvent>>();
    m_writer.runBetweenBatches(
        [events, states, forgotten, stored](Store& store) -> Result<qint64> {
            const Result<QList<AlertEvent>> written = store.writeAlerts(events, states, forgotten);
            if (!written)
                return written.failure();
            *stored = written.value();
            return qint64(stored->size());
        },
        [this, events, states, forgotten, stored](const Result<qint64>& done) {
            if (!m_writing)
                return; // finish() took it over
            m_writing = false;
            // Going backwards with push_front keeps the order: events 1, 2 put back before a
            // waiting 3 give 1, 2, 3.
            if (!done) {
                // Written again, first, once the database takes them.
                for (auto it = events.crbegin(); it != events.crend(); ++it)
                    m_pending.push_front(*it);
                // Just the numbers go back, so the retry writes each vehicle's newest state and
                // not the one that failed.
                for (const VehicleAlertState& s : states)
                    m_dirty.insert(s.vehicle);
                m_forgotten += forgotten;
                m_retry.start(1000);
                return;
            }
            m_stored += stored->size();
            if (!stored->isEmpty())
                emit eventsStored(*stored);
            // Sends what gathered while this write was out; with nothing waiting it returns at
            // once.
            writeSoon();
        });
}

QList<AlertEvent> AlertService::finish(Store& store)
{
    m_tick.stop();
    m_retry.stop();
    m_poll.stop();
    // A write handed to the writer and never run (or not known to have run) goes again: an event
    // stored already is not stored twice.
    QList<AlertEvent> events = m_writing ? m_flightEvents : QList<AlertEvent>();
    // Events in flight are older than the waiting ones, so they come first.
    events.append(QList<AlertEvent>(m_pending.begin(), m_pending.end()));
    if (m_writing) {
        for (const VehicleAlertState& s : std::as_const(m_flightStates))
            m_dirty.insert(s.vehicle);
        m_forgotten += m_flightForgotten;
    }
    // Should the completion of the old write still run, it sees false and returns without putting
    // anything back or counting twice.
    m_writing = false;
    QList<VehicleAlertState> states;
    for (int v : std::as_const(m_dirty))
        if (const auto s = m_engine.state(v))
            states.append(*s);
    if (events.isEmpty() && states.isEmpty() && m_forgotten.isEmpty())
        return {};
    const Result<QList<AlertEvent>> written = store.writeAlerts(events, states, m_forgotten);
    if (!written)
        logLine(QStringLiteral("alerts: %1 events not stored at the end: %2")
                    .arg(events.size())
                    .arg(written.failure().description));
    // Emptied whether or not the write succeeded, since this is the last attempt; a failure gives
    // back an empty list.
    m_pending.clear();
    m_dirty.clear();
    m_forgotten.clear();
    if (!written)
        return {};
    m_stored += written.value().size();
    return written.value();
}

void AlertService::pollFences()
{
    // One read at a time: when the database is slow, timer shots do not pile up jobs.
    if (m_polling)
        return;
    m_polling = true;
    struct Read
    {
        qint64 version = -1;
        QList<Fence> fences;
        bool changed = false;
    };
    auto read = std::make_shared<Read>();
    // Copied here because the job runs on the database thread, while m_fencesVersion belongs to
    // the event thread.
    const qint64 known = m_fencesVersion;
    m_writer.runBetweenBatches(
        [read, known](Store& store) -> Result<qint64> {
            const Result<qint64> version = store.fencesVersion();
            if (!version)
                return version.failure();
            read->version = version.value();
            // The usual case costs one version read; `changed` stays false and the engine is left
            // alone.
            if (version.value() == known)
                return 0;
            const Result<QList<Fence>> fences = store.fences();
            if (!fences)
                return fences.failure();
            read->fences = fences.value();
            read->changed = true;
            return 1;
        },
        [this, read](const Result<qint64>& done) {
            // Cleared on failure too, so the next timer shot tries again.
            m_polling = false;
            if (done && read->changed)
                useFences(read->fences, read->version);
        });
}

void AlertService::useFences(const QList<Fence>& fences, qint64 version)
{
    m_fencesVersion = version;
    m_engine.setFences(fences);
    // No new events, but any state changes the engine reports after taking the fences are
    // collected and written.
    queue({});
    emit fencesChanged();
}

QJsonObject AlertService::fences() const
{
    QJsonArray features;
    // Answered from the engine's fences in memory, without a database read.
    for (const Fence& f : m_engine.fences())
        features.append(f.toGeoJson());
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("FeatureCollection")},
                       {QStringLiteral("features"), features}};
}

QJsonObject AlertService::rules() const
{
    return m_engine.rules().toJson();
}

void AlertService::saveFence(const QJsonObject& feature, std::optional<qint64> id,
                             const QString& desk, Reply reply)
{
    Result<Fence> parsed = fenceFromGeoJson(feature);
    if (!parsed) {
        reply(400, error(parsed.failure().description));
        return;
    }
    Fence fence = parsed.value();
    // An id of 0 marks a new fence; a given id means changing that one.
    fence.id = id.value_or(0);
    struct Saved
    {
        // Starts as a failure, so the completion can tell a stored fence from one that was not.
        Result<Fence> fence = Failure{};
        QList<Fence> all;
        qint64 version = -1;
    };
    auto saved = std::make_shared<Saved>();
    m_writer.runBetweenBatches(
        [fence, saved](Store& store) -> Result<qint64> {
            saved->fence = store.saveFence(fence);
            if (!saved->fence)
                return saved->fence.failure();
            const Result<qint64> version = store.fencesVersion();
            const Result<QList<Fence>> all = version ? store.fences() : version.failure();
            // The fence is stored by now, so a failed reread does not fail the request. The
            // version stays -1, the engine is not updated here, and the poll brings the change in.
            if (all) {
                saved->all = all.value();
                saved->version = version.value();
            }
            return saved->fence.value().id;
        },
        [this, saved, reply, desk, isNew = !id](const Result<qint64>& done) {
            if (!done) {
                // A refusal by the store is the sender's to correct: 404 when its text begins with
                // "there is no fence", otherwise 400. Other failures give 503. The 404 rests on
                // that wording, so the two must change together.
                const bool refused =
                    saved->fence.ok() ? false : saved->fence.failure().code == kRecordsRefused;
                const QString why = saved->fence.ok() ? done.failure().description
                                                      : saved->fence.failure().description;
                reply(refused ? (why.startsWith(QLatin1String("there is no fence")) ? 404 : 400)
                              : 503,
                      error(why));
                return;
            }
            logLine(QStringLiteral("fence %1 \"%2\" %3 by %4")
                        .arg(saved->fence.value().id)
                        .arg(saved->fence.value().name,
                             isNew ? QStringLiteral("added") : QStringLiteral("changed"),
                             deskName(desk)));
            if (saved->version >= 0)
                useFences(saved->all, saved->version);
            reply(200, saved->fence.value().toGeoJson());
        });
}

void AlertService::deleteFence(qint64 id, const QString& desk, Reply reply)
{
    auto deleted = std::make_shared<bool>(false);
    m_writer.runBetweenBatches(
        [id, deleted](Store& store) -> Result<qint64> {
            const Result<bool> gone = store.deleteFence(id);
            if (!gone)
                return gone.failure();
            *deleted = gone.value();
            return 0;
        },
        [this, id, deleted, desk, reply](const Result<qint64>& done) {
            if (!done) {
                reply(503, error(done.failure().description));
                return;
            }
            // The job succeeded but found nothing to delete, which is kept apart from a database
            // failure by the shared flag.
            if (!*deleted) {
                reply(404, error(QStringLiteral("there is no fence %1").arg(id)));
                return;
            }
            logLine(QStringLiteral("fence %1 deleted by %2").arg(id).arg(deskName(desk)));
            // The engine learns of the deletion through this read, and the reply does not wait for
            // it. If a poll is already running the call does nothing, and a later one picks up the
            // new version.
            pollFences();
            reply(200, QJsonObject{{QStringLiteral("deleted"), double(id)}});
        });
}

void AlertService::acknowledge(const QJsonObject& body, const QString& desk, Reply reply)
{
    const bool all = body.value(QStringLiteral("all")).toBool();
    const QJsonValue idValue = body.value(all ? QStringLiteral("up_to") : QStringLiteral("id"));
    const double number = idValue.toDouble(-1);
    // JSON numbers are doubles, so the id is checked before it is converted: text, 0 and 2.5 are
    // refused, and 9e15 stays below 2^53, up to which a double holds every whole number exactly.
    if (!idValue.isDouble() || number < 1 || number != std::floor(number) || number > 9e15) {
        reply(400, error(all ? QStringLiteral("acknowledging all wants up_to, the newest event "
                                              "id seen")
                             : QStringLiteral("acknowledging wants id, an event's id")));
        return;
    }
    const qint64 id = qint64(number);
    const QString by = deskName(desk);
    // Taken once, so the store and the acknowledged signal carry the same time.
    const QDateTime at = QDateTime::currentDateTimeUtc();
    m_writer.runBetweenBatches(
        [id, all, by, at](Store& store) { return store.acknowledge(id, all, by, at); },
        [this, id, all, by, at, reply](const Result<qint64>& done) {
            if (!done) {
                reply(503, error(done.failure().description));
                return;
            }
            QJsonObject ack{{QStringLiteral("by"), by},
                            {QStringLiteral("at"), at.toString(Qt::ISODateWithMs)}};
            ack.insert(all ? QStringLiteral("up_to") : QStringLiteral("id"), double(id));
            // When nothing was changed the reply is still 200, with a count of 0, but the signal
            // is not sent.
            if (done.value() > 0)
                emit acknowledged(ack);
            reply(200, QJsonObject{{QStringLiteral("acknowledged"), double(done.value())}});
        });
}

} // namespace fleet
