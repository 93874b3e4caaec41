/*
 * Checks the conversions from text to numbers and truth values, and from numbers to whole numbers,
 * by tables of inputs with the expected value or error code. Each table feeds a parameterized
 * test, which passes the conversion's Result to expectResult() for comparison.
 * LeadingNumberValue() takes what it can from the start of a text, while the strict readers refuse
 * a text that is not a number as a whole. The whole-number tests check 16 and 32 bits side by
 * side, since the same input may fit one and overflow the other.
 */
#include "common/Convert.h"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>

namespace {

// std::nullopt stands for "the conversion fails"; the code says which failure.
struct NumberCase
{
    const char* text;
    std::optional<double> value;
    // Compared when value is nullopt and ignored otherwise.
    int failureCode = 0;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

// A failed ASSERT leaves this helper but not the calling test, so a second expectResult() after it
// still runs.
template <typename T>
void expectResult(const Result<T>& result, const std::optional<T>& expected, int failureCode)
{
    if (expected) {
        // The text after << is evaluated when the assertion fails, so failure() is not read from a
        // successful result.
        ASSERT_TRUE(result.ok()) << result.failure().description.toStdString();
        EXPECT_EQ(result.value(), *expected);
    } else {
        ASSERT_FALSE(result.ok()) << "gave " << result.value();
        EXPECT_EQ(result.failure().code, failureCode);
        EXPECT_FALSE(result.failure().description.isEmpty());
    }
}

class LeadingNumberValueReads : public testing::TestWithParam<NumberCase>
{
};

// Blanks, tabs and line feeds are skipped even inside the number, so "1 2" reads as 12 and "
// \t\n-\t3 4.5 x" as -34.5. Reading stops at the first character that cannot continue the number,
// and a text with no number at its start gives 0, not a failure.
TEST_P(LeadingNumberValueReads, theNumericStartOfTheText)
{
    const NumberCase& c = GetParam();
    expectResult(LeadingNumberValue(QString::fromLatin1(c.text)), c.value, c.failureCode);
}

// D works as an exponent mark like E: "2D+2" is 200. An exponent without digits is ignored, so
// "1E+x" is 1. &H and &O start hexadecimal and octal digits; 8 is not octal, so "&O8" is 0, and a
// sign before & also gives 0. Too small a value becomes 0, too large a one fails with Overflow,
// and "0E999999" stays 0 despite its huge exponent.
INSTANTIATE_TEST_SUITE_P(
    Table, LeadingNumberValueReads,
    testing::Values(NumberCase{"12", 12}, NumberCase{"12|5|256000", 12}, NumberCase{"", 0},
                    NumberCase{"abc", 0}, NumberCase{"|5|1", 0}, NumberCase{"1 2", 12},
                    NumberCase{" \t\n-\t3 4.5 x", -34.5}, NumberCase{"\n7|8", 7},
                    NumberCase{"+8", 8}, NumberCase{"-", 0}, NumberCase{".", 0},
                    NumberCase{".5", 0.5}, NumberCase{"5.", 5}, NumberCase{"1.2.3", 1.2},
                    NumberCase{"2.5", 2.5}, NumberCase{"1E3", 1000}, NumberCase{"1e-2", 0.01},
                    NumberCase{"2D+2", 200}, NumberCase{"1E", 1}, NumberCase{"1E+x", 1},
                    NumberCase{"1 E 2", 100}, NumberCase{"256000", 256000}, NumberCase{"0.1", 0.1},
                    NumberCase{"&H1F", 31}, NumberCase{"&hff|", 255}, NumberCase{"&HFFFF", 65535},
                    NumberCase{"&O17", 15}, NumberCase{"&O8", 0}, NumberCase{"&H", 0},
                    NumberCase{"&", 0}, NumberCase{"-&H10", 0}, NumberCase{"1E308", 1e308},
                    NumberCase{"1E-400", 0}, NumberCase{"1E309", std::nullopt, ErrorCode::Overflow},
                    NumberCase{"-2E400x", std::nullopt, ErrorCode::Overflow},
                    NumberCase{"0E999999", 0}));

class StrictNumberReads : public testing::TestWithParam<NumberCase>
{
};

// Blanks are allowed around the number but not within it: "  3600 " is 3600, while "1 2", which
// the lenient reader takes as 12, fails here.
TEST_P(StrictNumberReads, onlyAWholeNumberText)
{
    const NumberCase& c = GetParam();
    expectResult(StrictNumber(QString::fromLatin1(c.text)), c.value, c.failureCode);
}

// An error code despite its name, not a floating-point NaN.
constexpr int kNaN = ErrorCode::TypeMismatch;
// The two failures differ: "1E" is not a complete number and gives TypeMismatch, while "1E999" is
// well formed but too large and gives Overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictNumberReads,
    testing::Values(NumberCase{"12", 12}, NumberCase{"  3600 ", 3600}, NumberCase{"\t-2.5\t", -2.5},
                    NumberCase{"1e3", 1000}, NumberCase{"&H10", 16}, NumberCase{".5", 0.5},
                    NumberCase{"", std::nullopt, kNaN}, NumberCase{"   ", std::nullopt, kNaN},
                    NumberCase{"x", std::nullopt, kNaN}, NumberCase{"12x", std::nullopt, kNaN},
                    NumberCase{"1 2", std::nullopt, kNaN}, NumberCase{"1E", std::nullopt, kNaN},
                    NumberCase{"-", std::nullopt, kNaN}, NumberCase{".", std::nullopt, kNaN},
                    NumberCase{"&H", std::nullopt, kNaN}, NumberCase{"&HG", std::nullopt, kNaN},
                    NumberCase{"1E999", std::nullopt, ErrorCode::Overflow}));

struct RoundCase
{
    double value;
    std::optional<qint32> asInt16; // also the expected 32-bit result when it fits
    std::optional<qint32> asInt32;
};

void PrintTo(const RoundCase& c, std::ostream* os)
{
    *os << c.value;
}

class WholeNumberOfAValue : public testing::TestWithParam<RoundCase>
{
};

TEST_P(WholeNumberOfAValue, roundsHalvesToEvenAndFailsOutsideTheRange)
{
    const RoundCase& c = GetParam();
    // The table holds the 16-bit result as qint32, so it is narrowed here to the type
    // expectResult() needs; an expected value must therefore fit 16 bits.
    const std::optional<qint16> int16 =
        c.asInt16 ? std::optional<qint16>(qint16(*c.asInt16)) : std::nullopt;
    expectResult(ToInt16(c.value), int16, ErrorCode::Overflow);
    expectResult(ToInt32(c.value), c.asInt32, ErrorCode::Overflow);
}

// The range applies to the rounded value. 32767.4 becomes 32767 and fits 16 bits, but 32767.5 is a
// tie that goes to the even 32768 and overflows. At the lower end the tie helps: -32768.5 goes to
// -32768 and fits, while -32768.6 becomes -32769 and does not. NaN counts as Overflow. The lowest
// 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeNumberOfAValue,
    testing::Values(RoundCase{2.5, 2, 2}, RoundCase{3.5, 4, 4}, RoundCase{-2.5, -2, -2},
                    RoundCase{-3.5, -4, -4}, RoundCase{0.5, 0, 0}, RoundCase{1.5, 2, 2},
                    RoundCase{2.4999, 2, 2}, RoundCase{2.5001, 3, 3}, RoundCase{-0.4, 0, 0},
                    RoundCase{32767, 32767, 32767}, RoundCase{32767.4, 32767, 32767},
                    RoundCase{32767.5, std::nullopt, 32768}, RoundCase{-32768, -32768, -32768},
                    RoundCase{-32768.5, -32768, -32768}, RoundCase{-32768.6, std::nullopt, -32769},
                    RoundCase{57600, std::nullopt, 57600},
                    RoundCase{2147483647.4, std::nullopt, 2147483647},
                    RoundCase{2147483647.5, std::nullopt, std::nullopt},
                    RoundCase{-2147483648.5, std::nullopt, -2147483647 - 1},
                    RoundCase{1e300, std::nullopt, std::nullopt},
                    RoundCase{std::nan(""), std::nullopt, std::nullopt}));

struct StrictIntCase
{
    const char* text;
    std::optional<qint32> asInt16;
    std::optional<qint32> asInt32;
    // Shared by both widths and ignored for a width that has a value: "40000" overflows 16 bits
    // but reads as 40000 in 32.
    int failureCode;
};

void PrintTo(const StrictIntCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class StrictWholeNumber : public testing::TestWithParam<StrictIntCase>
{
};

TEST_P(StrictWholeNumber, readsTheWholeTextAndRounds)
{
    const StrictIntCase& c = GetParam();
    const QString text = QString::fromLatin1(c.text);
    const std::optional<qint16> int16 =
        c.asInt16 ? std::optional<qint16>(qint16(*c.asInt16)) : std::nullopt;
    expectResult(StrictInt16(text), int16, c.failureCode);
    expectResult(StrictInt32(text), c.asInt32, c.failureCode);
}

constexpr int kOver = ErrorCode::Overflow;
// The text is read strictly and then rounded half to even, so "2.5" gives 2 and "3.5" gives 4. A
// text that is no number keeps TypeMismatch; Overflow is for numbers outside the range.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictWholeNumber,
    testing::Values(StrictIntCase{"2", 2, 2, 0}, StrictIntCase{" 3600 ", 3600, 3600, 0},
                    StrictIntCase{"2.5", 2, 2, 0}, StrictIntCase{"3.5", 4, 4, 0},
                    StrictIntCase{"-2.5", -2, -2, 0},
                    StrictIntCase{"40000", std::nullopt, 40000, kOver},
                    StrictIntCase{"3000000000", std::nullopt, std::nullopt, kOver},
                    StrictIntCase{"x", std::nullopt, std::nullopt, kNaN},
                    StrictIntCase{"", std::nullopt, std::nullopt, kNaN},
                    StrictIntCase{"1 2", std::nullopt, std::nullopt, kNaN}));

struct BoolCase
{
    const char* text;
    // nullopt means a failure with TypeMismatch, the one code this table expects.
    std::optional<bool> value;
};

void PrintTo(const BoolCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class TruthValue : public testing::TestWithParam<BoolCase>
{
};

TEST_P(TruthValue, readsTrueFalseAndNumbers)
{
    const BoolCase& c = GetParam();
    expectResult(ToBool(QString::fromLatin1(c.text)), c.value, ErrorCode::TypeMismatch);
}

// The words match in any letter case but must be the whole text, so "Truex" fails. Numbers are
// true unless zero, and they are not rounded first: "0.4" is true although it would round to 0. An
// empty text is a failure, not false.
INSTANTIATE_TEST_SUITE_P(Table, TruthValue,
                         testing::Values(BoolCase{"True", true}, BoolCase{"true", true},
                                         BoolCase{"TRUE", true}, BoolCase{"False", false},
                                         BoolCase{"fAlSe", false}, BoolCase{"0", false},
                                         BoolCase{"1", true}, BoolCase{"-1", true},
                                         BoolCase{"0.0", false}, BoolCase{"0.4", true},
                                         BoolCase{"yes", std::nullopt}, BoolCase{"", std::nullopt},
                                         BoolCase{"Truex", std::nullopt}));

} // namespace
