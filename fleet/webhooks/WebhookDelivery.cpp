/*
 * Delivers events to the configured URLs by HTTP POST, with an outbox in the store between arrival
 * and delivery. Events go from the shared inbox to m_toStore, are written by work posted to the
 * database thread, and come back as entries in each target's window, from which they are sent one
 * at a time. A 2xx answer puts the entry's id in m_toDelete for the next store work. pump()
 * decides after each event, answer or timer what can happen next, and one store work at most is
 * under way. begin() has to run before anything is sent; finishUp() stops sending, tries to write
 * what is left and then calls back.
 */
#include "fleet/webhooks/WebhookDelivery.h"

#include "fleet/core/Log.h"
#include "fleet/store/DatabaseThread.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <algorithm>
#include <optional>

namespace fleet {

namespace {

// Milliseconds since the first call, good for measuring intervals alone; setting the system's
// clock does not disturb the pacing or the log interval built on it.
qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// A failed request in our own words: Qt's error strings may quote the URL, and with it a secret.
QString failureText(QNetworkReply::NetworkError error, int status, int timeoutMs,
                    const QString& tls)
{
    // An HTTP answer such as 404 also sets a Qt error, but the status says more, so it goes first.
    if (status > 0)
        return QStringLiteral("answered %1").arg(status);
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the receiver closed the connection without an answer");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    // Qt may report a transfer timeout as a cancelled operation. The aborts in this class
    // disconnect the reply first, so they do not end up here as timeouts.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
    case QNetworkReply::SslHandshakeFailedError:
        return tls.isEmpty() ? QStringLiteral("the TLS handshake failed")
                             : QStringLiteral("the TLS handshake failed: %1").arg(tls);
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("network failure");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("the proxy failed");
    default:
        break;
    }
    // The number alone, so that no text from Qt gets into the log or the status.
    return QStringLiteral("network error %1").arg(int(error));
}

} // namespace

// Shared between the closure on the database thread, which fills it, and storeDone(), which reads
// it after the queued call; the two never use it at the same time.
struct WebhookDelivery::StoreOutcome
{
    // Empty means that the work succeeded.
    QString failure;
    QHash<QString, OutboxTargetState> states;
    // A key is missing when its target was not read; an empty list means it was read and nothing
    // was found. storeDone() treats the two differently.
    QHash<QString, QList<OutboxEntry>> loaded;
    QHash<QString, int> asked;           // how many each load asked for
    std::optional<QStringList> senderOf; // the targets this service sends (PostgreSQL)
    qint64 droppedUnconfigured = 0;
    // Kept so that a failed first work is done as the first again, with its removal of targets no
    // longer configured.
    bool first = false;
    // The work itself, given back when it failed.
    std::deque<QByteArray> bodies;
    QList<std::pair<QString, qint64>> delivered;
};

WebhookDelivery::WebhookDelivery(WebhookSettings settings, WebhookTiming timing, DatabaseThread* db,
                                 std::shared_ptr<WebhookInbox> inbox)
    : m_settings(std::move(settings)), m_timing(timing), m_db(db), m_inbox(std::move(inbox))
{
    for (const WebhookTarget& config : std::as_const(m_settings.targets)) {
        auto target = std::make_unique<Target>();
        target->config = config;
        target->retry.setSingleShot(true);
        target->retry.setParent(this);
        // The target lives on the heap, so this pointer stays good when m_targets grows.
        Target* t = target.get();
        connect(&target->retry, &QTimer::timeout, this, [this, t] { sendNext(*t); });
        m_keys.append(config.key);
        m_targets.push_back(std::move(target));
    }
    // On PostgreSQL a target is not sent until a claim in the store work grants it; otherwise this
    // service sends all of them from the start.
    m_postgresql = m_db->location().kind == DatabaseLocation::Kind::Postgresql;
    for (auto& t : m_targets)
        t->sender = !m_postgresql;
    // Three timers lead to pump(): this one waits after a failed work, m_storePace keeps two works
    // apart, and m_claim makes a new claim due.
    m_storeRetry.setSingleShot(true);
    m_storeRetry.setParent(this);
    connect(&m_storeRetry, &QTimer::timeout, this, &WebhookDelivery::pump);
    m_storePace.setSingleShot(true);
    m_storePace.setParent(this);
    connect(&m_storePace, &QTimer::timeout, this, &WebhookDelivery::pump);
    m_claim.setSingleShot(true);
    m_claim.setParent(this);
    connect(&m_claim, &QTimer::timeout, this, [this] {
        m_claimDue = true;
        pump();
    });
}

WebhookDelivery::~WebhookDelivery()
{
    for (auto& t : m_targets) {
        if (t->reply) {
            // Cleared and disconnected before the abort, because abort() emits finished() at once
            // and replyFinished() would run on an object being destroyed.
            QNetworkReply* reply = std::exchange(t->reply, nullptr);
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        // The timers are members: they must not outlive being children of this object.
        t->retry.setParent(nullptr);
    }
    m_storeRetry.setParent(nullptr);
    m_claim.setParent(nullptr);
    m_storePace.setParent(nullptr);
}

void WebhookDelivery::begin()
{
    // Created here and not in the constructor because it must be used in the thread it belongs to.
    // Until then sendNext() sees a null pointer and sends nothing.
    m_network = new QNetworkAccessManager(this);
    // A redirect is not followed; its 3xx status counts as a failed delivery like any other status
    // outside 2xx.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    takeEvents(); // also what was enqueued before the start
}

void WebhookDelivery::takeEvents()
{
    qint64 droppedInInbox = 0;
    {
        QMutexLocker lock(&m_inbox->lock);
        // Cleared under the same lock that empties the list: an event is either taken here or
        // added when the flag is already down.
        m_inbox->wakePosted = false;
        for (QByteArray& event : m_inbox->events)
            m_toStore.push_back(std::move(event));
        m_inbox->events.clear();
        droppedInInbox = std::exchange(m_inbox->dropped, 0);
    }
    dropInMemory(droppedInInbox);
    // The bound holds in memory too, while the outbox cannot be written.
    const qint64 excess = qint64(m_toStore.size()) - m_settings.maxOutbox;
    // With a bound of 1000 and 1200 events in memory, the oldest 200 go and are counted as
    // dropped.
    if (excess > 0) {
        m_toStore.erase(m_toStore.begin(), m_toStore.begin() + excess);
        dropInMemory(excess);
    }
    pump();
}

void WebhookDelivery::dropInMemory(qint64 count)
{
    if (count <= 0)
        return;
    // An event not yet in the outbox is meant for all targets, so its loss counts at each of them.
    for (auto& t : m_targets)
        noteDrops(*t, count);
}

void WebhookDelivery::noteDrops(Target& t, qint64 count)
{
    if (count <= 0)
        return;
    // The first is the total for the status, the second what the log has not told yet. With 3
    // drops at 0 s, 5 at 20 s and 2 at 61 s, the log says 3 and then 7.
    t.dropped += count;
    t.dropsUnlogged += count;
    const qint64 now = monotonicMs();
    // One line when drops begin, then at most one a minute.
    if (t.lastDropLogMs < 0 || now - t.lastDropLogMs >= 60'000) {
        logLine(QStringLiteral("webhook %1: the outbox is full (MaxOutbox=%2): %3 of the oldest "
                               "events dropped")
                    .arg(t.config.display)
                    .arg(m_settings.maxOutbox)
                    .arg(t.dropsUnlogged));
        t.lastDropLogMs = now;
        t.dropsUnlogged = 0;
    }
}

void WebhookDelivery::retryNow()
{
    for (auto& t : m_targets) {
        // The timer is stopped first, as sendNext() does nothing while it runs. The back-off
        // itself is kept: another failure doubles the last wait instead of starting over.
        if (t->retry.isActive()) {
            t->retry.stop();
            sendNext(*t);
        }
    }
    if (m_storeRetry.isActive()) {
        m_storeRetry.stop();
        pump();
    }
}

void WebhookDelivery::finishUp(std::function<void()> done)
{
    // Set before anything else, so that no later call sends or loads. The callback runs once, from
    // pump() when nothing is left to write or from storeDone() when the last write fails.
    m_finishing = true;
    m_done = std::move(done);
    for (auto& t : m_targets) {
        t->retry.stop();
        if (t->reply) {
            // Not delivered as far as we know: it stays in the outbox for the next start.
            QNetworkReply* reply = std::exchange(t->reply, nullptr);
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }
    // With the wait for a retry gone, the pump() inside takeEvents() can write at once. If a store
    // work is still out, its storeDone() carries the end on.
    m_storeRetry.stop();
    m_claim.stop();
    takeEvents();
}

void WebhookDelivery::pump()
{
    if (!m_storeBusy && !m_storeRetry.isActive()) {
        // A window is refilled when it is less than half full, so reading comes in larger portions
        // and sending seldom has to wait for it.
        bool load = false;
        for (const auto& t : m_targets)
            load =
                load || (t->sender && t->mayHaveMore && qsizetype(t->window.size()) < kWindow / 2);
        // No pacing at the end: works follow each other until both lists are empty, and then the
        // callback runs.
        if (m_finishing) {
            if (!m_toStore.empty() || !m_toDelete.isEmpty())
                postStoreWork();
            else if (m_done)
                std::exchange(m_done, {})();
            return;
        }
        // The first work is due even with nothing to write, as it reads the counts and the entries
        // left from an earlier run.
        if (m_firstWork || m_claimDue || !m_toStore.empty() || !m_toDelete.isEmpty() || load) {
            // Paced: on SQLite each transaction takes the write lock the batch writer needs, and
            // a writer that finds it taken sleeps in the busy handler.
            const qint64 since = monotonicMs() - m_lastStoreMs;
            // If the interval were 1000 ms and the last work began 400 ms ago, the timer would be
            // set to 600 ms. Events that come meanwhile join the same work.
            if (m_firstWork || since >= m_timing.storeIntervalMs)
                postStoreWork();
            else if (!m_storePace.isActive())
                m_storePace.start(int(m_timing.storeIntervalMs - since));
        }
    } else if (m_finishing && m_storeRetry.isActive()) {
        // The outbox cannot be written now; at the end there is no later.
        m_storeRetry.stop();
        postStoreWork();
        return;
    }
    if (m_finishing)
        return;
    // Sending does not wait for the store: what is in a window is already in the outbox, so it
    // goes out even while writing fails.
    for (auto& t : m_targets)
        sendNext(*t);
}

void WebhookDelivery::postStoreWork()
{
    m_storeBusy = true;
    m_storePace.stop();
    m_lastStoreMs = monotonicMs();
    // Other services' entries are looked for too (their own adds are not seen here).
    if (std::exchange(m_claimDue, false))
        for (auto& t : m_targets)
            t->mayHaveMore = true;
    auto work = std::make_shared<StoreOutcome>();
    // Moved into the work so that storeDone() can give them back after a failure; events arriving
    // meanwhile gather in the emptied list.
    work->bodies = std::move(m_toStore);
    m_toStore.clear();
    work->delivered = std::exchange(m_toDelete, {});
    OutboxChange change;
    change.targets = m_keys;
    change.bodies.reserve(qsizetype(work->bodies.size()));
    for (const QByteArray& body : work->bodies)
        change.bodies.append(body);
    change.queuedMs = QDateTime::currentMSecsSinceEpoch();
    change.delivered = work->delivered;
    change.maxPerTarget = m_settings.maxOutbox;
    // On PostgreSQL other services may add to a target as well: counted every time.
    for (const auto& t : m_targets)
        if (t->stored >= 0 && !m_postgresql)
            change.waitingBefore.insert(t->config.key, t->stored);
    // A copy of what the read needs, so that the database thread never touches a Target.
    struct Load
    {
        QString key;
        qint64 after;
        int limit;
    };
    QList<Load> loads;
    // At the end nothing more is sent, so nothing is read. Otherwise a window is filled up to
    // kWindow: were that 100, a window of 30 would ask for 70 and one of 50 for none.
    if (!m_finishing) {
        for (const auto& t : m_targets) {
            // New entries are in the outbox once this work is done: read them too.
            if (!change.bodies.isEmpty())
                t->mayHaveMore = true;
            // A target this service may not send yet is asked for too: the lock may be free.
            if ((t->mayHaveMore || !t->sender) && qsizetype(t->window.size()) < kWindow / 2)
                loads.append({t->config.key, t->lastLoaded, kWindow - int(t->window.size())});
        }
    }
    const bool first = std::exchange(m_firstWork, false);
    work->first = first;
    // These events are in neither m_toStore nor the outbox for now; publish() adds this number so
    // that they do not vanish from the status.
    m_storing = qint64(work->bodies.size());
    const QStringList keys = m_keys;
    DatabaseThread* db = m_db;
    const bool claim = m_postgresql && !m_finishing;
    // Runs on the database thread, so it works on copies and on the shared outcome. It uses this
    // just as the receiver of the queued call, and the object has to exist until then.
    m_db->post([this, db, work, change = std::move(change), loads, first, keys,
                claim](Store* store, const QString& openFailure) {
        // Queued, so that storeDone() runs in the object's own thread and the members need no
        // lock.
        auto finish = [&] {
            QMetaObject::invokeMethod(
                this, [this, work] { storeDone(*work); }, Qt::QueuedConnection);
        };
        if (!store) {
            work->failure = openFailure;
            finish();
            return;
        }
        // From here on each way out has to call statementEnded(): fail() does so for the errors,
        // the end of the closure for the rest.
        db->statementStarted();
        auto fail = [&](const QString& why) {
            db->statementEnded();
            work->failure = why;
            // The next work connects again (a PostgreSQL connection cut, a file replaced).
            db->closeStore();
            finish();
        };
        // A store file has one service; a PostgreSQL store may have others, whose URLs these
        // are not.
        if (first && !store->isPostgresql()) {
            const Result<qint64> dropped = store->dropOutboxTargetsExcept(keys);
            if (!dropped)
                return fail(dropped.failure().description);
            work->droppedUnconfigured = dropped.value();
        }
        const Result<QHash<QString, OutboxTargetState>> states = store->changeOutbox(change);
        if (!states)
            return fail(states.failure().description);
        work->states = states.value();
        if (claim) {
            const Result<QStringList> mine = store->claimOutboxTargets(keys);
            if (!mine)
                return fail(mine.failure().description);
            // Set by a claim alone. Without a value storeDone() leaves the sender flags as they
            // are.
            work->senderOf = mine.value();
        }
        for (const Load& load : loads) {
            if (work->senderOf && !work->senderOf->contains(load.key))
                continue;
            const Result<QList<OutboxEntry>> entries =
                store->outboxEntries(load.key, load.after, load.limit);
            if (!entries)
                break; // what was written stays written; the entries are read next time

            // Inserted even when empty, with the number asked for: fewer entries than asked tell
            // storeDone() that the outbox has been read to its end.
            work->loaded.insert(load.key, entries.value());
            work->asked.insert(load.key, load.limit);
        }
        db->statementEnded();
        finish();
    });
}

void WebhookDelivery::storeDone(const StoreOutcome& outcome)
{
    m_storeBusy = false;
    m_storing = 0;
    if (!outcome.failure.isEmpty()) {
        // Back in front, in order: nothing of this work was written.
        auto& bodies = const_cast<std::deque<QByteArray>&>(outcome.bodies);
        // If the work held events 1 and 2 and event 3 came meanwhile, the list becomes 1, 2, 3
        // again.
        m_toStore.insert(m_toStore.begin(), std::make_move_iterator(bodies.begin()),
                         std::make_move_iterator(bodies.end()));
        m_toDelete = outcome.delivered + m_toDelete;
        m_firstWork = m_firstWork || outcome.first;
        // The same problem is logged once, however many retries fail; a different one gets its own
        // line.
        if (m_storeProblem != outcome.failure)
            logLine(QStringLiteral("webhooks: %1; the events wait in memory (up to MaxOutbox)")
                        .arg(outcome.failure));
        m_storeProblem = outcome.failure;
        // No retry at the end: the loss is logged and the callback still runs, so that a broken
        // store cannot hold up the stop.
        if (m_finishing) {
            if (!m_toStore.empty())
                logLine(QStringLiteral("webhooks: %1 events not delivered are lost: the outbox "
                                       "could not be written before the end")
                            .arg(m_toStore.size()));
            m_toStore.clear();
            m_toDelete.clear();
            publish();
            if (m_done)
                std::exchange(m_done, {})();
            return;
        }
        // Returned and newly arrived events together can exceed the bound, so it is applied again,
        // oldest first.
        const qint64 excess = qint64(m_toStore.size()) - m_settings.maxOutbox;
        if (excess > 0) {
            m_toStore.erase(m_toStore.begin(), m_toStore.begin() + excess);
            dropInMemory(excess);
        }
        // Started before pump(), which then posts no new work and just goes on sending from the
        // windows.
        m_storeRetry.start(m_timing.storeRetryMs);
        publish();
        pump();
        return;
    }
    // PostgreSQL: another service may add entries to a URL sent here, or stop sending one.
    if (m_postgresql && !m_claim.isActive() && !m_finishing)
        m_claim.start(m_timing.claimIntervalMs);
    if (!m_storeProblem.isEmpty())
        logLine(QStringLiteral("webhooks: the outbox is written again"));
    m_storeProblem.clear();
    if (outcome.droppedUnconfigured > 0)
        logLine(QStringLiteral("webhooks: %1 waiting events of URLs no longer in [Webhooks] "
                               "dropped")
                    .arg(outcome.droppedUnconfigured));
    for (auto& t : m_targets) {
        if (outcome.senderOf) {
            const bool sender = outcome.senderOf->contains(t->config.key);
            if (!sender) {
                // Another service sends them: what it delivers it deletes, so nothing read
                // before is kept for later.
                t->window.clear();
                // If the claim comes back later, reading starts again from the lowest id.
                t->lastLoaded = 0;
                t->mayHaveMore = true;
            }
            t->sender = sender;
        }
        const auto state = outcome.states.constFind(t->config.key);
        if (state != outcome.states.cend()) {
            // The count from the store replaces the old one; it covers what this work added,
            // deleted and dropped.
            t->stored = state->waiting;
            noteDrops(*t, state->dropped);
            // Entries dropped by the bound leave the window too.
            if (state->waiting == 0)
                t->window.clear();
            else
                while (!t->window.empty() && t->window.front().id < state->firstId)
                    t->window.pop_front();
        }
        const auto loaded = outcome.loaded.constFind(t->config.key);
        if (loaded == outcome.loaded.cend())
            continue;
        for (const OutboxEntry& entry : *loaded) {
            // Ids must rise within the window, as the trimming above looks at its front alone;
            // lastLoaded also tells the next read where to go on.
            if (entry.id <= t->lastLoaded)
                continue;
            if (state != outcome.states.cend() && entry.id < state->firstId)
                continue;
            t->window.push_back(entry);
            t->lastLoaded = entry.id;
        }
        // More than asked for may have come since; fewer means none is left above.
        t->mayHaveMore = loaded->size() >= outcome.asked.value(t->config.key);
    }
    publish();
    // Sends what was just loaded and posts the next work if more has gathered.
    pump();
}

QByteArray WebhookDelivery::signature(const QByteArray& body) const
{
    // HMAC-SHA256 over exactly the bytes that are posted, as 64 hex digits after the prefix. A
    // receiver has to compute it over the raw body, since parsing and writing the JSON again could
    // change the bytes.
    return QByteArrayLiteral("sha256=") +
           QMessageAuthenticationCode::hash(body, m_settings.secret, QCryptographicHash::Sha256)
               .toHex();
}

void WebhookDelivery::sendNext(Target& t)
{
    // May be called at any time, as each reason not to send ends it here. One request per target
    // at a time keeps the events in order, and a target that fails holds up no other.
    if (m_finishing || !m_network || !t.sender || t.reply || t.retry.isActive() || t.window.empty())
        return;
    const OutboxEntry& entry = t.window.front();
    QNetworkRequest request(t.config.url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("ombrel-fleet"));
    // The id stays the same when an entry is sent again, so a receiver can recognise a repeat.
    request.setRawHeader(QByteArrayLiteral("X-Ombrel-Delivery"), QByteArray::number(entry.id));
    if (!m_settings.secret.isEmpty())
        request.setRawHeader(QByteArrayLiteral("X-Ombrel-Signature"), signature(entry.body));
    request.setTransferTimeout(m_timing.timeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    if (!m_settings.extraCertificates.isEmpty() &&
        t.config.url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0) {
        // Added to the default configuration, so the certificate authorities accepted anyway stay
        // valid.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_settings.extraCertificates);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = m_network->post(request, entry.body);
    t.reply = reply;
    // Kept apart from the window, whose front may be dropped while the request is out.
    t.replyId = entry.id;
    Target* target = &t;
    // A receiver's answer is not kept: read and dropped as it comes.
    connect(reply, &QIODevice::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    // The errors are noted and not ignored, so the handshake still fails; replyFinished() reads
    // the texts from the reply's property.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& e : errors)
            texts.append(e.errorString());
        reply->setProperty("tlsErrors", texts.join(QStringLiteral("; ")));
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, target, reply] { replyFinished(*target, reply); });
}

void WebhookDelivery::replyFinished(Target& t, QNetworkReply* reply)
{
    reply->deleteLater();
    if (t.reply != reply)
        return;
    t.reply = nullptr;
    // 0 when no HTTP answer came, which then counts as a failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // False when the entry has left the window since: dropped by the bound, or the window cleared
    // because another service sends this target.
    const bool stillWaiting = !t.window.empty() && t.window.front().id == t.replyId;
    if (status >= 200 && status < 300) {
        // Deleted by the next store work. If the process is killed before that, the entry is still
        // in the outbox and goes out again after a restart, so a receiver may see it twice.
        m_toDelete.append({t.config.key, t.replyId});
        if (stillWaiting) {
            t.window.pop_front();
            ++t.delivered;
        }
        if (t.failuresInRow > 0)
            logLine(QStringLiteral("webhook %1: delivering again (after %2 failed attempts)")
                        .arg(t.config.display)
                        .arg(t.failuresInRow));
        t.failuresInRow = 0;
        t.retryMs = 0;
        t.lastError.clear();
        publish();
        pump();
        return;
    }
    if (!stillWaiting) {
        // Dropped by the bound while it was out: the next one goes.
        sendNext(t);
        return;
    }
    const QString why = failureText(reply->error(), status, m_timing.timeoutMs,
                                    reply->property("tlsErrors").toString());
    ++t.failures;
    // With a first wait of 1 s and a longest of 60 s the waits are 1, 2, 4, 8, 16, 32, 60 and then
    // 60 s each time; a success sets it back to 0.
    t.retryMs =
        t.retryMs == 0 ? m_timing.firstRetryMs : std::min(t.retryMs * 2, m_timing.longestRetryMs);
    // Logged for the first failure in a row; later ones show in the status until the line about
    // delivering again.
    if (t.failuresInRow++ == 0)
        logLine(QStringLiteral("webhook %1: cannot deliver (%2); trying again with back-off up "
                               "to %3 s")
                    .arg(t.config.display, why)
                    .arg(m_timing.longestRetryMs / 1000));
    t.lastError = why;
    // The entry stays at the front of the window, so the same one is tried again and the later
    // ones wait behind it.
    t.retry.start(t.retryMs);
    publish();
}

void WebhookDelivery::publish()
{
    WebhooksStatus status;
    status.notStored = qint64(m_toStore.size()) + m_storing;
    status.outboxProblem = m_storeProblem;
    for (const auto& t : m_targets) {
        WebhookTargetStatus s;
        s.display = t->config.display;
        // Delivered entries still counted in stored because their deletion is not written yet.
        // With 10 stored, 3 of them delivered and 2 events not stored, 9 are waiting.
        qint64 deleting = 0;
        for (const auto& d : m_toDelete)
            deleting += d.first == t->config.key ? 1 : 0;
        s.waiting = std::max<qint64>(0, t->stored - deleting) + status.notStored;
        s.delivered = t->delivered;
        s.dropped = t->dropped;
        s.failures = t->failures;
        s.failing = t->failuresInRow > 0;
        s.lastError = t->lastError;
        s.backoffMs = s.failing ? t->retryMs : 0;
        s.sentHere = t->sender;
        status.targets.append(s);
    }
    // The status is built before the lock is taken, so whoever adds events waits no longer than
    // one move.
    QMutexLocker lock(&m_inbox->lock);
    m_inbox->published = std::move(status);
}

} // namespace fleet
