#include "Clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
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
    std::unique_ptr<OneShotTimer> a, b;
    a = clock.makeTimer([&] {
        fired.emplace_back('a', clock.monotonicMs() - start);
        if (fired.size() == 1)
            a->start(15); // a timer may start itself again
    });
    b = clock.makeTimer([&] { fired.emplace_back('b', clock.monotonicMs() - start); });
    b->start(20);
    a->start(10);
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
    while (fired == 0 && elapsed.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(elapsed.elapsed(), 29);
    EXPECT_FALSE(timer->isActive());
}

} // namespace
