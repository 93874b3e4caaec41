#include "fleet/cli/Health.h"

#include <QJsonArray>

namespace fleet {

bool HealthMonitor::grew(Drops& drops, qint64 count, qint64 nowMs, qint64 memoryMs)
{
    if (count > drops.seen) {
        drops.sinceOk += count - drops.seen;
        drops.seen = count;
        drops.lastGrewMs = nowMs;
    }
    const bool recent = drops.lastGrewMs >= 0 && nowMs - drops.lastGrewMs < memoryMs;
    if (!recent)
        drops.sinceOk = 0;
    return recent;
}

QJsonObject HealthMonitor::evaluate(const HealthFigures& f, qint64 nowMs)
{
    QStringList reasons;
    QStringList kinds;
    auto add = [&](const char* kind, const QString& reason) {
        kinds.append(QLatin1String(kind));
        reasons.append(reason);
    };
    const WriterHealth& w = f.writer;
    if (!w.writing)
        add("writing", QStringLiteral("the database cannot write: %1").arg(w.reason));
    else if (w.oldestWaitMs > kWaitBoundMs)
        add("waiting", QStringLiteral("records have waited %1 s for the database")
                           .arg(w.oldestWaitMs / 1000));
    if (!w.spoolProblem.isEmpty())
        add("spool", QStringLiteral("records cannot be spooled: %1").arg(w.spoolProblem));
    if (grew(m_kernel, f.kernelDrops, nowMs))
        add("kernel", QStringLiteral("the kernel dropped %1 datagrams in the last minute "
                                     "(receive buffer full)")
                          .arg(m_kernel.sinceOk));
    if (grew(m_overflow, w.droppedOverflow, nowMs))
        add("overflow",
            QStringLiteral("%1 records dropped by the queue's bound in the last minute")
                .arg(m_overflow.sinceOk));
    if (grew(m_replaced, w.storeReplaced, nowMs, kReplacedMemoryMs))
        add("store", QStringLiteral("the store file was removed or replaced %1 in the last "
                                    "10 s: writing into the file now at its path")
                         .arg(m_replaced.sinceOk == 1
                                  ? QStringLiteral("once")
                                  : QStringLiteral("%1 times").arg(m_replaced.sinceOk)));
    if (grew(m_refused, w.droppedRefused, nowMs))
        add("refused", QStringLiteral("%1 records refused by the database in the last minute")
                           .arg(m_refused.sinceOk));
    if (!f.webhooks.isEmpty()) {
        const qint64 dropped = qint64(f.webhooks.value(QStringLiteral("dropped")).toDouble());
        if (grew(m_webhookDrops, dropped, nowMs))
            add("webhooks", QStringLiteral("%1 webhook events dropped by the outbox's bound in "
                                           "the last minute")
                                .arg(m_webhookDrops.sinceOk));
    }
    m_reasons = reasons;
    m_kinds = kinds;

    QJsonArray reasonArray;
    for (const QString& r : std::as_const(reasons))
        reasonArray.append(r);
    QJsonObject answer{
        {QStringLiteral("status"),
         reasons.isEmpty() ? QStringLiteral("ok") : QStringLiteral("degraded")},
        {QStringLiteral("reasons"), reasonArray},
        {QStringLiteral("database_down"), !w.writing},
        {QStringLiteral("stored"), double(f.stored)},
        {QStringLiteral("waiting"), double(w.waiting)},
        {QStringLiteral("queued"), double(w.waiting - w.spooled)},
        {QStringLiteral("oldest_wait_ms"), double(w.oldestWaitMs)},
        {QStringLiteral("spooled"), double(w.spooled)},
        {QStringLiteral("dropped"), double(w.droppedOverflow)},
        {QStringLiteral("dropped_overflow"), double(w.droppedOverflow)},
        {QStringLiteral("dropped_refused"), double(w.droppedRefused)},
        {QStringLiteral("refused_by_database"), double(w.droppedRefused)},
        {QStringLiteral("kernel_drops"), double(f.kernelDrops)},
        {QStringLiteral("receive_buffer"), double(f.receiveBuffer)},
        {QStringLiteral("udp_reports"), double(f.udpReports)},
        {QStringLiteral("udp_not_reports"), double(f.udpNotReports)},
        {QStringLiteral("udp_cut"), double(f.udpCut)},
        {QStringLiteral("udp_bad_vehicle"), double(f.udpBadVehicle)},
        {QStringLiteral("log_records"), double(f.logRecords)},
        {QStringLiteral("log_refused"), double(f.logRefused)},
        {QStringLiteral("store"), w.storeIdentity},
        {QStringLiteral("store_replaced"), double(w.storeReplaced)},
    };
    if (!f.webhooks.isEmpty())
        answer.insert(QStringLiteral("webhooks"), f.webhooks);
    return answer;
}

} // namespace fleet
