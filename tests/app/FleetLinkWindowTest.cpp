// The window with a [Fleet] section: the link's state in the Status panel, remote commands on the
// real pseudo-terminal, and a section that does not hold up. The fleet is a WebSocket server on
// loopback.
#include "link/FleetLink.h"
#include "tests/app/StationFixture.h"
#include "tests/link/FakeFleet.h"

#include <QFileInfo>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <sys/stat.h>

namespace {

// The panel's text for the two link states. A port command's result or the device wait can stand
// in the same panel, so a test that looks for these also checks what last wrote there.
const QString kLinkUp = QStringLiteral("Status: fleet link up");
const QString kLinkLost = QStringLiteral("Status: fleet link lost");
// Tear-down searches the captured log for this text, so it must be unlike anything a log line
// would hold by chance.
const QByteArray kToken = "harbour-token-5f2a";
// The flow-control characters DC3 and DC1. They stop and restart the station's output in the tests
// that set Handshaking=1.
const QByteArray kXoff("\x13");
const QByteArray kXon("\x11");

// Adds a fake fleet server, a token file and a captured log to the station's window. A test writes
// the [Fleet] section before the window starts, because the link is made at start-up; it then
// sends commands from the fleet's side and reads the frames from the pseudo-terminal and the
// outcomes from the fleet.
class FleetLinkWindowTest : public StationFixture
{
protected:
    void SetUp() override
    {
        LinkTiming timing;
        // Retries after 20 to 100 ms, so that tests of a lost or refused link finish quickly.
        timing.firstRetryMs = 20;
        timing.longestRetryMs = 100;
        fleetTiming = timing;
        fleetLog = [this](const QString& line) { log << line; };
        // The line feed belongs to the file and not to the token: the hello messages are compared
        // with the bare kToken.
        tokenPath = writeToken(kToken + "\n", 0600);
    }

    QString writeToken(const QByteArray& content, mode_t mode)
    {
        const QString path = QDir(dirs.workDir()).filePath(QStringLiteral("harbour.token"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        // Set explicitly after the write, because a new file's mode depends on the umask and an
        // existing file keeps the mode it had. The tests need the exact bits, as the station
        // refuses a token file that is open to others.
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    QString fleetSection(const QUrl& url) const
    {
        // Both values go in with one call to arg, so a percent sign in the URL is not taken for a
        // place marker.
        return QStringLiteral("\n[Fleet]\nUrl=%1\nTokenFile=%2\nName=Harbour\n")
            .arg(url.toString(), tokenPath);
    }

    // A started window linked to the fleet, its properties as given.
    frmTerminal& linkedWindow(const QString& properties = {})
    {
        // The file has to be complete, and marked as written, before startedWindow runs.
        writeSettings(properties, fleetSection(fleet.url()));
        m_settingsWritten = true;
        frmTerminal& w = startedWindow();
        EXPECT_TRUE(w.fleetLink());
        // Waits for both ends, since the station and the fleet do not learn of the finished link
        // at the same moment. A command sent before that could have no connection to travel on.
        EXPECT_TRUE(
            waitUntil([&] { return w.fleetLink() && w.fleetLink()->isUp() && fleet.linked(); }));
        EXPECT_EQ(w.panelText(kPanelStatus), kLinkUp);
        return w;
    }

    QJsonObject command(const QString& id, const QString& kind, const QString& vehicle,
                        const QString& text = QString())
    {
        // The message as a fleet sends it. A poll carries an empty text, and the desk's name comes
        // back in the Status panel's line.
        return {{QStringLiteral("type"), QStringLiteral("command")},
                {QStringLiteral("id"), id},
                {QStringLiteral("kind"), kind},
                {QStringLiteral("vehicle"), vehicle},
                {QStringLiteral("text"), text},
                {QStringLiteral("desk"), QStringLiteral("North")}};
    }

    // Outcomes are looked up by id, so each command in a test needs an id of its own; a repeated
    // one could find the earlier answer and end the wait at once.
    QString sendAndAwait(const QJsonObject& message)
    {
        const QString id = message.value(QLatin1String("id")).toString();
        fleet.send(message);
        EXPECT_TRUE(waitUntil([&] { return !fleet.outcomeOf(id).isEmpty(); }));
        return fleet.outcomeOf(id);
    }

    void TearDown() override
    {
        // Runs after each test of this fixture, so every log line captured in any of them is
        // checked for the token.
        for (const QString& line : log)
            EXPECT_FALSE(line.toUtf8().contains(kToken)) << "a log line shows the token";
        StationFixture::TearDown();
    }

    FakeFleet fleet;
    QString tokenPath;
    QStringList log;
};

} // namespace

TEST_F(FleetLinkWindowTest, remoteCommandsWriteTheMenusFramesAndLeaveTheOperatorsAnswersAlone)
{
    frmTerminal& w = linkedWindow();
    // Values that no command below uses, so that a remote command that stored its own vehicle or
    // text would show.
    w.LastVehicle = QStringLiteral("99");
    w.LastMessage = QStringLiteral("Typed by the operator");
    clock.advanceMs(60'000);
    w.station().Timer1_Timer();
    ASSERT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:01:00 "));

    // The vehicle is sent as a number: "012" goes out as 12, giving 31 32 57 0d 0a, and the panel
    // names it 12 as well.
    EXPECT_EQ(sendAndAwait(command("c-17", "poll", "012")), QStringLiteral("sent"));
    EXPECT_EQ(readPort(5), QByteArray::fromHex("3132570d0a"));
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: poll 12 sent for desk North"));
    // The connect clock counts from the command, as after the menu's.
    w.station().Timer1_Timer();
    // The fake clock has not moved since the minute above, so zero can only come from a new start.
    EXPECT_EQ(w.panelText(kPanelConnectTime), QStringLiteral("00:00:00 "));

    EXPECT_EQ(sendAndAwait(command("c-18", "message", "12", "Return to base")),
              QStringLiteral("sent"));
    // 19 bytes: 3 for "12m", 14 for the text and 2 for CR and LF.
    EXPECT_EQ(readPort(19), QByteArray("12mReturn to base\r\n"));
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: message 12 sent for desk North"));

    EXPECT_EQ(w.LastVehicle, QStringLiteral("99"));
    EXPECT_EQ(w.LastMessage, QStringLiteral("Typed by the operator"));
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(readPort(1, 100), QByteArray()); // nothing more
}

TEST_F(FleetLinkWindowTest, refusedCommandsPutNothingOnTheLine)
{
    frmTerminal& w = linkedWindow();
    // Unlike the menu, which writes what was typed, a remote command is checked first. The CR and
    // LF in h1 would end the frame and begin a second one, 13W. NUL and U+0085 are control
    // characters, the latter one that Latin-1 can carry. The euro sign is refused here, not turned
    // into a question mark. A vehicle must be digits alone and within range, which rules out
    // "12W", " 7", "40000" and the empty string.
    for (const QJsonObject& m :
         {command("h1", "message", "12", QStringLiteral("HI\r\n13W")),
          command("h2", "message", "12", QString(QChar(0))),
          command("h3", "message", "12", QStringLiteral("\u0085")),
          command("h4", "message", "12", QString(10000, QChar(u'a'))),
          command("h5", "message", "12", QStringLiteral("\u20ac")), command("h6", "poll", "12W"),
          command("h7", "poll", " 7"), command("h8", "poll", "40000"), command("h9", "poll", "")})
        EXPECT_TRUE(sendAndAwait(m).startsWith(QStringLiteral("refused: ")));
    EXPECT_EQ(readPort(1, 200), QByteArray());
    // A refusal goes back to the fleet and leaves the operator's panel as it was.
    EXPECT_EQ(w.panelText(kPanelStatus), kLinkUp);
}

TEST_F(FleetLinkWindowTest, aRemoteCommandNeverOpensAPortTheOperatorClosed)
{
    frmTerminal& w = linkedWindow();
    w.mnuOpen_Click();
    ASSERT_FALSE(w.station().MSComm1.PortOpen());
    // The operator's own command would open the port at this point; a remote one is answered
    // instead, and the toggle and the timer stay off.
    EXPECT_EQ(sendAndAwait(command("c-1", "poll", "12")), QStringLiteral("port closed"));
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    EXPECT_FALSE(w.station().Timer1.isActive());
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(FleetLinkWindowTest, aFrameThatWouldPassTheTransmitBoundIsRefusedAsBusy)
{
    // Turns on XON/XOFF, without which the byte written below would not hold the output back.
    frmTerminal& w = linkedWindow(QStringLiteral("Handshaking=1\n"));
    // The other end stops the output; once the report behind the XOFF shows, it has taken effect.
    ASSERT_TRUE(pty.write(kXoff + QByteArray("0|0|0|0|x|x0|stopped\r\n")));
    ASSERT_TRUE(waitFor([&] { return w.txtTerm->text().contains(QStringLiteral("stopped")); }));
    // A false result means the text was taken. With the output stopped, all 507 bytes stay in the
    // buffer.
    ASSERT_FALSE(w.station().MSComm1.Output(QString(507, QChar(u'x'))));
    ASSERT_EQ(w.station().MSComm1.OutBufferCount(), 507);

    // 507 + 5 is the bound itself: still taken. One more frame would pass it.
    EXPECT_EQ(sendAndAwait(command("c-1", "poll", "12")), QStringLiteral("sent"));
    EXPECT_EQ(w.station().MSComm1.OutBufferCount(), 512);
    EXPECT_EQ(sendAndAwait(command("c-2", "poll", "13")), QStringLiteral("port busy"));
    // The refused frame is left out whole: 512 + 5 would be 517, and no part of it is queued.
    EXPECT_EQ(w.station().MSComm1.OutBufferCount(), 512);
    // Still the line for the first poll, as a busy answer writes nothing to the panel.
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: poll 12 sent for desk North"));

    ASSERT_TRUE(pty.write(kXon));
    // After the XON the buffer drains in order, the 507 filler bytes and then the one accepted
    // frame.
    EXPECT_EQ(readPort(512), QByteArray(507, 'x') + "12W\r\n");
    // No transmit-full event: no beep, no prompt.
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
}

TEST_F(FleetLinkWindowTest, duringTheShutdownWaitCommandsAreAnsweredShuttingDown)
{
    frmTerminal& w = linkedWindow(QStringLiteral("Handshaking=1\n"));
    ASSERT_TRUE(pty.write(kXoff + QByteArray("0|0|0|0|x|x0|stopped\r\n")));
    ASSERT_TRUE(waitFor([&] { return w.txtTerm->text().contains(QStringLiteral("stopped")); }));
    // Queued while the output is stopped, so that closing the window has something to wait for.
    ASSERT_FALSE(w.station().MSComm1.Output(QStringLiteral("12W\r\n")));

    // While the close waits for the output, a command comes; once it is answered the line lets
    // the output go and the wait ends.
    fleet.onMessage = [&](const QJsonObject& m) {
        if (m.value("type").toString() == QLatin1String("outcome"))
            pty.write(kXon);
    };
    // Fires when an event loop next runs, which is inside Form_Unload's wait. Sent directly, the
    // command could be handled before the shutdown began.
    QTimer::singleShot(0, [&] { fleet.send(command("c-9", "poll", "44")); });
    EXPECT_TRUE(w.Form_Unload());
    EXPECT_EQ(fleet.outcomeOf("c-9"), QStringLiteral("shutting down"));
    EXPECT_EQ(endedCount, 1);
    // The frame queued before the shutdown still goes out whole, and no 44W follows it.
    EXPECT_EQ(pty.read(5, 2000), QByteArray("12W\r\n"));
    EXPECT_EQ(pty.read(1, 100), QByteArray());
}

TEST_F(FleetLinkWindowTest, theLinksLossAndReturnShowInTheStatusPanelWithoutABox)
{
    frmTerminal& w = linkedWindow();
    // Kept before closing, because the station goes on trying the URL in its settings and the
    // server has to return on the same port.
    const quint16 port = fleet.port();
    fleet.close();
    // Allows 20 seconds, far beyond the short retry times, so a slow machine does not fail the
    // test.
    ASSERT_TRUE(waitFor([&] { return w.panelText(kPanelStatus) == kLinkLost; }, 20000));
    ASSERT_TRUE(fleet.listen(port));
    ASSERT_TRUE(waitFor([&] { return w.panelText(kPanelStatus) == kLinkUp; }, 20000));
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
}

TEST_F(FleetLinkWindowTest, theLinkNeverReplacesTheDeviceWaitLine)
{
    // Com1 is a link to the pseudo-terminal, as the simulator makes one, so the window waits for
    // the device when it goes.
    const QString modem = QDir(dirs.workDir()).filePath(QStringLiteral("modem"));
    ASSERT_TRUE(QFile::link(pty.devicePath(), modem));
    // Writes its own file instead of using linkedWindow, because Com1 must name the link and not
    // the pseudo-terminal itself.
    ASSERT_TRUE(dirs.writeSettingsFile(
        (QStringLiteral("[Ports]\nCom1=%1\n").arg(modem) + fleetSection(fleet.url())).toUtf8()));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(waitUntil([&] { return w.fleetLink() && w.fleetLink()->isUp(); }));

    // The link goes first, so that once the device is lost its path leads nowhere and the wait
    // lasts for the rest of the test.
    ASSERT_TRUE(QFile::remove(modem));
    pty.closeSlave();
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] { return w.station().portReconnect.waiting(); }));
    const QString waiting =
        QStringLiteral("Status: Port device disconnected, waiting for it to return");
    ASSERT_EQ(w.panelText(kPanelStatus), waiting);

    const quint16 port = fleet.port();
    fleet.close();
    // Asks the link itself, since the panel is expected not to change and cannot show when the
    // loss was noticed.
    ASSERT_TRUE(waitUntil([&] { return !w.fleetLink()->isUp(); }));
    EXPECT_EQ(w.panelText(kPanelStatus), waiting);
    ASSERT_TRUE(fleet.listen(port));
    // The fleet link recovers on its own while the port is still waiting for its device; the two
    // do not depend on each other.
    ASSERT_TRUE(waitUntil([&] { return w.fleetLink()->isUp(); }));
    EXPECT_EQ(w.panelText(kPanelStatus), waiting);
    EXPECT_TRUE(w.station().portReconnect.waiting());
}

TEST_F(FleetLinkWindowTest, theHelloGivesTheWorkingFolderAndWhileForwardingTheReportsSourcePort)
{
    QUdpSocket listener;
    // Port 0 lets the system pick a free one, which is then given to the station as its target.
    ASSERT_TRUE(listener.bind(QHostAddress::LocalHost, 0));
    frmTerminal& w = linkedWindow();
    const QJsonObject first = fleet.messagesOfType(QStringLiteral("hello")).front();
    // Null while forwarding is off, as there is no source port to announce yet.
    EXPECT_TRUE(first.value("udp_port").isNull());
    // Compared in canonical form, because the temporary folder may be reached through a symbolic
    // link and the two paths could then differ in text.
    EXPECT_EQ(QFileInfo(first.value("folder").toString()).canonicalFilePath(),
              QFileInfo(dirs.workDir()).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(first.value("folder").toString()).isAbsolute());

    // Forwarding on; the next link says where the datagrams come from.
    ASSERT_FALSE(w.station().rdctSocket.setRemotePort(listener.localPort()));
    w.mniEnable_Click();
    // Drops the connection from the fleet's side. The station links again and sends a second
    // hello, this time with forwarding on.
    fleet.current()->close();
    ASSERT_TRUE(
        waitUntil([&] { return fleet.messagesOfType(QStringLiteral("hello")).size() == 2; }));
    const int udpPort =
        fleet.messagesOfType(QStringLiteral("hello")).back().value("udp_port").toInt();
    ASSERT_TRUE(pty.write("5|6|7|8|c|d|on\r\n"));
    ASSERT_TRUE(waitFor([&] { return listener.hasPendingDatagrams(); }));
    // The port announced in the hello must be the one the datagram really came from, so that a
    // receiver can match reports to their station.
    EXPECT_EQ(listener.receiveDatagram().senderPort(), udpPort);
}

namespace {
// One way for the section to be unusable. An empty url means the fake fleet's own address, so that
// the token file is then the sole thing wrong.
struct BadSection
{
    const char* name;
    mode_t tokenMode;
    bool tokenThere;
    QString url;
    const char* words; // in the panel and the log line
    friend void PrintTo(const BadSection& c, std::ostream* os) { *os << c.name; }
};
class BadFleetSections : public FleetLinkWindowTest,
                         public ::testing::WithParamInterface<BadSection>
{
};
} // namespace

TEST_P(BadFleetSections, leaveTheStationRunningWithoutALinkAndSayWhyOnce)
{
    const BadSection& c = GetParam();
    // SetUp has already written a good token file, which is removed here or written again with the
    // case's mode.
    if (!c.tokenThere)
        ASSERT_TRUE(QFile::remove(tokenPath));
    else
        writeToken(kToken + "\n", c.tokenMode);
    writeSettings({}, fleetSection(c.url.isEmpty() ? fleet.url() : QUrl(c.url)));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();
    // No link object at all, as opposed to one that is down and retrying.
    EXPECT_EQ(w.fleetLink(), nullptr);
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    const QString panel = w.panelText(kPanelStatus);
    EXPECT_TRUE(panel.startsWith(QStringLiteral("Status: fleet link not started: ")))
        << qPrintable(panel);
    EXPECT_TRUE(panel.contains(QLatin1String(c.words))) << qPrintable(panel);
    // Must be one line exactly before front() is read; the panel then shows that same line after
    // its prefix.
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(QStringLiteral("Status: ") + log.front(), panel);
    EXPECT_TRUE(prompts.asked.isEmpty());
    // The section is refused before any connection is tried.
    EXPECT_EQ(fleet.links, 0);
}

// 0644 lets group and others read the file. 0620 gives the group write access but no read access,
// so a check for reading alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadFleetSections,
    ::testing::Values(BadSection{"tokenReadableByOthers", 0644, true, {}, "chmod 600"},
                      BadSection{"tokenWritableByGroup", 0620, true, {}, "open to other users"},
                      BadSection{"tokenMissing", 0600, false, {}, "No such file"},
                      BadSection{"httpUrl", 0600, true, QStringLiteral("http://127.0.0.1:1/"),
                                 "not a ws:// or wss://"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FleetLinkWindowTest, withoutAFleetSectionNothingIsCreated)
{
    frmTerminal& w = startedWindow();
    EXPECT_EQ(w.fleetLink(), nullptr);
    // The bare label, with no text after it, is what the panel shows when no link has reported
    // anything.
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status:"));
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(FleetLinkWindowTest, aRefusedStationTriesAgainQuietlyAndSaysWhyOnce)
{
    // Set before the window starts, so that the very first attempt is already refused.
    fleet.token = "the-fleet-expects-another";
    writeSettings({}, fleetSection(fleet.url()));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(w.fleetLink());
    // Three connections show that the station keeps trying after a refusal, while the count below
    // shows that the reason is logged for the first one alone.
    ASSERT_TRUE(waitUntil([&] { return fleet.links >= 3; }));
    EXPECT_FALSE(w.fleetLink()->isUp());
    // Neither up nor lost: the link was not up at any time, so the panel has nothing to report.
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status:"));
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
    EXPECT_EQ(log.filter(QStringLiteral("unknown station or wrong token")).size(), 1);
    // Each attempt carried the station's own token; the log never does (checked at tear-down).
    for (const QJsonObject& hello : fleet.messagesOfType(QStringLiteral("hello")))
        EXPECT_EQ(hello.value("token").toString().toUtf8(), kToken);
}

TEST_F(FleetLinkWindowTest, reportsAreHandledWhileAFleetHangsInTheHandshake)
{
    // Accepts the connection but leaves the handshake unanswered, which keeps the attempt pending.
    HangingServer hanging;
    // Undoes the short times from SetUp, so the attempt cannot give up and start over while the
    // report is on its way.
    fleetTiming = LinkTiming{}; // the product's ten seconds for the handshake
    writeSettings({}, fleetSection(hanging.url()));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(waitUntil([&] { return hanging.accepted() == 1; }));
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|while the fleet hangs\r\n"));
    ASSERT_TRUE(waitFor(
        [&] { return w.txtTerm->text().contains(QStringLiteral("while the fleet hangs")); }));
    // The report went through while the link's attempt was still waiting for its answer.
    EXPECT_TRUE(log.isEmpty()) << qPrintable(log.join(u'\n'));
    // Still the first connection, so the report was handled during that attempt and not between
    // two of them.
    EXPECT_EQ(hanging.accepted(), 1);
    EXPECT_FALSE(w.fleetLink()->isUp());
}
