#include "fleet/ingest/Retention.h"

#include "fleet/core/Log.h"

namespace fleet {

Retention::Retention(Store& store, const Clock& clock, int keepDays, QObject* parent)
    : QObject(parent), m_store(store), m_clock(clock), m_keepDays(keepDays)
{
    connect(&m_daily, &QTimer::timeout, this, &Retention::check);
}

void Retention::start()
{
    m_daily.start(60'000);
    check();
}

void Retention::check()
{
    const QDate today = m_clock.localNow().date();
    if (m_busy || today == m_lastRun)
        return;
    m_lastRun = today;
    // Today and the keepDays - 1 days before it stay.
    m_firstKept = today.addDays(1 - m_keepDays);
    m_busy = true;
    m_deletedThisRun = 0;
    step();
}

void Retention::step()
{
    const Result<qint64> deleted = m_store.deleteDaysBefore(m_firstKept, kRowsPerStep);
    if (!deleted) {
        logLine(QStringLiteral("keep-days: %1; trying again tomorrow")
                    .arg(deleted.failure().description));
    } else if (deleted.value() > 0) {
        m_deleted += deleted.value();
        m_deletedThisRun += deleted.value();
        QTimer::singleShot(0, this, &Retention::step);
        return;
    } else if (m_deletedThisRun > 0) {
        logLine(QStringLiteral("keep-days: deleted %1 positions before %2")
                    .arg(m_deletedThisRun)
                    .arg(m_firstKept.toString(Qt::ISODate)));
    }
    m_busy = false;
    emit finished();
}

} // namespace fleet
