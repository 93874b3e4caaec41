/*
 * Owns the delivery thread, the database thread and the inbox, and gives callers a small interface
 * over them. enqueue appends to the inbox under its lock and wakes the delivery object, which
 * publishes its status into the same inbox for status and health to read. Once moved to its
 * thread, the delivery object is reached only through queued calls. start comes first and finish
 * last; finish flushes, stops the database thread, then ends the delivery thread.
 */
#include "fleet/webhooks/Webhooks.h"

#include "fleet/core/Log.h"
#include "fleet/store/DatabaseThread.h"
#include "fleet/webhooks/WebhookDelivery.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

namespace fleet {

// An event dropped in memory is lost to each URL and counts once per target: 3 such drops with two
// URLs add 6 here.
qint64 WebhooksStatus::droppedTotal() const
{
    qint64 total = 0;
    for (const WebhookTargetStatus& t : targets)
        total += t.dropped;
    return total;
}

Webhooks::Webhooks(const DatabaseLocation& location, WebhookSettings settings, WebhookTiming timing)
    : m_db(std::make_unique<DatabaseThread>(location, QStringLiteral("webhook outbox"))),
      m_inbox(std::make_shared<WebhookInbox>()), m_thread(new QThread)
{
    m_inbox->bound = settings.maxOutbox;
    {
        // A first status with zero counts, so that status() lists the targets even before the
        // delivery thread has published one.
        WebhooksStatus status;
        for (const WebhookTarget& t : std::as_const(settings.targets))
            status.targets.append(WebhookTargetStatus{t.display, 0, 0, 0, 0, false, {}, 0, true});
        m_inbox->published = status;
    }
    QObject::connect(
        m_db.get(), &DatabaseThread::statementCut, m_db.get(),
        [](const QString& what) { logLine(QStringLiteral("webhooks: %1").arg(what)); });
    m_thread->setObjectName(QStringLiteral("webhooks"));
    m_delivery = new WebhookDelivery(std::move(settings), timing, m_db.get(), m_inbox);
    m_delivery->moveToThread(m_thread);
}

Webhooks::~Webhooks()
{
    if (!m_finished)
        finish(kFinishDeadlineMs);
}

void Webhooks::start()
{
    if (m_started)
        return;
    m_started = true;
    m_thread->start();
    QMetaObject::invokeMethod(m_delivery, &WebhookDelivery::begin, Qt::QueuedConnection);
}

void Webhooks::enqueue(const QByteArray& eventJson)
{
    bool wake = false;
    {
        QMutexLocker lock(&m_inbox->lock);
        // At the bound the oldest event makes room: with a bound of 3 and a, b, c held, adding d
        // leaves b, c, d. The bound must be at least 1, which readWebhookSettings ensures, or
        // pop_front would meet an empty queue.
        if (qint64(m_inbox->events.size()) >= m_inbox->bound) {
            m_inbox->events.pop_front();
            ++m_inbox->dropped;
        }
        m_inbox->events.push_back(eventJson);
        // exchange returns the earlier flag, so only the first event since the delivery thread
        // last looked posts a call; a burst does not fill its event queue with wakes.
        wake = !std::exchange(m_inbox->wakePosted, true);
    }
    if (wake && m_started && !m_finished)
        QMetaObject::invokeMethod(m_delivery, &WebhookDelivery::takeEvents, Qt::QueuedConnection);
}

void Webhooks::retryNow()
{
    if (m_started && !m_finished)
        QMetaObject::invokeMethod(m_delivery, &WebhookDelivery::retryNow, Qt::QueuedConnection);
}

bool Webhooks::finish(int deadlineMs)
{
    if (m_finished)
        return true;
    m_finished = true;
    // One deadline covers both waits below, so time spent on the flush is taken from the database
    // thread's share.
    const QDeadlineTimer deadline(deadlineMs);
    if (!m_started) {
        // Events enqueued before start still go to the outbox.
        m_thread->start();
        QMetaObject::invokeMethod(m_delivery, &WebhookDelivery::takeEvents, Qt::QueuedConnection);
    }
    // Shared with the callback because finishUp may complete after the wait below has timed out; a
    // semaphore on this stack would be gone by then.
    auto done = std::make_shared<QSemaphore>();
    WebhookDelivery* delivery = m_delivery;
    QMetaObject::invokeMethod(
        delivery, [delivery, done] { delivery->finishUp([done] { done->release(); }); },
        Qt::QueuedConnection);
    const bool written = done->tryAcquire(1, int(std::max<qint64>(deadline.remainingTime(), 0)));
    if (!written)
        logLine(QStringLiteral("webhooks: the outbox could not be written in time at the end"));
    // Leaves at least 200 ms even when the flush used up the deadline, so finish(2000) can take
    // longer than 2000 ms.
    const bool dbEnded = m_db->stop(int(std::max<qint64>(deadline.remainingTime(), 200)));
    if (!dbEnded) {
        // The database thread may still call back into the delivery: both are left behind, and
        // the process is expected to end without joining them.
        (void)m_db.release();
        return false;
    }
    // The delivery object is deleted on its own thread, where its timers live, and only after the
    // database thread has ended and can no longer call into it. quit() then lets the event loop
    // return, which the wait below relies on.
    QMetaObject::invokeMethod(
        delivery,
        [delivery] {
            delete delivery;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (!m_thread->wait(QDeadlineTimer(1000)))
        return false; // not deleted: a running QThread cannot be
    delete m_thread;
    m_thread = nullptr;
    m_delivery = nullptr;
    // Still false when the flush was late, although both threads have ended.
    return written;
}

WebhooksStatus Webhooks::status() const
{
    QMutexLocker lock(&m_inbox->lock);
    WebhooksStatus status = m_inbox->published;
    // What enqueue() holds and the delivery thread has not taken yet.
    const qint64 inbox = qint64(m_inbox->events.size());
    // An event in the inbox is one event not stored but waits for every URL: 3 events with two
    // targets add 3 here and 3 to each target's waiting count. The inbox's drops are added per
    // target in the same way.
    status.notStored += inbox;
    for (WebhookTargetStatus& t : status.targets) {
        t.waiting += inbox;
        t.dropped += m_inbox->dropped;
    }
    return status;
}

QJsonObject Webhooks::health() const
{
    const WebhooksStatus s = status();
    QJsonArray targets;
    for (const WebhookTargetStatus& t : s.targets)
        targets.append(QJsonObject{
            {QStringLiteral("url"), t.display},
            {QStringLiteral("waiting"), double(t.waiting)},
            {QStringLiteral("delivered"), double(t.delivered)},
            {QStringLiteral("dropped"), double(t.dropped)},
            {QStringLiteral("failures"), double(t.failures)},
            {QStringLiteral("failing"), t.failing},
            {QStringLiteral("last_error"), t.lastError},
            {QStringLiteral("backoff_ms"), t.backoffMs},
            {QStringLiteral("sent_here"), t.sentHere},
        });
    QJsonObject out{
        {QStringLiteral("targets"), targets},
        {QStringLiteral("dropped"), double(s.droppedTotal())},
        {QStringLiteral("not_stored"), double(s.notStored)},
    };
    // The key is present only while there is a problem, so a reader must treat its absence as
    // normal.
    if (!s.outboxProblem.isEmpty())
        out.insert(QStringLiteral("outbox_problem"), s.outboxProblem);
    return out;
}

} // namespace fleet
