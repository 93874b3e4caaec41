#include "app/ShutdownDrain.h"

#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedPrompts.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

constexpr qint64 kStepMs = 100; // how long one round of serving events takes here

struct DrainCase
{
    const char* name;
    qint64 startOffsetMs;   // the start's milliseconds past an even second of the monotonic clock
    qint64 drainsAfterMs;   // the buffer empties this long after the start; -1: never
    QList<MsgButton> answers;
    DrainEnd end;
    QList<qint64> askedAtMs; // when the question came, counted from the start
    friend void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }
};

class Drain : public ::testing::TestWithParam<DrainCase>
{
};

TEST_P(Drain, waitsAsksAtTheDeadlineAndEndsAsAnswered)
{
    const DrainCase& c = GetParam();
    ManualClock clock;
    clock.advanceMs((c.startOffsetMs - clock.monotonicMs() % 2000 + 2000) % 2000);
    const qint64 start = clock.monotonicMs();
    ScriptedPrompts prompts;
    QList<qint64> askedAt;
    for (MsgButton answer : c.answers)
        prompts.answerButton(answer, [&] { askedAt << clock.monotonicMs() - start; });

    int bytes = c.drainsAfterMs == 0 ? 0 : 5;
    int served = 0;
    const DrainParts parts{[&] { return bytes; },
                           [&] {
                               ++served;
                               clock.advanceMs(kStepMs);
                               if (c.drainsAfterMs > 0 &&
                                   clock.monotonicMs() - start >= c.drainsAfterMs)
                                   bytes = 0;
                           },
                           clock, prompts};

    EXPECT_EQ(DrainOutput(parts), c.end);
    EXPECT_EQ(askedAt, c.askedAtMs);
    EXPECT_EQ(prompts.asked.size(), c.askedAtMs.size()); // no question beyond the scripted ones
    for (const ScriptedPrompts::Asked& a : prompts.asked) {
        EXPECT_EQ(a.text, QStringLiteral("Data cannot be sent"));
        EXPECT_EQ(a.buttons,
                  (QList<MsgButton>{MsgButton::Abort, MsgButton::Retry, MsgButton::Ignore}));
        EXPECT_EQ(a.icon, MsgIcon::Question);
        EXPECT_EQ(a.title, kAppTitle);
        EXPECT_EQ(a.defaultButton, MsgButton::Abort);
    }
    // Nothing waiting: no wait at all; bytes waiting: events are served while they do.
    EXPECT_EQ(served == 0, c.drainsAfterMs == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shutdown, Drain,
    ::testing::Values(
        DrainCase{"nothingWaiting", 0, 0, {}, DrainEnd::Drained, {}},
        DrainCase{"drainsBeforeTheDeadline", 0, 5000, {}, DrainEnd::Drained, {}},
        DrainCase{"drainsOnTheLastRoundBeforeTheDeadline", 0, 10000, {}, DrainEnd::Drained, {}},
        DrainCase{"stuckThenAbort", 0, -1, {MsgButton::Abort}, DrainEnd::Aborted, {10100}},
        DrainCase{"stuckThenIgnore", 0, -1, {MsgButton::Ignore}, DrainEnd::Ignored, {10100}},
        // Retry counts ten seconds from the moment of the answer.
        DrainCase{"retryAsksAgainTenSecondsLater", 0, -1, {MsgButton::Retry, MsgButton::Ignore},
                  DrainEnd::Ignored, {10100, 20100}},
        DrainCase{"retryThenDrains", 0, 15000, {MsgButton::Retry}, DrainEnd::Drained, {10100}},
        // The deadline is a whole second: start + 10 s, to the nearest, halves to even.
        DrainCase{"deadlineRoundsDown", 400, -1, {MsgButton::Abort}, DrainEnd::Aborted, {9700}},
        DrainCase{"deadlineHalfToEvenDown", 500, -1, {MsgButton::Abort}, DrainEnd::Aborted,
                  {9600}},
        DrainCase{"deadlineHalfToEvenUp", 1500, -1, {MsgButton::Abort}, DrainEnd::Aborted,
                  {10600}},
        DrainCase{"deadlineRoundsUp", 600, -1, {MsgButton::Abort}, DrainEnd::Aborted, {10500}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
