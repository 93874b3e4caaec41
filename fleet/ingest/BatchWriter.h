#pragma once
// Between the ingest and the store: records are queued and written in one transaction per batch,
// at least every 200 ms, so a datagram never waits for the disk or the server.
//
// When a write fails the writer reconnects at once; if the database is still there, the batch is
// written again record by record and records it refuses are dropped and counted. If it is gone,
// the writer keeps queueing (up to a bound; beyond it the oldest records are dropped and counted)
// and retries every 2 s, saying all of it in the log.

#include "fleet/store/Store.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace fleet {

class BatchWriter : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFlushIntervalMs = 200;
    static constexpr int kRetryIntervalMs = 2000;
    static constexpr qsizetype kDefaultMaxQueued = 500'000;
    static constexpr qsizetype kRecordsPerTransaction = 20'000;

    explicit BatchWriter(Store& store, QObject* parent = nullptr);

    void add(StoredRecord record);
    // Written with the records queued before it, in the same transaction.
    void setFollowState(const FollowState& state);

    // Writes everything queued now (in transactions of kRecordsPerTransaction); false when the
    // database is unreachable and records stay queued.
    bool flush();

    void setMaxQueued(qsizetype max) { m_maxQueued = max; }
    // How long the first record of a batch may wait (at most kFlushIntervalMs); live views ask
    // for less.
    void setFlushInterval(int ms) { m_flushIntervalMs = std::clamp(ms, 0, kFlushIntervalMs); }
    qsizetype queued() const { return qsizetype(m_queue.size()); }
    qint64 storedCount() const { return m_stored; }
    qint64 duplicateCount() const { return m_duplicates; }
    qint64 droppedCount() const { return m_dropped; }
    qint64 refusedCount() const { return m_refused; }
    bool databaseDown() const { return m_down; }

signals:
    void positionsStored(int count);
    // The positions of a batch just committed, in the order they arrived (for live views). A
    // batch in which the store found records it already had is not given: which ones is unknown.
    void batchStored(const QList<fleet::Position>& positions);

private:
    bool writeSome();
    void schedule(int ms);
    void retry();

    Store& m_store;
    std::deque<StoredRecord> m_queue;
    QHash<QString, FollowState> m_followStates;
    QTimer m_timer;
    qsizetype m_maxQueued = kDefaultMaxQueued;
    int m_flushIntervalMs = kFlushIntervalMs;
    bool m_down = false;
    qint64 m_stored = 0;
    qint64 m_duplicates = 0;
    qint64 m_dropped = 0;
    qint64 m_droppedWhileDown = 0;
    qint64 m_refused = 0;
};

} // namespace fleet
