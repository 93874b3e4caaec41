#include "fleet/ingest/BatchWriter.h"

#include "fleet/core/Log.h"

#include <QMetaMethod>

namespace fleet {

BatchWriter::BatchWriter(Store& store, QObject* parent) : QObject(parent), m_store(store)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_down)
            retry();
        else
            flush();
    });
}

void BatchWriter::schedule(int ms)
{
    if (!m_timer.isActive())
        m_timer.start(ms);
}

void BatchWriter::add(StoredRecord record)
{
    if (qsizetype(m_queue.size()) >= m_maxQueued) {
        if (m_dropped == 0 || (m_down && m_droppedWhileDown == 0))
            logLine(
                QStringLiteral("queue full (%1 reports): dropping the oldest").arg(m_maxQueued));
        m_queue.pop_front();
        ++m_dropped;
        ++m_droppedWhileDown;
    }
    m_queue.push_back(std::move(record));
    if (m_down)
        return;
    // A large queue (a log being caught up) is written without waiting for the interval.
    schedule(qsizetype(m_queue.size()) >= kRecordsPerTransaction ? 0 : m_flushIntervalMs);
}

void BatchWriter::setFollowState(const FollowState& state)
{
    m_followStates.insert(state.path, state);
    if (!m_down)
        schedule(m_flushIntervalMs);
}

bool BatchWriter::flush()
{
    while (!m_queue.empty() || !m_followStates.isEmpty()) {
        if (!writeSome())
            return false;
    }
    return true;
}

bool BatchWriter::writeSome()
{
    const qsizetype n = std::min<qsizetype>(qsizetype(m_queue.size()), kRecordsPerTransaction);
    const QList<StoredRecord> batch(m_queue.begin(), m_queue.begin() + n);
    const bool last = n == qsizetype(m_queue.size());
    const QList<FollowState> states = last ? m_followStates.values() : QList<FollowState>();

    Result<WriteOutcome> outcome = m_store.write(batch, states);
    QList<Position> written;
    const bool live = isSignalConnected(QMetaMethod::fromSignal(&BatchWriter::batchStored));
    if (!outcome) {
        // The server may have restarted under us: a fresh connection tells a lost database from a
        // record it refuses.
        if (MaybeFailure lost = m_store.reconnect()) {
            if (!m_down) {
                m_down = true;
                logLine(QStringLiteral("%1; keeping up to %2 reports and retrying every %3 s")
                            .arg(outcome.failure().description)
                            .arg(m_maxQueued)
                            .arg(kRetryIntervalMs / 1000));
            }
            m_timer.stop();
            m_timer.start(kRetryIntervalMs);
            return false;
        }
        outcome = m_store.write(batch, states);
        if (!outcome) {
            logLine(QStringLiteral("%1; writing the batch record by record")
                        .arg(outcome.failure().description));
            WriteOutcome total;
            for (const StoredRecord& record : batch) {
                const Result<WriteOutcome> one = m_store.write({record}, {});
                if (one) {
                    if (live && one.value().stored > 0)
                        written.append(record.position);
                    total.stored += one.value().stored;
                    total.duplicates += one.value().duplicates;
                } else {
                    ++m_refused;
                }
            }
            if (!states.isEmpty())
                (void)m_store.write({}, states);
            outcome = total;
        }
    }
    if (live && written.isEmpty() && outcome.value().stored == n) {
        for (const StoredRecord& record : batch)
            written.append(record.position);
    }
    m_queue.erase(m_queue.begin(), m_queue.begin() + n);
    if (last)
        m_followStates.clear();
    m_stored += outcome.value().stored;
    m_duplicates += outcome.value().duplicates;
    if (outcome.value().stored > 0)
        emit positionsStored(outcome.value().stored);
    if (!written.isEmpty())
        emit batchStored(written);
    return true;
}

void BatchWriter::retry()
{
    if (MaybeFailure f = m_store.reconnect()) {
        m_timer.start(kRetryIntervalMs);
        return;
    }
    const qsizetype waiting = qsizetype(m_queue.size());
    m_down = false;
    if (!flush())
        return;
    logLine(QStringLiteral("database %1 is back: wrote %2 reports kept while it was away, "
                           "dropped %3")
                .arg(m_store.location().display)
                .arg(waiting)
                .arg(m_droppedWhileDown));
    m_droppedWhileDown = 0;
}

} // namespace fleet
