#pragma once
// --keep-days: once a day (at start and at each new local day) positions of days before the kept
// ones are deleted, a few thousand rows per step with the event loop running in between, so the
// reports keep flowing while a large store is trimmed.

#include "common/Clock.h"
#include "fleet/store/Store.h"

#include <QDate>
#include <QObject>
#include <QTimer>

namespace fleet {

class Retention : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRowsPerStep = 5000;

    Retention(Store& store, const Clock& clock, int keepDays, QObject* parent = nullptr);
    void start();
    // Starts a trim when the local day changed since the last one (the timer calls it).
    void check();
    bool busy() const { return m_busy; }
    qint64 deletedCount() const { return m_deleted; }

signals:
    void finished();

private:
    void step();

    Store& m_store;
    const Clock& m_clock;
    int m_keepDays;
    QDate m_lastRun;
    QDate m_firstKept;
    QTimer m_daily;
    bool m_busy = false;
    qint64 m_deleted = 0;
    qint64 m_deletedThisRun = 0;
};

} // namespace fleet
