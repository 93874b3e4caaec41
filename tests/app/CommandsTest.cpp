/*
 * Drives the two commands of the terminal window, dialing a vehicle and sending it a message, and
 * checks the bytes that reach the other end of the port. Answers are queued in the fake prompts
 * before a menu handler runs; the handler takes them in order, builds the frame and writes it. A
 * prompt with no queued answer takes its default, which is how the tests repeat a command by
 * clicking again. The later tests follow what a command leaves behind: the remembered answers, the
 * port's state and the connect clock.
 */
#include "tests/app/StationFixture.h"

using CommandsTest = StationFixture;

namespace {
struct FrameCase
{
    const char* name;
    QStringList answers; // vehicle, then message for a message command
    // Chooses the handler: true runs the message command, which asks twice, and false the dial
    // command, which asks once. The number of answers has to match.
    bool message;
    QByteArray frame;
    // Makes a failing case print its name instead of a dump of the struct's bytes.
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};
class CommandFrames : public StationFixture, public ::testing::WithParamInterface<FrameCase>
{
};
} // namespace

TEST_P(CommandFrames, writeExactlyTheFrameAsTyped)
{
    const FrameCase& c = GetParam();
    frmTerminal& w = startedWindow();
    for (const QString& a : c.answers)
        prompts.answerText(a);
    c.message ? w.mnuMsg_Click() : w.mnuDial_Click();
    EXPECT_EQ(readPort(c.frame.size()), c.frame);
    // Waits 100 ms for a single further byte, so a frame with something extra at its end fails
    // too.
    EXPECT_EQ(readPort(1, 100), QByteArray()); // nothing more
}

// A dial frame is the vehicle, W, CR, LF: "12" gives 31 32 57 0d 0a. A message frame puts m
// between vehicle and text: 31 32 6d 48 49 0d 0a. Characters go out as Latin-1, so U+00E9 is the
// one byte e9, while U+20AC has no Latin-1 code and becomes a question mark. The e9 literal is
// split because the hex escape would otherwise take in the digits 1 and 2 after it.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandFrames,
    ::testing::Values(FrameCase{"poll12", {"12"}, false, QByteArray::fromHex("3132570d0a")},
                      FrameCase{
                          "messageHi", {"12", "HI"}, true, QByteArray::fromHex("31326d48490d0a")},
                      FrameCase{"blanksKept", {" 7 "}, false, QByteArray::fromHex("203720570d0a")},
                      FrameCase{"lettersKept", {"A 7"}, false, QByteArray::fromHex("412037570d0a")},
                      FrameCase{"latin1Kept",
                                {QStringLiteral("\u00e912")},
                                false,
                                QByteArray("\xe9"
                                           "12W\r\n")},
                      FrameCase{"beyondLatin1BecomesQuestionMark",
                                {QStringLiteral("\u20ac1")},
                                false,
                                QByteArray("?1W\r\n")}),
    [](const auto& info) { return std::string(info.param.name); });

// The five prompts are, in order: vehicle for the dial, vehicle and message for the first message
// command, then vehicle and message for the second. The two commands share the remembered vehicle,
// so the dial's 12 is already offered at index 1.
TEST_F(CommandsTest, promptsOfferTheLastAnswers)
{
    frmTerminal& w = startedWindow();
    prompts.answerText(QStringLiteral("12"));
    w.mnuDial_Click();
    prompts.answerText(QStringLiteral("12"));
    prompts.answerText(QStringLiteral("HI"));
    w.mnuMsg_Click();
    w.mnuMsg_Click(); // OK on both defaults

    // Stops here on a wrong count, since the indexes below would run past the list.
    ASSERT_EQ(prompts.asked.size(), 5);
    EXPECT_EQ(prompts.asked[0].text, QStringLiteral("Enter Vehicle Number:"));
    EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Dial Number"));
    EXPECT_EQ(prompts.asked[0].defaultText, QString());
    EXPECT_EQ(prompts.asked[1].defaultText, QStringLiteral("12"));
    EXPECT_EQ(prompts.asked[2].text, QStringLiteral("Message:"));
    EXPECT_EQ(prompts.asked[2].title, QStringLiteral("Dial Number"));
    EXPECT_EQ(prompts.asked[2].defaultText, QString());
    EXPECT_EQ(prompts.asked[3].defaultText, QStringLiteral("12"));
    EXPECT_EQ(prompts.asked[4].defaultText, QStringLiteral("HI"));
    // 5 + 7 + 7 bytes: one dial frame and two equal message frames.
    EXPECT_EQ(readPort(19), QByteArray("12W\r\n12mHI\r\n12mHI\r\n"));
}

TEST_F(CommandsTest, cancelAtTheVehiclePromptSendsNothingAndForgetsTheVehicle)
{
    frmTerminal& w = startedWindow();
    prompts.answerText(QStringLiteral("12"));
    w.mnuDial_Click();
    // Takes the first frame off the line, so that the read below sees just what the later clicks
    // write.
    readPort(5);
    // A null string stands for Cancel. It replaces the remembered 12, so the message command that
    // follows is offered an empty vehicle, takes that default and stops as if cancelled too.
    prompts.answerText(QString());
    w.mnuDial_Click();
    w.mnuMsg_Click();
    EXPECT_EQ(readPort(1, 100), QByteArray());
    EXPECT_EQ(prompts.asked.last().defaultText, QString());
    EXPECT_EQ(prompts.asked.size(), 3); // the message prompt never came
}

// The vehicle is remembered as soon as its prompt is answered, before the message prompt. The port
// would be opened for the write, and a cancelled command does not get that far.
TEST_F(CommandsTest, cancelAtTheMessagePromptKeepsTheVehicleAndTouchesNoPort)
{
    frmTerminal& w = startedWindow();
    w.mnuOpen_Click(); // closed now
    prompts.answerText(QStringLiteral("12"));
    prompts.answerText(QString());
    w.mnuMsg_Click();
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(w.LastVehicle, QStringLiteral("12"));
    EXPECT_EQ(w.LastMessage, QString());
    w.mnuMsg_Click();
    EXPECT_EQ(prompts.asked[2].defaultText, QStringLiteral("12"));
    EXPECT_EQ(prompts.asked[3].defaultText, QString());
}

TEST_F(CommandsTest, closedPortThatOpensIsOpenedBeforeTheWrite)
{
    frmTerminal& w = startedWindow();
    // The window starts with its port open, so this click on the toggle closes it.
    w.mnuOpen_Click();
    ASSERT_FALSE(w.station().MSComm1.PortOpen());
    prompts.answerText(QStringLiteral("12"));
    prompts.answerText(QStringLiteral("HI"));
    w.mnuMsg_Click();
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_TRUE(w.mnuOpen->isChecked());
    EXPECT_TRUE(w.station().Timer1.isActive());
    EXPECT_EQ(readPort(7), QByteArray::fromHex("31326d48490d0a"));
}

TEST_F(CommandsTest, closedPortThatCannotOpenWarnsOnceAndWritesNothing)
{
    frmTerminal& w = startedWindow();
    w.mnuOpen_Click();
    // Set after the port is closed, so that the next opening, made by the dial command, is the one
    // that meets the missing device.
    w.station().MSComm1.setDeviceResolver(
        [](int) { return QStringLiteral("/dev/ombrel-no-such-device"); });
    prompts.answerText(QStringLiteral("12"));
    w.mnuDial_Click();
    EXPECT_EQ(messages().size(), 1);
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.station().Timer1.isActive());
    // With nothing written there is no connect time to show, and the timer that would draw it
    // stays off.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
    EXPECT_EQ(readPort(1, 100), QByteArray());
}

TEST_F(CommandsTest, everyWriteRestartsTheConnectClock)
{
    frmTerminal& w = startedWindow();
    clock.advanceMs(300'000);
    // Called directly, so the fake clock alone decides the time shown and the test need not wait.
    w.station().Timer1_Timer();
    prompts.answerText(QStringLiteral("12"));
    w.mnuDial_Click();
    // The write moves the clock's start but does not redraw the panel; the old five minutes stay
    // until the next tick.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:05:00 "));
    clock.advanceMs(3000);
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:03 "));
    w.mnuDial_Click(); // OK on the default: the same frame again
    clock.advanceMs(1000);
    w.station().Timer1_Timer();
    // Counted from the second write. From the first it would be four seconds.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:01 "));
    EXPECT_EQ(readPort(10), QByteArray("12W\r\n12W\r\n"));
}

TEST_F(CommandsTest, aRemoteCommandLeavesTheOperatorsAnswersAndNeverOpensTheClosedPort)
{
    frmTerminal& w = startedWindow();
    prompts.answerText(QStringLiteral("12"));
    prompts.answerText(QStringLiteral("HI"));
    w.mnuMsg_Click();
    EXPECT_EQ(readPort(7), QByteArray("12mHI\r\n"));

    EXPECT_EQ(w.station().send(QStringLiteral("7mOK\r\n"), Station::Origin::RemoteDesk),
              Station::SendOutcome::Sent);
    EXPECT_EQ(readPort(6), QByteArray("7mOK\r\n"));
    EXPECT_EQ(w.LastVehicle, QStringLiteral("12"));
    EXPECT_EQ(w.LastMessage, QStringLiteral("HI"));

    w.mnuOpen_Click(); // the operator closes the port
    EXPECT_EQ(w.station().send(QStringLiteral("7W\r\n"), Station::Origin::RemoteDesk),
              Station::SendOutcome::PortClosed);
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    // Opening through the toggle would have written the port's settings after this label.
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: "));
    EXPECT_EQ(prompts.asked.size(), 2); // the operator's own two prompts, nothing since

    // The operator's next command offers the operator's own answers.
    w.mnuMsg_Click();
    EXPECT_EQ(prompts.asked[2].defaultText, QStringLiteral("12"));
    EXPECT_EQ(prompts.asked[3].defaultText, QStringLiteral("HI"));
    EXPECT_EQ(readPort(7), QByteArray("12mHI\r\n"));
}
