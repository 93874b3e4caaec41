#pragma once
// Where the station reads the time: the local date and time (daily log name, connect clock) and a
// monotonic clock that keeps counting across midnight and clock changes (shutdown deadline).
// Tests put a ManualClock in place so that midnight and ten-second waits need no sleeping.
//
// localDate is asked for every report (it names the daily log). The system clock answers it
// without looking at the time-zone file each time: the zone is read again when the day ends,
// when the clock is set back, and at least once a minute.

#include <QDateTime>
#include <QElapsedTimer>

class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime localNow() const = 0;
    virtual QDate localDate() const { return localNow().date(); }
    // Milliseconds on a clock that only moves forward; its zero point means nothing.
    virtual qint64 monotonicMs() const = 0;
};

class SystemClock final : public Clock
{
public:
    SystemClock() { m_started.start(); }
    QDateTime localNow() const override { return QDateTime::currentDateTime(); }
    QDate localDate() const override;
    qint64 monotonicMs() const override { return m_started.elapsed(); }

private:
    QElapsedTimer m_started;
    // The date and the span of seconds since the epoch in which it holds.
    mutable QDate m_date;
    mutable qint64 m_dateFrom = 0;
    mutable qint64 m_dateUntil = 0;
};

class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 3, 20), QTime(12, 0, 0)))
        : m_now(std::move(start))
    {
    }
    QDateTime localNow() const override { return m_now; }
    qint64 monotonicMs() const override { return m_monotonicMs; }

    void setLocalNow(const QDateTime& now) { m_now = now; }
    // Moves both clocks forward together.
    void advanceMs(qint64 ms)
    {
        m_now = m_now.addMSecs(ms);
        m_monotonicMs += ms;
    }

private:
    QDateTime m_now;
    qint64 m_monotonicMs = 1'000'000;
};
