/*
 * Checks the functions that turn log bytes into positions, without files or a store. cutRecords
 * splits bytes into records at each CR and parseLogRecord reads one record without its line end;
 * the others take the day from a file's name, build the key that identifies a record, and round
 * coordinates. Where the station's own format matters, the record is made by ParsePositionReport
 * and DailyLogRecord, so the reader is tested against the real writer and not against a copy of
 * its rules.
 */
#include "fleet/core/LogRecord.h"

#include "fleet/core/ReportSources.h"
#include "receive/ReceivePath.h"

#include <QCryptographicHash>
#include <QLocale>

#include <bit>
#include <cstdint>
#include <gtest/gtest.h>

using namespace fleet;

namespace {

// One record and what must come of it. Where parses is false the fields after it are never looked
// at and only fill the places.
struct GrammarCase
{
    const char* name;
    QByteArray record;
    bool parses;
    int vehicle;
    double lat;
    double lon;
    int field2;
    QString field5;
    QString field6;
    QString text;
};

// GoogleTest finds this by the argument's type and prints the name in place of the record, which
// may hold bytes that are not text.
void PrintTo(const GrammarCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogRecordGrammar : public testing::TestWithParam<GrammarCase>
{
};

TEST_P(LogRecordGrammar, readsTheFieldsOrRefusesTheRecord)
{
    const GrammarCase& c = GetParam();
    const std::optional<Position> p = parseLogRecord(c.record);
    ASSERT_EQ(p.has_value(), c.parses) << c.record.toStdString();
    // A refusal that was expected ends the case here; there are no fields to compare.
    if (!p)
        return;
    EXPECT_EQ(p->vehicle, c.vehicle);
    EXPECT_DOUBLE_EQ(p->lat, c.lat);
    EXPECT_DOUBLE_EQ(p->lon, c.lon);
    EXPECT_EQ(p->field2, c.field2);
    EXPECT_EQ(p->field5, c.field5);
    EXPECT_EQ(p->field6, c.field6);
    EXPECT_EQ(p->text, c.text);
}

// Each number is followed by a space and then the separating comma, which is how \" 2,56 ,\" can
// be read as 2.56. Field5 ends at the first comma and field6 runs on to \", 0 ,|\", so \"A,x,3\"
// gives \"A\" and \"x,3\". The binary case states its length of 6 because it holds a zero byte,
// where a plain literal would end after three.
INSTANTIATE_TEST_SUITE_P(
    Records, LogRecordGrammar,
    testing::Values(
        GrammarCase{"plain", " 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello", true, 12, 2.56, -1.28, 5,
                    "A", "x3", "hello"},
        GrammarCase{"decimalComma", " 12 , 2,56 ,-1,28 , 5 ,A,x3, 0 ,|hello", true, 12, 2.56, -1.28,
                    5, "A", "x3", "hello"},
        GrammarCase{"commasInTextAndField6", "-7 , 60.39 , 5.32 ,-3 ,A,x,3, 0 ,|a, b, 0 ,|c", true,
                    -7, 60.39, 5.32, -3, "A", "x,3", "a, b, 0 ,|c"},
        GrammarCase{"emptyFieldsAndText", " 0 , 0 , 0 , 0 ,,, 0 ,|", true, 0, 0, 0, 0, "", "", ""},
        GrammarCase{"exponent", " 1 , 1.5E-06 ,-2E+20 , 1 ,a,b, 0 ,|t", true, 1, 1.5e-6, -2e20, 1,
                    "a", "b", "t"},
        GrammarCase{"latin1Text", " 3 , 1 , 2 , 4 ,\xe6,\xf8, 0 ,|bl\xe5", true, 3, 1, 2, 4,
                    QStringLiteral(u"\u00e6"), QStringLiteral(u"\u00f8"),
                    QStringLiteral(u"bl\u00e5")},
        GrammarCase{"tornInTheNumbers", " 12 , 2.5", false, 0, 0, 0, 0, "", "", ""},
        GrammarCase{"tornBeforeTheText", " 12 , 2.56 ,-1.28 , 5 ,A,x3, 0", false, 0, 0, 0, 0, "",
                    "", ""},
        GrammarCase{"noSeventhColumn", " 12 , 2.56 ,-1.28 , 5 ,A,x3,|hello", false, 0, 0, 0, 0, "",
                    "", ""},
        GrammarCase{"vehicleOutOfRange", " 57600 , 1 , 2 , 3 ,a,b, 0 ,|t", false, 0, 0, 0, 0, "",
                    "", ""},
        GrammarCase{"reportLineNotRecord", "12|5|256000|-128000|A|x3|hello", false, 0, 0, 0, 0, "",
                    "", ""},
        GrammarCase{"binary", QByteArray("\x01\x02\xff\x00 ,", 6), false, 0, 0, 0, 0, "", "", ""}),
    [](const testing::TestParamInfo<GrammarCase>& info) { return std::string(info.param.name); });

TEST(LogRecord, readsWhatTheStationWritesUnderADecimalCommaLocale)
{
    // Holds the default locale of this moment. The default is shared by the whole process, so it
    // is put back before the first assertion, which could otherwise leave the tests that follow
    // with German numbers.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    PositionReport report;
    ParsePositionReport(QStringLiteral("12|5|256000|-128000|A,b|x3|hi, there\r"), report);
    const QByteArray record = DailyLogRecord(report).toLatin1();
    QLocale::setDefault(before);
    // Makes sure the locale had its effect; with a decimal point the rest would pass without
    // testing the comma.
    ASSERT_TRUE(record.contains("2,56"));

    const RecordCut cut = cutRecords(record, 0, false);
    ASSERT_EQ(cut.records.size(), 1);
    QByteArray body = cut.records[0].bytes;
    // The report line ended in CR alone, so one byte is the whole line end. Left in place it would
    // become part of the text.
    body.chop(1);
    const std::optional<Position> p = parseLogRecord(body);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->vehicle, 12);
    EXPECT_DOUBLE_EQ(p->lat, 2.56);
    EXPECT_DOUBLE_EQ(p->lon, -1.28);
    EXPECT_EQ(p->field5, QStringLiteral("A"));
    // The report's field was \"A,b\", but in the record its comma looks like a separator. The
    // reader splits at the first one, so the \"b\" moves over to field6.
    EXPECT_EQ(p->field6, QStringLiteral("b,x3"));
    EXPECT_EQ(p->text, QStringLiteral("hi, there"));
}

TEST(LogRecord, cutsAtEachCrAndSkipsTheLfAfterIt)
{
    const QByteArray data = "a\r\nb\r\n\nc\rd";
    const RecordCut open = cutRecords(data, 100, false);
    // The second LF after \"b\" belongs to no record and is passed over. So \"c\", the eighth
    // byte, has offset 100 + 7.
    ASSERT_EQ(open.records.size(), 3);
    EXPECT_EQ(open.records[0].bytes, "a\r\n");
    EXPECT_EQ(open.records[0].offset, 100);
    EXPECT_EQ(open.records[1].bytes, "b\r\n");
    EXPECT_EQ(open.records[2].bytes, "c\r");
    EXPECT_EQ(open.records[2].offset, 107);
    // Counted from the start of data, not from the offset of 100 passed in.
    EXPECT_EQ(open.consumed, 9); // "d" waits for its CR

    // With true no more bytes are expected, so the tail \"d\" is given out as well, marked as not
    // ended, and all ten bytes are consumed.
    const RecordCut done = cutRecords(data, 100, true);
    ASSERT_EQ(done.records.size(), 4);
    EXPECT_EQ(done.records[3].bytes, "d");
    EXPECT_FALSE(done.records[3].ended);
    EXPECT_EQ(done.consumed, data.size());
}

TEST(LogRecord, aCrAtTheEndOfWhatWasReadLeavesItsLfForTheNextRead)
{
    const RecordCut first = cutRecords("a\r", 0, false);
    ASSERT_EQ(first.records.size(), 1);
    // The first call consumed \"a\" and its CR, two bytes. The LF at offset 2 is skipped when it
    // turns up here, and \"b\" starts at 3.
    const RecordCut second = cutRecords("\nb\r", first.consumed, false);
    ASSERT_EQ(second.records.size(), 1);
    EXPECT_EQ(second.records[0].bytes, "b\r");
    EXPECT_EQ(second.records[0].offset, 3);
}

TEST(LogRecord, dailyLogNamesAreMonthDayYear)
{
    EXPECT_EQ(dailyLogDate(QStringLiteral("03-20-2026")), QDate(2026, 3, 20));
    EXPECT_EQ(dailyLogDate(QStringLiteral("12-31-1999")), QDate(1999, 12, 31));
    // In turn: a month 20, a year of two digits, no date at all, something after the date, and a
    // day that February does not have.
    for (const char* name : {"20-03-2026", "03-20-26", "GPS.GPS", "03-20-2026.bak", "02-30-2026"})
        EXPECT_FALSE(dailyLogDate(QString::fromLatin1(name))) << name;
}

TEST(LogRecord, originsTellFilesAndRecordsApart)
{
    const QString a = logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "rec");
    EXPECT_EQ(a, logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "rec"));
    EXPECT_NE(a, logRecordOrigin(QStringLiteral("03-21-2026"), "first\r", 10, "rec"));
    EXPECT_NE(a, logRecordOrigin(QStringLiteral("03-20-2026"), "other\r", 10, "rec"));
    // The offset tells apart two records with the same bytes in one file.
    EXPECT_NE(a, logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 11, "rec"));
    EXPECT_NE(a, logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "red"));
}

TEST(LogRecord, generationZeroKeepsTheKeysStoredBeforeGenerationsAndLaterOnesDiffer)
{
    // The first 16 hex digits of the SHA-1, worked out here on its own so that a change to the
    // key's format cannot pass unnoticed. With other keys, records already stored would no longer
    // be recognised as duplicates.
    const auto hash = [](QByteArrayView bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16));
    };
    // The key stores hold from before: name, first-record hash, offset, record hash.
    const QString stored = QStringLiteral("03-20-2026:%1:10:%2").arg(hash("first\r"), hash("rec"));
    EXPECT_EQ(logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "rec"), stored);
    EXPECT_EQ(logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "rec", 0), stored);
    // Everything but the generation is the same, as when a file is cut and the same records are
    // written again.
    const QString one = logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "rec", 1);
    const QString two = logRecordOrigin(QStringLiteral("03-20-2026"), "first\r", 10, "rec", 2);
    EXPECT_NE(one, stored);
    EXPECT_NE(two, stored);
    EXPECT_NE(one, two);
}

// The field goes into the report line as both latitude and longitude, in units of 0.00001 degrees:
// \"6039000\" is 60.39.
struct CoordinateCase
{
    const char* field; // the station's integer, as a report line carries it
    double stored;
};

class Coordinates : public testing::TestWithParam<CoordinateCase>
{
};

// A datagram and the record the station logs for it give the same double, the number the log
// shows.
TEST_P(Coordinates, aDatagramAndItsLoggedRecordStoreTheSameNumber)
{
    const CoordinateCase& c = GetParam();
    const QString line = QStringLiteral("7|5|%1|%1|A|x3|t\r\n").arg(QLatin1String(c.field));
    ReportSources sources;
    const std::optional<Position> datagram = sources.parse(QStringLiteral("a"), line.toLatin1());
    ASSERT_TRUE(datagram);

    PositionReport report;
    ParsePositionReport(line, report);
    const QByteArray logged = DailyLogRecord(report).toLatin1();
    const RecordCut cut = cutRecords(logged, 0, false);
    ASSERT_EQ(cut.records.size(), 1) << logged.toStdString();
    QByteArray body = cut.records[0].bytes;
    body.chop(1);
    const std::optional<Position> followed = parseLogRecord(body);
    ASSERT_TRUE(followed) << logged.toStdString();

    // Compares the bits, because == takes 0.0 and -0.0 for equal. The field \"-0\" must give plain
    // 0.0 by both ways.
    for (const double got : {datagram->lat, datagram->lon, followed->lat, followed->lon})
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.stored))
            << c.field << ": " << QString::number(got, 'g', 17).toStdString() << " in "
            << logged.toStdString();
}

// The long values show the limit of 15 significant digits: 9007199254740993 would be
// 90071992547.40993 and is stored as 90071992547.4099. A fraction in the field is kept, so
// \"12.5\" gives 0.000125.
INSTANTIATE_TEST_SUITE_P(
    StationIntegers, Coordinates,
    testing::Values(CoordinateCase{"6000000", 60.0}, CoordinateCase{"-3300001", -33.00001},
                    CoordinateCase{"1", 0.00001}, CoordinateCase{"-1", -0.00001},
                    CoordinateCase{"0", 0.0}, CoordinateCase{"-0", 0.0},
                    CoordinateCase{"6039000", 60.39}, CoordinateCase{"18000000", 180.0},
                    CoordinateCase{"-9000000", -90.0}, CoordinateCase{"2147483647", 21474.83647},
                    CoordinateCase{"-2147483648", -21474.83648},
                    CoordinateCase{"9007199254740993", 90071992547.4099},
                    CoordinateCase{"999999999999999999999", 1e16},
                    CoordinateCase{"12.5", 0.000125}),
    [](const testing::TestParamInfo<CoordinateCase>& info) {
        // Numbered, because a test name cannot hold the minus sign or the point of a field.
        return "case" + std::to_string(info.index);
    });

TEST(Coordinates, theRoundingKeepsWhatTheLogCanHold)
{
    // The product is slightly more than 60. Rounding to 15 significant digits removes the excess,
    // just as it turns 0.1 + 0.2 into 0.3.
    EXPECT_EQ(loggedCoordinate(6000000 * 0.00001), 60.0);
    EXPECT_NE(6000000 * 0.00001, 60.0); // the station's own product
    EXPECT_EQ(loggedCoordinate(0.1 + 0.2), 0.3);
    // Exactly 15 digits, so nothing is lost.
    EXPECT_EQ(loggedCoordinate(123.456789012345), 123.456789012345);
    // Significant digits are counted, not decimal places, so a tiny value does not become zero.
    EXPECT_EQ(loggedCoordinate(-1e-300), -1e-300);
    EXPECT_TRUE(std::isinf(loggedCoordinate(-INFINITY)));
    EXPECT_FALSE(std::signbit(loggedCoordinate(-0.0)));
}

} // namespace
