#pragma once
// Between the ingest and the store: records are queued and written in one transaction per batch,
// at least every 200 ms, so a datagram never waits for the disk or the server.
//
// The writes run on a database thread of their own, with a connection of their own: a server that
// stops answering blocks a connect for up to its two-second timeout, and the UDP sockets must be
// read all the while. One batch is in flight at a time; the queue stays on the caller's thread.
//
// When a write fails the writer reconnects at once; if the database is still there, the batch is
// written again record by record and records it refuses are dropped and counted. If it is gone,
// the batch goes back to the queue, which keeps growing up to a bound (beyond it the oldest
// records are dropped and counted), and the writer retries every 2 s, saying all of it in the log.

#include "fleet/store/Store.h"

#include <QHash>
#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <memory>

namespace fleet {

class StoreWorker;

struct BatchResult
{
    bool written = false; // false: the database is unreachable, nothing of the batch was stored
    QString failure;      // why, when a write failed (also when record by record worked)
    WriteOutcome outcome;
    int refused = 0; // records the database refused, dropped
    // Written record by record: the indexes of the records that were stored, in order.
    bool recordByRecord = false;
    QList<qsizetype> storedRecords;
};

class BatchWriter : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFlushIntervalMs = 200;
    static constexpr int kRetryIntervalMs = 2000;
    static constexpr qsizetype kDefaultMaxQueued = 500'000;
    static constexpr qsizetype kRecordsPerTransaction = 20'000;
    // Readers that can wait (a followed log) stop adding at this many queued records and go on
    // at roomAgain(), so a backlog never pushes live datagrams out of the queue's bound.
    static constexpr qsizetype kPauseReadersAt = 2 * kRecordsPerTransaction;

    // Opens a connection of its own to store's database, on the database thread.
    explicit BatchWriter(Store& store, QObject* parent = nullptr);
    explicit BatchWriter(const DatabaseLocation& location, QObject* parent = nullptr);
    ~BatchWriter() override;

    void add(StoredRecord record);
    // Written with the records queued before it, in the same transaction.
    void setFollowState(const FollowState& state);

    // Writes everything queued now and waits for it; false when the database is unreachable and
    // records stay queued.
    bool flush();

    void setMaxQueued(qsizetype max) { m_maxQueued = max; }
    // How long the first record of a batch may wait (at most kFlushIntervalMs); live views ask
    // for less.
    void setFlushInterval(int ms) { m_flushIntervalMs = std::clamp(ms, 0, kFlushIntervalMs); }
    qsizetype queued() const { return qsizetype(m_queue.size()) + m_inFlight.size(); }
    qint64 storedCount() const { return m_stored; }
    qint64 duplicateCount() const { return m_duplicates; }
    qint64 droppedCount() const { return m_dropped; }
    qint64 refusedCount() const { return m_refused; }
    bool databaseDown() const { return m_down; }
    // False while readers that can wait should hold back (see kPauseReadersAt).
    bool hasRoom() const { return queued() < std::min(kPauseReadersAt, m_maxQueued / 2); }

signals:
    // After each batch written, when hasRoom(): paused readers go on.
    void roomAgain();
    void positionsStored(int count);
    // The positions of a batch just committed, in the order they arrived (for live views). A
    // batch in which the store found records it already had is not given: which ones is unknown.
    void batchStored(const QList<fleet::Position>& positions);

private:
    void schedule(int ms);
    // Hands the next batch to the database thread (nothing when one is in flight).
    void startBatch();
    void takeBatch(QList<StoredRecord>& records, QList<FollowState>& states);
    void finishBatch(const BatchResult& result);
    void enforceBound();

    DatabaseLocation m_location;
    QThread m_thread;
    StoreWorker* m_worker = nullptr;
    std::deque<StoredRecord> m_queue;
    QHash<QString, FollowState> m_followStates;
    QList<StoredRecord> m_inFlight;
    QList<FollowState> m_inFlightStates;
    bool m_busy = false;
    QTimer m_timer;
    QElapsedTimer m_waiting; // since the first record of the queue was added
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
