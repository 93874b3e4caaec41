// The window when the device goes away and comes back: Com1 is a symbolic link, as the
// simulator's --link makes one, that is removed when its pseudo-terminal goes and made again onto a
// new one.
#include "tests/app/StationFixture.h"
#include "config/frmProperties.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <vector>

#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

const QString kWaiting =
    QStringLiteral("Status: Port device disconnected, waiting for it to return");

class ReconnectTest : public StationFixture
{
protected:
    void SetUp() override
    {
        link = QDir(dirs.workDir()).filePath(QStringLiteral("modem"));
        pointLinkAt(pty);
        ASSERT_TRUE(dirs.writeSettingsFile(
            QStringLiteral("[Ports]\nCom1=%1\n\n[Properties]\nSettings=19200,e,7,1\n"
                           "Handshaking=2\nCommPort=1\n")
                .arg(link)
                .toUtf8()));
        m_settingsWritten = true;
    }

    // Made beside and renamed over, as the simulator does: the link is never half there.
    void pointLinkAt(const PtyPair& device)
    {
        const QString temporary = link + QStringLiteral(".new");
        QFile::remove(temporary);
        ASSERT_TRUE(QFile::link(device.devicePath(), temporary));
        ASSERT_EQ(
            ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(link).constData()),
            0);
    }

    // The device and its link go away, as when the simulator ends; the window shows the wait.
    void unplug(frmTerminal& w)
    {
        ASSERT_TRUE(w.station().MSComm1.PortOpen());
        ASSERT_TRUE(QFile::remove(link));
        pty.closeSlave();
        pty.closeMaster();
        ASSERT_TRUE(waitFor([&] { return w.station().portReconnect.waiting(); }));
        ASSERT_FALSE(w.station().MSComm1.PortOpen());
    }

    void expectClosedDisplay(frmTerminal& w)
    {
        EXPECT_FALSE(w.station().MSComm1.PortOpen());
        EXPECT_FALSE(w.mnuOpen->isChecked());
        EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: "));
        EXPECT_FALSE(w.station().Timer1.isActive());
        EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
    }

    QString link;
    PtyPair next;
};

TEST_F(ReconnectTest, aDeviceBackBehindTheSamePathIsReopenedWithTheSettingsInForce)
{
    frmTerminal& w = startedWindow();
    clock.advanceMs(300'000);
    w.station().Timer1_Timer();
    ASSERT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:05:00 "));

    unplug(w);
    EXPECT_EQ(w.panelText(kPanelStatus), kWaiting);
    expectClosedDisplay(w);
    EXPECT_EQ(w.station().portReconnect.devicePath(), link);

    ASSERT_TRUE(next.ok());
    pointLinkAt(next);
    clock.advanceMs(60'000);
    // The timer's own check, about a second after the device came back.
    ASSERT_TRUE(waitFor([&] { return w.station().MSComm1.PortOpen(); }, 5000));

    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: Port reopened"));
    EXPECT_FALSE(w.station().portReconnect.waiting());
    EXPECT_TRUE(w.mnuOpen->isChecked());
    EXPECT_TRUE(w.mnuDial->isEnabled());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: 19200,e,7,1"));
    // The connect clock starts from the reopening, as the toggle starts it.
    EXPECT_TRUE(w.station().Timer1.isActive());
    EXPECT_EQ(w.station().ConnectStart, clock.localNow());
    clock.advanceMs(2000);
    w.station().Timer1_Timer();
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:02 "));

    // The new device runs with the line settings and handshaking the port had.
    termios tio{};
    ASSERT_EQ(tcgetattr(next.masterFd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B19200));
    EXPECT_TRUE(tio.c_cflag & CRTSCTS);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);
    next.closeSlave();
    ASSERT_TRUE(next.write("1|2|3|4|a|b|back\r\n"));
    EXPECT_TRUE(waitFor([&] { return w.txtTerm->text().contains(QStringLiteral("back")); }));

    // Neither the unplug nor the return asked or beeped.
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
}

TEST_F(ReconnectTest, aPathThatExistsButDoesNotOpenKeepsTheWaitQuietly)
{
    frmTerminal& w = startedWindow();
    unplug(w);
    w.station().portReconnect.check();
    EXPECT_TRUE(w.station().portReconnect.waiting());

    // Another program holds the new device.
    ASSERT_TRUE(next.ok());
    pointLinkAt(next);
    const int other = ::open(next.devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    w.station().portReconnect.check();
    w.station().portReconnect.check();
    EXPECT_TRUE(w.station().portReconnect.waiting());
    EXPECT_EQ(w.panelText(kPanelStatus), kWaiting);
    expectClosedDisplay(w);

    ::close(other);
    w.station().portReconnect.check();
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: Port reopened"));
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
}

TEST_F(ReconnectTest, aSecondUnplugAfterTheReopenIsWaitedForAgain)
{
    frmTerminal& w = startedWindow();
    unplug(w);
    ASSERT_TRUE(next.ok());
    pointLinkAt(next);
    w.station().portReconnect.check();
    ASSERT_TRUE(w.station().MSComm1.PortOpen());
    next.closeSlave();

    ASSERT_TRUE(QFile::remove(link));
    next.closeMaster();
    ASSERT_TRUE(waitFor([&] { return w.station().portReconnect.waiting(); }));
    EXPECT_EQ(w.panelText(kPanelStatus), kWaiting);
    expectClosedDisplay(w);
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(ReconnectTest, aLinkLeftBehindIsNotFollowedToItsNumberGivenToAnotherTerminal)
{
    frmTerminal& w = startedWindow();
    const QString number = pty.devicePath();
    // The simulator was killed: its link stays, pointing at a pseudo-terminal that is gone.
    pty.closeSlave();
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] { return w.station().portReconnect.waiting(); }));

    // The kernel gives the lowest free number to the next terminal opened on the machine.
    std::vector<std::unique_ptr<PtyPair>> opened;
    PtyPair* reused = nullptr;
    for (int i = 0; i < 64 && !reused; ++i) {
        opened.push_back(std::make_unique<PtyPair>());
        if (opened.back()->ok() && opened.back()->devicePath() == number)
            reused = opened.back().get();
    }
    if (!reused)
        GTEST_SKIP() << "no new pseudo-terminal got " << number.toStdString();
    w.station().portReconnect.check();
    w.station().portReconnect.check();
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_TRUE(w.station().portReconnect.waiting());
    EXPECT_EQ(w.panelText(kPanelStatus), kWaiting);

    // The simulator started again makes its link anew.
    pointLinkAt(*reused);
    w.station().portReconnect.check();
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: Port reopened"));
}

// What the operator does while the station waits; each ends the wait for good.
struct OperatorAction
{
    const char* name;
    std::function<void(frmTerminal&, ScriptedPrompts&)> act;
};

void PrintTo(const OperatorAction& a, std::ostream* os)
{
    *os << a.name;
}

class ActionWhileWaiting : public ReconnectTest,
                           public ::testing::WithParamInterface<OperatorAction>
{
};

TEST_P(ActionWhileWaiting, endsTheWait)
{
    frmTerminal& w = startedWindow();
    unplug(w);
    GetParam().act(w, prompts);
    EXPECT_FALSE(w.station().portReconnect.waiting());
    // The panel no longer claims a wait.
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: Port device disconnected"));

    // The device comes back; nothing reopens it now.
    ASSERT_TRUE(next.ok());
    pointLinkAt(next);
    w.station().portReconnect.check();
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_NE(w.panelText(kPanelStatus), QStringLiteral("Status: Port reopened"));
    EXPECT_EQ(prompts.beeps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ActionWhileWaiting,
    ::testing::Values(
        // The toggle tries the missing device, warns and shows the port closed.
        OperatorAction{"portOpen", [](frmTerminal& w, ScriptedPrompts&) { w.mnuOpen_Click(); }},
        // A poll opens the closed port through the toggle first.
        OperatorAction{"pollVehicle",
                       [](frmTerminal& w, ScriptedPrompts& prompts) {
                           prompts.answerText(QStringLiteral("7"));
                           w.mnuDial_Click();
                       }},
        OperatorAction{"propertiesOk",
                       [](frmTerminal& w, ScriptedPrompts&) {
                           QTimer::singleShot(0, [] {
                               if (auto* d = qobject_cast<frmProperties*>(
                                       QApplication::activeModalWidget()))
                                   d->cmdOK->click();
                           });
                           w.mnuProperties_Click();
                       }},
        OperatorAction{"closingTheWindow",
                       [](frmTerminal& w, ScriptedPrompts&) { EXPECT_TRUE(w.Form_Unload()); }}),
    [](const ::testing::TestParamInfo<OperatorAction>& info) { return info.param.name; });

TEST_F(ReconnectTest, propertiesCancelLeavesTheWaitGoing)
{
    frmTerminal& w = startedWindow();
    unplug(w);
    QTimer::singleShot(0, [] {
        if (auto* d = qobject_cast<frmProperties*>(QApplication::activeModalWidget()))
            d->cmdCancel->click();
    });
    w.mnuProperties_Click();
    EXPECT_TRUE(w.station().portReconnect.waiting());
}

} // namespace
