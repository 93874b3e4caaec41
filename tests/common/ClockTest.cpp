/*
 * Checks one-shot timers on a hand-driven clock and on the system clock, and the local date both
 * clocks report. With ManualClock, time moves when advanceMs() is called, and due callbacks run
 * inside that call, so those tests need no waiting. SystemClock timers fire from the Qt event
 * loop, which the test has to pump itself. The date tests change the process's time zone through
 * Zone, which puts it back afterwards.
 */
#include "common/Clock.h"

#include "tests/support/ManualClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <vector>

namespace {

TEST(ManualClockTimer, firesWhenTheClockReachesItsMomentAndNotBefore)
{
    ManualClock clock;
    int fired = 0;
    const std::unique_ptr<OneShotTimer> timer = clock.makeTimer([&] { ++fired; });
    EXPECT_FALSE(timer->isActive());
    timer->start(50);
    EXPECT_TRUE(timer->isActive());
    clock.advanceMs(49);
    EXPECT_EQ(fired, 0);
    clock.advanceMs(1);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isActive());
    clock.advanceMs(1000);
    EXPECT_EQ(fired, 1); // once only
}

TEST(ManualClockTimer, restartCountsFromNowAndStopCancels)
{
    ManualClock clock;
    int fired = 0;
    const std::unique_ptr<OneShotTimer> timer = clock.makeTimer([&] { ++fired; });
    timer->start(50);
    clock.advanceMs(40);
    // Restarting at 40 moves the due moment from 50 to 90: nothing has fired at 80, and the timer
    // fires at 90.
    timer->start(50);
    clock.advanceMs(40);
    EXPECT_EQ(fired, 0);
    clock.advanceMs(10);
    EXPECT_EQ(fired, 1);
    timer->start(50);
    timer->stop();
    clock.advanceMs(100);
    EXPECT_EQ(fired, 1);
}

TEST(ManualClockTimer, timersFireInTheOrderOfTheirMomentsWithTheClockAtEachMoment)
{
    ManualClock clock;
    const qint64 start = clock.monotonicMs();
    const QDateTime startLocal = clock.localNow();
    std::vector<std::pair<char, qint64>> fired;
    // Declared before the callbacks are made, since a's callback refers to a itself in order to
    // restart it.
    std::unique_ptr<OneShotTimer> a, b;
    a = clock.makeTimer([&] {
        fired.emplace_back('a', clock.monotonicMs() - start);
        // Restarts after the first firing alone; without this test a would go on firing every 15
        // ms until the advance ends.
        if (fired.size() == 1)
            a->start(15); // a timer may start itself again
    });
    b = clock.makeTimer([&] { fired.emplace_back('b', clock.monotonicMs() - start); });
    b->start(20);
    a->start(10);
    // One advance passes three due moments: a at 10, b at 20, and a again at 25, restarted from 10
    // rather than from the end of the advance.
    clock.advanceMs(100);
    EXPECT_EQ(fired, (std::vector<std::pair<char, qint64>>{{'a', 10}, {'b', 20}, {'a', 25}}));
    EXPECT_EQ(clock.monotonicMs() - start, 100);
    EXPECT_EQ(startLocal.msecsTo(clock.localNow()), 100);
}

TEST(ManualClockTimer, outlivingItsClockIsHarmless)
{
    std::unique_ptr<OneShotTimer> timer;
    {
        ManualClock clock;
        timer = clock.makeTimer([] {});
        timer->start(10);
    }
    // The clock is gone by now, so the start has no effect and the timer stays inactive.
    timer->start(10);
    EXPECT_FALSE(timer->isActive());
}

TEST(SystemClockTimer, firesOnTheEventLoopAfterItsDelay)
{
    SystemClock clock;
    int fired = 0;
    const std::unique_ptr<OneShotTimer> timer = clock.makeTimer([&] { ++fired; });
    QElapsedTimer elapsed;
    elapsed.start();
    timer->start(30);
    // The 3 s limit turns a timer that never fires into a failed test instead of a hang.
    while (fired == 0 && elapsed.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(elapsed.elapsed(), 29);
    EXPECT_FALSE(timer->isActive());
}

// Sets TZ for one test and puts the previous value back.
class Zone
{
public:
    explicit Zone(const char* zone)
    {
        // Copied into a string, because setenv() may invalidate the pointer getenv() returned.
        if (const char* before = ::getenv("TZ")) {
            m_before = before;
            m_had = true;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~Zone()
    {
        if (m_had)
            ::setenv("TZ", m_before.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string m_before;
    // Tells an unset TZ from an empty one; the C library treats them differently, so the
    // destructor must unset the variable in the first case.
    bool m_had = false;
};

// The zones furthest ahead of and behind UTC are on different dates for most of the day, so at
// least one pair of them disagrees with UTC whenever the test runs.
TEST(SystemClock, localDateIsTheDateOfTheLocalZone)
{
    // POSIX offsets count westwards, so "Etc/GMT+12" and "<-1130>11:30" lie behind UTC.
    for (const char* zone : {"UTC0", "Pacific/Kiritimati", "Etc/GMT+12", "America/Sao_Paulo",
                             "Asia/Kathmandu", "<-1130>11:30"}) {
        const Zone local(zone);
        const SystemClock clock;
        // Midnight may pass between the calls, so the date is bracketed by two readings and may
        // match either.
        const QDate before = QDateTime::currentDateTime().date();
        const QDate date = clock.localDate();
        const QDate again = clock.localDate();
        const QDate after = QDateTime::currentDateTime().date();
        EXPECT_TRUE(date == before || date == after)
            << zone << " " << date.toString().toStdString();
        EXPECT_TRUE(again == date || again == after) << zone;
    }
}

TEST(ManualClock, localDateFollowsTheSetTime)
{
    ManualClock clock(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)));
    EXPECT_EQ(clock.localDate(), QDate(2026, 12, 31));
    clock.advanceMs(1000);
    EXPECT_EQ(clock.localDate(), QDate(2027, 1, 1));
}

} // namespace
