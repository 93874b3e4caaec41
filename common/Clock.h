#pragma once
// Where the station reads the time: the local date and time (daily log name, connect clock), a
// monotonic clock that keeps counting across midnight and clock changes (shutdown deadline), and
// one-shot timers on that monotonic clock (the release of a held received line).
// Tests put a ManualClock in place so that midnight, ten-second waits and timers need no sleeping.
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
#include <vector>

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

class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 3, 20), QTime(12, 0, 0)))
        : m_now(std::move(start))
    {
    }
    ~ManualClock() override
    {
        for (Timer* timer : m_timers)
            timer->m_clock = nullptr;
    }
    QDateTime localNow() const override { return m_now; }
    qint64 monotonicMs() const override { return m_monotonicMs; }
    std::unique_ptr<OneShotTimer> makeTimer(std::function<void()> onTimeout) const override
    {
        return std::make_unique<Timer>(const_cast<ManualClock*>(this), std::move(onTimeout));
    }

    void setLocalNow(const QDateTime& now) { m_now = now; }
    // Moves both clocks forward together. Every timer that runs out on the way fires at its own
    // moment, in the order of those moments.
    void advanceMs(qint64 ms)
    {
        const qint64 target = m_monotonicMs + ms;
        for (;;) {
            Timer* due = nullptr;
            for (Timer* timer : m_timers)
                if (timer->m_active && timer->m_deadline <= target &&
                    (!due || timer->m_deadline < due->m_deadline))
                    due = timer;
            if (!due)
                break;
            moveTo(std::max(due->m_deadline, m_monotonicMs));
            due->m_active = false;
            due->m_onTimeout();
        }
        moveTo(target);
    }

private:
    class Timer final : public OneShotTimer
    {
    public:
        Timer(ManualClock* clock, std::function<void()> onTimeout)
            : m_clock(clock), m_onTimeout(std::move(onTimeout))
        {
            m_clock->m_timers.push_back(this);
        }
        ~Timer() override
        {
            if (m_clock)
                std::erase(m_clock->m_timers, this);
        }
        void start(qint64 delayMs) override
        {
            m_active = m_clock != nullptr;
            m_deadline = m_clock ? m_clock->m_monotonicMs + std::max<qint64>(0, delayMs) : 0;
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }

        ManualClock* m_clock;
        std::function<void()> m_onTimeout;
        bool m_active = false;
        qint64 m_deadline = 0;
    };

    void moveTo(qint64 monotonicMs)
    {
        m_now = m_now.addMSecs(monotonicMs - m_monotonicMs);
        m_monotonicMs = monotonicMs;
    }

    QDateTime m_now;
    qint64 m_monotonicMs = 1'000'000;
    std::vector<Timer*> m_timers;
};
