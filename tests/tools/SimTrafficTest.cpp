// The simulator's traffic source (what goes out once the station opens the line) and its pacer
// (when each write may start).

#include "tools/sim/Pacer.h"
#include "tools/sim/Report.h"
#include "tools/sim/Traffic.h"

#include <gtest/gtest.h>

using namespace sim;

namespace {

// Three vehicles let the burst test see the turn pass through the fleet and start over.
SimOptions optionsWith(qint64 burst, bool exitAfterBurst, double intervalSeconds)
{
    SimOptions o;
    o.burst = burst;
    o.exitAfterBurst = exitAfterBurst;
    o.fleet.intervalSeconds = intervalSeconds;
    o.fleet.vehicles = 3;
    return o;
}

// The records differ in every field and keep their CR LF, because the tests compare whole lines.
const QList<QByteArray> kReplay{"1|2|3|4|a|b|one\r\n", "5|6|7|8|c|d|two\r\n"};

} // namespace

// Only the constructor is at work here: the kind follows from the options and the replay list
// before a line is taken. The rows show the precedence: a burst count above zero beats a replay, a
// replay beats the interval, and an interval of 0 with neither gives None. Periodic reports follow
// a burst in one row only, with an interval above 0, no replay and no exit after the burst.
TEST(TrafficSourceTest, theCommandLineChoosesOneKindOfTraffic)
{
    using Kind = TrafficSource::Kind;
    struct Case
    {
        qint64 burst;
        bool exitAfterBurst;
        double interval;
        bool replay;
        Kind kind;
        bool periodicAfterBurst;
    };
    const Case cases[] = {
        {.burst = 0,
         .exitAfterBurst = false,
         .interval = 5,
         .replay = false,
         .kind = Kind::Periodic,
         .periodicAfterBurst = false},
        {.burst = 0,
         .exitAfterBurst = false,
         .interval = 0,
         .replay = false,
         .kind = Kind::None,
         .periodicAfterBurst = false},
        {.burst = 0,
         .exitAfterBurst = false,
         .interval = 5,
         .replay = true,
         .kind = Kind::Replay,
         .periodicAfterBurst = false},
        {.burst = 10,
         .exitAfterBurst = false,
         .interval = 5,
         .replay = false,
         .kind = Kind::Burst,
         .periodicAfterBurst = true},
        {.burst = 10,
         .exitAfterBurst = true,
         .interval = 5,
         .replay = false,
         .kind = Kind::Burst,
         .periodicAfterBurst = false},
        {.burst = 10,
         .exitAfterBurst = false,
         .interval = 0,
         .replay = false,
         .kind = Kind::Burst,
         .periodicAfterBurst = false},
        {.burst = 10,
         .exitAfterBurst = false,
         .interval = 5,
         .replay = true,
         .kind = Kind::Burst,
         .periodicAfterBurst = false},
    };
    for (const Case& c : cases) {
        const TrafficSource source(optionsWith(c.burst, c.exitAfterBurst, c.interval),
                                   c.replay ? kReplay : QList<QByteArray>{});
        EXPECT_EQ(source.kind(), c.kind) << c.burst << " " << c.interval << " " << c.replay;
        EXPECT_EQ(source.periodicAfterBurst(), c.periodicAfterBurst)
            << c.burst << " " << c.exitAfterBurst << " " << c.interval << " " << c.replay;
        // Nothing has been taken yet, so even a source of kind None does not count as done.
        EXPECT_FALSE(source.done());
    }
}

// Seven reports are split over two calls, 4 and then the last 3 although 64 are asked for. The
// vehicles come as 1, 2, 3, 1 and then 2, 3, 1, so the turn has to carry over between calls.
TEST(TrafficSourceTest, aBurstHandsOutExactlyItsReportsWithTheVehiclesTakingTurns)
{
    const SimOptions options = optionsWith(7, true, 5);
    Fleet fleet(options.fleet);
    TrafficSource source(options, {});
    QList<QByteArray> lines = source.takeBurst(fleet, 4);
    EXPECT_EQ(lines.size(), 4);
    EXPECT_FALSE(source.done());
    EXPECT_EQ(source.burstLeft(), 3);
    lines += source.takeBurst(fleet, 64);
    EXPECT_TRUE(source.done());
    EXPECT_TRUE(source.takeBurst(fleet, 64).isEmpty());
    ASSERT_EQ(lines.size(), 7);
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].startsWith(QByteArray::number(i % 3 + 1) + "|")) << lines[i].data();
    // Nothing of the other kinds comes out of a burst.
    EXPECT_FALSE(source.takeReplay());
}

// The burst count, not the length of the replay, decides the end: five reports from two records
// wrap around twice and stop on the first record.
TEST(TrafficSourceTest, aBurstFromAReplayCyclesThroughItsRecords)
{
    const SimOptions options = optionsWith(5, true, 5);
    Fleet fleet(options.fleet);
    TrafficSource source(options, kReplay);
    EXPECT_EQ(source.takeBurst(fleet, 64),
              (QList<QByteArray>{kReplay[0], kReplay[1], kReplay[0], kReplay[1], kReplay[0]}));
    EXPECT_TRUE(source.done());
}

// The source is done as soon as the last record is taken, without a further call that finds
// nothing. Modem::replayDue() relies on this to stop its timer right after that record.
TEST(TrafficSourceTest, aReplayHandsOutEachRecordOnceInOrder)
{
    const SimOptions options = optionsWith(0, false, 5);
    Fleet fleet(options.fleet);
    TrafficSource source(options, kReplay);
    EXPECT_TRUE(source.takeBurst(fleet, 64).isEmpty());
    EXPECT_EQ(source.takeReplay(), kReplay[0]);
    EXPECT_FALSE(source.done());
    EXPECT_EQ(source.takeReplay(), kReplay[1]);
    EXPECT_TRUE(source.done());
    EXPECT_FALSE(source.takeReplay());
}

// Each answer depends on the writes before it. In the first row the second write ends at 1 ms, so
// a gap of 30 gives 31, and the write tried at 2 starts at 31.
TEST(PacerTest, writesStartNoSoonerThanTheLineAndTheAskedGapAllow)
{
    struct Step
    {
        double gapMs; // asked by the write
        double nowMs; // when the modem tries it
        qsizetype bytes;
        double earliest; // what the pacer answers before it starts
    };
    struct Case
    {
        int baud;
        QList<Step> steps;
    };
    // At 9600 baud a byte counts as ten bits, so 96 bytes last 96 * 10 / 9600 s = 100 ms. In the
    // second row the third write starts late, at 250, and its 48 bytes hold the line until 300,
    // which outlasts the gap of 20.
    const Case cases[] = {
        // Unpaced: only the gaps count, from the end of the last write.
        {.baud = 0, .steps = {{0, 0, 100, 0}, {0, 1, 100, 0}, {30, 2, 10, 31}, {0, 40, 10, 31}}},
        // 9600 baud: 96 bytes keep the line busy for 100 ms after their start.
        {.baud = 9600,
         .steps = {{0, 0, 96, 0}, {0, 10, 96, 100}, {0, 250, 48, 200}, {20, 260, 10, 300}}},
        // A gap longer than the line's own time wins; a late start moves the line's time on.
        {.baud = 9600,
         .steps = {{0, 0, 96, 0},
                   {250, 5, 10, 250},
                   {0, 300, 96, 250 + 10 * 10000.0 / 9600},
                   {0, 300, 10, 400}}},
    };
    for (const Case& c : cases) {
        Pacer pacer(c.baud);
        for (const Step& s : c.steps) {
            EXPECT_DOUBLE_EQ(pacer.earliestStart(s.gapMs), s.earliest)
                << "baud " << c.baud << ", write at " << s.nowMs;
            // As in the modem, an early write waits and a late one starts at once. It finishes at
            // the instant it starts, so gaps count from there.
            const double start = std::max(s.nowMs, pacer.earliestStart(s.gapMs));
            pacer.started(start, s.bytes);
            pacer.finished(start);
        }
    }
}
