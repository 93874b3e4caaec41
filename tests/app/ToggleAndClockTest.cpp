/*
 * Drives the terminal window through StationFixture to check that the port toggle, the menu's
 * check mark, the status panels and the connect clock stay in step. startedWindow() gives a window
 * with the port open and the clock counting, and mnuOpen_Click() then closes or reopens the port.
 * The clock panel is written on a tick, so a test first moves the time with advanceMs() and then
 * calls Timer1_Timer(). The later tests start and stop the connect clock directly, without the
 * toggle.
 */
#include "tests/app/StationFixture.h"

using ToggleTest = StationFixture;

TEST_F(ToggleTest, closingThroughTheToggleStopsTheClockAndEmptiesItsPanel)
{
    frmTerminal& w = startedWindow();
    clock.advanceMs(5000);
    w.station().Timer1_Timer();
    ASSERT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:05 "));

    w.mnuOpen_Click();
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: "));
    // An empty panel is not a zero time: closing clears the text, while a clock that has just
    // started shows "00:00:00 " at its first tick.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
    EXPECT_FALSE(w.station().Timer1.isActive());
    EXPECT_TRUE(w.mnuDial->isEnabled());
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(ToggleTest, reopeningLeavesTheClockPanelEmptyUntilTheFirstTick)
{
    frmTerminal& w = startedWindow();
    w.mnuOpen_Click();
    w.mnuOpen_Click();
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_TRUE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: 9600,n,8,1"));
    // Starting the clock writes nothing, so the panel keeps the empty text left by closing until
    // Timer1_Timer() runs.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
    clock.advanceMs(1000);
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:01 "));
}

TEST_F(ToggleTest, openThatFailsWarnsAndShowsTheClosedPort)
{
    frmTerminal& w = startedWindow();
    w.mnuOpen_Click();
    pty.closeSlave();
    pty.closeMaster(); // the device is gone now
    // The resolver turns a port number into a device path, and a path that does not exist makes
    // the next open fail.
    w.station().MSComm1.setDeviceResolver(
        [](int) { return QStringLiteral("/dev/ombrel-no-such-device"); });

    w.mnuOpen_Click();
    ASSERT_EQ(messages().size(), 1);
    EXPECT_EQ(messages().front().icon, MsgIcon::Warning);
    EXPECT_EQ(messages().front().buttons, QList<MsgButton>{MsgButton::Ok});
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: "));
    EXPECT_FALSE(w.station().Timer1.isActive());
    EXPECT_TRUE(w.mnuDial->isEnabled());
}

TEST_F(ToggleTest, portClosedBehindTheTogglesBackIsOpenedAgain)
{
    frmTerminal& w = startedWindow();
    clock.advanceMs(300'000);
    // What the line-error prompt's Cancel does: the port closes, the display stays.
    ASSERT_FALSE(w.station().MSComm1.setPortOpen(false));
    // The mark now disagrees with the port, so the toggle has to decide by the port: going by the
    // mark, it would close again instead of opening.
    EXPECT_TRUE(w.mnuOpen->isChecked());
    w.setPanelText(kPanelSettings, QStringLiteral("stale"));

    w.mnuOpen_Click();
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_TRUE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: 9600,n,8,1"));
    // The 300 s from before the reopening must not count: the panel shows 2 s, not 00:05:02.
    clock.advanceMs(2000);
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:02 "));
}

TEST_F(ToggleTest, choosingTheMenuItemRunsTheToggle)
{
    frmTerminal& w = startedWindow();
    // trigger() flips the mark of a checkable action before the handler runs, which a direct call
    // of mnuOpen_Click() does not, so the handler must set the mark from the port's state rather
    // than invert it.
    w.mnuOpen->trigger();
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    w.mnuOpen->trigger();
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_TRUE(w.mnuOpen->isChecked());
}

namespace {
struct ClockCase
{
    qint64 elapsedMs;
    const char* shown;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.elapsedMs << "ms"; }
};
class ConnectClockDisplay : public StationFixture, public ::testing::WithParamInterface<ClockCase>
{
};
} // namespace

TEST_P(ConnectClockDisplay, showsHoursMinutesSecondsWithoutDays)
{
    frmTerminal& w = window();
    w.station().StartConnectClock();
    EXPECT_TRUE(w.station().Timer1.isActive());
    EXPECT_EQ(w.station().Timer1.interval(), 1000);
    clock.advanceMs(GetParam().elapsedMs);
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString::fromLatin1(GetParam().shown));
}

// Part seconds are dropped, not rounded: 59,999 ms still shows 59. Whole days are dropped too:
// 86,403 s is 24 h and 3 s and shows 00:00:03, and 26 h and 5 s shows 02:00:05.
INSTANTIATE_TEST_SUITE_P(Clock, ConnectClockDisplay,
                         ::testing::Values(ClockCase{0, "00:00:00 "},
                                           ClockCase{59'000, "00:00:59 "},
                                           ClockCase{59'999, "00:00:59 "},
                                           ClockCase{3'661'000, "01:01:01 "},
                                           ClockCase{86'403'000, "00:00:03 "},
                                           ClockCase{(26 * 3600 + 5) * 1000, "02:00:05 "}));

TEST_F(StationFixture, clockSetBackBeforeTheStartShowsZero)
{
    frmTerminal& w = window();
    w.station().StartConnectClock();
    // The local time now lies 30 s before the start, and the negative span is shown as zero.
    clock.setLocalNow(clock.localNow().addSecs(-30));
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:00 "));
}

TEST_F(StationFixture, restartingTheClockCountsFromTheNewMoment)
{
    frmTerminal& w = window();
    w.station().StartConnectClock();
    clock.advanceMs(300'000);
    w.station().Timer1_Timer();
    ASSERT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:05:00 "));
    w.station().StartConnectClock();
    // A restart moves the starting moment but leaves the old text standing until the next tick.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:05:00 "));
    clock.advanceMs(1000);
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:01 "));
    w.station().StopConnectClock();
    EXPECT_FALSE(w.station().Timer1.isActive());
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
}
