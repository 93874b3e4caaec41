// The checks of a command that comes over the link, and the frames it becomes.
#include "link/LinkCommand.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

QJsonObject command(const QString& kind, const QJsonValue& vehicle, const QJsonValue& text,
                    const QJsonValue& desk = QStringLiteral("North"))
{
    QJsonObject m{{QStringLiteral("type"), QStringLiteral("command")},
                  {QStringLiteral("id"), QStringLiteral("c-17")},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("vehicle"), vehicle}};
    if (!text.isUndefined())
        m.insert(QStringLiteral("text"), text);
    if (!desk.isUndefined())
        m.insert(QStringLiteral("desk"), desk);
    return m;
}

const QString kVehicleReason =
    QStringLiteral("refused: vehicle must be a whole number from -32768 to 32767");
const QString kControl = QStringLiteral("refused: text has a control character");
const QString kTooLong = QStringLiteral("refused: text longer than 160 characters");
const QString kUncarried =
    QStringLiteral("refused: text has a character the radio line cannot carry");

struct RefusedCase
{
    const char* name;
    QJsonObject message;
    QString refusal;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedCommands : public ::testing::TestWithParam<RefusedCase>
{
};

} // namespace

TEST_P(RefusedCommands, areRefusedWithTheirReasonAndBecomeNoFrame)
{
    const RefusedCase& c = GetParam();
    const CheckedCommand checked = CheckLinkCommand(c.message);
    EXPECT_EQ(checked.id, QStringLiteral("c-17"));
    EXPECT_FALSE(checked.command.has_value());
    EXPECT_EQ(checked.refusal, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RefusedCommands,
    ::testing::Values(
        RefusedCase{"crLfInsideTheText",
                    command("message", "12", QStringLiteral("Return\r\n13W to base")), kControl},
        RefusedCase{"lineFeedAlone", command("message", "12", QStringLiteral("a\nb")), kControl},
        RefusedCase{"nul", command("message", "12", QString(QChar(0)) + "x"), kControl},
        RefusedCase{"tab", command("message", "12", QStringLiteral("a\tb")), kControl},
        RefusedCase{"del", command("message", "12", QStringLiteral("a\x7f")), kControl},
        RefusedCase{"c1", command("message", "12", QStringLiteral("a\u0085b")), kControl},
        RefusedCase{"c1Last", command("message", "12", QStringLiteral("a\u009f")), kControl},
        RefusedCase{"tenKilobytes", command("message", "12", QString(10000, QChar(u'a'))),
                    kTooLong},
        RefusedCase{"oneOverTheBound", command("message", "12", QString(161, QChar(u'a'))),
                    kTooLong},
        RefusedCase{"euroSign", command("message", "12", QStringLiteral("5 \u20ac")), kUncarried},
        RefusedCase{"cyrillic", command("message", "12", QStringLiteral("\u041f\u0440")),
                    kUncarried},
        RefusedCase{"emoji", command("message", "12", QStringLiteral("ok \U0001F600")), kUncarried},
        RefusedCase{"vehicleWithFrameLetter", command("poll", "12W", QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleWithLeadingBlank", command("poll", " 7", QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleWithTrailingBlank", command("poll", "7 ", QJsonValue()),
                    kVehicleReason},
        RefusedCase{"vehicleOverTheRange", command("poll", "40000", QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleOneOverTheRange", command("poll", "32768", QJsonValue()),
                    kVehicleReason},
        RefusedCase{"vehicleOneUnderTheRange", command("poll", "-32769", QJsonValue()),
                    kVehicleReason},
        RefusedCase{"vehicleSixDigits", command("poll", "000012", QJsonValue()), kVehicleReason},
        RefusedCase{"vehiclePlus", command("poll", "+5", QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleEmpty", command("poll", "", QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleMinusAlone", command("poll", "-", QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleArabicIndicDigits",
                    command("poll", QStringLiteral("\u0661\u0662"), QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleAsJsonNumber", command("poll", 12, QJsonValue()), kVehicleReason},
        RefusedCase{"vehicleMissing", command("poll", QJsonValue(), QJsonValue()), kVehicleReason},
        RefusedCase{"pollWithText", command("poll", "12", QStringLiteral("HI")),
                    QStringLiteral("refused: a poll carries no text")},
        RefusedCase{"messageWithoutText", command("message", "12", QJsonValue()),
                    QStringLiteral("refused: text is empty")},
        RefusedCase{"messageWithEmptyText", command("message", "12", QString()),
                    QStringLiteral("refused: text is empty")},
        RefusedCase{"textNotAString", command("message", "12", 5),
                    QStringLiteral("refused: text must be a string")},
        RefusedCase{"unknownKind", command("reboot", "12", QJsonValue()),
                    QStringLiteral("refused: kind must be poll or message")},
        RefusedCase{"deskMissing", command("poll", "12", QJsonValue(), QJsonValue()),
                    QStringLiteral("refused: desk must be a name of 1 to 64 characters without "
                                   "control characters")},
        RefusedCase{"deskWithLineFeed", command("poll", "12", QJsonValue(), "North\nSouth"),
                    QStringLiteral("refused: desk must be a name of 1 to 64 characters without "
                                   "control characters")}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
struct FrameCase
{
    const char* name;
    QJsonObject message;
    QString vehicle;
    QByteArray frame; // as Latin-1 bytes
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};
class AcceptedCommands : public ::testing::TestWithParam<FrameCase>
{
};
} // namespace

TEST_P(AcceptedCommands, becomeTheMenusFrameWithPlainDigits)
{
    const FrameCase& c = GetParam();
    const CheckedCommand checked = CheckLinkCommand(c.message);
    ASSERT_TRUE(checked.command.has_value()) << qPrintable(checked.refusal);
    EXPECT_EQ(checked.command->vehicle, c.vehicle);
    EXPECT_EQ(checked.command->desk, QStringLiteral("North"));
    EXPECT_EQ(checked.command->frame.toLatin1(), c.frame);
    // Every character of the frame is one the line carries as one byte.
    EXPECT_EQ(QString::fromLatin1(checked.command->frame.toLatin1()), checked.command->frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AcceptedCommands,
    ::testing::Values(
        FrameCase{"poll", command("poll", "12", QString()), "12", "12W\r\n"},
        FrameCase{"pollWithoutTextField", command("poll", "12", QJsonValue()), "12", "12W\r\n"},
        FrameCase{"message", command("message", "12", QStringLiteral("Return to base")), "12",
                  "12mReturn to base\r\n"},
        FrameCase{"leadingZeros", command("poll", "007", QJsonValue()), "7", "7W\r\n"},
        FrameCase{"minusZero", command("poll", "-0", QJsonValue()), "0", "0W\r\n"},
        FrameCase{"lowest", command("poll", "-32768", QJsonValue()), "-32768", "-32768W\r\n"},
        FrameCase{"highest", command("poll", "32767", QJsonValue()), "32767", "32767W\r\n"},
        FrameCase{"latin1Text", command("message", "5", QStringLiteral("caf\u00e9 \u00a0\u00ff")),
                  "5", "5mcaf\xe9 \xa0\xff\r\n"},
        FrameCase{"longestText", command("message", "1", QString(160, QChar(u'~'))), "1",
                  "1m" + QByteArray(160, '~') + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkCommandTest, aCommandWithoutAUsableIdCannotBeAnswered)
{
    for (const QJsonValue& id :
         {QJsonValue(), QJsonValue(17), QJsonValue(QString()), QJsonValue(QString(65, QChar(u'x'))),
          QJsonValue(QStringLiteral("c-\n1")), QJsonValue(QStringLiteral("c-\u00e9"))}) {
        QJsonObject m = command("poll", "12", QJsonValue());
        m.insert(QStringLiteral("id"), id);
        const CheckedCommand checked = CheckLinkCommand(m);
        EXPECT_TRUE(checked.id.isEmpty()) << qPrintable(id.toString());
        EXPECT_FALSE(checked.command.has_value());
    }
    QJsonObject longest = command("poll", "12", QJsonValue());
    longest.insert(QStringLiteral("id"), QString(64, QChar(u'~')));
    EXPECT_EQ(CheckLinkCommand(longest).id, QString(64, QChar(u'~')));
}

TEST(LinkCommandTest, aNulInsideTheJsonTextIsRefusedNotCut)
{
    // Decoded from the wire, as the link decodes it: \u0000 must not end the text early.
    const QByteArray wire = R"({"type":"command","id":"c-1","kind":"message","vehicle":"12",)"
                            R"("text":"HI\u0000\r\n13W","desk":"North"})";
    const CheckedCommand checked = CheckLinkCommand(QJsonDocument::fromJson(wire).object());
    EXPECT_FALSE(checked.command.has_value());
    EXPECT_EQ(checked.refusal, kControl);
}

TEST(LinkCommandTest, anOutcomeIsOneCompactJsonObject)
{
    EXPECT_EQ(OutcomeMessage(QStringLiteral("c-17"), QStringLiteral("port busy")),
              QByteArray(R"({"id":"c-17","outcome":"port busy","type":"outcome"})"));
}
