#pragma once
// The delivery thread's side of Webhooks (Webhooks.h): the queue from the event thread (the
// inbox), each URL's window of outbox entries with its one request out or its back-off, and the
// store work handed to the outbox's database thread, one piece at a time. Internal to
// fleet_webhooks.

#include "fleet/store/Store.h"
#include "fleet/webhooks/Webhooks.h"

#include <QMutex>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace fleet {

// Shared by the event thread (enqueue, status) and the delivery thread.
struct WebhookInbox
{
    mutable QMutex lock;
    std::deque<QByteArray> events;
    qint64 bound = WebhookSettings::kDefaultMaxOutbox;
    qint64 dropped = 0;       // by the bound while in memory; taken by the delivery thread
    bool wakePosted = false;  // the delivery thread has been told and has not looked yet
    WebhooksStatus published; // the delivery thread's latest status
};

class WebhookDelivery : public QObject
{
    Q_OBJECT

public:
    // Entries read from the outbox ahead of sending, per URL.
    static constexpr int kWindow = 64;

    WebhookDelivery(WebhookSettings settings, WebhookTiming timing, DatabaseThread* db,
                    std::shared_ptr<WebhookInbox> inbox);
    ~WebhookDelivery() override;

    // On the delivery thread, all of them.
    void begin();
    void takeEvents();
    void retryNow();
    // Stops sending; writes what is in memory to the outbox, then calls done (on the database
    // thread or this one).
    void finishUp(std::function<void()> done);

private:
    struct Target
    {
        WebhookTarget config;
        std::deque<OutboxEntry> window; // read from the outbox, not yet delivered, in id order
        qint64 lastLoaded = 0;          // the highest id read into the window
        bool mayHaveMore = true;        // the outbox may hold entries above lastLoaded
        QNetworkReply* reply = nullptr;
        qint64 replyId = 0;
        QTimer retry;
        int retryMs = 0;    // the last back-off; 0 after a success
        qint64 stored = -1; // entries in the outbox after the last store work (-1: not known yet)
        // This service sends the target's entries (PostgreSQL: it holds the target's sender
        // lock; another service sharing the store may hold it instead).
        bool sender = false;
        qint64 delivered = 0;
        qint64 dropped = 0;
        qint64 failures = 0;
        qint64 failuresInRow = 0;
        QString lastError;
        qint64 lastDropLogMs = -1;
        qint64 dropsUnlogged = 0;
    };
    struct StoreOutcome;

    void pump();
    void postStoreWork();
    void storeDone(const StoreOutcome& outcome);
    void sendNext(Target& target);
    void replyFinished(Target& target, QNetworkReply* reply);
    void dropInMemory(qint64 count);
    void noteDrops(Target& target, qint64 count);
    void publish();
    QByteArray signature(const QByteArray& body) const;

    WebhookSettings m_settings;
    WebhookTiming m_timing;
    DatabaseThread* m_db;
    std::shared_ptr<WebhookInbox> m_inbox;
    QNetworkAccessManager* m_network = nullptr;
    std::vector<std::unique_ptr<Target>> m_targets;
    QStringList m_keys;
    bool m_postgresql = false;

    std::deque<QByteArray> m_toStore;             // taken from the inbox, not yet in the outbox
    QList<std::pair<QString, qint64>> m_toDelete; // delivered, not yet deleted from the outbox
    bool m_storeBusy = false;
    qint64 m_storing = 0;    // events in the store work in flight
    bool m_firstWork = true; // the first store work also drops URLs no longer configured
    QString m_storeProblem;
    QTimer m_storeRetry;
    QTimer m_storePace; // the next store work, at most one per storeIntervalMs
    qint64 m_lastStoreMs = 0;
    QTimer m_claim; // PostgreSQL: the next ask for the URLs another service sends
    bool m_claimDue = false;
    bool m_finishing = false;
    std::function<void()> m_done;
};

} // namespace fleet
