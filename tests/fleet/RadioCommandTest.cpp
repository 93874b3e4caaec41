// The checks a command passes before it is sent to a station: what reaches the radio line is a
// vehicle's plain number and a text of one frame, never a second frame or a byte the line's code
// page cannot carry.
#include "fleet/core/RadioCommand.h"

#include <gtest/gtest.h>

using namespace fleet;

namespace {

TEST(RadioCommand, theVehicleIsAWholeNumberInTheReportsRangeAndTravelsAsItsDigits)
{
    const struct
    {
        const char* text;
        std::optional<int> vehicle;
    } cases[] = {
        {"12", 12},     {"007", 7},      {"-0", 0},       {"-32768", -32768}, {"32767", 32767},
        {"32768", {}},  {"-32769", {}},  {"40000", {}},   {"12W", {}},        {" 7", {}},
        {"7 ", {}},     {"+7", {}},      {"", {}},        {"-", {}},          {"000012", {}},
        {"1e3", {}},    {"0x10", {}},    {"--1", {}},     {"\xd9\xa3", {}}, // an Arabic-Indic 3
    };
    for (const auto& c : cases) {
        QString why;
        EXPECT_EQ(checkedVehicle(QString::fromUtf8(c.text), &why), c.vehicle) << c.text;
        EXPECT_EQ(why.isEmpty(), c.vehicle.has_value()) << c.text;
        if (!c.vehicle) {
            EXPECT_EQ(why, QStringLiteral("vehicle must be a whole number from -32768 to 32767"));
        }
    }
}

TEST(RadioCommand, aTextIsOneFrameOfTheLinesCodePage)
{
    const struct
    {
        const char* what;
        CommandKind kind;
        QString text;
        const char* refusal; // empty: taken
    } cases[] = {
        {"plain", CommandKind::Message, QStringLiteral("Return to base"), ""},
        {"Latin-1 letters", CommandKind::Message, QString::fromUtf8("Kaj 3, \xc3\xa5 \xc3\xbf \xc2\xa0"), ""},
        {"160 characters", CommandKind::Message, QString(160, QLatin1Char('x')), ""},
        {"161 characters", CommandKind::Message, QString(161, QLatin1Char('x')),
         "text longer than 160 characters"},
        {"10 kB", CommandKind::Message, QString(10'000, QLatin1Char('x')),
         "text longer than 160 characters"},
        {"CR LF inside", CommandKind::Message, QStringLiteral("a\r\n12W"),
         "text has a control character"},
        {"a NUL", CommandKind::Message, QString(QChar(0)) + QStringLiteral("x"),
         "text has a control character"},
        {"a tab", CommandKind::Message, QStringLiteral("a\tb"), "text has a control character"},
        {"DEL", CommandKind::Message, QStringLiteral("a\x7f"), "text has a control character"},
        {"a C1 character", CommandKind::Message, QString(QChar(0x85)),
         "text has a control character"},
        {"non-Latin-1", CommandKind::Message, QString::fromUtf8("\xe2\x82\xac 5"),
         "text has a character the radio line cannot carry"},
        {"a surrogate pair", CommandKind::Message, QString::fromUtf8("\xf0\x9f\x9a\x93"),
         "text has a character the radio line cannot carry"},
        {"empty message", CommandKind::Message, QString(), "a message needs a text"},
        {"a poll", CommandKind::Poll, QString(), ""},
        {"a poll with a text", CommandKind::Poll, QStringLiteral("x"), "a poll has no text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textRefusal(c.kind, c.text), QString::fromUtf8(c.refusal)) << c.what;
}

} // namespace
