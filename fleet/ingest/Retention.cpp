/*
 * Trims old days from the store through the batch writer. A check starts a run when the local date
 * differs from the last run's; a step queues one delete, and its result callback queues the next
 * until a delete finds nothing. The busy flag keeps runs from overlapping.
 */
#include "fleet/ingest/Retention.h"

#include "fleet/core/Log.h"
#include "fleet/ingest/BatchWriter.h"

#include <memory>

namespace fleet {

Retention::Retention(BatchWriter& writer, const Clock& clock, int keepDays, QObject* parent)
    : QObject(parent), m_writer(writer), m_clock(clock), m_keepDays(keepDays)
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
    // Fixed for the run and copied into the job, which thus reads no member from the other thread.
    // With 7 days kept on the 10th, it is the 4th.
    const QDate firstKept = m_firstKept;
    // Once the old positions are gone, the events of those days follow, in steps as well.
    auto events = std::make_shared<qint64>(0);
    m_writer.runBetweenBatches(
        [firstKept, events](Store& store) {
            const Result<qint64> positions = store.deleteDaysBefore(firstKept, kRowsPerStep);
            // A failure or deleted positions end the step here with the events count still 0,
            // which is how the callback tells the two kinds of rows apart.
            if (!positions || positions.value() > 0)
                return positions;
            const Result<qint64> deleted =
                store.deleteEventsBefore(firstKept.startOfDay(), kRowsPerStep);
            if (deleted)
                *events = deleted.value();
            return deleted;
        },
        [this, events](const Result<qint64>& deleted) {
            m_eventsDeleted += *events;
            if (!deleted) {
                if (deleted.failure().description != m_lastFailure)
                    logLine(QStringLiteral("keep-days: %1; trying again in a minute")
                                .arg(deleted.failure().description));
                m_lastFailure = deleted.failure().description;
                m_lastRun = QDate(); // the next check tries again
            } else if (deleted.value() > 0) {
                // The result counts rows of one kind: for 5000 deleted events this adds 5000 -
                // 5000 = 0 positions, yet the run goes on.
                m_deleted += deleted.value() - *events;
                m_deletedThisRun += deleted.value() - *events;
                step();
                return;
            } else {
                m_lastFailure.clear();
                if (m_deletedThisRun > 0)
                    logLine(QStringLiteral("keep-days: deleted %1 positions before %2")
                                .arg(m_deletedThisRun)
                                .arg(m_firstKept.toString(Qt::ISODate)));
            }
            m_busy = false;
            emit finished();
        });
}

} // namespace fleet
