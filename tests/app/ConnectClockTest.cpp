#include "app/ConnectClock.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <ostream>

namespace {

const QDate kDay(2026, 3, 28);

// A local time at a fixed offset from UTC, as a zone with summer time shows it on either side of
// the change.
QDateTime at(const QDate& date, const QTime& time, int hoursAheadOfUtc = 1)
{
    return QDateTime(date, time, QTimeZone(hoursAheadOfUtc * 3600));
}

struct ClockTextCase
{
    const char* name;
    QDateTime start;
    QDateTime now;
    const char* text;
    friend void PrintTo(const ClockTextCase& c, std::ostream* os) { *os << c.name; }
};

class ClockText : public ::testing::TestWithParam<ClockTextCase>
{
};

TEST_P(ClockText, showsTheWallClockTimeSinceTheStart)
{
    const ClockTextCase& c = GetParam();
    EXPECT_EQ(ConnectClockText(c.start, c.now), QString::fromLatin1(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Clock, ClockText,
    ::testing::Values(
        ClockTextCase{"atTheStart", at(kDay, {10, 0}), at(kDay, {10, 0}), "00:00:00 "},
        ClockTextCase{"partsOfASecondDoNotCount", at(kDay, {10, 0, 0, 600}),
                      at(kDay, {10, 0, 1, 599}), "00:00:00 "},
        ClockTextCase{"aWholeSecondFromAnOddStart", at(kDay, {10, 0, 0, 600}),
                      at(kDay, {10, 0, 1, 600}), "00:00:01 "},
        ClockTextCase{"everyFieldTwoDigits", at(kDay, {10, 0}), at(kDay, {19, 8, 7}), "09:08:07 "},
        ClockTextCase{"acrossMidnight", at(kDay, {23, 59, 30}), at(kDay.addDays(1), {0, 0, 45}),
                      "00:01:15 "},
        ClockTextCase{"lastSecondOfTheFirstDay", at(kDay, {0, 0}),
                      at(kDay, {23, 59, 59}), "23:59:59 "},
        ClockTextCase{"wholeDaysDropped", at(kDay, {10, 0}), at(kDay.addDays(3), {12, 0, 5}),
                      "02:00:05 "},
        ClockTextCase{"clockSetBackBeforeTheStartShowsZero", at(kDay, {10, 0}),
                      at(kDay, {9, 59, 30}), "00:00:00 "},
        // Summer time begins: one real hour passes, the local clock moves on by two.
        ClockTextCase{"clockChangeForwardCountsAsShown", at(kDay, {1, 30}, 1),
                      at(kDay, {3, 30}, 2), "02:00:00 "},
        // Summer time ends: one real hour passes, the local clock shows the same time again.
        ClockTextCase{"clockChangeBackCountsAsShown", at(kDay, {2, 30}, 2), at(kDay, {2, 30}, 1),
                      "00:00:00 "}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
