// The simulator's pure parts: report lines, the fleet's tracks, the station's frames and the
// answers, the daily-log replay, the noise shaper and the command line.

#include "tools/sim/Fleet.h"
#include "tools/sim/Frames.h"
#include "tests/tools/LinesAtCr.h"
#include "tools/sim/Noise.h"
#include "tools/sim/Replay.h"
#include "tools/sim/Report.h"
#include "tools/sim/SimOptions.h"

#include <QSet>

#include <cmath>
#include <gtest/gtest.h>

using namespace sim;

namespace {

// Failure messages show the line ends and backspaces as visible escapes. Printed raw, a CR or a
// backspace would move the cursor and hide part of the message on a terminal.
QByteArray esc(const QByteArray& b)
{
    QByteArray out;
    for (const char c : b) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\b')
            out += "\\b";
        else
            out += c;
    }
    return out;
}

// Takes off the last two bytes without looking at them, so the argument must be a whole line from
// reportLine() with its CR LF. The result is what linesCutAtCr() leaves of such a line.
QByteArray body(const QByteArray& reportLine)
{
    return reportLine.chopped(2);
}

} // namespace

TEST(SimReport, reportLineJoinsSevenFieldsAndEndsWithCrLf)
{
    // The coordinates are whole hundred-thousandths of a degree, so 256000 stands for 2.56 and
    // -128000 for -1.28.
    const Report r{12, 5, 256000, -128000, "A", "x3", "hello"};
    EXPECT_EQ(reportLine(r), QByteArray("12|5|256000|-128000|A|x3|hello\r\n"));
    EXPECT_TRUE(isWellFormedReportLine(reportLine(r)));
}

TEST(SimReport, wellFormedLinesAreToldFromBrokenOnes)
{
    // Each broken row differs from the first row in one place, so a failing row points at one
    // rule. The second good row shows that the fifth and the seventh field may be empty.
    const struct
    {
        const char* line;
        bool ok;
    } cases[] = {
        {"12|5|256000|-128000|A|x3|hello\r\n", true},    {"1|0|0|0||SF|\r\n", true},
        {"12|5|256000|-128000|A|x3\r\n", false},         // five bars
        {"12|5|256000|-128000|A|x3|hel|lo\r\n", false},  // seven bars
        {"12|5|256000|-128000|A|x3|hello\r", false},     // no LF
        {"12|5|256000|-128000|A|x3|hello", false},       // no line end
        {"12|5|256000|-128000|A|x3|he\rllo\r\n", false}, // a CR inside
        {"12|5|256000|-128000|A|xf|hello\r\n", false},   // lower-case hex digit
        {"12|5|256000|-128000|A|x|hello\r\n", false},    // field 6 too short
        {"12|5|25600x|-128000|A|x3|hello\r\n", false},   // coordinate not a number
        {"|5|256000|-128000|A|x3|hello\r\n", false},     // no vehicle
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWellFormedReportLine(c.line), c.ok) << esc(c.line).constData();
}

TEST(SimFleet, reportsAreWellFormedOverManySeeds)
{
    // Both sets gather over all seeds and steps, because a short run of one fleet may miss the
    // rarer states.
    QSet<char> digits;
    QSet<QByteArray> fixes;
    for (quint64 seed = 1; seed <= 300; ++seed) {
        FleetConfig config;
        config.seed = seed;
        Fleet fleet(config);
        for (int step = 0; step < 50; ++step) {
            for (int i = 0; i < fleet.size(); ++i) {
                const Report r = fleet.advance(i);
                const QByteArray line = reportLine(r);
                // An ASSERT, so that one broken line ends the test instead of repeating the
                // message through the remaining steps.
                ASSERT_TRUE(isWellFormedReportLine(line))
                    << "seed " << seed << ": " << line.constData();
                ASSERT_TRUE(isWellFormedReportLine(reportLine(fleet.current(i))));
                // Vehicles are numbered from 1 while the fleet is indexed from 0: index 0 reports
                // as vehicle 1.
                EXPECT_EQ(r.vehicle, i + 1);
                digits.insert(r.status[1]);
                fixes.insert(r.fix);
            }
        }
    }
    // Driving, at a stop with and without the engine, and alarms (letters) all occur.
    for (const char d : {'3', '4', '5'})
        EXPECT_TRUE(digits.contains(d)) << d;
    // One of the three letters is enough here, while the digits 3, 4 and 5 must each turn up.
    EXPECT_TRUE(digits.contains('B') || digits.contains('C') || digits.contains('D'));
    // Comparing whole sets checks two things: both values occur, and no third one does.
    EXPECT_EQ(fixes, (QSet<QByteArray>{"A", "V"}));
}

TEST(SimFleet, theSameSeedGivesTheSameTrafficAndAnotherSeedOther)
{
    // Builds a new fleet for each call, so two calls share no state but the seed. The lines are
    // joined in the order they were made, so equal results mean the same bytes in the same order.
    auto traffic = [](quint64 seed) {
        FleetConfig config;
        config.seed = seed;
        Fleet fleet(config);
        QByteArray all;
        for (int step = 0; step < 20; ++step) {
            for (int i = 0; i < fleet.size(); ++i)
                all += reportLine(fleet.advance(i));
        }
        return all;
    };
    EXPECT_EQ(traffic(42), traffic(42));
    EXPECT_NE(traffic(42), traffic(43));
}

TEST(SimFleet, vehiclesStayInTheirAreaAndDriveAtCitySpeeds)
{
    // Each vehicle is driven alone for 300 steps of about 4 s, some 20 simulated minutes, which
    // leaves time for both a drive and a stop.
    for (quint64 seed = 1; seed <= 40; ++seed) {
        FleetConfig config;
        config.seed = seed;
        config.vehicles = 4;
        config.radiusMeters = 2000;
        config.intervalSeconds = 4;
        Fleet fleet(config);
        for (int i = 0; i < fleet.size(); ++i) {
            bool stopped = false;
            double travelled = 0;
            for (int step = 0; step < 300; ++step) {
                // The position has to be read before advance(), which moves the vehicle. The
                // difference to the position afterwards is the way covered in this one step.
                const double x = fleet.eastMeters(i), y = fleet.northMeters(i);
                const Report r = fleet.advance(i);
                const double dx = fleet.eastMeters(i) - x, dy = fleet.northMeters(i) - y;
                // A vehicle may turn a corner within a step, so the east and north parts are
                // added: 30 m east and 40 m north count as 70 m driven, not as the 50 m of the
                // straight line.
                const double moved = std::abs(dx) + std::abs(dy); // city blocks
                travelled += moved;
                // 90 km/h is 25 m/s, so a vehicle with an interval of 4 s may cover at most 100 m
                // in a step. The vehicle's own interval is used because it can be longer than the
                // configured one. The small addend absorbs rounding.
                EXPECT_LE(moved, 90 / 3.6 * fleet.intervalSeconds(i) + 1e-6);
                // The limit is the distance to the corner of a square that reaches radiusMeters
                // each way from the base: 2000 m * sqrt(2), about 2828 m.
                EXPECT_LE(std::hypot(fleet.eastMeters(i), fleet.northMeters(i)),
                          config.radiusMeters * std::sqrt(2.0) + 1e-6);
                EXPECT_GE(r.speed, 0);
                EXPECT_LE(r.speed, 90);
                stopped = stopped || r.speed == 0;
            }
            // Both are needed: a vehicle that never moves would pass the stop check, and one that
            // never halts would pass the distance check.
            EXPECT_TRUE(stopped) << "seed " << seed << " vehicle " << i;
            EXPECT_GT(travelled, 2000) << "seed " << seed << " vehicle " << i;
        }
    }
}

TEST(SimFleet, coordinatesAreDegreesTimesOneHundredThousandAroundTheBase)
{
    FleetConfig config;
    config.baseLatitude = 45.764; // Lyon
    config.baseLongitude = 4.8357;
    config.radiusMeters = 3000;
    Fleet fleet(config);
    for (int i = 0; i < fleet.size(); ++i) {
        // No advance() comes before this, so it is the starting position that is checked.
        const Report r = fleet.current(i);
        // 3 km * sqrt(2) is under 0.04 degrees of latitude and 0.06 of longitude here.
        EXPECT_NEAR(double(r.latitude), 4576400.0, 4000.0);
        // A degree of longitude shrinks with the cosine of the latitude, to about 77.7 km at
        // 45.764 degrees. The 4243 m to the corner are then about 0.055 degrees or 5500 units,
        // within the 6000 allowed.
        EXPECT_NEAR(double(r.longitude), 483570.0, 6000.0);
        // One degree of latitude counts as 111320 m. A vehicle 1113.2 m north of the base is 0.01
        // degrees further up, so it reports 4576400 + 1000 = 4577400.
        EXPECT_EQ(r.latitude, std::llround((45.764 + fleet.northMeters(i) / 111320.0) * 1e5));
    }
}

TEST(SimFleet, eachVehicleHasItsOwnIntervalWithinAQuarterOfTheFleets)
{
    FleetConfig config;
    config.intervalSeconds = 10;
    config.vehicles = 50;
    Fleet fleet(config);
    QSet<double> seen;
    for (int i = 0; i < fleet.size(); ++i) {
        // A quarter of 10 s is 2.5 s, which gives the range from 7.5 to 12.5 s.
        EXPECT_GE(fleet.intervalSeconds(i), 7.5);
        EXPECT_LE(fleet.intervalSeconds(i), 12.5);
        EXPECT_GE(fleet.phaseSeconds(i), 0);
        // The phase is bounded by the vehicle's own interval, not by the fleet's 10 s, and is
        // strictly below it.
        EXPECT_LT(fleet.phaseSeconds(i), fleet.intervalSeconds(i));
        seen.insert(fleet.intervalSeconds(i));
    }
    // The set drops equal values, so 50 entries mean that no two vehicles share an interval and
    // their reports drift apart.
    EXPECT_EQ(seen.size(), 50);
    EXPECT_EQ(fleet.indexOf(1), 0);
    EXPECT_EQ(fleet.indexOf(50), 49);
    // Numbers just outside 1 to 50 give -1, which callers must check before using the result as an
    // index.
    EXPECT_EQ(fleet.indexOf(0), -1);
    EXPECT_EQ(fleet.indexOf(51), -1);
}

TEST(SimFrames, theStationsFramesAreRecognisedHoweverTheyArrive)
{
    struct Expect
    {
        Frame::Kind kind;
        QByteArray vehicle;
        QByteArray text;
    };
    using K = Frame::Kind;
    // The pieces are fed one after the other, and the frames are what all feeds together must
    // give. CR, LF or both end a frame, and a CR LF torn between two feeds still ends just one.
    // Empty lines give nothing. The first "m" parts vehicle from text, so "12mA m B" keeps its
    // second "m" and "12mHOW" is a message in spite of its final W. Blanks around the number stay
    // in the vehicle text.
    const struct
    {
        QList<QByteArray> pieces;
        QList<Expect> frames;
    } cases[] = {
        {{"12W\r\n"}, {{K::Poll, "12", ""}}},
        {{"12mHI\r\n"}, {{K::Message, "12", "HI"}}},
        {{" 7 W\r\n"}, {{K::Poll, " 7 ", ""}}},
        {{"12mHOW\r\n"}, {{K::Message, "12", "HOW"}}},
        {{"12m\r\n"}, {{K::Message, "12", ""}}},
        {{"12mA m B\r\n"}, {{K::Message, "12", "A m B"}}},
        {{"hello\r\n"}, {{K::Unknown, "", ""}}},
        {{"\r\n\r\n\n\r"}, {}},
        {{"12W\n3W\r"}, {{K::Poll, "12", ""}, {K::Poll, "3", ""}}},
        {{"12W\r", "\n3W\r\n"}, {{K::Poll, "12", ""}, {K::Poll, "3", ""}}},
        {{"1", "2", "W\r", "\n"}, {{K::Poll, "12", ""}}},
        {{"4W\r\n5mx|y\r\n"}, {{K::Poll, "4", ""}, {K::Message, "5", "x|y"}}},
        {{"4W"}, {}}, // no line end yet
    };
    for (const auto& c : cases) {
        // A new reader for each case, since a reader keeps an unfinished frame such as "4W" for
        // its next feed.
        FrameReader reader;
        QList<Frame> got;
        for (const QByteArray& piece : c.pieces)
            got += reader.feed(piece);
        // The "+" shows in a failure message where the input was cut: "12W\r" and "\n3W\r\n" print
        // as 12W\r+\n3W\r\n.
        const QByteArray name = esc(c.pieces.join("+"));
        // Must be an ASSERT: the loop below uses the same index for both lists.
        ASSERT_EQ(got.size(), c.frames.size()) << name.constData();
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.frames[i].kind) << name.constData();
            EXPECT_EQ(got[i].vehicle, c.frames[i].vehicle) << name.constData();
            EXPECT_EQ(got[i].text, c.frames[i].text) << name.constData();
        }
    }
}

TEST(SimFrames, theVehicleNumberIsTheTypedTextWithoutBlanks)
{
    // The blanks kept in the frame's vehicle text are ignored when it is read as a number. Text
    // that is no number, or is empty as in a lone "W", gives nullopt rather than 0, which could be
    // mistaken for a vehicle.
    EXPECT_EQ(classifyFrame(" 7 W").vehicleNumber(), 7);
    EXPECT_EQ(classifyFrame("12mHI").vehicleNumber(), 12);
    EXPECT_EQ(classifyFrame("A 7W").vehicleNumber(), std::nullopt);
    EXPECT_EQ(classifyFrame("W").vehicleNumber(), std::nullopt);
}

TEST(SimFrames, anOverlongFrameIsDroppedAndTheNextOneStillReads)
{
    FrameReader reader;
    // No line end has come yet, so the reader must remember across feeds that it is inside a frame
    // it has given up.
    EXPECT_TRUE(reader.feed(QByteArray(FrameReader::kMaxFrame + 1000, 'x')).isEmpty());
    // "yyyW" is the tail of the overlong frame. If the reader started afresh before the line end,
    // it would take this tail for a poll of vehicle "yyy".
    const QList<Frame> frames = reader.feed("yyyW\r\n3W\r\n");
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].vehicle, QByteArray("3"));
    // The count takes in the start of the frame as well, not just the part beyond the limit.
    EXPECT_GT(reader.droppedBytes(), FrameReader::kMaxFrame);
}

TEST(SimFrames, answersNeverLookLikeReports)
{
    EXPECT_EQ(ackLine(classifyFrame("12mHI")), QByteArray("ACK 12 HI\r\n"));
    EXPECT_EQ(nakLine(classifyFrame("99W")), QByteArray("NAK 99 no such vehicle\r\n"));
    // The text has six bars, the very number by which reportsIn() knows a report, so the answer
    // must replace them. Of the two blanks after the 3, one is the separator and one belongs to
    // the message; those around the number are gone.
    EXPECT_EQ(ackLine(classifyFrame(" 3 m a|b|c|d|e|f|g")), QByteArray("ACK 3  a/b/c/d/e/f/g\r\n"));
    const QByteArray odd = ackLine(classifyFrame(QByteArray("1|2|3|4|5|6m\b\x01|x\x7f", 16)));
    EXPECT_FALSE(odd.contains('|'));
    EXPECT_FALSE(odd.contains('\b'));
    // The first CR stands right before the last byte, so nothing in the message can break the
    // answer into two lines.
    EXPECT_EQ(odd.indexOf('\r'), odd.size() - 2);
    // The vehicle text is typed by the station too, so its bars must go as well as those in a
    // message.
    EXPECT_FALSE(nakLine(classifyFrame("|||||||W")).contains('|'));
}

TEST(SimReplay, aDailyLogRecordBecomesTheReportLineThatMadeIt)
{
    // A record has the order vehicle, latitude, longitude, speed, and the line has the speed
    // second. The rows cover a leading LF, decimal commas, exponents and commas inside the status.
    // Degrees become whole units with the fraction dropped: 1.5E-05 is 1.5 units and gives 1, and
    // -0.000001 gives 0 without a sign. Refused are a seventh value other than 0, a missing bar or
    // a second one, a vehicle that is no number and a missing field.
    const struct
    {
        const char* record;
        const char* line; // nullptr: not a report record
    } cases[] = {
        {" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello", "12|5|256000|-128000|A|x3|hello\r\n"},
        {"\n 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello", "12|5|256000|-128000|A|x3|hello\r\n"},
        {" 12 , 2,56 ,-1,28 , 5 ,A,x3, 0 ,|hello", "12|5|256000|-128000|A|x3|hello\r\n"},
        {"-7 , 60.39299 , 5.32415 ,-3 ,,, 0 ,|", "-7|-3|6039299|532415|||\r\n"},
        {" 0 , 0 , 0 , 0 ,A,S3, 0 ,|x", "0|0|0|0|A|S3|x\r\n"},
        {" 0 ,-0.000001 , 0.5 , 0 ,A,S3, 0 ,|x", "0|0|0|50000|A|S3|x\r\n"},
        {" 1 , 1.5E-05 , 2 , 1 ,A,S3, 0 ,|t", "1|1|2|200000|A|S3|t\r\n"},
        {" 1 , 1 , 1 , 1 ,a,b,c, 0 ,|t", "1|1|100000|100000|a|b,c|t\r\n"},
        {" 1 , 1 , 1 , 1 ,A,S3, 0 ,|\xe9t\xe9 \b", "1|1|100000|100000|A|S3|\xe9t\xe9 \b\r\n"},
        {"hello", nullptr},
        {" 12 , 2.56 ,-1.28 , 5 ,A,x3, 1 ,|hello", nullptr},
        {" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,hello", nullptr},
        {" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|a|b", nullptr},
        {" x , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello", nullptr},
        {" 12 , 2.56 ,-1.28 ,A,x3, 0 ,|hello", nullptr},
    };
    for (const auto& c : cases) {
        const auto line = reportLineFromLogRecord(c.record);
        if (c.line) {
            // An ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(line.has_value()) << esc(c.record).constData();
            EXPECT_EQ(*line, QByteArray(c.line)) << esc(c.record).constData();
        } else {
            EXPECT_FALSE(line.has_value()) << esc(c.record).constData();
        }
    }
}

namespace {

// A number as the station's daily log writes it: a blank or "-", 15 significant digits, a blank.
QByteArray logNumber(double v)
{
    // Fifteen digits hide the binary error of the multiplication in logRecord(): 256000 * 0.00001
    // comes out as 2.56. The sign is taken off because a minus replaces the leading blank, so
    // -1.28 becomes "-1.28 ".
    const QByteArray digits = QByteArray::number(std::abs(v), 'g', 15);
    return (v < 0 ? "-" : " ") + digits + ' ';
}

// The record the station appends for this report line (without the line's LF, which the station
// sees as the start of the next read).
QByteArray logRecord(const QByteArray& line)
{
    // The line must hold exactly seven fields, as the indexes go up to 6.
    // "12|5|256000|-128000|A|x3|hello" becomes " 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello" and a CR:
    // the second field moves to fourth place.
    const QList<QByteArray> f = body(line).split('|');
    return logNumber(f[0].toDouble()) + ',' + logNumber(f[2].toDouble() * 0.00001) + ',' +
           logNumber(f[3].toDouble() * 0.00001) + ',' + logNumber(f[1].toDouble()) + ',' + f[4] +
           ',' + f[5] + ',' + logNumber(0) + ",|" + f[6] + '\r';
}

} // namespace

TEST(SimReplay, aLogOfFleetReportsReplaysAsTheSameLines)
{
    FleetConfig config;
    config.seed = 9;
    config.baseLatitude = -33.8688; // Sydney: negative latitudes round-trip too
    config.baseLongitude = 151.2093;
    Fleet fleet(config);
    QList<QByteArray> lines;
    QByteArray log;
    for (int step = 0; step < 30; ++step) {
        // The vehicles take turns, so the log mixes records of the whole fleet.
        const QByteArray line = reportLine(fleet.advance(step % fleet.size()));
        lines.append(line);
        // Some records are followed by the LF that came in the same read, some not.
        log += logRecord(line) + (step % 3 == 0 ? "\n" : "");
    }
    // Must be counted as skipped without disturbing the 30 records before it.
    log += "garbage without a report shape\r";
    const ReplayLog replay = parseDailyLog(log);
    // The replayed lines carry their CR LF again, although the records ended in a bare CR or in CR
    // LF.
    EXPECT_EQ(replay.lines, lines);
    EXPECT_EQ(replay.skipped, 1);
}

TEST(SimNoise, noiseKindsAreReadFromTheirNames)
{
    QString error;
    // The blank after the comma checks that names are trimmed.
    const auto some = NoiseKinds::parse(QStringLiteral("junk, split"), &error);
    ASSERT_TRUE(some.has_value());
    EXPECT_TRUE(some->junk && some->split);
    EXPECT_FALSE(some->bundle || some->backspace || some->bundleReports);
    const auto all = NoiseKinds::parse(QStringLiteral("all"), &error);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->junk && all->split && all->bundle && all->backspace && all->bundleReports);
    // One unknown name refuses the whole list, even though "junk" is valid, and the error has to
    // name the culprit.
    EXPECT_FALSE(NoiseKinds::parse(QStringLiteral("junk,hiss"), &error).has_value());
    EXPECT_TRUE(error.contains(QStringLiteral("hiss")));
    // "all" is more than the standard set: bundling of reports has to be asked for.
    EXPECT_FALSE(NoiseKinds::standard().bundleReports);
}

namespace {

// Gives `count` reports with the vehicles taking turns. The same seed gives the same lines, so a
// failing seed can be run again.
QList<QByteArray> fleetLines(quint64 seed, int count)
{
    FleetConfig config;
    config.seed = seed;
    Fleet fleet(config);
    QList<QByteArray> lines;
    for (int i = 0; i < count; ++i)
        lines.append(reportLine(fleet.advance(i % fleet.size())));
    return lines;
}

// Drops the write boundaries and the gaps, which leaves the byte stream as a reader sees it.
QByteArray joined(const QList<Chunk>& chunks)
{
    QByteArray all;
    for (const Chunk& c : chunks)
        all += c.bytes;
    return all;
}

} // namespace

TEST(SimNoise, everyReportStaysWholeWhenTheNoisyStreamIsCutAtCr)
{
    for (const char* kinds : {"junk,split,bundle,backspace", "all"}) {
        for (quint64 seed = 1; seed <= 60; ++seed) {
            const QList<QByteArray> lines = fleetLines(seed, 120);
            // The parse result is dereferenced unchecked and no error string is passed, so the
            // names in the list above must be valid.
            NoiseShaper shaper(*NoiseKinds::parse(QString::fromLatin1(kinds), nullptr), seed);
            // As the modem feeds it: single reports and groups of a burst.
            QList<Chunk> chunks = shaper.shape(lines.mid(0, 10));
            for (qsizetype i = 10; i < lines.size(); ++i)
                chunks += shaper.shape({lines[i]});
            QList<QByteArray> expected;
            for (const QByteArray& l : lines)
                expected.append(body(l));
            // Comparing the lists in order catches a lost, doubled, moved or altered report, and
            // also a junk line that passes for one. The expected lines lack CR LF because the
            // cutting removes them.
            ASSERT_EQ(reportsIn(joined(chunks)), expected) << kinds << " seed " << seed;
            int reports = 0;
            for (const Chunk& c : chunks)
                reports += c.reports;
            // A report torn into several writes must be counted in just one of them, or the sum
            // would exceed 120.
            EXPECT_EQ(reports, lines.size());
        }
    }
}

TEST(SimNoise, junkLinesNeverHoldSixBarsAndAlwaysEndWithCrLf)
{
    NoiseShaper shaper(NoiseKinds::standard(), 5);
    int withBackspace = 0;
    // So many draws are made because the bars come at random, and a line with six of them could be
    // rare.
    for (int i = 0; i < 20000; ++i) {
        const QByteArray junk = shaper.junkLine();
        // Five or seven bars do no harm; with exactly six, reportsIn() would take the junk for a
        // report.
        ASSERT_NE(junk.count('|'), 6) << esc(junk).constData();
        ASSERT_TRUE(junk.endsWith("\r\n")) << esc(junk).constData();
        // With the CR LF at the end checked above, a single CR and a single LF mean there is none
        // inside, so the junk stays one line.
        ASSERT_EQ(junk.count('\r'), 1) << esc(junk).constData();
        ASSERT_EQ(junk.count('\n'), 1) << esc(junk).constData();
        withBackspace += junk.contains('\b');
    }
    // Makes sure the checks above met plenty of junk with backspaces: more than one line in
    // twenty.
    EXPECT_GT(withBackspace, 1000);
}

TEST(SimNoise, aBackspaceNeverFollowsALineEndNorStartsAWrite)
{
    for (quint64 seed = 1; seed <= 100; ++seed) {
        NoiseShaper shaper(NoiseKinds::standard(), seed);
        const QList<Chunk> chunks = shaper.shape(fleetLines(seed, 60));
        for (const Chunk& c : chunks)
            ASSERT_FALSE(c.bytes.startsWith('\b')) << "seed " << seed;
        const QByteArray all = joined(chunks);
        // Walks from one backspace to the next in the joined stream, so the byte before it may lie
        // in an earlier write.
        for (qsizetype i = all.indexOf('\b'); i >= 0; i = all.indexOf('\b', i + 1)) {
            ASSERT_GT(i, 0);
            // Plain char may be signed, and a byte such as 0xE9 would then be negative and fail
            // the comparison.
            const auto before = static_cast<unsigned char>(all[i - 1]);
            // The bound rules out CR and LF, and also a second backspace in a row.
            ASSERT_GE(before, 0x20)
                << "seed " << seed << ": " << esc(all.mid(i - 10, 20)).constData();
        }
    }
}

TEST(SimNoise, standardNoiseSplitsLinesBundlesJunkAndTypesBackspaces)
{
    NoiseShaper shaper(NoiseKinds::standard(), 11);
    const QList<Chunk> chunks = shaper.shape(fleetLines(11, 300));
    int splitParts = 0, cutBetweenCrAndLf = 0, bundles = 0, gaps = 0, multiReport = 0;
    for (const Chunk& c : chunks) {
        // A write that doesn't end in LF is an earlier part of a split line. One that ends in CR
        // was cut between CR and LF, and so counts in both of the first two counters. More than
        // one CR means several lines in one write.
        splitParts += !c.bytes.endsWith('\n');
        cutBetweenCrAndLf += c.bytes.endsWith('\r');
        bundles += c.bytes.count('\r') > 1;
        gaps += c.gapMs > 0;
        multiReport += c.reports > 1;
    }
    EXPECT_GT(splitParts, 10);
    EXPECT_GT(cutBetweenCrAndLf, 2);
    EXPECT_GT(bundles, 10);
    EXPECT_GE(gaps, splitParts); // every later part of a split waits
    // Bundles occur, but under the standard kinds none may hold two reports.
    EXPECT_EQ(multiReport, 0);
    EXPECT_TRUE(joined(chunks).contains('\b'));
    // The 300 reports and the empty piece after the last CR make 301, so more than 400 means at
    // least 100 junk lines.
    EXPECT_GT(linesCutAtCr(joined(chunks)).size(), 400); // junk lines between the reports
}

TEST(SimNoise, withoutNoiseEachReportIsOneWriteAndBundlingReportsIsOptIn)
{
    const QList<QByteArray> lines = fleetLines(3, 50);
    // A default-made NoiseKinds has everything off, so the chunks must match the lines one to one.
    NoiseShaper quiet(NoiseKinds{}, 3);
    const QList<Chunk> plain = quiet.shape(lines);
    ASSERT_EQ(plain.size(), lines.size());
    for (qsizetype i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].bytes, lines[i]);
        EXPECT_EQ(plain[i].gapMs, 0);
        EXPECT_EQ(plain[i].reports, 1);
    }
    // Bundling is switched on alone, so that no other kind of noise plays a part in the count.
    NoiseKinds bundling;
    bundling.bundleReports = true;
    NoiseShaper bundler(bundling, 3);
    int multi = 0;
    for (const Chunk& c : bundler.shape(lines))
        multi += c.reports > 1;
    EXPECT_GT(multi, 3);
}

TEST(SimOptionsTest, defaultsAreEightVehiclesInBergenAt9600Baud)
{
    const ParsedOptions p = parseSimOptions({QStringLiteral("ombrel-sim")});
    ASSERT_TRUE(p.options.has_value()) << qPrintable(p.message);
    EXPECT_EQ(p.options->fleet.vehicles, 8);
    EXPECT_DOUBLE_EQ(p.options->fleet.baseLatitude, 60.39299);
    EXPECT_DOUBLE_EQ(p.options->fleet.baseLongitude, 5.32415);
    EXPECT_EQ(p.options->baud, 9600);
    // 0 stands for no burst. It can't be typed: "--burst 0" is refused.
    EXPECT_EQ(p.options->burst, 0);
    EXPECT_FALSE(p.options->noise.any());
    EXPECT_FALSE(p.options->seedGiven);
}

TEST(SimOptionsTest, optionsAreTakenOver)
{
    // The first argument is the program's name, as in argv. Unlike the burst, the baud rate may be
    // given as 0.
    const ParsedOptions p = parseSimOptions(
        {"ombrel-sim", "--vehicles", "3", "--base", "45.764,4.8357", "--interval", "0.5", "--seed",
         "77", "--baud", "0", "--burst", "20", "--exit-after-burst", "--noise", "--link", "/tmp/x",
         "--keep-running", "--print-path-only"});
    ASSERT_TRUE(p.options.has_value()) << qPrintable(p.message);
    const SimOptions& o = *p.options;
    EXPECT_EQ(o.fleet.vehicles, 3);
    EXPECT_DOUBLE_EQ(o.fleet.baseLatitude, 45.764);
    EXPECT_DOUBLE_EQ(o.fleet.intervalSeconds, 0.5);
    EXPECT_EQ(o.fleet.seed, 77u);
    EXPECT_TRUE(o.seedGiven);
    EXPECT_EQ(o.baud, 0);
    EXPECT_EQ(o.burst, 20);
    EXPECT_TRUE(o.exitAfterBurst && o.keepRunning && o.printPathOnly);
    // Plain "--noise" turns on the standard kinds, so reports still aren't bundled.
    EXPECT_TRUE(o.noise.junk && o.noise.split && !o.noise.bundleReports);
    EXPECT_EQ(o.linkPath, QStringLiteral("/tmp/x"));
}

TEST(SimOptionsTest, aBadCommandLineIsRefusedWithExitCodeTwoAndNamesTheOption)
{
    // "91,5" has a latitude beyond 90 degrees and "60.4" lacks the longitude. "--exit-after-burst"
    // is refused when it stands alone. For an unknown noise kind the message must name the kind,
    // which tells the user more than the option would.
    const struct
    {
        QStringList args;
        const char* mentions;
    } cases[] = {
        {{"--vehicles", "0"}, "--vehicles"},  {{"--vehicles", "many"}, "--vehicles"},
        {{"--base", "91,5"}, "--base"},       {{"--base", "60.4"}, "--base"},
        {{"--interval", "-1"}, "--interval"}, {{"--baud", "fast"}, "--baud"},
        {{"--burst", "0"}, "--burst"},        {{"--exit-after-burst"}, "--exit-after-burst"},
        {{"--noise-kinds", "hiss"}, "hiss"},  {{"--seed", "x"}, "--seed"},
        {{"--frobnicate"}, "frobnicate"},     {{"stray"}, "stray"},
    };
    for (const auto& c : cases) {
        // The name is put in front because the parser takes the first entry for the program;
        // without it "--vehicles" would be swallowed.
        const ParsedOptions p = parseSimOptions(QStringList{"ombrel-sim"} + c.args);
        EXPECT_FALSE(p.options.has_value()) << qPrintable(c.args.join(' '));
        EXPECT_EQ(p.exitCode, 2) << qPrintable(c.args.join(' '));
        EXPECT_TRUE(p.message.contains(QLatin1String(c.mentions))) << qPrintable(p.message);
    }
}
