#include "fleet/ingest/BatchWriter.h"

#include "fleet/core/Log.h"
#include "fleet/ingest/Spool.h"
#include "fleet/store/DatabaseThread.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

namespace fleet {

// One piece of work handed to the database thread, and its answer. The answer comes back through
// the event queue; finish() (with no event loop running) waits on the condition instead.
struct BatchWriter::Pending
{
    QMutex lock;
    QWaitCondition done;
    bool finished = false;
    bool consumed = false; // taken by finish() or by the queued call, whichever came first
    bool task = false;
    BatchResult result;
    std::optional<Result<qint64>> taskResult;
};

namespace {

// The database thread's side of a batch.
BatchResult writeBatch(DatabaseThread& db, Store* store, const QString& openFailure,
                       const QList<StoredRecord>& records, const QList<FollowState>& states)
{
    BatchResult result;
    auto unavailable = [&](const QString& why) {
        result.unavailable = true;
        result.failure = why;
        db.closeStore();
        return result;
    };
    if (!store)
        return unavailable(openFailure);
    if (!db.fileStillAtPath()) {
        result.notice = QStringLiteral("the store file %1 was removed or replaced: opening the "
                                       "file at that path")
                            .arg(db.location().sqlitePath);
        result.storeReplaced = true;
        return unavailable(QStringLiteral("the store file was removed or replaced"));
    }
    db.statementStarted();
    Result<WriteOutcome> outcome = store->write(records, states);
    db.statementEnded();
    if (outcome) {
        QString now;
        if (!db.fileStillAtPath(&now)) {
            // Committed into a file that no longer has a name: written again into the one at the
            // path.
            result.notice = QStringLiteral("the store file %1 was removed or replaced while "
                                           "writing: writing the batch again into the file at "
                                           "that path")
                                .arg(db.location().sqlitePath);
            result.storeReplaced = true;
            return unavailable(QStringLiteral("the store file was removed or replaced"));
        }
        result.handled = records.size();
        result.statesWritten = true;
        result.outcome = outcome.value();
        result.identity = db.openedIdentity();
        return result;
    }
    result.failure = outcome.failure().description;
    if (outcome.failure().code != kRecordsRefused)
        return unavailable(result.failure);
    // Some record is refused for what it holds: each alone, the refused ones dropped.
    result.recordByRecord = true;
    result.outcome.ids = QList<qint64>(records.size(), 0);
    for (qsizetype i = 0; i < records.size(); ++i) {
        db.statementStarted();
        const Result<WriteOutcome> one = store->write({records[i]}, {});
        db.statementEnded();
        if (one) {
            if (one.value().stored > 0) {
                result.storedRecords.append(i);
                result.outcome.ids[i] = one.value().ids.value(0);
            }
            result.outcome.stored += one.value().stored;
            result.outcome.duplicates += one.value().duplicates;
        } else if (one.failure().code == kRecordsRefused) {
            ++result.refused;
        } else {
            result.handled = i;
            result.unavailable = true;
            result.failure = one.failure().description;
            db.closeStore();
            return result;
        }
        result.handled = i + 1;
    }
    if (!states.isEmpty()) {
        db.statementStarted();
        const Result<WriteOutcome> written = store->write({}, states);
        db.statementEnded();
        result.statesWritten = written.ok();
    } else {
        result.statesWritten = true;
    }
    result.identity = db.openedIdentity();
    return result;
}

} // namespace

BatchWriter::BatchWriter(Store& store, QObject* parent) : BatchWriter(store.location(), parent) {}

BatchWriter::BatchWriter(const DatabaseLocation& location, QObject* parent)
    : QObject(parent), m_location(location),
      m_db(std::make_unique<DatabaseThread>(location, QStringLiteral("database")))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &BatchWriter::dispatch);
    connect(m_db.get(), &DatabaseThread::statementCut, this,
            [](const QString& what) { logLine(what); });
}

BatchWriter::~BatchWriter()
{
    if (!m_db->stop(DatabaseThread::kStopWaitMs)) {
        m_stuck = true;
        (void)m_db.release(); // a thread stuck in the database is left behind with its object
    }
}

void BatchWriter::setSpool(std::unique_ptr<Spool> spool)
{
    QMutexLocker lock(&m_spoolLock);
    m_spool = std::move(spool);
    if (!m_spool)
        return;
    for (const QString& note : m_spool->takeNotes())
        logLine(note);
    if (!m_spool->isEmpty()) {
        m_spoolOldestMs = nowMs();
        logLine(QStringLiteral("%1 records wait in the spool %2 from an earlier run: writing them "
                               "first")
                    .arg(m_spool->recordCount())
                    .arg(m_spool->folder()));
        schedule(0);
    }
}

void BatchWriter::setSpoolFolder(const QString& folder, qint64 maxBytes)
{
    m_spoolFolder = folder;
    m_spoolMaxBytes = maxBytes;
    if (QFileInfo::exists(folder))
        (void)ensureSpool();
}

bool BatchWriter::ensureSpool()
{
    if (m_spool)
        return true;
    if (m_spoolFolder.isEmpty())
        return false;
    SpoolOptions options;
    options.maxBytes = m_spoolMaxBytes;
    options.segmentBytes = std::min(options.segmentBytes, std::max<qint64>(m_spoolMaxBytes / 4, 1 << 20));
    Result<std::unique_ptr<Spool>> opened = Spool::open(m_spoolFolder, options);
    if (!opened) {
        if (m_spoolProblem != opened.failure().description)
            logLine(QStringLiteral("%1; records wait in memory up to the bound")
                        .arg(opened.failure().description));
        m_spoolProblem = opened.failure().description;
        return false;
    }
    setSpool(std::move(const_cast<std::unique_ptr<Spool>&>(opened.value())));
    return true;
}

bool BatchWriter::spoolEmpty() const
{
    QMutexLocker lock(&m_spoolLock);
    return !m_spool || m_spool->isEmpty();
}

qsizetype BatchWriter::spoolCount() const
{
    QMutexLocker lock(&m_spoolLock);
    return m_spool ? m_spool->recordCount() : 0;
}

void BatchWriter::setStatementBound(int ms)
{
    m_db->setStatementBound(ms);
}

void BatchWriter::schedule(int ms)
{
    if (!m_timer.isActive())
        m_timer.start(ms);
}

qint64 BatchWriter::bytesOf(const StoredRecord& record)
{
    const Position& p = record.position;
    return 160 + (p.raw ? p.raw->size() : 0) +
           2 * (p.text.size() + p.field5.size() + p.field6.size() + p.station.size() +
                record.origin.size());
}

void BatchWriter::enforceBound()
{
    while ((qsizetype(m_queue.size()) + m_inFlight.size() > m_maxQueued ||
            m_queuedBytes > m_maxQueuedBytes) &&
           !m_queue.empty()) {
        if (m_dropped == 0 || (m_down && m_droppedWhileDown == 0))
            logLine(QStringLiteral("queue full (%1 reports or %2 MiB): dropping the oldest")
                        .arg(m_maxQueued)
                        .arg(m_maxQueuedBytes >> 20));
        m_queuedBytes -= m_queue.front().bytes;
        m_queue.pop_front();
        ++m_dropped;
        ++m_droppedWhileDown;
    }
}

void BatchWriter::add(StoredRecord record)
{
    const qint64 bytes = bytesOf(record);
    m_queuedBytes += bytes;
    m_queue.push_back(Queued{std::move(record), nowMs(), bytes});
    enforceBound();
    if (m_down) {
        spoolIfDue();
        if (!m_busy && !m_timer.isActive())
            m_timer.start(m_retryMs); // the next try, should nothing else have been waiting
        return;
    }
    // A large queue (a log being caught up) is written without waiting for the interval.
    schedule(qsizetype(m_queue.size()) >= kRecordsPerTransaction ? 0 : m_flushIntervalMs);
}

void BatchWriter::setFollowState(const FollowState& state)
{
    m_followStates.insert(state.path, state);
    if (!m_down)
        schedule(m_flushIntervalMs);
}

void BatchWriter::runBetweenBatches(std::function<Result<qint64>(Store&)> task,
                                    std::function<void(const Result<qint64>&)> done)
{
    m_tasks.push_back(Task{std::move(task), std::move(done)});
    if (!m_down)
        schedule(0);
}

void BatchWriter::takeBatch()
{
    const qsizetype n = std::min<qsizetype>(qsizetype(m_queue.size()), kRecordsPerTransaction);
    m_inFlight.reserve(n);
    m_inFlightSince.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        m_queuedBytes -= m_queue.front().bytes;
        m_inFlight.append(std::move(m_queue.front().record));
        m_inFlightSince.append(m_queue.front().sinceMs);
        m_queue.pop_front();
    }
    // Follow states go with the transaction that empties the queue: a state never gets ahead of
    // records that would still be lost in a crash.
    if (m_queue.empty()) {
        m_inFlightStates = m_followStates.values();
        m_followStates.clear();
    }
}

void BatchWriter::dispatch()
{
    if (m_busy)
        return;
    const bool records = !m_queue.empty() || !m_followStates.isEmpty() || !spoolEmpty();
    // Maintenance and batches take turns, so neither holds the other up for long.
    if (!m_tasks.empty() && (!records || !m_lastWasTask) && !m_down)
        runTask();
    else if (records)
        startBatch();
}

void BatchWriter::runTask()
{
    m_busy = true;
    m_lastWasTask = true;
    auto pending = std::make_shared<Pending>();
    pending->task = true;
    m_pending = pending;
    Task task = std::move(m_tasks.front());
    m_tasks.pop_front();
    DatabaseThread* db = m_db.get();
    db->post([this, db, pending, run = std::move(task.run),
              done = std::move(task.done)](Store* store, const QString& failure) {
        Result<qint64> result = Failure{kDatabaseUnavailable, failure};
        if (store) {
            db->statementStarted();
            result = run(*store);
            db->statementEnded();
        }
        {
            QMutexLocker lock(&pending->lock);
            pending->taskResult = result;
            pending->finished = true;
            pending->done.wakeAll();
        }
        QMetaObject::invokeMethod(this, [this, pending, done] {
            if (pending->consumed)
                return;
            pending->consumed = true;
            m_busy = false;
            m_pending.reset();
            if (done)
                done(*pending->taskResult);
            if (!m_tasks.empty() || !m_queue.empty() || !m_followStates.isEmpty())
                schedule(0);
        });
    });
}

void BatchWriter::startBatch()
{
    m_busy = true;
    m_lastWasTask = false;
    auto pending = std::make_shared<Pending>();
    m_pending = pending;
    DatabaseThread* db = m_db.get();

    auto complete = [this, pending](BatchResult result) {
        {
            QMutexLocker lock(&pending->lock);
            pending->result = std::move(result);
            pending->finished = true;
            pending->done.wakeAll();
        }
        QMetaObject::invokeMethod(this, [this, pending] {
            if (pending->consumed)
                return;
            pending->consumed = true;
            finishBatch(pending->result);
        });
    };

    if (!spoolEmpty()) {
        // What waits in the spool is older than the queue: it goes first, in order.
        m_inFlightFromSpool = true;
        Spool* spool = m_spool.get();
        QMutex* spoolLock = &m_spoolLock;
        db->post([db, spool, spoolLock, complete](Store* store, const QString& failure) {
            QList<StoredRecord> records;
            {
                QMutexLocker lock(spoolLock);
                records = spool->takeBatch(kRecordsPerTransaction);
            }
            BatchResult result = writeBatch(*db, store, failure, records, {});
            QMutexLocker lock(spoolLock);
            if (!result.unavailable && result.handled == records.size()) {
                // At once after the transaction: a crash in between would store the batch's
                // datagrams twice.
                if (MaybeFailure f = spool->commitTaken())
                    result.notice = f->description;
                const QStringList notes = spool->takeNotes();
                if (!notes.isEmpty())
                    result.notice += (result.notice.isEmpty() ? QString() : QStringLiteral("; ")) +
                                     notes.join(QStringLiteral("; "));
                // The positions the store took, with their row ids.
                for (qsizetype i = 0; i < records.size(); ++i) {
                    if (result.outcome.ids.value(i) == 0)
                        continue;
                    result.replayed.append(records[i].position);
                    result.replayed.last().id = result.outcome.ids[i];
                }
            } else {
                spool->abandonTaken();
                result.handled = 0;
            }
            lock.unlock();
            complete(std::move(result));
        });
        return;
    }
    m_inFlightFromSpool = false;
    takeBatch();
    db->post([db, complete, records = m_inFlight, states = m_inFlightStates](
                 Store* store, const QString& failure) {
        complete(writeBatch(*db, store, failure, records, states));
    });
}

void BatchWriter::writingStopped(const QString& reason)
{
    if (!m_down) {
        m_down = true;
        m_downSinceMs = nowMs();
        m_retryMs = kFirstRetryMs;
        logLine(QStringLiteral("%1; keeping the records (up to %2 in memory%3) and trying again")
                    .arg(reason)
                    .arg(m_maxQueued)
                    .arg(m_spool ? QStringLiteral(", then in the spool") : QString()));
    } else {
        m_retryMs = std::min(m_retryMs * 2, kLongestRetryMs);
    }
    m_downReason = reason;
}

void BatchWriter::finishBatch(const BatchResult& result)
{
    m_busy = false;
    m_pending.reset();
    if (!result.notice.isEmpty())
        logLine(result.notice);
    if (result.storeReplaced)
        ++m_storeReplaced;
    if (!result.identity.isEmpty())
        m_identity = result.identity;

    QList<Position> live;
    const bool wantLive = isSignalConnected(QMetaMethod::fromSignal(&BatchWriter::batchStored));
    if (m_inFlightFromSpool) {
        if (wantLive)
            live = result.replayed;
        if (!result.unavailable) {
            m_replayed += result.handled;
            if (spoolEmpty()) {
                logLine(QStringLiteral("the spool is written out: %1 records from it stored")
                            .arg(m_replayed));
                m_replayed = 0;
            }
        }
    } else {
        // What could not be written goes back to the front of the queue, in order; newer follow
        // states win over the batch's.
        for (qsizetype i = m_inFlight.size() - 1; i >= result.handled; --i) {
            const qint64 bytes = bytesOf(m_inFlight[i]);
            m_queuedBytes += bytes;
            m_queue.push_front(Queued{std::move(m_inFlight[i]), m_inFlightSince[i], bytes});
        }
        if (!result.statesWritten)
            for (const FollowState& state : std::as_const(m_inFlightStates))
                if (!m_followStates.contains(state.path))
                    m_followStates.insert(state.path, state);
        if (wantLive) {
            // The positions the store took (not those it had already), with their row ids.
            for (qsizetype i = 0; i < result.handled; ++i) {
                if (result.outcome.ids.value(i) == 0)
                    continue;
                live.append(m_inFlight[i].position);
                live.last().id = result.outcome.ids[i];
            }
        }
        m_inFlight.clear();
        m_inFlightSince.clear();
        m_inFlightStates.clear();
    }
    if (result.refused > 0)
        logLine(QStringLiteral("%1; %2 records refused by the database and dropped")
                    .arg(result.failure)
                    .arg(result.refused));
    m_refused += result.refused;
    m_stored += result.outcome.stored;
    m_duplicates += result.outcome.duplicates;

    if (result.unavailable) {
        enforceBound();
        writingStopped(result.failure);
        spoolIfDue();
        m_timer.stop();
        // A file replaced under us is opened again at once; anything else waits a little longer
        // each time.
        m_timer.start(result.storeReplaced ? 0 : m_retryMs);
        return;
    }
    if (m_down) {
        const qsizetype waiting = qsizetype(m_queue.size()) + spoolCount();
        logLine(QStringLiteral("database %1 writes again after %2 s: %3 records waited%4")
                    .arg(m_location.display)
                    .arg((nowMs() - m_downSinceMs) / 1000)
                    .arg(result.handled + waiting)
                    .arg(m_droppedWhileDown > 0
                             ? QStringLiteral(", %1 dropped by the queue's bound").arg(
                                   m_droppedWhileDown)
                             : QString()));
        m_down = false;
        m_downReason.clear();
        m_droppedWhileDown = 0;
        m_retryMs = kFirstRetryMs;
    }
    // More coming in than the database takes: the oldest go to the spool rather than be dropped
    // at the bound.
    spoolIfDue();
    if (result.outcome.stored > 0)
        emit positionsStored(result.outcome.stored);
    if (!live.isEmpty())
        emit batchStored(live);
    if (hasRoom())
        emit roomAgain();
    const bool spoolWaiting = !spoolEmpty();
    if (!m_queue.empty() || !m_followStates.isEmpty() || !m_tasks.empty() || spoolWaiting) {
        // What arrived during the write goes when its first record has waited the interval (at
        // once for a large queue): not straight away, which would split the traffic into twice
        // as many small transactions, each a batch of its own for the live views.
        m_timer.stop();
        const bool large = qsizetype(m_queue.size()) >= kRecordsPerTransaction;
        const qint64 waited = m_queue.empty() ? m_flushIntervalMs : nowMs() - m_queue.front().sinceMs;
        schedule(large || spoolWaiting || !m_tasks.empty() || m_queue.empty()
                     ? 0
                     : int(std::max<qint64>(0, m_flushIntervalMs - waited)));
    }
}

void BatchWriter::spoolIfDue()
{
    // Never beside a batch in flight: that may be the spool's own replay.
    if (m_queue.empty() || m_busy || (!m_spool && m_spoolFolder.isEmpty()))
        return;
    const bool half = qsizetype(m_queue.size()) >= m_maxQueued / 2 ||
                      m_queuedBytes >= m_maxQueuedBytes / 2;
    const bool old = nowMs() - m_queue.front().sinceMs >= kSpoolAfterMs;
    if ((!half && !old) || !ensureSpool())
        return;
    // The oldest records move to the spool (on the calling thread: it happens only while the
    // database cannot write, a batch at a time, and one fdatasync per batch).
    QList<StoredRecord> batch;
    const qsizetype n = std::min<qsizetype>(qsizetype(m_queue.size()), kRecordsPerTransaction);
    batch.reserve(n);
    for (qsizetype i = 0; i < n; ++i)
        batch.append(m_queue[size_t(i)].record);
    Result<SpoolAppended> appended = Failure{};
    {
        QMutexLocker lock(&m_spoolLock);
        appended = m_spool->append(batch);
    }
    if (!appended) {
        if (m_spoolProblem.isEmpty())
            logLine(QStringLiteral("%1; records wait in memory up to the bound")
                        .arg(appended.failure().description));
        m_spoolProblem = appended.failure().description;
        return;
    }
    if (appended.value().droppedRecords > 0)
        logLine(QStringLiteral("spool %1 full: its %2 oldest records dropped")
                    .arg(m_spool->folder())
                    .arg(appended.value().droppedRecords));
    if (!m_spoolProblem.isEmpty())
        logLine(QStringLiteral("spooling again into %1").arg(m_spool->folder()));
    m_spoolProblem.clear();
    for (qsizetype i = 0; i < n; ++i)
        m_queuedBytes -= m_queue[size_t(i)].bytes;
    m_queue.erase(m_queue.begin(), m_queue.begin() + n);
}

WriterHealth BatchWriter::health() const
{
    WriterHealth h;
    h.writing = !m_down;
    h.reason = m_downReason;
    qint64 spoolDropped = 0;
    {
        QMutexLocker lock(&m_spoolLock);
        h.spooled = m_spool ? m_spool->recordCount() : 0;
        spoolDropped = m_spool ? m_spool->droppedCount() : 0;
    }
    h.waiting = queued() + h.spooled;
    qint64 oldest = -1;
    if (!m_inFlightSince.isEmpty())
        oldest = m_inFlightSince.front();
    else if (!m_queue.empty())
        oldest = m_queue.front().sinceMs;
    if (oldest >= 0)
        h.oldestWaitMs = nowMs() - oldest;
    h.droppedOverflow = m_dropped + spoolDropped;
    h.droppedRefused = m_refused;
    h.spoolProblem = m_spoolProblem;
    h.storeIdentity = m_identity;
    h.storeReplaced = m_storeReplaced;
    return h;
}

bool BatchWriter::waitForPending(const QDeadlineTimer& deadline)
{
    std::shared_ptr<Pending> pending = m_pending;
    if (!pending)
        return true;
    QMutexLocker lock(&pending->lock);
    while (!pending->finished)
        if (!pending->done.wait(&pending->lock, deadline))
            return false;
    if (pending->consumed)
        return true;
    pending->consumed = true;
    lock.unlock();
    if (pending->task) {
        m_busy = false;
        m_pending.reset();
    } else {
        finishBatch(pending->result);
    }
    return true;
}

bool BatchWriter::writeAllNow(const QDeadlineTimer& startBy, const QDeadlineTimer& waitUntil)
{
    m_timer.stop();
    bool inTime = waitForPending(waitUntil);
    bool first = true;
    while (inTime && (first || !m_down) && !startBy.hasExpired() &&
           (!m_queue.empty() || !m_followStates.isEmpty() || !spoolEmpty())) {
        first = false;
        m_timer.stop();
        startBatch();
        inTime = waitForPending(waitUntil);
    }
    m_timer.stop();
    if (m_down)
        m_timer.start(m_retryMs);
    else if (!m_tasks.empty() || !m_queue.empty())
        schedule(0);
    m_stuck = !inTime;
    return inTime && !m_down && m_queue.empty() && m_followStates.isEmpty() && spoolEmpty();
}

bool BatchWriter::flush(int deadlineMs)
{
    const QDeadlineTimer deadline(deadlineMs);
    return writeAllNow(deadline, deadline);
}

bool BatchWriter::finish(int deadlineMs, int lastBatchMs)
{
    // No new batch starts after deadlineMs; the one in flight then gets until lastBatchMs, so
    // that a database that is only slow finishes it (spooling it while it may still commit would
    // store its datagrams twice).
    const QDeadlineTimer startBy(deadlineMs);
    const QDeadlineTimer waitUntil(std::max(deadlineMs, lastBatchMs));
    m_tasks.clear();
    bool inTime = true;
    if (!m_down) {
        writeAllNow(startBy, waitUntil);
        inTime = !m_stuck;
    } else {
        inTime = waitForPending(startBy);
    }
    m_timer.stop();
    m_stuck = !inTime;
    // What is left (the database cannot write, or not in time) goes to the spool.
    qsizetype left = qsizetype(m_queue.size());
    if (m_stuck && !m_inFlightFromSpool)
        left += m_inFlight.size();
    if (left == 0)
        return !m_stuck;
    (void)ensureSpool();
    QList<StoredRecord> rest;
    rest.reserve(left);
    if (m_stuck && !m_inFlightFromSpool)
        rest.append(m_inFlight); // may yet commit on the stuck thread: stored twice at worst
    for (Queued& q : m_queue)
        rest.append(std::move(q.record));
    m_queue.clear();
    m_queuedBytes = 0;
    if (m_spool) {
        // A stuck database thread holds no lock of the spool while it waits for the server (the
        // records it took and did not commit stay in the spool for the next start).
        QMutexLocker lock(&m_spoolLock);
        for (qsizetype start = 0; start < rest.size(); start += kRecordsPerTransaction) {
            const QList<StoredRecord> chunk = rest.mid(start, kRecordsPerTransaction);
            const Result<SpoolAppended> appended = m_spool->append(chunk);
            if (!appended) {
                m_spoolProblem = appended.failure().description;
                m_lostAtExit += chunk.size();
            } else {
                m_spooledAtExit += chunk.size();
            }
        }
    } else {
        m_lostAtExit = rest.size();
    }
    return !m_stuck && m_lostAtExit == 0;
}

} // namespace fleet
