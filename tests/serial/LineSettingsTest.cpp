/*
 * Checks how serial line settings go from text to values and back, which of them Linux can use,
 * and how long one character takes on the line. Tables of texts go through ParseLineSettings, and
 * the tests look at the parsed value or at the failure's code and description. FormatLineSettings
 * closes the loop by turning the value back into text. LinuxCanUse is tested apart from parsing,
 * because a text such as 14400,s,4,1 parses although Linux refuses 4 data bits.
 */
#include "serial/LineSettings.h"

#include "serial/TermiosConfig.h"

#include <gtest/gtest.h>

namespace {

struct ValidCase
{
    const char* text;
    LineSettings expected;
    // Differs from text where the parity letter was given in upper case.
    const char* readBack;
};

void PrintTo(const ValidCase& c, std::ostream* os)
{
    *os << c.text;
}

class ValidSettings : public ::testing::TestWithParam<ValidCase>
{
};

TEST_P(ValidSettings, areReadAndReportedInTheComponentsForm)
{
    const ValidCase& c = GetParam();
    const Result<LineSettings> parsed = ParseLineSettings(QString::fromLatin1(c.text));
    // Must be fatal: value() below needs a parsed result.
    ASSERT_TRUE(parsed.ok()) << parsed.failure().description.toStdString();
    EXPECT_EQ(parsed.value(), c.expected);
    EXPECT_EQ(FormatLineSettings(parsed.value()), QString::fromLatin1(c.readBack));
}

// The rows cover each parity letter, each stop-bit value and 4 to 8 data bits. 230400 shows that a
// speed beyond 256000 is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidSettings,
    ::testing::Values(ValidCase{"9600,n,8,1", {9600, 'n', 8, StopBits::One}, "9600,n,8,1"},
                      ValidCase{"9600,N,8,1", {9600, 'n', 8, StopBits::One}, "9600,n,8,1"},
                      ValidCase{
                          "19200,E,7,1.5", {19200, 'e', 7, StopBits::OneAndHalf}, "19200,e,7,1.5"},
                      ValidCase{"110,O,5,2", {110, 'o', 5, StopBits::Two}, "110,o,5,2"},
                      ValidCase{"256000,M,6,1", {256000, 'm', 6, StopBits::One}, "256000,m,6,1"},
                      ValidCase{"14400,s,4,1", {14400, 's', 4, StopBits::One}, "14400,s,4,1"},
                      ValidCase{"230400,n,8,1", {230400, 'n', 8, StopBits::One}, "230400,n,8,1"}));

class MalformedSettings : public ::testing::TestWithParam<const char*>
{
};

TEST_P(MalformedSettings, areRefusedWithADescriptionNamingTheText)
{
    const QString text = QString::fromLatin1(GetParam());
    const Result<LineSettings> parsed = ParseLineSettings(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.failure().code, ErrorCode::InvalidPropertyValue);
    // The text is looked for inside double quotes, so the empty text must show up as "".
    EXPECT_TRUE(parsed.failure().description.contains(QLatin1Char('"') + text + QLatin1Char('"')))
        << parsed.failure().description.toStdString();
}

// Near misses of valid texts: too few or too many fields, spaces, a sign, a leading zero, other
// separators, and values next to allowed ones such as 9601, 3 or 9. 99999999999 does not fit a
// 32-bit int, so an overflow must end in refusal and not in a wrapped speed.
INSTANTIATE_TEST_SUITE_P(Texts, MalformedSettings,
                         ::testing::Values("", "9600", "9600,n,8", "9600,n,8,1,1", " 9600,n,8,1",
                                           "9600,n,8,1 ", "9600, n,8,1", "09600,n,8,1",
                                           "9601,n,8,1", "+9600,n,8,1", "-9600,n,8,1",
                                           "99999999999,n,8,1", "abc,n,8,1", ",n,8,1", "9600,x,8,1",
                                           "9600,nn,8,1", "9600,,8,1", "9600,n,9,1", "9600,n,3,1",
                                           "9600,n,08,1", "9600,n,8,0", "9600,n,8,3",
                                           "9600,n,8,1.0", "9600,n,8,", "9600;n;8;1"));

// Ties the dialog's list to the parser: a speed added to DialogSpeeds() that the parser does not
// know fails here.
TEST(LineSettings, everySpeedTheDialogOffersIsAccepted)
{
    for (int speed : DialogSpeeds()) {
        const QString text = QStringLiteral("%1,n,8,1").arg(speed);
        const Result<LineSettings> parsed = ParseLineSettings(text);
        ASSERT_TRUE(parsed.ok()) << speed;
        EXPECT_EQ(FormatLineSettings(parsed.value()), text);
    }
}

TEST(LineSettings, speedRefusalListsTheOfferedSpeeds)
{
    const Result<LineSettings> parsed = ParseLineSettings(QStringLiteral("12345,n,8,1"));
    ASSERT_FALSE(parsed.ok());
    // Matches pairs of neighbours, so the separator and the order count as well as the numbers.
    EXPECT_TRUE(parsed.failure().description.contains(QStringLiteral("110, 300")));
    EXPECT_TRUE(parsed.failure().description.contains(QStringLiteral("128000, 256000")));
}

struct LinuxCase
{
    int dataBits;
    StopBits stop;
    const char* refusalMentions; // nullptr when Linux can do it
};

void PrintTo(const LinuxCase& c, std::ostream* os)
{
    *os << c.dataBits << " data bits, stop " << int(c.stop);
}

class WhatLinuxCanDo : public ::testing::TestWithParam<LinuxCase>
{
};

TEST_P(WhatLinuxCanDo, isAcceptedAndTheRestRefusedSayingWhy)
{
    const LinuxCase& c = GetParam();
    // Speed and parity stay fixed; the table varies just the data bits and stop bits.
    const LineSettings settings{9600, 'e', c.dataBits, c.stop};
    const MaybeFailure refused = LinuxCanUse(settings);
    // A null refusalMentions has to be handled first, since the last check turns it into a QString
    // to search for.
    if (!c.refusalMentions) {
        EXPECT_FALSE(refused) << refused->description.toStdString();
        return;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, ErrorCode::InvalidPropertyValue);
    EXPECT_TRUE(refused->description.contains(QStringLiteral("Linux")));
    EXPECT_TRUE(refused->description.contains(QString::fromLatin1(c.refusalMentions)))
        << refused->description.toStdString();
}

// 1.5 stop bits pass with 5 data bits and are refused with 6, 7 and 8, while 2 stop bits pass with
// 5 and 7.
INSTANTIATE_TEST_SUITE_P(
    Combinations, WhatLinuxCanDo,
    ::testing::Values(LinuxCase{4, StopBits::One, "4 data bits"},
                      LinuxCase{4, StopBits::Two, "4 data bits"},
                      LinuxCase{5, StopBits::One, nullptr},
                      LinuxCase{5, StopBits::OneAndHalf, nullptr},
                      LinuxCase{5, StopBits::Two, nullptr},
                      LinuxCase{6, StopBits::OneAndHalf, "1.5 stop bits only with 5 data bits"},
                      LinuxCase{7, StopBits::OneAndHalf, "1.5 stop bits only with 5 data bits"},
                      LinuxCase{8, StopBits::OneAndHalf, "1.5 stop bits only with 5 data bits"},
                      LinuxCase{7, StopBits::Two, nullptr}, LinuxCase{8, StopBits::One, nullptr}));

struct CharacterTimeCase
{
    const char* settings;
    double ms;
};

class CharacterTime : public ::testing::TestWithParam<CharacterTimeCase>
{
};

TEST_P(CharacterTime, countsStartDataParityAndStopBitsAtTheSpeed)
{
    const Result<LineSettings> settings =
        ParseLineSettings(QString::fromLatin1(GetParam().settings));
    ASSERT_TRUE(settings);
    EXPECT_DOUBLE_EQ(CharacterTimeMs(settings.value()), GetParam().ms);
}

// Bits per character divided by bits per millisecond. 9600,n,8,1 is 1 start + 8 data + 1 stop = 10
// bits at 9.6 per ms, about 1.04 ms. 1200,m,5,1.5 is 1 + 5 + 1 parity + 1.5 = 8.5 bits at 1.2 per
// ms, about 7.08 ms.
INSTANTIATE_TEST_SUITE_P(Table, CharacterTime,
                         ::testing::Values(CharacterTimeCase{"9600,n,8,1", 10.0 / 9.6},
                                           CharacterTimeCase{"110,n,8,1", 1000.0 / 11.0},
                                           CharacterTimeCase{"300,e,7,2", 11.0 / 0.3},
                                           CharacterTimeCase{"1200,m,5,1.5", 8.5 / 1.2},
                                           CharacterTimeCase{"115200,o,8,1", 11.0 / 115.2}));

} // namespace
