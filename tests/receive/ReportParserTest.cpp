/*
 * Checks the two steps that turn a received line into a position report. IsPositionReport decides
 * by the number of bars alone, and ParsePositionReport then writes the fields into a record that
 * still holds the report before. The parser is called only on lines that were recognised, and the
 * tests keep that order. Both steps are driven by tables whose texts pass through line(), which
 * puts in the control characters.
 */
#include "receive/ReceivePath.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// "~" stands for LF and "^" for CR, which keeps the tables readable. A case can therefore hold
// neither character itself, nor a NUL, where fromLatin1 would stop.
QString line(const char* text)
{
    QString s = QString::fromLatin1(text);
    s.replace(QLatin1Char('~'), QChar(10));
    s.replace(QLatin1Char('^'), QChar(13));
    return s;
}

struct RecognitionCase
{
    const char* line;
    bool isReport;
};

class ReportRecognition : public testing::TestWithParam<RecognitionCase>
{
};

TEST_P(ReportRecognition, needsExactlySixBarsOverTheWholeLine)
{
    EXPECT_EQ(IsPositionReport(line(GetParam().line)), GetParam().isReport);
}

// Six bars make seven fields, and the fields may all be empty. A CR is neither needed nor taken as
// the end: in the third case the text up to the LF has six bars, but "7|8" adds a seventh and the
// line is refused.
INSTANTIATE_TEST_SUITE_P(Table, ReportRecognition,
                         testing::Values(RecognitionCase{"12|5|256000|-128000|A|x3|hello^", true},
                                         RecognitionCase{"12|5|256000|-128000|A|x3|hello^~", true},
                                         RecognitionCase{"12|5|1|2|A|x3|hello^~7|8", false},
                                         RecognitionCase{"1|2|3|4|5|6^", false},
                                         RecognitionCase{"1|2|3|4|5|6|7|8^", false},
                                         RecognitionCase{"^", false}, RecognitionCase{"", false},
                                         RecognitionCase{"||||||", true},
                                         RecognitionCase{"a|b^|c|d|e|f|g", true}));

// Expected fields; a missing value means "kept from the report before".
struct ParseCase
{
    const char* name;
    const char* line;
    // Only the four numbers can be kept from before. The text fields and the digit are replaced by
    // every report, also by empty text or 0.
    std::optional<qint16> vehicle;
    std::optional<qint16> field2;
    std::optional<double> coord1;
    std::optional<double> coord2;
    const char* field5;
    const char* field6;
    const char* field7Tail;
    // The value of the second character of field 6 as a hex digit, 0 to 15.
    qint16 field6Digit;
};

// GoogleTest calls this for its messages; without it a failing case would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReportParsing : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ReportParsing, updatesTheRecordInPlace)
{
    const ParseCase& c = GetParam();
    // No case in the table expects any of these values, so a field left untouched cannot pass for
    // a parsed one.
    PositionReport previous;
    previous.VehicleNumber = 99;
    previous.Field2 = 98;
    previous.Coord1 = 9.5;
    previous.Coord2 = -9.5;
    previous.Field5 = QStringLiteral("old5");
    previous.Field6 = QStringLiteral("old6");
    previous.Field7Tail = QStringLiteral("|old");
    previous.Field6Digit = 7;

    PositionReport report = previous;
    const QString text = line(c.line);
    // Seven fields are the precondition of the parser.
    ASSERT_TRUE(IsPositionReport(text));
    ParsePositionReport(text, report);

    EXPECT_EQ(report.VehicleNumber, c.vehicle.value_or(previous.VehicleNumber));
    EXPECT_EQ(report.Field2, c.field2.value_or(previous.Field2));
    // The doubles are compared exactly. That works because the table multiplies by 0.00001 as
    // well, instead of giving rounded results such as 2.56.
    EXPECT_EQ(report.Coord1, c.coord1.value_or(previous.Coord1));
    EXPECT_EQ(report.Coord2, c.coord2.value_or(previous.Coord2));
    EXPECT_EQ(report.Field5, line(c.field5));
    EXPECT_EQ(report.Field6, line(c.field6));
    EXPECT_EQ(report.Field7Tail, line(c.field7Tail));
    EXPECT_EQ(report.Field6Digit, c.field6Digit);
}

// Two kinds of bad number differ. Text that is no number gives 0, while a number that does not fit
// keeps the old value: 57600 is above 32767, -40000 below -32768, and 1E999 too large for a
// double. The fields after it are still parsed. Halves go to the even neighbour, so 2.5 gives 2,
// 3.5 gives 4 and -2.5 gives -2. "&H1F" is read as hex 31 and "&O17" as octal 15. The digit
// accepts upper case only: "xF" gives 15, "xf" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportParsing,
    testing::Values(
        ParseCase{"theExampleReport", "12|5|256000|-128000|A|x3|hello^", 12, 5, 256000 * 0.00001,
                  -128000 * 0.00001, "A", "x3", "|hello^", 3},
        ParseCase{"crLfStaysInTheTail", "12|5|256000|-128000|A|x3|hello^~", 12, 5, 256000 * 0.00001,
                  -128000 * 0.00001, "A", "x3", "|hello^~", 3},
        ParseCase{"emptyField1GivesZero", "|5|1|2|a|b|c^", 0, 5, 0.00001, 0.00002, "a", "b", "|c^",
                  0},
        ParseCase{"nonNumericField1GivesZero", "abc|5|1|2|a|b|c^", 0, 5, 0.00001, 0.00002, "a", "b",
                  "|c^", 0},
        ParseCase{"field1OutOfRangeKeepsThePreviousValue", "57600|5|1|2|a|xF|c^", std::nullopt, 5,
                  0.00001, 0.00002, "a", "xF", "|c^", 15},
        ParseCase{"field2OutOfRangeKeepsThePreviousValue", "3|-40000|1|2|a|b|c^", 3, std::nullopt,
                  0.00001, 0.00002, "a", "b", "|c^", 0},
        ParseCase{"coordinateTooLargeKeepsThePreviousValue", "3|4|1E999|2|a|b|c^", 3, 4,
                  std::nullopt, 0.00002, "a", "b", "|c^", 0},
        ParseCase{"halfRoundsDownToEven", "2.5|3.5|0|0|||^", 2, 4, 0.0, 0.0, "", "", "|^", 0},
        ParseCase{"blanksInsideANumberAreSkipped", "1 2|-2.5|0|0|||^", 12, -2, 0.0, 0.0, "", "",
                  "|^", 0},
        ParseCase{"leadingLFFromThePreviousPieceIsSkipped", "~7|8|0|0|e|x9|t^", 7, 8, 0.0, 0.0, "e",
                  "x9", "|t^", 9},
        ParseCase{"negativeVehicle", "-7|8|0|0|e|xA|t^", -7, 8, 0.0, 0.0, "e", "xA", "|t^", 10},
        ParseCase{"hexadecimalField", "&H1F|&O17|0|0|e|x0|t^", 31, 15, 0.0, 0.0, "e", "x0", "|t^",
                  0},
        ParseCase{"lowerCaseHexDigitGivesZero", "1|2|3|4|5|xf|7^", 1, 2, 3 * 0.00001, 4 * 0.00001,
                  "5", "xf", "|7^", 0},
        ParseCase{"shortField6GivesZero", "1|2|3|4|5|x|7^", 1, 2, 3 * 0.00001, 4 * 0.00001, "5",
                  "x", "|7^", 0},
        ParseCase{"emptyField6GivesZero", "1|2|3|4|5||7^", 1, 2, 3 * 0.00001, 4 * 0.00001, "5", "",
                  "|7^", 0},
        ParseCase{"nonHexSecondCharacterGivesZero", "1|2|3|4|5|xG|7^", 1, 2, 3 * 0.00001,
                  4 * 0.00001, "5", "xG", "|7^", 0},
        ParseCase{"emptyField7", "1|2|3|4|5|x1|^", 1, 2, 3 * 0.00001, 4 * 0.00001, "5", "x1", "|^",
                  1},
        ParseCase{"textFieldsKeepBytesAsReceived", "1|2|3|4| \xe9\x01 |\x7f\xff|\xa0^", 1, 2,
                  3 * 0.00001, 4 * 0.00001, " \xe9\x01 ", "\x7f\xff", "|\xa0^", 0}));

} // namespace
