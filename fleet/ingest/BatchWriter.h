#pragma once
// Between the ingest and the store: records are queued and written in one transaction per batch,
// at least every 200 ms, so a datagram never waits for the disk or the server.
//
// The writes run on a database thread with a connection of its own (DatabaseThread); the queue
// stays on the caller's thread, which never waits for the database. One batch is in flight at a
// time.
//
// A failed write is one of two things. The database refused records (a constraint, a value it
// cannot hold): the batch is written again record by record, and only the records it refuses are
// dropped, counted and logged. Or it cannot write now (disk full, locked, read-only, the server gone
// or silent, the file removed or replaced under us): the batch goes back to the front of the queue
// in order, and the writer tries again with a growing pause (a quarter of a second up to 5 s),
// saying so in one log line when writing stops and one when it goes on. Nothing is dropped for it
// but by the queue's bound (the oldest first, counted), and before that bound is reached the
// records move to the spool, a file that outlives the process (see Spool).
//
// The SQLite file is checked after each write: when the path no longer names the file the
// connection has open (the folder or the file removed, the file replaced), what was written went
// into a file nobody will read again; the batch is kept and written again into the file at the
// path, which the next write opens (and creates, schema and all, when it is gone).

#include "fleet/store/Store.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace fleet {

class DatabaseThread;
class Spool;

struct BatchResult
{
    // Records of the batch dealt with: stored, duplicates or refused. The rest (from this index on)
    // could not be written now and go back to the queue.
    qsizetype handled = 0;
    bool statesWritten = false;
    QString failure; // why the write failed, when it did (also when record by record worked)
    bool unavailable = false; // the database could not write now
    WriteOutcome outcome;
    int refused = 0; // records the database refused, dropped
    // Written record by record: the indexes of the records that were stored, in order.
    bool recordByRecord = false;
    QList<qsizetype> storedRecords;
    QString notice;   // a change the log should hear of (the store file replaced, reopened)
    bool storeReplaced = false;
    QString identity; // the store file's "device:inode" after the write (SQLite)
    QList<Position> replayed; // a batch from the spool: its stored positions, for the live views
};

// What the writer can say of itself, for the health answer.
struct WriterHealth
{
    bool writing = true;        // the last write went in
    QString reason;             // why not, when not
    qsizetype waiting = 0;      // records queued, in flight or spooled
    qint64 oldestWaitMs = 0;    // how long the oldest of them has waited (0 when none)
    qint64 droppedOverflow = 0; // by the queue's bound, or the spool's
    qint64 droppedRefused = 0;  // refused by the database
    qsizetype spooled = 0;
    QString spoolProblem; // why records cannot be spooled, when they cannot
    QString storeIdentity;
    qint64 storeReplaced = 0; // times the store file was found removed or replaced
};

class BatchWriter : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFlushIntervalMs = 200;
    static constexpr int kFirstRetryMs = 250;
    static constexpr int kLongestRetryMs = 5000;
    static constexpr qsizetype kDefaultMaxQueued = 500'000;
    static constexpr qsizetype kRecordsPerTransaction = 20'000;
    // Readers that can wait (a followed log) stop adding at this many queued records and go on
    // at roomAgain(), so a backlog never pushes live datagrams out of the queue's bound.
    static constexpr qsizetype kPauseReadersAt = 2 * kRecordsPerTransaction;
    // Records go to the spool once the queue holds half its bound, or its oldest has waited this
    // long.
    static constexpr qint64 kSpoolAfterMs = 30'000;

    // Opens a connection of its own to store's database, on the database thread.
    explicit BatchWriter(Store& store, QObject* parent = nullptr);
    explicit BatchWriter(const DatabaseLocation& location, QObject* parent = nullptr);
    // Stops the database thread without waiting for a stuck one (see finish()).
    ~BatchWriter() override;

    void add(StoredRecord record);
    // Written with the records queued before it, in the same transaction.
    void setFollowState(const FollowState& state);

    // Runs task on the database thread with the writer's connection, between batches (a batch
    // waiting goes first); done gets its result back on this thread. For small steps of
    // maintenance (--keep-days) that must not hold the writes up.
    void runBetweenBatches(std::function<Result<qint64>(Store&)> task,
                           std::function<void(const Result<qint64>&)> done);

    // Writes everything queued now and waits for it, without running an event loop: for tests and
    // one-shot commands, never the event thread of a service. False when the database could not
    // write (the records stay queued) or the deadline passed.
    bool flush(int deadlineMs = 30'000);

    // At the end, after the event loop: writes what is queued, waiting at most deadlineMs in all
    // (no event loop runs); what cannot be written in time goes to the spool. False when records
    // were neither stored nor spooled (counted in lostAtExit()), or the database thread is stuck
    // (then the process must end without joining it).
    bool finish(int deadlineMs, int lastBatchMs = 0);
    bool databaseThreadStuck() const { return m_stuck; }
    qsizetype lostAtExit() const { return m_lostAtExit; }
    qsizetype spooledAtExit() const { return m_spooledAtExit; }

    // The spool for records that wait too long (none: they wait in memory up to the bound).
    void setSpool(std::unique_ptr<Spool> spool);
    // The same, by its folder: opened now when it exists (what an earlier run left is written
    // first), else when records first need it.
    void setSpoolFolder(const QString& folder, qint64 maxBytes = 1ll << 30);

    void setMaxQueued(qsizetype max) { m_maxQueued = max; }
    // The queue's bound in memory as well (records of up to 32 KiB of text each).
    static constexpr qint64 kDefaultMaxQueuedBytes = 512ll << 20;
    void setMaxQueuedBytes(qint64 max) { m_maxQueuedBytes = max; }
    // How long the first record of a batch may wait (at most kFlushIntervalMs); live views ask
    // for less.
    void setFlushInterval(int ms) { m_flushIntervalMs = std::clamp(ms, 0, kFlushIntervalMs); }
    // How long a statement may run before the connection is cut (PostgreSQL).
    void setStatementBound(int ms);

    qsizetype queued() const { return qsizetype(m_queue.size()) + m_inFlight.size(); }
    qint64 storedCount() const { return m_stored; }
    qint64 duplicateCount() const { return m_duplicates; }
    qint64 droppedCount() const { return m_dropped; }
    qint64 refusedCount() const { return m_refused; }
    bool databaseDown() const { return m_down; }
    // False while readers that can wait should hold back (see kPauseReadersAt).
    bool hasRoom() const { return queued() < std::min(kPauseReadersAt, m_maxQueued / 2); }
    WriterHealth health() const;

signals:
    // After each batch written, when hasRoom(): paused readers go on.
    void roomAgain();
    void positionsStored(int count);
    // The positions of a batch just committed, in the order they arrived, with their row ids
    // (for live views and the alerts). Records the store already had are left out.
    void batchStored(const QList<fleet::Position>& positions);

private:
    struct Queued
    {
        StoredRecord record;
        qint64 sinceMs; // monotonic, when it was added
        qint64 bytes;   // about what it holds in memory
    };
    static qint64 bytesOf(const StoredRecord& record);
    struct Task
    {
        std::function<Result<qint64>(Store&)> run;
        std::function<void(const Result<qint64>&)> done;
    };
    struct Pending;

    void schedule(int ms);
    // Hands the next batch (or a task) to the database thread; nothing when one is in flight.
    void dispatch();
    void startBatch();
    void runTask();
    void takeBatch();
    void finishBatch(const BatchResult& result);
    void writingStopped(const QString& reason);
    void enforceBound();
    void spoolIfDue();
    bool waitForPending(const QDeadlineTimer& deadline);
    bool writeAllNow(const QDeadlineTimer& startBy, const QDeadlineTimer& waitUntil);
    qint64 nowMs() const { return m_clock.elapsed(); }

    DatabaseLocation m_location;
    std::unique_ptr<DatabaseThread> m_db;
    std::deque<Queued> m_queue;
    QHash<QString, FollowState> m_followStates;
    QList<StoredRecord> m_inFlight;
    QList<qint64> m_inFlightSince;
    QList<FollowState> m_inFlightStates;
    bool m_inFlightFromSpool = false;
    std::shared_ptr<Pending> m_pending;
    std::deque<Task> m_tasks;
    bool m_busy = false;
    bool m_lastWasTask = false;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qsizetype m_maxQueued = kDefaultMaxQueued;
    qint64 m_maxQueuedBytes = kDefaultMaxQueuedBytes;
    qint64 m_queuedBytes = 0; // of m_queue
    int m_flushIntervalMs = kFlushIntervalMs;
    int m_retryMs = kFirstRetryMs;
    bool m_down = false;
    QString m_downReason;
    qint64 m_downSinceMs = 0;
    qint64 m_stored = 0;
    qint64 m_duplicates = 0;
    qint64 m_dropped = 0;
    qint64 m_droppedWhileDown = 0;
    qint64 m_refused = 0;
    QString m_identity;
    qint64 m_storeReplaced = 0;
    // Spool calls come from this thread (spooling, counts) and the database thread (replay):
    // each holds m_spoolLock.
    std::unique_ptr<Spool> m_spool;
    mutable QMutex m_spoolLock;
    QString m_spoolFolder; // opened on first need
    qint64 m_spoolMaxBytes = 1ll << 30;
    bool ensureSpool();
    bool spoolEmpty() const;
    qsizetype spoolCount() const;
    qint64 m_spoolOldestMs = 0;
    qint64 m_replayed = 0; // records written from the spool since it last was empty // when the spool's oldest record was added (monotonic)
    QString m_spoolProblem;
    bool m_stuck = false;
    qsizetype m_lostAtExit = 0;
    qsizetype m_spooledAtExit = 0;
};

} // namespace fleet
