#pragma once
// Where the station reads the time: the local date and time (daily log name, connect clock), a
// monotonic clock that keeps counting across midnight and clock changes (shutdown deadline), and
// one-shot timers on that monotonic clock (the release of a held received line).
// Tests put a manual clock in place (tests/support/ManualClock.h), so that midnight, ten-second
// waits and timers need no sleeping.
//
// localDate is asked for every report (it names the daily log). The system clock answers it
// without looking at the time-zone file each time: the zone is read again when the day ends,
// when the clock is set back, and at least once a minute.

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

// Calls its function once, delayMs after start(), on the event thread. start() on a running timer
// starts it again from now; stop() cancels it. The function may start the timer again, but must
// not destroy it.
class OneShotTimer
{
public:
    virtual ~OneShotTimer() = default;
    virtual void start(qint64 delayMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime localNow() const = 0;
    virtual QDate localDate() const { return localNow().date(); }
    // The time now in UTC, without the local zone's conversion (asked for every datagram).
    virtual QDateTime utcNow() const { return localNow().toUTC(); }
    // Milliseconds on a clock that only moves forward; its zero point means nothing.
    virtual qint64 monotonicMs() const = 0;
    // A stopped timer on the monotonic clock that calls onTimeout when it runs out.
    virtual std::unique_ptr<OneShotTimer> makeTimer(std::function<void()> onTimeout) const = 0;
};

class SystemClock final : public Clock
{
public:
    SystemClock() { m_started.start(); }
    QDateTime localNow() const override { return QDateTime::currentDateTime(); }
    QDate localDate() const override;
    QDateTime utcNow() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 monotonicMs() const override { return m_started.elapsed(); }
    std::unique_ptr<OneShotTimer> makeTimer(std::function<void()> onTimeout) const override
    {
        return std::make_unique<Timer>(std::move(onTimeout));
    }

private:
    class Timer final : public OneShotTimer
    {
    public:
        explicit Timer(std::function<void()> onTimeout)
        {
            m_timer.setSingleShot(true);
            m_timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&m_timer, &QTimer::timeout, std::move(onTimeout));
        }
        void start(qint64 delayMs) override { m_timer.start(int(std::max<qint64>(0, delayMs))); }
        void stop() override { m_timer.stop(); }
        bool isActive() const override { return m_timer.isActive(); }

    private:
        QTimer m_timer;
    };

    QElapsedTimer m_started;
    // The date and the span of seconds since the epoch in which it holds.
    mutable QDate m_date;
    mutable qint64 m_dateFrom = 0;
    mutable qint64 m_dateUntil = 0;
};
