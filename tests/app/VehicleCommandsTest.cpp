/*
 * Runs the two vehicle commands against scripted answers and checks the frame built, the prompts
 * shown and the texts remembered. A case queues its answers in ScriptedPrompts, calls
 * AskMessageFrame or AskPollFrame, and then reads back what was asked. The vehicle and message
 * strings go in holding the previous answers and come out holding the new ones, which is how the
 * next prompt gets its default.
 */
#include "app/VehicleCommands.h"

#include "tests/support/ScriptedPrompts.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

const QString kVehiclePrompt = QStringLiteral("Enter Vehicle Number:");
const QString kMessagePrompt = QStringLiteral("Message:");

struct AskCase
{
    // Also becomes the test's name suffix, so it must be unique and hold letters, digits or
    // underscores.
    const char* name;
    bool message; // Send Message; otherwise Poll Vehicle
    QString lastVehicle;
    QString lastMessage;
    // Used up in order, one per prompt; an empty text stands for Cancel.
    QList<std::optional<QString>> answers; // nullopt: OK on the offered text
    QStringList asked;                     // the prompts, in order
    // nullopt when the user cancelled and there is nothing to send.
    std::optional<QString> frame;
    QString vehicleAfter;
    QString messageAfter;
    friend void PrintTo(const AskCase& c, std::ostream* os) { *os << c.name; }
};

class AskFrame : public ::testing::TestWithParam<AskCase>
{
};

TEST_P(AskFrame, asksInOrderAndKeepsTheAnswers)
{
    const AskCase& c = GetParam();
    ScriptedPrompts prompts;
    for (const std::optional<QString>& answer : c.answers) {
        if (answer)
            prompts.answerText(*answer);
        else
            prompts.answerButton(MsgButton::Ok); // leaves the input box's default
    }
    // Working copies, because the commands change the strings passed to them.
    QString vehicle = c.lastVehicle;
    QString message = c.lastMessage;

    const std::optional<QString> frame =
        c.message ? AskMessageFrame(prompts, vehicle, message) : AskPollFrame(prompts, vehicle);

    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(vehicle, c.vehicleAfter);
    EXPECT_EQ(message, c.messageAfter);
    // A cancel at the vehicle leaves one prompt in the list, so the defaults are compared over as
    // many entries as were asked.
    QStringList asked;
    QStringList offered;
    for (const ScriptedPrompts::Asked& a : prompts.asked) {
        EXPECT_EQ(a.kind, ScriptedPrompts::Asked::Input);
        EXPECT_EQ(a.title, QStringLiteral("Dial Number"));
        asked << a.text;
        offered << a.defaultText;
    }
    EXPECT_EQ(asked, c.asked);
    // Each prompt offered the last answer to it.
    EXPECT_EQ(offered, QStringList({c.lastVehicle, c.lastMessage}).mid(0, asked.size()));
}

// A poll is the vehicle, W and CR LF; a message is the vehicle, m, the text and CR LF, so 12 and
// HI give "12mHI\r\n". Cancelling clears the answer to that prompt alone: with 3 and GO
// remembered, 12 followed by a cancel leaves vehicle 12 and an empty message.
INSTANTIATE_TEST_SUITE_P(
    Commands, AskFrame,
    ::testing::Values(
        AskCase{"poll", false, "", "", {"12"}, {kVehiclePrompt}, "12W\r\n", "12", ""},
        AskCase{"pollOnTheOfferedVehicle", false, "7", "", {std::nullopt}, {kVehiclePrompt},
                "7W\r\n", "7", ""},
        AskCase{"pollCancelledForgetsTheVehicle", false, "7", "HI", {""}, {kVehiclePrompt},
                std::nullopt, "", "HI"},
        AskCase{"pollTakesTheTextAsTyped", false, "", "", {" A|7 "}, {kVehiclePrompt},
                " A|7 W\r\n", " A|7 ", ""},
        AskCase{"message", true, "", "", {"12", "HI"}, {kVehiclePrompt, kMessagePrompt},
                "12mHI\r\n", "12", "HI"},
        AskCase{"messageOnBothOfferedAnswers", true, "3", "GO", {std::nullopt, std::nullopt},
                {kVehiclePrompt, kMessagePrompt}, "3mGO\r\n", "3", "GO"},
        AskCase{"messageCancelledAtTheVehicleAsksNoMessageAndKeepsIt", true, "3", "GO", {""},
                {kVehiclePrompt}, std::nullopt, "", "GO"},
        AskCase{"messageCancelledAtTheMessageKeepsTheVehicle", true, "3", "GO", {"12", ""},
                {kVehiclePrompt, kMessagePrompt}, std::nullopt, "12", ""},
        AskCase{"messageWithSeparatorsAndBlanks", true, "", "", {"12", "a|b c"},
                {kVehiclePrompt, kMessagePrompt}, "12ma|b c\r\n", "12", "a|b c"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
