#include "fleet/core/ReportSources.h"

#include <gtest/gtest.h>

using namespace fleet;

namespace {

TEST(ReportSources, readsAReportAsTheStationDoes)
{
    ReportSources sources;
    const auto p = sources.parse(QStringLiteral("a"), "12|5|256000|-128000|A|x3|hello\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->vehicle, 12);
    EXPECT_EQ(p->field2, 5);
    EXPECT_DOUBLE_EQ(p->lat, 256000 * 0.00001);
    EXPECT_DOUBLE_EQ(p->lon, -128000 * 0.00001);
    EXPECT_EQ(p->field5, QStringLiteral("A"));
    EXPECT_EQ(p->field6, QStringLiteral("x3"));
    EXPECT_EQ(p->text, QStringLiteral("hello"));
    EXPECT_EQ(p->raw, QByteArray("12|5|256000|-128000|A|x3|hello\r\n"));
}

TEST(ReportSources, refusesWhatIsNotAReport)
{
    const QByteArray big(65507, 'x');
    QByteArray bigReport = "1|2|3|4|5|6|";
    bigReport += QByteArray(65507 - bigReport.size(), 'y');
    const QList<QByteArray> bad = {
        "1|2|3|4|5|6\r",                    // five bars
        "1|2|3|4|5|6|7|8\r",                // seven bars
        "",                                 // empty
        big,                                // 64 KiB without a bar
        QByteArray("\x00\xff\x13|\x01", 5), // binary
        "57600|1|2|3|a|b|c\r",              // vehicle number outside 16 bits
    };
    ReportSources sources;
    for (const QByteArray& datagram : bad)
        EXPECT_FALSE(sources.parse(QStringLiteral("a"), datagram))
            << datagram.left(20).toHex().toStdString();
    // A 64 KiB datagram that has the six bars is a report, cut at the station's line limit.
    const auto p = sources.parse(QStringLiteral("a"), bigReport);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text.size(), ReportSources::kMaxLineLength - 12);
    EXPECT_EQ(p->raw->size(), ReportSources::kMaxLineLength);
    EXPECT_EQ(sources.cutCount(), 2); // the one without bars was cut too
}

TEST(ReportSources, aVehicleNumberThatDoesNotConvertIsRefusedAndCounted)
{
    const struct
    {
        const char* line;
        std::optional<int> vehicle; // nothing: refused
    } cases[] = {
        {"a|b|c|d|e|f|g\r", std::nullopt},
        {"||||||\r", std::nullopt},
        {"NaN|1|2|3|a|b|c\r", std::nullopt},
        {" x7|1|2|3|a|b|c\r", std::nullopt},
        {"-|1|2|3|a|b|c\r", std::nullopt},
        {"40000|1|2|3|a|b|c\r", std::nullopt},
        {" 7|1|2|3|a|b|c\r", 7},
        {"-12|1|2|3|a|b|c\r", -12},
        {"12W|1|2|3|a|b|c\r", 12}, // a leading number, as the station reads it
        {".9|1|2|3|a|b|c\r", 1},
    };
    ReportSources sources;
    qint64 refused = 0;
    for (const auto& c : cases) {
        const auto p = sources.parse(QStringLiteral("s"), QByteArray(c.line));
        if (!c.vehicle) {
            EXPECT_FALSE(p) << c.line;
            ++refused;
        } else {
            ASSERT_TRUE(p) << c.line;
            EXPECT_EQ(p->vehicle, *c.vehicle) << c.line;
        }
    }
    EXPECT_EQ(sources.badVehicleCount(), refused);
}

TEST(ReportSources, keepsABoundedNumberOfStatesTheLatelyHeardFirst)
{
    ReportSources sources(8);
    ASSERT_TRUE(sources.parse(QStringLiteral("s"), "1|100|10|20|a|b|c\r"));
    for (int v = 2; v < 1000; ++v) {
        ASSERT_TRUE(sources.parse(QStringLiteral("s%1").arg(v % 7), QByteArray::number(v) + "|1|1|1|a|b|c\r"));
        // Vehicle 1 keeps being heard: its state stays.
        if (v % 3 == 0) {
            ASSERT_TRUE(sources.parse(QStringLiteral("s"), "1|100|10|20|a|b|c\r"));
        }
        EXPECT_LE(sources.stateCount(), 8);
    }
    const auto p = sources.parse(QStringLiteral("s"), "1|99999|11|21|a|b|c\r");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->field2, 100); // the previous value, kept
}

TEST(ReportSources, aFailedFieldKeepsTheValueOfTheSameSenderAndVehicleOnly)
{
    ReportSources sources;
    ASSERT_TRUE(sources.parse(QStringLiteral("s1"), "3|100|10|20|a|b|c\r"));
    ASSERT_TRUE(sources.parse(QStringLiteral("s1"), "4|200|30|40|a|b|c\r"));
    ASSERT_TRUE(sources.parse(QStringLiteral("s2"), "3|300|50|60|a|b|c\r"));

    // Field 2 out of range: the previous value of vehicle 3 from s1, not 4's nor s2's.
    const auto p = sources.parse(QStringLiteral("s1"), "3|99999|11|21|a|b|c\r");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->vehicle, 3);
    EXPECT_EQ(p->field2, 100);
    EXPECT_DOUBLE_EQ(p->lat, 11 * 0.00001);

    // A new vehicle starts from nothing, whatever others sent before.
    const auto fresh = sources.parse(QStringLiteral("s2"), "9|99999|1|2|a|b|c\r");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->field2, 0);
}

} // namespace
