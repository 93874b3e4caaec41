// The simulated radio modem ended and started again on the same --link: the station waits for the
// device, reopens the port by itself and goes on logging, without a prompt.

#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedPrompts.h"
#include "tests/support/TestDirs.h"
#include "app/frmTerminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

bool serveUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The burst length doubles as the seed, so the two runs use seeds 3 and 4. The function must stay
// void, since a failing ASSERT_TRUE returns from it.
void startSim(QProcess& sim, const QString& link, int burst)
{
    sim.start(QStringLiteral(OMBREL_SIM_BINARY),
              {"--link", link, "--seed", QString::number(burst), "--interval", "0", "--baud", "0",
               "--burst", QString::number(burst)});
    ASSERT_TRUE(sim.waitForStarted(5000));
    // The link has to exist before the caller goes on, because the station opens the device by
    // this name. Each round makes a new QFileInfo, since one object caches what it has read.
    ASSERT_TRUE(serveUntil([&] { return QFileInfo(link).isSymLink(); }, 5000));
}

} // namespace

TEST(SimReconnect, theStationReopensThePortWhenTheSimulatorStartsAgainOnItsLink)
{
    TestDirs dirs;
    const QString link = QDir(dirs.workDir()).filePath(QStringLiteral("modem"));
    // Com1 names the link and not the pseudo-terminal behind it, so the same setting still leads
    // to the device after a restart.
    ASSERT_TRUE(dirs.writeSettingsFile(QStringLiteral("[Ports]\nCom1=%1\n").arg(link).toUtf8()));

    QProcess first;
    startSim(first, link, 3);

    ScriptedPrompts prompts;
    // Nothing advances this clock, so the reopening must not depend on the time it gives.
    ManualClock clock;
    frmTerminal::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.clock = &clock;
    hooks.endProgram = [] {};
    frmTerminal window(hooks);
    window.Form_Load();
    ASSERT_TRUE(window.station().MSComm1.PortOpen());
    const QString log = QStringLiteral("03-20-2026");
    // All three records must be logged before the simulator is ended, or the total of 7 below
    // could not be reached.
    EXPECT_TRUE(serveUntil([&] { return dirs.readWorkFile(log).count('\r') >= 3; }, 10000));

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitCode(), 0);
    ASSERT_TRUE(serveUntil([&] { return window.station().portReconnect.waiting(); }, 5000));
    EXPECT_FALSE(window.station().MSComm1.PortOpen());
    EXPECT_EQ(window.panelText(kPanelStatus),
              QStringLiteral("Status: Port device disconnected, waiting for it to return"));

    QProcess second;
    startSim(second, link, 4);
    EXPECT_TRUE(serveUntil([&] { return window.station().MSComm1.PortOpen(); }, 5000));
    EXPECT_EQ(window.panelText(kPanelStatus), QStringLiteral("Status: Port reopened"));
    EXPECT_TRUE(window.mnuOpen->isChecked());
    // 3 records from the first run plus 4 from the second: the log is continued, not begun again.
    // The extra 100 ms would bring a repeated record to light.
    EXPECT_TRUE(serveUntil([&] { return dirs.readWorkFile(log).count('\r') >= 7; }, 10000));
    serveUntil([] { return false; }, 100);
    EXPECT_EQ(dirs.readWorkFile(log).count('\r'), 7);
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);

    window.Form_Unload();
    // No terminate() this time: the simulator is expected to end by itself once Form_Unload has
    // closed the port.
    EXPECT_TRUE(second.waitForFinished(5000));
}
