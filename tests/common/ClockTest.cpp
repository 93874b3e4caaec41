#include "Clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace {

// Sets TZ for one test and puts the previous value back.
class Zone
{
public:
    explicit Zone(const char* zone)
    {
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
    bool m_had = false;
};

// The zones furthest ahead of and behind UTC are on different dates for most of the day, so at
// least one pair of them disagrees with UTC whenever the test runs.
TEST(SystemClock, localDateIsTheDateOfTheLocalZone)
{
    for (const char* zone : {"UTC0", "Pacific/Kiritimati", "Etc/GMT+12", "America/Sao_Paulo",
                             "Asia/Kathmandu", "<-1130>11:30"}) {
        const Zone local(zone);
        const SystemClock clock;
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
