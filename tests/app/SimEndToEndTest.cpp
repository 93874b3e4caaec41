// The station and the simulated radio modem joined by the simulator's pseudo-terminal: a burst of
// reports with every kind of noise, forwarded to a UDP listener on loopback.

#include "tests/support/ManualClock.h"
#include "tests/support/MemoryPanels.h"
#include "tests/support/ScriptedPrompts.h"
#include "tests/support/TestDirs.h"
#include "app/frmTerminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

constexpr int kReports = 300;

// Polls done between rounds of event processing, because the port and the sockets are served by
// this thread's event loop. The last call lets a condition met in the final round still count.
bool serveUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST(SimEndToEnd, burstWithNoiseReachesTheLogTheLatestFixAndTheUdpListener)
{
    TestDirs dirs;
    QProcess sim;
    sim.start(QStringLiteral(OMBREL_SIM_BINARY),
              {"--print-path-only", "--seed", "7", "--interval", "0", "--baud", "0", "--burst",
               QString::number(kReports), "--noise-kinds", "all", "--exit-after-burst"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(sim.waitForReadyRead(5000));
    const QString device = QString::fromLocal8Bit(sim.readLine()).trimmed();
    ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/"))) << device.toStdString();

    ASSERT_TRUE(dirs.writeSettingsFile(QStringLiteral("[Ports]\nCom1=%1\n").arg(device).toUtf8()));

    QUdpSocket listener;
    // Port 0 lets the system choose a free port; setRemotePort below is given the number it chose.
    ASSERT_TRUE(listener.bind(QHostAddress::LocalHost, 0));
    QList<QByteArray> datagrams;
    QObject::connect(&listener, &QUdpSocket::readyRead, [&] {
        // Empties the queue each time: with datagrams left unread, QUdpSocket would not emit
        // readyRead for the next ones.
        while (listener.hasPendingDatagrams())
            datagrams << listener.receiveDatagram().data();
    });

    ScriptedPrompts prompts;
    ManualClock clock;
    frmTerminal::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.clock = &clock;
    hooks.endProgram = [] {};
    frmTerminal window(hooks);
    // The redirection is set up before Form_Load opens the port: a report read earlier would miss
    // the listener and leave the count below kReports.
    ASSERT_FALSE(window.station().rdctSocket.setRemotePort(listener.localPort()));
    window.mniEnable_Click();
    window.Form_Load();
    ASSERT_TRUE(window.station().MSComm1.PortOpen());

    // Waits for at least kReports, so a surplus does not run into the timeout; the exact count is
    // checked after a further 100 ms.
    EXPECT_TRUE(serveUntil([&] { return datagrams.size() >= kReports; }, 20000));
    serveUntil([] { return false; }, 100); // nothing more may come
    EXPECT_EQ(datagrams.size(), kReports);
    EXPECT_TRUE(prompts.asked.isEmpty());

    // Every report is whole, and each has its record in the daily log.
    for (const QByteArray& d : datagrams)
        EXPECT_EQ(d.count('|'), 6) << d.toStdString();
    const QByteArray log = dirs.readWorkFile(QStringLiteral("03-20-2026"));
    EXPECT_EQ(log.count('\r'), kReports);

    // The count above is checked with EXPECT, which lets the test go on, so this keeps last() from
    // running on an empty list.
    ASSERT_FALSE(datagrams.isEmpty());
    PositionReport last;
    // The expected content comes from the last datagram, parsed and formatted again. The whole
    // file is compared, so GPS.GPS must hold one record, not all 300.
    ParsePositionReport(QString::fromLatin1(datagrams.last()), last);
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("GPS.GPS")), LatestFixRecord(last).toLatin1());

    window.Form_Unload();
    EXPECT_TRUE(sim.waitForFinished(5000));
}
