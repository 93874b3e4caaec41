#pragma once
// Webhooks: every event the service raises is POSTed as JSON to each URL of [Webhooks], in the
// order raised per URL, through an outbox in the store, so that delivery survives a restart.
//
// enqueue() is the one call the event engine makes per event, on the event thread; it never waits
// (it appends to a bounded queue in memory under a lock held for an append). From there a
// delivery thread of its own ("webhooks") moves the events into the outbox through a database
// thread with a connection of its own ("webhook outbox"), one short transaction at a time, and
// sends each URL's entries one after the other with Qt's network access: a URL waits for its
// receiver's 2xx before its next entry goes, so a receiver that hangs or fails holds up its own
// URL only, never another URL, nor the ingest.
//
// An entry is sent only once it is in the outbox, and deleted after its 2xx: delivery is at least
// once. A crash (or a stop while a request is out) after a receiver took an entry but before its
// deletion committed sends that entry again at the next start; each request carries the entry's
// id (X-Ombrel-Delivery, never given twice) so a receiver can tell a repeat. An event still in
// memory when the process dies (a few milliseconds' worth, or more while the store cannot write)
// is lost; at an orderly stop it is written to the outbox first.
//
// On a PostgreSQL store shared by several services, one service at a time sends a URL's entries
// (all services' alike; Store::claimOutboxTargets), and the others look for it every
// claimIntervalMs, taking over once it has gone.
//
// Failures (no connection, no answer within the timeout, an answer other than 2xx, redirects
// included) are tried again with back-off: the first retry after firstRetryMs, each later one
// after twice the wait before, up to longestRetryMs. Each URL's waiting entries are bounded
// (MaxOutbox): beyond it the oldest are dropped and counted, in /api/health.

#include "fleet/core/DatabaseLocation.h"
#include "fleet/webhooks/WebhookSettings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

class QThread;

namespace fleet {

class DatabaseThread;
class WebhookDelivery;
struct WebhookInbox;

// The parts of delivery that take time, so that tests can make them short or long.
struct WebhookTiming
{
    int firstRetryMs = 1000;
    int longestRetryMs = 5 * 60 * 1000;
    int timeoutMs = WebhookSettings::kDefaultTimeoutSeconds * 1000;
    // After the outbox could not be written (the database down): the next attempt.
    int storeRetryMs = 1000;
    // At most one outbox transaction in this time: an event waits up to this long before it is
    // in the outbox (and sent), and the batch writer finds SQLite's write lock taken less often.
    int storeIntervalMs = 50;
    // PostgreSQL: how often a URL that another service sharing the store sends is asked for
    // again (it is taken over once that service has gone).
    int claimIntervalMs = 5000;
};

struct WebhookTargetStatus
{
    QString display;
    qint64 waiting = 0;   // in the outbox (or on the way into it)
    qint64 delivered = 0; // answered 2xx, since start
    qint64 dropped = 0;   // by the bound, since start
    qint64 failures = 0;  // attempts that failed, since start
    bool failing = false; // the last attempt failed
    QString lastError;    // why it did
    int backoffMs = 0;    // the wait before the next attempt, while failing
    bool sentHere = true; // false: another service sharing the store sends this URL's entries
};

struct WebhooksStatus
{
    QList<WebhookTargetStatus> targets;
    qint64 notStored = 0;  // events in memory, not yet in the outbox
    QString outboxProblem; // why the outbox cannot be written now, when it cannot
    qint64 droppedTotal() const;
};

class Webhooks
{
public:
    static constexpr int kFinishDeadlineMs = 2000;

    Webhooks(const DatabaseLocation& location, WebhookSettings settings, WebhookTiming timing = {});
    // As finish(kFinishDeadlineMs), when it was not called.
    ~Webhooks();
    Webhooks(const Webhooks&) = delete;
    Webhooks& operator=(const Webhooks&) = delete;

    // Starts the threads; what the outbox already holds is sent first.
    void start();
    // One event's JSON, sent byte for byte. From any thread; never waits.
    void enqueue(const QByteArray& eventJson);
    // Every URL waiting for a retry tries again now.
    void retryNow();
    // Writes the events in memory and the deliveries done to the outbox and ends the threads,
    // waiting at most deadlineMs (no event loop runs). False when that was not done in time (the
    // events in memory are then lost, counted in the log) or the database thread is stuck.
    bool finish(int deadlineMs);

    WebhooksStatus status() const;
    // {"targets":[{"url":"https://host:443","waiting":..,"delivered":..,"dropped":..,
    //   "failing":..,"last_error":..,"backoff_ms":..,"sent_here":..}],"dropped":..,"not_stored":..,
    //   "outbox_problem":..}
    QJsonObject health() const;

private:
    std::unique_ptr<DatabaseThread> m_db;
    std::shared_ptr<WebhookInbox> m_inbox;
    QThread* m_thread = nullptr;
    WebhookDelivery* m_delivery = nullptr; // lives on m_thread
    bool m_started = false;
    bool m_finished = false;
};

} // namespace fleet
