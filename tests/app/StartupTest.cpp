/*
 * Starts the station on settings stored beforehand and checks what the component, the menu, the
 * panels and the message list then hold; later tests also send reports through the pseudo-terminal
 * and read back the files they leave. One table-driven body covers the stored properties, good and
 * refused, while single tests cover a device that cannot be opened and a log that cannot be
 * written. Settings must be written before startedWindow(), and a test that writes its own also
 * sets m_settingsWritten first. Reports are processed only while waitFor serves events, so the
 * checks on them follow it.
 */
#include "tests/app/StationFixture.h"

#include <QLabel>

namespace {

// One stored section and the state it must lead to. In the table a message and an open port
// exclude each other: a refused value warns and stops the start before the port opens and before a
// stored Echo is applied.
struct StartupCase
{
    const char* name;
    QString properties; // the [Properties] section as stored
    bool messageShown;
    bool portOpen;
    QString settingsAfter; // what the component holds afterwards
    int portAfter;
    bool echoAfter;
    friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

// Uses WithParamInterface instead of TestWithParam because StationFixture already brings in
// ::testing::Test, which must not be inherited twice.
class StoredSettingsAtStartup : public StationFixture,
                                public ::testing::WithParamInterface<StartupCase>
{
};

} // namespace

TEST_P(StoredSettingsAtStartup, appliesOrStopsAsStored)
{
    const StartupCase& c = GetParam();
    // Com2 and Com4 lead to the same pseudo-terminal, so rounding decides whether the port opens.
    writeSettings(c.properties, QStringLiteral("Com2=%1\nCom4=%1\n").arg(pty.devicePath()));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();

    EXPECT_EQ(messages().size(), c.messageShown ? 1 : 0);
    // The size check above does not stop the test, so front() needs its own guard against an empty
    // list.
    if (c.messageShown && !messages().isEmpty()) {
        EXPECT_EQ(messages().front().icon, MsgIcon::Warning);
    }
    EXPECT_EQ(w.station().MSComm1.PortOpen(), c.portOpen);
    EXPECT_EQ(w.mnuOpen->isChecked(), c.portOpen);
    EXPECT_EQ(w.station().MSComm1.Settings(), c.settingsAfter);
    EXPECT_EQ(w.station().MSComm1.CommPort(), c.portAfter);
    EXPECT_EQ(w.station().EchoSetting(), c.echoAfter);
    EXPECT_EQ(w.station().Timer1.isActive(), c.portOpen);
    // A start stopped by a refused value leaves the bare label. A port that fails to open leaves
    // "Settings: " with a space instead, as a test below checks.
    const QString settingsPanel =
        c.portOpen ? QStringLiteral("Settings: ") + c.settingsAfter : QStringLiteral("Settings:");
    EXPECT_EQ(w.panelText(kPanelSettings), settingsPanel);
}

// Halves round to the even number: 2.5 gives port 2 and 3.5 gives port 4, both of which lead to
// the pseudo-terminal. CommPort=x alone is passed over and port 1 opens, but together with
// Handshaking=1 it stops the start. Echo takes TRUE in capitals, while 0 and yes both leave it off
// without a message.
INSTANTIATE_TEST_SUITE_P(
    Startup, StoredSettingsAtStartup,
    ::testing::Values(
        StartupCase{"emptyStore", {}, false, true, "9600,n,8,1", 1, false},
        StartupCase{"allFourKeys", "Settings=19200,E,7,1\nCommPort=1\nHandshaking=1\nEcho=True\n",
                    false, true, "19200,e,7,1", 1, true},
        StartupCase{"unquotedCommas", "Settings=4800,o,8,2\n", false, true, "4800,o,8,2", 1, false},
        StartupCase{"refusedSettingsText", "Settings=9600,x,8,1\nEcho=True\n", true, false,
                    "9600,n,8,1", 1, false},
        StartupCase{"badPortWithHandshaking", "CommPort=x\nHandshaking=1\n", true, false,
                    "9600,n,8,1", 1, false},
        StartupCase{"badPortWithoutHandshaking", "CommPort=x\n", false, true, "9600,n,8,1", 1,
                    false},
        StartupCase{"portHalfRoundsDownToEven", "CommPort=2.5\n", false, true, "9600,n,8,1", 2,
                    false},
        StartupCase{"portHalfRoundsUpToEven", "CommPort=3.5\n", false, true, "9600,n,8,1", 4,
                    false},
        StartupCase{"refusedHandshaking", "Handshaking=7\nEcho=True\n", true, false, "9600,n,8,1",
                    1, false},
        StartupCase{"echoInCapitals", "Echo=TRUE\n", false, true, "9600,n,8,1", 1, true},
        StartupCase{"echoZero", "Echo=0\n", false, true, "9600,n,8,1", 1, false},
        StartupCase{"echoNotATruthValue", "Echo=yes\n", false, true, "9600,n,8,1", 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationFixture, startupThatOpensThePortShowsTheOpenState)
{
    frmTerminal& w = startedWindow();
    EXPECT_TRUE(w.txtTerm->text().isEmpty());
    EXPECT_TRUE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status:"));
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: 9600,n,8,1"));
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
    EXPECT_TRUE(w.station().Timer1.isActive());
    EXPECT_FALSE(w.station().DebugInput());
    EXPECT_FALSE(w.station().RedirectEnabled());
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(StationFixture, startupWhosePortCannotOpenWarnsAndLeavesTheSettingsLabelWithASpace)
{
    // With no [Properties] section the start falls back to port 1, as in emptyStore, and so tries
    // the device named here.
    ASSERT_TRUE(dirs.writeSettingsFile("[Ports]\nCom1=/dev/ombrel-no-such-device\n"));
    m_settingsWritten = true;

    frmTerminal& w = startedWindow();
    ASSERT_EQ(messages().size(), 1);
    EXPECT_EQ(messages().front().icon, MsgIcon::Warning);
    EXPECT_TRUE(messages().front().text.contains(QStringLiteral("/dev/ombrel-no-such-device")));
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: "));
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
    EXPECT_FALSE(w.station().Timer1.isActive());
}

TEST_F(StationFixture, receivedReportReachesTerminalAndFiles)
{
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(w.station().MSComm1.PortOpen());
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r\n"));
    // Only GPS.GPS is waited for; the log and terminal checks rely on the same round of events
    // having filled them too.
    ASSERT_TRUE(waitFor([&] { return dirs.workFileExists(QStringLiteral("GPS.GPS")); }));
    // 256000 and -128000 become 2.56 and -1.28, a division by 100000; then come the first field
    // and the 3 out of x3. Each number ends in a space and has a space or a minus sign in front.
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("GPS.GPS")), QByteArray(" 2.56 -1.28  12  3 \r\n"));
    // The second field, 5, moves behind the two scaled values, x3 stays whole, and the closing
    // text keeps a bar in front.
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("03-20-2026")),
              QByteArray(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r\n"));
    EXPECT_EQ(w.txtTerm->text(), QStringLiteral("12|5|256000|-128000|A|x3|hello\r\n\n"));
}

TEST_F(StationFixture, recordThatCannotBeWrittenShowsInTheStatusPanelWithoutABox)
{
    // A directory under the log's name makes the write fail whatever rights the test runs with.
    ASSERT_TRUE(QDir(dirs.workDir()).mkdir(QStringLiteral("03-20-2026")));
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(w.station().MSComm1.PortOpen());
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r\n"));
    // The log cannot appear here, so the terminal text is the sign that the report has been
    // processed.
    ASSERT_TRUE(waitFor([&] { return !w.txtTerm->text().isEmpty(); }));
    EXPECT_EQ(w.panelText(kPanelStatus),
              QStringLiteral("Status: cannot write 03-20-2026: it is a directory"));
    // The failed log record must not keep the latest fix from being written.
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("GPS.GPS")), QByteArray(" 2.56 -1.28  12  3 \r\n"));

    ASSERT_TRUE(QDir(dirs.workDir()).rmdir(QStringLiteral("03-20-2026")));
    ASSERT_TRUE(pty.write("13|5|256000|-128000|A|x3|again\r\n"));
    ASSERT_TRUE(waitFor([&] { return dirs.workFileExists(QStringLiteral("03-20-2026")); }));
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: writing files again"));
    // Only report 13 is there: the record that failed is not written later.
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("03-20-2026")),
              QByteArray(" 13 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|again\r\n"));
    EXPECT_TRUE(messages().isEmpty());
}
