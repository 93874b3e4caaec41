#pragma once
// --keep-days: once a day (at start and at each new local day) positions of days before the kept
// ones are deleted, and then the events of those days, a few thousand rows per step (a whole
// day's partition on PostgreSQL), each step a small transaction on the writer's database thread
// between its batches, so the reports keep flowing while a large store is trimmed and the event
// thread never waits for the deletes.

#include "common/Clock.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QTimer>

namespace fleet {

class BatchWriter;

class Retention : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRowsPerStep = 5000;

    Retention(BatchWriter& writer, const Clock& clock, int keepDays, QObject* parent = nullptr);
    void start();
    // Starts a trim when the local day changed since the last one (the timer calls it); a trim
    // that failed is tried again at the next check.
    void check();
    bool busy() const { return m_busy; }
    qint64 deletedCount() const { return m_deleted; }
    qint64 eventsDeletedCount() const { return m_eventsDeleted; }

signals:
    void finished();

private:
    void step();

    BatchWriter& m_writer;
    const Clock& m_clock;
    int m_keepDays;
    QDate m_lastRun;
    QDate m_firstKept;
    QTimer m_daily;
    bool m_busy = false;
    qint64 m_deleted = 0;
    qint64 m_eventsDeleted = 0;
    qint64 m_deletedThisRun = 0;
    QString m_lastFailure;
};

} // namespace fleet
