#include "fleet/ingest/BatchWriter.h"

#include "fleet/core/Log.h"

#include <QEventLoop>
#include <QMetaMethod>

namespace fleet {

// The database thread's side: its own connection, opened on first use and again after a loss.
class StoreWorker : public QObject
{
public:
    explicit StoreWorker(DatabaseLocation location) : m_location(std::move(location)) {}

    BatchResult write(const QList<StoredRecord>& records, const QList<FollowState>& states)
    {
        BatchResult result;
        if (!m_store) {
            Result<std::unique_ptr<Store>> opened = Store::open(m_location);
            if (!opened) {
                result.failure = opened.failure().description;
                return result;
            }
            m_store = std::move(const_cast<std::unique_ptr<Store>&>(opened.value()));
        }
        Result<WriteOutcome> outcome = m_store->write(records, states);
        if (outcome) {
            result.written = true;
            result.outcome = outcome.value();
            return result;
        }
        result.failure = outcome.failure().description;
        // The server may have restarted under us: a fresh connection tells a lost database from a
        // record it refuses.
        if (MaybeFailure lost = m_store->reconnect()) {
            m_store.reset();
            return result;
        }
        outcome = m_store->write(records, states);
        result.written = true;
        if (outcome) {
            result.outcome = outcome.value();
            result.failure.clear();
            return result;
        }
        result.recordByRecord = true;
        for (qsizetype i = 0; i < records.size(); ++i) {
            const Result<WriteOutcome> one = m_store->write({records[i]}, {});
            if (one) {
                if (one.value().stored > 0)
                    result.storedRecords.append(i);
                result.outcome.stored += one.value().stored;
                result.outcome.duplicates += one.value().duplicates;
            } else {
                ++result.refused;
            }
        }
        if (!states.isEmpty())
            (void)m_store->write({}, states);
        return result;
    }

    void close() { m_store.reset(); }

private:
    DatabaseLocation m_location;
    std::unique_ptr<Store> m_store;
};

BatchWriter::BatchWriter(Store& store, QObject* parent) : BatchWriter(store.location(), parent) {}

BatchWriter::BatchWriter(const DatabaseLocation& location, QObject* parent)
    : QObject(parent), m_location(location)
{
    m_worker = new StoreWorker(m_location);
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("database"));
    m_thread.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &BatchWriter::startBatch);
}

BatchWriter::~BatchWriter()
{
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void BatchWriter::schedule(int ms)
{
    if (!m_timer.isActive())
        m_timer.start(ms);
}

void BatchWriter::enforceBound()
{
    while (qsizetype(m_queue.size()) + m_inFlight.size() > m_maxQueued && !m_queue.empty()) {
        if (m_dropped == 0 || (m_down && m_droppedWhileDown == 0))
            logLine(
                QStringLiteral("queue full (%1 reports): dropping the oldest").arg(m_maxQueued));
        m_queue.pop_front();
        ++m_dropped;
        ++m_droppedWhileDown;
    }
}

void BatchWriter::add(StoredRecord record)
{
    if (m_queue.empty())
        m_waiting.start();
    m_queue.push_back(std::move(record));
    enforceBound();
    if (m_down)
        return; // the retry timer is running
    // A large queue (a log being caught up) is written without waiting for the interval.
    schedule(qsizetype(m_queue.size()) >= kRecordsPerTransaction ? 0 : m_flushIntervalMs);
}

void BatchWriter::setFollowState(const FollowState& state)
{
    m_followStates.insert(state.path, state);
    if (!m_down)
        schedule(m_flushIntervalMs);
}

void BatchWriter::takeBatch(QList<StoredRecord>& records, QList<FollowState>& states)
{
    const qsizetype n = std::min<qsizetype>(qsizetype(m_queue.size()), kRecordsPerTransaction);
    records.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        records.append(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    // Follow states go with the transaction that empties the queue: a state never gets ahead of
    // records that would still be lost in a crash.
    if (m_queue.empty()) {
        states = m_followStates.values();
        m_followStates.clear();
    }
}

void BatchWriter::startBatch()
{
    if (m_busy || (m_queue.empty() && m_followStates.isEmpty()))
        return;
    m_busy = true;
    takeBatch(m_inFlight, m_inFlightStates);
    QMetaObject::invokeMethod(m_worker, [this, records = m_inFlight, states = m_inFlightStates] {
        const BatchResult result = m_worker->write(records, states);
        QMetaObject::invokeMethod(
            this, [this, result] { finishBatch(result); }, Qt::QueuedConnection);
    });
}

void BatchWriter::finishBatch(const BatchResult& result)
{
    m_busy = false;
    if (!result.written) {
        // Back to the front of the queue, in order; newer follow states win over the batch's.
        for (auto it = m_inFlight.rbegin(); it != m_inFlight.rend(); ++it)
            m_queue.push_front(std::move(*it));
        for (const FollowState& state : std::as_const(m_inFlightStates))
            if (!m_followStates.contains(state.path))
                m_followStates.insert(state.path, state);
        m_inFlight.clear();
        m_inFlightStates.clear();
        enforceBound();
        if (!m_down) {
            m_down = true;
            logLine(QStringLiteral("%1; keeping up to %2 reports and retrying every %3 s")
                        .arg(result.failure)
                        .arg(m_maxQueued)
                        .arg(kRetryIntervalMs / 1000));
        }
        m_timer.stop();
        m_timer.start(kRetryIntervalMs);
        return;
    }
    const qsizetype written = m_inFlight.size();
    QList<Position> live;
    if (isSignalConnected(QMetaMethod::fromSignal(&BatchWriter::batchStored))) {
        if (result.recordByRecord) {
            for (const qsizetype i : result.storedRecords)
                live.append(m_inFlight[i].position);
        } else if (result.outcome.stored == written) {
            for (const StoredRecord& record : std::as_const(m_inFlight))
                live.append(record.position);
        }
    }
    m_inFlight.clear();
    m_inFlightStates.clear();
    if (result.refused > 0)
        logLine(QStringLiteral("%1; %2 records refused by the database and dropped")
                    .arg(result.failure)
                    .arg(result.refused));
    m_refused += result.refused;
    m_stored += result.outcome.stored;
    m_duplicates += result.outcome.duplicates;
    if (m_down) {
        m_down = false;
        logLine(QStringLiteral("database %1 is back: writing the %2 reports kept while it was "
                               "away; dropped %3")
                    .arg(m_location.display)
                    .arg(written + qsizetype(m_queue.size()))
                    .arg(m_droppedWhileDown));
        m_droppedWhileDown = 0;
    }
    if (result.outcome.stored > 0)
        emit positionsStored(result.outcome.stored);
    if (!live.isEmpty())
        emit batchStored(live);
    if (hasRoom())
        emit roomAgain();
    if (!m_queue.empty() || !m_followStates.isEmpty()) {
        // What arrived during the write goes when its first record has waited the interval (at
        // once for a large queue): not straight away, which would split the traffic into twice
        // as many small transactions, each a batch of its own for the live views.
        m_timer.stop();
        const bool large = qsizetype(m_queue.size()) >= kRecordsPerTransaction;
        const qint64 waited = m_waiting.isValid() ? m_waiting.elapsed() : m_flushIntervalMs;
        schedule(large || m_queue.empty() ? 0
                                          : int(std::max<qint64>(0, m_flushIntervalMs - waited)));
    }
}

bool BatchWriter::flush()
{
    m_timer.stop();
    // A batch in flight finishes first (its result arrives through this thread's event queue).
    while (m_busy) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    while (!m_queue.empty() || !m_followStates.isEmpty()) {
        m_busy = true;
        takeBatch(m_inFlight, m_inFlightStates);
        BatchResult result;
        QMetaObject::invokeMethod(
            m_worker, [&] { result = m_worker->write(m_inFlight, m_inFlightStates); },
            Qt::BlockingQueuedConnection);
        finishBatch(result);
        if (!result.written)
            return false;
    }
    m_timer.stop();
    return true;
}

} // namespace fleet
