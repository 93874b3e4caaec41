#pragma once
// A clock for tests: it stands still until the test moves it, and its timers fire while it moves,
// each at its own moment, so that midnight, ten-second waits and held-line timers need no sleeping.

#include "common/Clock.h"

#include <QDateTime>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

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
