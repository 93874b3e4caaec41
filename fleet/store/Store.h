#pragma once
// The positions store: one schema and one set of queries over Qt SQL, on SQLite (one file, WAL) or
// PostgreSQL (shared by several stations, fleet instances or desks).
//
// Tables: positions (every report, with its arrival time or NULL when the time of day is unknown),
// latest (each vehicle's last position and its row id, kept by the ingest so "the fleet now" reads
// one row per vehicle), daily_counts (reports per vehicle and local day), follow_state (how far
// each followed daily log has been read, written in the same transaction as the records read from
// it), fleet_meta (the schema version; on SQLite also the last id given), and the alerts' events,
// fences and alert_state (each vehicle's state for the event rules). The schema upgrades
// itself on open, one version after the other (Schema.cpp, kSchemaSteps).
//
// Order is the store's own: a position's row id grows with every write, in the order in which
// writes commit (on PostgreSQL across every service writing the database, see takeIds), and decides
// which report is a vehicle's latest and the order of a track. Arrival times are the wall clock's
// and may go backwards when the clock is stepped.
//
// Records read from daily logs carry an origin key; a record whose key is already stored is not
// stored again, so importing or following a file twice adds nothing.
//
// Every call runs on the calling thread. PostgreSQL connects with a two-second timeout, and the
// large deletes of --keep-days run in small steps, so no single call blocks the event loop for
// long.

#include "common/Failure.h"
#include "fleet/alerts/AlertEvent.h"
#include "fleet/alerts/Geofence.h"
#include "fleet/core/DatabaseLocation.h"
#include "fleet/core/DispatchLog.h"
#include "fleet/core/Position.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace fleet {

namespace detail {
class SqliteStatements;
}

struct StoredRecord
{
    Position position;
    QString origin; // empty: no dedupe (datagrams)
};

struct FollowState
{
    QString path;
    qint64 offset = 0;
    QString identity; // device and inode of the file, and the hash of its first record
};

// One event waiting in the webhooks' outbox for one URL (its target key).
struct OutboxEntry
{
    qint64 id = 0;
    QByteArray body;
};

// One transaction's change to the outbox: new events for every target, deliveries done, and the
// bound on each target's entries (the oldest go first).
struct OutboxChange
{
    QStringList targets;     // each body is queued for every one of them
    QList<QByteArray> bodies; // in the order they were raised
    qint64 queuedMs = 0;     // wall clock, when they were raised
    // Entries whose receiver answered 2xx: their target and id.
    QList<std::pair<QString, qint64>> delivered;
    qint64 maxPerTarget = 0; // 0: unbounded
    // Each target's entries as the last change left them, where known (a count over a large
    // outbox is not made for every change); absent: counted.
    QHash<QString, qint64> waitingBefore;
};

struct OutboxTargetState
{
    qint64 waiting = 0; // entries in the outbox after the change
    qint64 dropped = 0; // entries this change dropped by the bound
    qint64 firstId = 0; // the lowest id still waiting (0: none)
};

enum class VehicleState { Live, Stale, Offline };
QString vehicleStateName(VehicleState state);

struct VehicleNow
{
    Position last;
    VehicleState state = VehicleState::Offline;
    qint64 reportsToday = 0;
};

// The code of a write's Failure when the database refused the records themselves (a constraint, a
// value it cannot hold): written alone, the others would go in. Any other failure means it cannot
// write now (full, locked, read-only, gone, timed out), and the same records may go in later.
constexpr int kRecordsRefused = 7601;
constexpr int kDatabaseUnavailable = 7602;

struct WriteOutcome
{
    int stored = 0;
    int duplicates = 0; // records whose origin was already stored
    QList<qint64> ids;  // each record's row id, in the records' order; 0 for a duplicate
};

class Store
{
public:
    static constexpr int kSchemaVersion = 5;
    // An SQLite store's application id ("OMBF" in its header at byte 68). A file is used only when
    // it is new, empty, carries this id, or is a store made before the id was set (id 0 and only
    // this program's tables); any other file is refused and left unchanged.
    static constexpr quint32 kSqliteApplicationId = 0x4F4D4246;
    // PostgreSQL: the transaction-level advisory lock every write transaction takes first.
    static constexpr int kWriteLockKey = 4242002;
    // PostgreSQL: the transaction-level advisory lock of every outbox transaction that adds
    // entries (their ids then grow in the order they become visible, across services), and the
    // first key of the session-level lock that makes one service the sender of a target's
    // entries (the second key: the target's first 32 bits).
    static constexpr int kOutboxLockKey = 4242003;
    static constexpr int kOutboxSenderLockKey = 4242004;

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating the SQLite file and its folder when needed) and brings the schema up to date.
    static Result<std::unique_ptr<Store>> open(const DatabaseLocation& location);

    const DatabaseLocation& location() const { return m_location; }
    bool isPostgresql() const { return m_location.kind == DatabaseLocation::Kind::Postgresql; }
    // The Qt SQL connection's name, for readers that step its handle themselves (PositionCursor).
    const QString& connectionName() const { return m_connection; }

    // One transaction: the records, the per-vehicle tables they change, and the follow states.
    Result<WriteOutcome> write(const QList<StoredRecord>& records,
                               const QList<FollowState>& followStates);

    // Closes and opens the connection again (after the server went away).
    MaybeFailure reconnect();

    // The connection's socket (PostgreSQL), or -1; for cutting a connection whose server stopped
    // answering.
    int socketDescriptor() const;
    // From any thread, while the connection is open: makes the statement running on it fail at
    // once (SQLite: sqlite3_interrupt; PostgreSQL: the connection's socket is shut down, and the
    // connection must be opened again).
    void interrupt();
    // On the store's thread: check() is asked every so often while an SQLite statement runs, and
    // the statement is interrupted once it says true (a statement started after interrupt() was
    // called is not stopped by that call alone). PostgreSQL: nothing.
    void setCancelCheck(std::function<bool()> check);

    // Each vehicle's last position (its id the row id of the position shown; 0 for a latest row
    // kept from before schema version 2 whose position is gone); stale after staleMinutes without
    // a report, offline after offlineMinutes or when the time of its last report is unknown.
    Result<QList<VehicleNow>> vehiclesNow(const QDateTime& now, double staleMinutes,
                                          double offlineMinutes);

    // Positions of one vehicle (or all) between two times, inclusive, ordered by vehicle, day and
    // row id (the order in which they were stored). A position whose time is unknown is included
    // when its day lies within the local dates of from and to.
    Result<QList<Position>> track(std::optional<int> vehicle, std::optional<QDateTime> from,
                                  std::optional<QDateTime> to);

    // The database's plan for track's query with these arguments (SQLite's EXPLAIN QUERY PLAN
    // details, PostgreSQL's EXPLAIN lines): to see which indexes serve it.
    Result<QStringList> explainTrack(std::optional<int> vehicle, std::optional<QDateTime> from,
                                     std::optional<QDateTime> to);

    Result<std::optional<FollowState>> followState(const QString& path);

    // Deletes positions of days before firstKeptDay in one small transaction; returns how many
    // went, 0 once none is left (then the daily counts of those days go too). SQLite deletes up to
    // limit rows through the day index; PostgreSQL drops one day's partition whole, or deletes up
    // to limit rows of the partition that holds the rows stored before the store was partitioned
    // (dropped whole once all its days are old). Once no position of those days is left, the
    // commands and messages before the first kept day's local midnight go the same way.
    Result<qint64> deleteDaysBefore(const QDate& firstKeptDay, int limit);

    Result<qint64> positionCount();

    // The alerts (StoreAlerts.cpp). One transaction: the events (an event already stored, by
    // report, kind and detail, is not stored again), the vehicles' alert states, and the states
    // of vehicles forgotten removed. Gives the events with their ids (and, for one stored before,
    // its acknowledgement).
    Result<QList<AlertEvent>> writeAlerts(const QList<AlertEvent>& events,
                                          const QList<VehicleAlertState>& states,
                                          const QList<int>& forgotten);
    Result<QList<AlertEvent>> events(const EventQuery& query);
    // Acknowledges one event (id), or every one not yet acknowledged up to and including id
    // (all); gives how many changed.
    Result<qint64> acknowledge(qint64 id, bool all, const QString& by, const QDateTime& at);
    Result<qint64> unacknowledgedCount();
    // Each vehicle's alert state with its last position (from latest).
    Result<QList<VehicleAlertState>> alertStates(qsizetype limit);
    Result<QList<Fence>> fences();
    // Adds the fence (id 0) or replaces the one of its id; the fence with its id. Refused
    // (kRecordsRefused) when it does not pass validFence() or, replacing, no fence has its id.
    Result<Fence> saveFence(const Fence& fence);
    Result<bool> deleteFence(qint64 id);
    // Grows with every change to the fences, by any service sharing the store.
    Result<qint64> fencesVersion();
    // Deletes up to limit events older than before; how many went.
    Result<qint64> deleteEventsBefore(const QDateTime& before, int limit);
    // The webhooks' outbox (StoreOutbox.cpp). changeOutbox is one short write transaction (on
    // SQLite it takes the write lock at its start, so it waits under the busy timeout rather than
    // failing halfway); its answer has an entry for every target of change.targets.
    Result<QHash<QString, OutboxTargetState>> changeOutbox(const OutboxChange& change);
    // Up to limit entries of one target with ids above afterId, in id order.
    Result<QList<OutboxEntry>> outboxEntries(const QString& target, qint64 afterId, int limit);
    // The targets whose entries this connection may send: on PostgreSQL those whose sender
    // lock it holds or could take now (another service sharing the store may hold the others;
    // a lock goes with the connection), on SQLite all.
    Result<QStringList> claimOutboxTargets(const QStringList& targets);
    // Deletes the entries of every target not in keep (URLs no longer configured); how many.
    Result<qint64> dropOutboxTargetsExcept(const QStringList& keep);
    // Dispatch's log (StoreDispatch.cpp). A command is added when it is sent (outcome "waiting")
    // and given its outcome by its key once the station answers (or does not).
    MaybeFailure addCommand(const CommandRecord& command);
    MaybeFailure setCommandOutcome(const QString& key, const QString& outcome,
                                   const QDateTime& time);
    // In time order (the newest `limit` when there are more); a vehicle's, or all.
    Result<QList<CommandRecord>> commands(const LogQuery& query);
    // The texts vehicles sent: write() adds one for each stored report, with its arrival time,
    // whose text is not empty and differs from the text of the vehicle's report before it, so a
    // restart logs nothing new.
    Result<QList<MessageRecord>> messages(const LogQuery& query);

private:
    explicit Store(DatabaseLocation location);
    MaybeFailure openConnection();
    MaybeFailure upgradeSchema();
    void rememberHandles();
    // Ids for count new rows, ascending, greater than every id given before (PostgreSQL: in the
    // order of the writers' commits); within the write transaction.
    MaybeFailure takeIds(qsizetype count, QList<qint64>& ids);
    Failure failure(const QString& what, const QString& reason) const;
    // The write path's statements, prepared once per connection (a server round trip saved each).
    QSqlQuery* prepared(const QString& sql, QString& error);

    DatabaseLocation m_location;
    QString m_connection;
    QHash<QString, QSqlQuery> m_prepared;
    // SQLite's rows are written on the connection's own handle (see StoreWrite.cpp).
    std::unique_ptr<detail::SqliteStatements> m_sqliteStatements;
    // PostgreSQL's latest and daily counts statements, once prepared on this connection.
    bool m_pgLatestPrepared = false;
    bool m_pgCountsPrepared = false;
    void* m_sqliteHandle = nullptr; // for interrupt(), which may come from another thread
    std::function<bool()> m_cancelCheck;
    void installCancelCheck();
    int m_socket = -1;

    // PostgreSQL's positions are partitioned by day. The partitions a batch needs are made before
    // it; those known to exist are kept here, for this connection.
    MaybeFailure ensurePartitions(const QList<StoredRecord>& records);
    MaybeFailure readPartitions();
    Result<qint64> dropOrDeletePostgresqlDays(const QDate& firstKeptDay, int limit);
    void forgetPartitions();
    QSet<QDate> m_partitions;

    // Each vehicle's latest text, for the messages (read from latest on the first write of a
    // connection, kept as writes commit): as a 64-bit hash of it, so that 65,536 vehicles of
    // 32 KiB texts take a megabyte, not two gigabytes.
    // Why they could not be read (the database's words), or nothing.
    std::optional<QString> loadLatestTexts();
    QHash<int, size_t> m_latestTexts;
    bool m_latestTextsLoaded = false;
    // Deletes commands and messages before the time, at most limit rows; how many went.
    Result<qint64> deleteLogsBefore(qint64 beforeMs, int limit);
    QDate m_legacyBefore; // the first day not in positions_legacy; invalid: there is none
    bool m_partitionsRead = false;
};

} // namespace fleet
