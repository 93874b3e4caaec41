#pragma once
// A thread with a store connection of its own, for work that must never hold up the event thread:
// the writer's batches, the dashboard's queries, retention's deletes.
//
// The store opens lazily, on the first work posted and again after closeStore() (after a write
// failed, or the file was replaced): one open path for every database thread. Work runs on the
// thread in the order posted.
//
// A PostgreSQL server that is paused or cut off by the network keeps acknowledging at the TCP
// level, so neither the server's statement_timeout nor TCP keepalives fire and a statement can wait
// for ever. While a statement runs, the thread publishes its connection's socket; a watchdog on the
// owner's thread shuts that socket down (shutdown(2) never blocks) once the statement has run past
// its bound, the statement fails at once, and the next work reconnects. PQcancel is never used: it
// opens a new connection and waits for the server.
//
// stop() waits a bounded time; a thread stuck in the database past it is left behind, and the
// process is expected to end without joining it.

#include "fleet/core/DatabaseLocation.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

#include <functional>
#include <memory>

class QThread;

namespace fleet {

class Store;

// "device:inode" of the file at path, or empty when there is none.
QString fileIdentity(const QString& path);

class DatabaseThread : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultStatementBoundMs = 15'000;

    DatabaseThread(DatabaseLocation location, const QString& name, QObject* parent = nullptr);
    // Stops the thread as stop(kStopWaitMs) does.
    ~DatabaseThread() override;
    static constexpr int kStopWaitMs = 2000;

    const DatabaseLocation& location() const { return m_location; }

    // Work posted, for cancelling it.
    struct Ticket
    {
        std::atomic_bool cancelled{false};
    };

    // Runs work on the database thread. It gets the open store, or null and why it could not be
    // opened (or "cancelled").
    std::shared_ptr<Ticket> post(std::function<void(Store* store, const QString& openFailure)> work);
    // From the owner's thread: work not yet started runs with no store and "cancelled"; work
    // running has its statement interrupted (and fails).
    void cancel(const std::shared_ptr<Ticket>& ticket);

    // On the database thread only: drops the connection; the next work opens it again.
    void closeStore();
    // On the database thread only: the SQLite file's "device:inode" when the store was opened, and
    // whether the path still names that file (false when it was removed or replaced since).
    QString openedIdentity() const { return m_openedIdentity; }
    bool fileStillAtPath(QString* now = nullptr) const;
    // On the database thread only: marks a statement's start and end for the watchdog.
    void statementStarted();
    void statementEnded();

    // How long a statement may run before its connection is cut (PostgreSQL only).
    void setStatementBound(int ms) { m_boundMs = ms; }
    qint64 connectionsCut() const;

    // Ends the thread, waiting at most waitMs for the work in hand; false when the thread is
    // still stuck in the database (it is then left running, and never joined).
    bool stop(int waitMs);

signals:
    // A statement ran past its bound and its connection was cut (on the owner's thread).
    void statementCut(const QString& what);

private:
    void checkStatements();
    Store* openStore(QString* failure);

    DatabaseLocation m_location;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr; // lives on the thread: work posted to it runs there
    std::unique_ptr<Store> m_store; // used on the thread only
    QString m_openedIdentity;
    bool m_stopped = false;
    bool m_abandoned = false;

    mutable QMutex m_lock; // guards what the watchdog and cancel() read, and m_store's replacement
    const Ticket* m_running = nullptr;
    int m_socket = -1;
    qint64 m_statementStartMs = 0;
    qint64 m_cut = 0;
    int m_boundMs = kDefaultStatementBoundMs;
    QTimer m_watchdog;
};

} // namespace fleet
