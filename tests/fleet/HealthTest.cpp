// What the health answer says for the writer's and the sockets' figures over time.
#include "fleet/cli/Health.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// One row of the table: how the healthy figures are altered and what the monitor must then say.
struct HealthCase
{
    const char* name;
    std::function<void(HealthFigures&)> change; // from a healthy service
    const char* reason;                         // part of the one reason expected; null: ok
};

// The baseline that both tests start from. Its waits and buffer size must not give a reason by
// themselves, since each degraded case expects exactly one.
HealthFigures healthy()
{
    HealthFigures f;
    f.writer.writing = true;
    f.writer.waiting = 120;
    f.writer.oldestWaitMs = 150;
    f.receiveBuffer = 16 << 20;
    return f;
}

class HealthCases : public testing::TestWithParam<HealthCase>
{
};

TEST_P(HealthCases, saysDegradedWithTheReasonOrOk)
{
    HealthMonitor monitor;
    (void)monitor.evaluate(healthy(), 1000); // what was already counted before is no news
    // A second healthy reading with a single change, evaluated one second after the first, so any
    // reason found comes from that change.
    HealthFigures f = healthy();
    GetParam().change(f);
    const QJsonObject h = monitor.evaluate(f, 2000);
    const QJsonArray reasons = h.value(QStringLiteral("reasons")).toArray();
    // Stands before the early return so that healthy cases check it too: the webhook figures are
    // passed on unchanged.
    EXPECT_EQ(h.value(QStringLiteral("webhooks")).toObject(), f.webhooks);
    if (!GetParam().reason) {
        EXPECT_EQ(h.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
        EXPECT_TRUE(reasons.isEmpty());
        return;
    }
    EXPECT_EQ(h.value(QStringLiteral("status")).toString(), QStringLiteral("degraded"));
    // Stops the test unless there is exactly one reason, which also makes reasons[0] valid.
    ASSERT_EQ(reasons.size(), 1);
    EXPECT_TRUE(reasons[0].toString().contains(QLatin1String(GetParam().reason)))
        << reasons[0].toString().toStdString();
}

// Waits of 3400 ms and 7500 ms lie on either side of the bound, and the second is told in whole
// seconds, rounded down to 7. Webhook figures count against health when dropped is above zero, not
// merely by being present.
const HealthCase kCases[] = {
    {"healthy", [](HealthFigures&) {}, nullptr},
    {"waitingUnderTheBound", [](HealthFigures& f) { f.writer.oldestWaitMs = 3400; }, nullptr},
    {"cannotWrite",
     [](HealthFigures& f) {
         f.writer.writing = false;
         f.writer.reason = QStringLiteral("database or disk is full");
     },
     "cannot write: database or disk is full"},
    {"waitedTooLong", [](HealthFigures& f) { f.writer.oldestWaitMs = 7500; }, "waited 7 s"},
    {"kernelDrops", [](HealthFigures& f) { f.kernelDrops = 31; }, "kernel dropped 31 datagrams"},
    {"queueOverflow", [](HealthFigures& f) { f.writer.droppedOverflow = 5; }, "5 records dropped"},
    {"refused", [](HealthFigures& f) { f.writer.droppedRefused = 2; }, "2 records refused"},
    {"storeReplaced", [](HealthFigures& f) { f.writer.storeReplaced = 1; },
     "store file was removed or replaced once"},
    {"spoolFailing",
     [](HealthFigures& f) { f.writer.spoolProblem = QStringLiteral("No space left on device"); },
     "cannot be spooled: No space left"},
    {"webhooksDelivering",
     [](HealthFigures& f) {
         f.webhooks = QJsonObject{{QStringLiteral("dropped"), 0}, {QStringLiteral("targets"), 1}};
     },
     nullptr},
    {"webhookEventsDropped",
     [](HealthFigures& f) { f.webhooks = QJsonObject{{QStringLiteral("dropped"), 12}}; },
     "12 webhook events dropped by the outbox's bound"},
};

// The name becomes part of the test's name, so it must be unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Figures, HealthCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HealthCase>& info) {
                             return std::string(info.param.name);
                         });

// The minute runs from the last rise of the counter. Drops are seen at 1,000 and 30,000 ms: at
// 89,000 it is 59 seconds since the latest, still degraded, and at 90,001 just over 60, so ok.
// Counted from the first drop, it would have been ok by 89,000.
TEST(Health, dropsKeepItDegradedForAMinuteAfterTheLastOne)
{
    HealthMonitor monitor;
    HealthFigures f = healthy();
    (void)monitor.evaluate(f, 0);
    f.kernelDrops = 10;
    EXPECT_EQ(monitor.evaluate(f, 1000).value(QStringLiteral("status")).toString(),
              QStringLiteral("degraded"));
    f.kernelDrops = 14;
    // The reason tells the total of 14, not the 4 added since the previous reading.
    const QJsonObject more = monitor.evaluate(f, 30'000);
    EXPECT_TRUE(more.value(QStringLiteral("reasons"))
                    .toArray()[0]
                    .toString()
                    .contains(QStringLiteral("dropped 14")));
    EXPECT_EQ(monitor.evaluate(f, 89'000).value(QStringLiteral("status")).toString(),
              QStringLiteral("degraded"));
    EXPECT_EQ(monitor.evaluate(f, 90'001).value(QStringLiteral("status")).toString(),
              QStringLiteral("ok"));
    // The total stays in the figures.
    EXPECT_EQ(monitor.evaluate(f, 90'002).value(QStringLiteral("kernel_drops")).toDouble(), 14);
}

} // namespace
