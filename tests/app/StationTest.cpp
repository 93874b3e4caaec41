// The station without a window (QtCore only): a real pseudo-terminal as its line, a MemoryTerminal
// as txtTerm, real files in a temporary working folder, a real UDP listener on loopback. What a
// window would draw is read from what the station signals.

#include "app/Station.h"

#include "serial/Dispatch.h"
#include "serial/LineProbe.h"
#include "tests/support/ManualClock.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedPrompts.h"
#include "tests/support/TestDirs.h"
#include "tests/support/UdpListener.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

// gtest finds this through the namespace of Station, which is why it stands outside the unnamed
// namespace below. A failed comparison then prints the outcome's text instead of its bytes.
void PrintTo(Station::SendOutcome outcome, std::ostream* os)
{
    *os << Station::outcomeText(outcome).toStdString();
}

namespace {

const QString kDailyLog = QStringLiteral("03-20-2026"); // the manual clock's day
// Expected when the station itself shows the wait, and also written by a test as foreign text, to
// tell the station's own line from an identical one.
const QString kWaiting = QStringLiteral("Status: ") + kDeviceWaitText;

class StationTest : public ::testing::Test
{
protected:
    // Com1 leads to `device` (the pseudo-terminal's own path unless a link is given).
    void writeSettings(const QString& properties = {}, const QString& device = {})
    {
        // An ASSERT that fails in here ends only this helper, and the calling test runs on. Tests
        // call it before started(), which reads the stored settings back.
        QString text =
            QStringLiteral("[Ports]\nCom1=%1\n").arg(device.isEmpty() ? pty.devicePath() : device);
        if (!properties.isEmpty())
            text += QStringLiteral("\n[Properties]\n") + properties;
        ASSERT_TRUE(dirs.writeSettingsFile(text.toUtf8()));
    }

    // Applies the stored settings and opens the port, as the window's start-up does.
    Station& started()
    {
        // A value-returning function cannot hold ASSERT macros, so the checks here are EXPECTs and
        // a failed start still returns the station. Both signals are connected before the settings
        // are applied and the port is toggled, so the first opening is already recorded in
        // shownOpen.
        station = std::make_unique<Station>(Station::Parts{terminal, prompts, clock});
        QObject::connect(station.get(), &Station::portShown,
                         [this](bool open) { shownOpen = open; });
        QObject::connect(station.get(), &Station::panelTextChanged,
                         [this](const QString& key, const QString&) { ++panelWrites[key]; });
        LastError lastError;
        EXPECT_TRUE(station->applyStoredSettings(lastError));
        station->togglePort();
        EXPECT_TRUE(station->MSComm1.PortOpen());
        return *station;
    }

    template <typename Pred> bool waitFor(Pred done, int timeoutMs = 5000)
    {
        // This timer measures real time; the manual clock moves only when a test advances it. The
        // condition is evaluated once more on return, so one that comes true in the last pass
        // still counts.
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // What the station wrote to the line, serving events meanwhile (the component writes its
    // queue out as the line accepts it).
    QByteArray readPort(int atLeast, int timeoutMs = 2000)
    {
        // The result can be longer than `atLeast`, or shorter when the time runs out. With 0 the
        // loop is not entered and the result is empty at once. Tests use readPort(1, 100) to show
        // that nothing more comes: it gives any stray byte 100 ms to appear.
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        while (out.size() < atLeast && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            out += pty.read(1, 10);
        }
        return out;
    }

    // An open port with XON/XOFF whose output the other end has stopped: what is written stays
    // in the component's queue and counts in OutBufferCount.
    Station& stalled()
    {
        // Handshaking has to be in the settings before the port opens. In the write below, the
        // XOFF stands in a literal of its own because a hex escape takes every hex digit that
        // follows: "\x130" would be read as one escape and not as the XOFF and the digit 0.
        writeSettings(QStringLiteral("Handshaking=1\n"));
        Station& s = started();
        // A report behind the XOFF: once the station shows it, the XOFF has taken effect.
        EXPECT_TRUE(pty.write("\x13"
                              "0|0|0|0|x|x0|stopped\r\n"));
        EXPECT_TRUE(waitFor([&] { return terminal.text().contains(QStringLiteral("stopped")); }));
        return s;
    }

    // Members are destroyed in reverse order, so the station, declared after the folder, the line,
    // the prompts, the clock and the terminal, goes before them. Keep it below whatever it is
    // built from.
    TestDirs dirs;
    PtyPair pty;
    ScriptedPrompts prompts;
    ManualClock clock;
    MemoryTerminal terminal;
    std::unique_ptr<Station> station;
    // Empty until the station first signals the port's state, then the last state signalled. A
    // comparison with false therefore fails if no signal came at all.
    std::optional<bool> shownOpen;
    // Counts the text signals for each panel key, so a test can show that a panel was left alone
    // and not merely that it ends with the same text.
    QHash<QString, int> panelWrites;
};

// --- The receive path's outputs and the two switches -------------------------------------------

const QByteArray kFirst("12|5|256000|-128000|A|x3|hello\r\n");
// Not a report: it has no fields. It gets no daily record, no fix and no datagram, and shows up in
// the terminal and errors.vlm only in debug mode.
const QByteArray kNoise("noise\r\n");
const QByteArray kSecond("7|8|1|2|B|x4|new\r\n");
// The third and fourth fields divided by 100000, then the first field and the number from the x
// field: 256000 gives 2.56, -128000 gives -1.28, then 12 and 3. Each number ends with a space and
// a positive one also starts with one, hence the double spaces.
const QByteArray kFirstFix(" 2.56 -1.28  12  3 \r\n");
// The smallest steps, 1 and 2, divided by 100000 come out in exponent form, 1E-05 and 2E-05, which
// pins down the number format as well as the scale.
const QByteArray kSecondFix(" 1E-05  2E-05  7  4 \r\n");
// The order differs from the report's: first, third, fourth and second field, then the two texts.
// For kFirst that is 12, 2.56, -1.28, 5, A, x3. The message follows the bar with the line ending
// it arrived with.
const QByteArray kDailyRecords(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r\n"
                               " 7 , 1E-05 , 2E-05 , 8 ,B,x4, 0 ,|new\r\n");

// One setting of the two switches with every output expected from the same three lines: kFirst,
// kNoise, kSecond.
struct SwitchCase
{
    const char* name;
    bool debug;
    bool redirect;
    QByteArray latestFix; // GPS.GPS: the last fix, or in debug mode every fix
    QString terminal;
    QByteArray errorLog; // errors.vlm; empty: no such file
    QList<QByteArray> datagrams;
    friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};

class StationSwitches : public StationTest, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(StationSwitches, reportsReachTheFilesTheListenerAndTheTerminalAsTheSwitchesSay)
{
    const SwitchCase& c = GetParam();
    UdpListener listener;
    writeSettings();
    Station& s = started();
    ASSERT_FALSE(s.rdctSocket.setRemotePort(listener.port()));
    // These stay empty unless a signal comes, so the checks below also show that a switch left
    // alone is not announced.
    std::optional<bool> debugShown, redirectShown;
    QObject::connect(&s, &Station::debugInputChanged, [&](bool on) { debugShown = on; });
    QObject::connect(&s, &Station::redirectEnabledChanged, [&](bool on) { redirectShown = on; });
    if (c.debug)
        s.setDebugInput(true);
    if (c.redirect)
        s.setRedirectEnabled(true);
    EXPECT_EQ(s.DebugInput(), c.debug);
    EXPECT_EQ(s.RedirectEnabled(), c.redirect);
    EXPECT_EQ(debugShown, c.debug ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(redirectShown, c.redirect ? std::optional<bool>(true) : std::nullopt);

    // The noise lies between the two reports, so the second record in the daily log proves that
    // the noise has been dealt with and did not hold up the line behind it. The checks after the
    // wait rely on this and do not wait themselves.
    ASSERT_TRUE(pty.write(kFirst + kNoise + kSecond));
    ASSERT_TRUE(waitFor([&] { return dirs.readWorkFile(kDailyLog) == kDailyRecords; }));
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("GPS.GPS")), c.latestFix);
    EXPECT_EQ(terminal.text(), c.terminal);
    EXPECT_EQ(terminal.selStart(), terminal.length());
    // A missing file reads as empty, so its absence needs a check of its own.
    EXPECT_EQ(dirs.workFileExists(QStringLiteral("errors.vlm")), !c.errorLog.isEmpty());
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("errors.vlm")), c.errorLog);
    // The datagrams must come in the order of the reports. The quiet check after them catches
    // anything extra, such as the noise being forwarded when both switches are on.
    for (const QByteArray& datagram : c.datagrams)
        EXPECT_EQ(listener.next(), datagram);
    EXPECT_TRUE(listener.quiet());
    EXPECT_TRUE(prompts.asked.isEmpty());
}

// Redirecting changes only the datagrams. Debug mode changes the other three: GPS.GPS collects
// both fixes, errors.vlm takes all three lines as received, good ones included, and the terminal
// shows the noise behind "ERROR >". The terminal adds an LF of its own to each line, which is why
// one follows the CR LF already there.
INSTANTIATE_TEST_SUITE_P(
    Switches, StationSwitches,
    ::testing::Values(
        SwitchCase{"bothOff",
                   false,
                   false,
                   kSecondFix,
                   QString::fromLatin1(kFirst + "\n" + kSecond + "\n"),
                   {},
                   {}},
        SwitchCase{"redirectOn",
                   false,
                   true,
                   kSecondFix,
                   QString::fromLatin1(kFirst + "\n" + kSecond + "\n"),
                   {},
                   {kFirst, kSecond}},
        SwitchCase{"debugOn",
                   true,
                   false,
                   kFirstFix + kSecondFix,
                   QString::fromLatin1(kFirst + "\nERROR >" + kNoise + "\n" + kSecond + "\n"),
                   kFirst + kNoise + kSecond,
                   {}},
        SwitchCase{"bothOn",
                   true,
                   true,
                   kFirstFix + kSecondFix,
                   QString::fromLatin1(kFirst + "\nERROR >" + kNoise + "\n" + kSecond + "\n"),
                   kFirst + kNoise + kSecond,
                   {kFirst, kSecond}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationTest, switchesTurnedOffAgainStopForwardingAndDebugOutputWithTheNextLine)
{
    UdpListener listener;
    writeSettings();
    Station& s = started();
    ASSERT_FALSE(s.rdctSocket.setRemotePort(listener.port()));
    s.setDebugInput(true);
    s.setRedirectEnabled(true);
    ASSERT_TRUE(pty.write(kFirst));
    // The first report has to be fully handled before the switches change; otherwise it could be
    // processed under the new settings and the later checks would mean nothing.
    ASSERT_TRUE(waitFor([&] { return !dirs.readWorkFile(kDailyLog).isEmpty(); }));
    ASSERT_EQ(listener.next(), kFirst);

    s.setDebugInput(false);
    s.setRedirectEnabled(false);
    ASSERT_TRUE(pty.write(kNoise + kSecond));
    ASSERT_TRUE(waitFor([&] { return dirs.readWorkFile(kDailyLog) == kDailyRecords; }));
    EXPECT_TRUE(listener.quiet());
    // The file keeps what debug mode wrote, and neither the noise nor the second report is added
    // to it.
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("errors.vlm")), kFirst);
    EXPECT_EQ(terminal.text(), QString::fromLatin1(kFirst + "\n" + kSecond + "\n"));
    // Out of debug mode GPS.GPS is replaced again: it holds the last fix alone.
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("GPS.GPS")), kSecondFix);
}

TEST_F(StationTest, aLineHeldForItsLFGoesOutAfterTheQuietTimeAndWhenThePortCloses)
{
    writeSettings();
    Station& s = started();
    // A CR without its LF: the line is complete but is held in case the LF still comes. The quiet
    // time is 50 ms of the manual clock, so 49 ms leave the log empty and one more writes the
    // record, which then ends in a bare CR.
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r"));
    ASSERT_TRUE(waitFor([&] { return s.receiveState.holdsLine(); }));
    clock.advanceMs(49);
    EXPECT_EQ(dirs.readWorkFile(kDailyLog), QByteArray());
    clock.advanceMs(1);
    EXPECT_EQ(dirs.readWorkFile(kDailyLog), QByteArray(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r"));

    ASSERT_TRUE(pty.write("13|5|256000|-128000|A|x3|again\r"));
    ASSERT_TRUE(waitFor([&] { return s.receiveState.holdsLine(); }));
    // The clock has not moved since the second line arrived, so only the closing of the port can
    // have released it. The terminal ends in CR LF because its own LF follows the line's CR.
    s.togglePort();
    EXPECT_FALSE(s.MSComm1.PortOpen());
    EXPECT_FALSE(s.receiveState.holdsLine());
    EXPECT_TRUE(terminal.text().endsWith(QStringLiteral("again\r\n")));
}

// --- The port toggle and the connect clock -----------------------------------------------------

TEST_F(StationTest, theToggleShowsThePortAndRunsTheConnectClock)
{
    writeSettings(QStringLiteral("Settings=19200,e,7,1\n"));
    Station& s = started();
    EXPECT_EQ(shownOpen, true);
    EXPECT_EQ(s.panelText(kPanelSettings), QStringLiteral("Settings: 19200,e,7,1"));
    EXPECT_TRUE(s.Timer1.isActive());
    // The tick is called by hand, so the result depends on the manual clock alone: 65 000 ms after
    // the opening it shows 00:01:05, with a space at the end.
    clock.advanceMs(65'000);
    s.Timer1_Timer();
    EXPECT_EQ(s.panelText(kPanelConnectTime), QStringLiteral("00:01:05 "));

    s.togglePort();
    EXPECT_FALSE(s.MSComm1.PortOpen());
    EXPECT_EQ(shownOpen, false);
    EXPECT_EQ(s.panelText(kPanelSettings), QStringLiteral("Settings: "));
    EXPECT_EQ(s.panelText(kPanelConnectTime), QString());
    EXPECT_FALSE(s.Timer1.isActive());
    EXPECT_EQ(s.panelText(kPanelStatus), QStringLiteral("Status:"));
    EXPECT_TRUE(prompts.asked.isEmpty());
}

// --- Line errors: the operator is asked through the prompts --------------------------------------

// Line errors on demand: no machine here has a UART that makes them.
class ErrorsOnDemand : public LineProbe
{
public:
    // Stands in for the port's line readings. The test raises a count, and the station reports the
    // error when it next sees the change; modem lines and driver queue read as zero throughout.
    std::optional<int> modemLines(int) override { return 0; }
    std::optional<LineCounters> counters(int) override { return counts; }
    int driverOutputQueue(int) override { return 0; }

    LineCounters counts;
};

struct LineErrorCase
{
    const char* name;
    MsgButton answer;
    bool portOpenAfter;
    friend void PrintTo(const LineErrorCase& c, std::ostream* os) { *os << c.name; }
};

class StationLineError : public StationTest, public ::testing::WithParamInterface<LineErrorCase>
{
};

TEST_P(StationLineError, aFramingErrorBeepsAsksAndCancelClosesThePortWithTheHeldLineWritten)
{
    const LineErrorCase& c = GetParam();
    writeSettings();
    // Built here and not with started(), because the probe has to be in place before the port
    // opens.
    station = std::make_unique<Station>(Station::Parts{terminal, prompts, clock});
    auto probe = std::make_shared<ErrorsOnDemand>();
    station->MSComm1.setLineProbe(probe);
    LastError lastError;
    ASSERT_TRUE(station->applyStoredSettings(lastError));
    station->togglePort();
    Station& s = *station;
    ASSERT_TRUE(s.MSComm1.PortOpen());
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r"));
    ASSERT_TRUE(waitFor([&] { return s.receiveState.holdsLine(); }));

    // The answer is set before the count goes up, since the question is asked and answered inside
    // the event loop that the wait below runs.
    prompts.answerButton(c.answer);
    probe->counts.frame += 1;
    ASSERT_TRUE(waitFor([&] { return !prompts.asked.isEmpty(); }));
    EXPECT_EQ(prompts.asked.front().text, QStringLiteral("Framing Error"));
    EXPECT_EQ(prompts.asked.front().title, kCommPromptTitle);
    EXPECT_EQ(prompts.beeps, 1);
    EXPECT_EQ(s.panelText(kPanelStatus), QStringLiteral("Status: Framing Error"));
    EXPECT_EQ(s.MSComm1.PortOpen(), c.portOpenAfter);
    // A port closed by the answer writes out the line it held; an open one still waits for its LF.
    EXPECT_EQ(s.receiveState.holdsLine(), c.portOpenAfter);
    // The manual clock stands still, so the quiet time cannot release the held line. A record in
    // the log can only come from Cancel closing the port.
    EXPECT_EQ(dirs.readWorkFile(kDailyLog).isEmpty(), c.portOpenAfter);
}

INSTANTIATE_TEST_SUITE_P(LineErrors, StationLineError,
                         ::testing::Values(LineErrorCase{"okIgnoresIt", MsgButton::Ok, true},
                                           LineErrorCase{"cancelClosesThePort", MsgButton::Cancel,
                                                         false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The device that goes away and comes back -------------------------------------------------

class StationReconnect : public StationTest
{
protected:
    void SetUp() override
    {
        // Com1 leads to a link in the working folder and not straight to the pseudo-terminal. A
        // second pseudo-terminal has another path, and only through the link can it appear to be
        // the same device coming back.
        link = QDir(dirs.workDir()).filePath(QStringLiteral("modem"));
        pointLinkAt(pty);
        writeSettings({}, link);
    }

    void pointLinkAt(const PtyPair& device)
    {
        // The new link is made under another name and renamed over the old one. The rename
        // replaces it in one step, so the station sees either the old target or the new. A
        // leftover temporary is removed first because making a link fails when the name exists.
        const QString temporary = link + QStringLiteral(".new");
        QFile::remove(temporary);
        ASSERT_TRUE(QFile::link(device.devicePath(), temporary));
        ASSERT_EQ(
            ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(link).constData()),
            0);
    }

    void unplug(Station& s)
    {
        // The path goes before the line does, so an attempt to reopen during the wait finds no
        // device.
        ASSERT_TRUE(QFile::remove(link));
        pty.closeSlave();
        pty.closeMaster();
        ASSERT_TRUE(waitFor([&] { return s.portReconnect.waiting(); }));
    }

    QString link;
    // The device that comes back; unplug() has closed both ends of the first one.
    PtyPair next;
};

TEST_F(StationReconnect, aDeviceThatComesBackIsReopenedAndItsReportsArrive)
{
    Station& s = started();
    unplug(s);
    EXPECT_FALSE(s.MSComm1.PortOpen());
    EXPECT_EQ(shownOpen, false);
    EXPECT_EQ(s.panelText(kPanelStatus), kWaiting);
    EXPECT_TRUE(s.deviceWaitShown());
    EXPECT_EQ(s.panelText(kPanelSettings), QStringLiteral("Settings: "));
    EXPECT_FALSE(s.Timer1.isActive());

    ASSERT_TRUE(next.ok());
    pointLinkAt(next);
    // Called directly, so the test does not depend on when the station would look for the device
    // by itself.
    s.portReconnect.check();
    EXPECT_TRUE(s.MSComm1.PortOpen());
    EXPECT_FALSE(s.portReconnect.waiting());
    EXPECT_EQ(shownOpen, true);
    EXPECT_EQ(s.panelText(kPanelStatus), QStringLiteral("Status: Port reopened"));
    EXPECT_FALSE(s.deviceWaitShown());
    EXPECT_EQ(s.panelText(kPanelSettings), QStringLiteral("Settings: 9600,n,8,1"));
    EXPECT_TRUE(s.Timer1.isActive());
    // The connect clock counts from the reopening and not from the first opening.
    EXPECT_EQ(s.ConnectStart, clock.localNow());

    next.closeSlave();
    ASSERT_TRUE(next.write("1|2|3|4|a|b|back\r\n"));
    EXPECT_TRUE(waitFor([&] { return terminal.text().contains(QStringLiteral("back")); }));
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
}

struct WaitEndCase
{
    const char* name;
    // What writes the Status panel while the station waits; nothing when empty.
    QString statusMeanwhile;
    QString statusAfter;
    friend void PrintTo(const WaitEndCase& c, std::ostream* os) { *os << c.name; }
};

class StationWaitEnd : public StationReconnect, public ::testing::WithParamInterface<WaitEndCase>
{
};

// The toggle ends the wait; the panel stops claiming it, but only if it still does.
TEST_P(StationWaitEnd, theToggleEndsTheWaitAndReplacesOnlyTheWaitLine)
{
    const WaitEndCase& c = GetParam();
    Station& s = started();
    unplug(s);
    if (!c.statusMeanwhile.isEmpty()) {
        s.setPanelText(kPanelStatus, c.statusMeanwhile);
        // Holds even when the text written is the wait line word for word: what counts is who
        // wrote the panel last, not what it says.
        EXPECT_FALSE(s.deviceWaitShown());
    }
    s.togglePort(); // the device is missing: a warning, and the port stays closed
    EXPECT_FALSE(s.portReconnect.waiting());
    EXPECT_FALSE(s.MSComm1.PortOpen());
    EXPECT_EQ(s.panelText(kPanelStatus), c.statusAfter);
    EXPECT_EQ(prompts.asked.size(), 1);

    ASSERT_TRUE(next.ok());
    pointLinkAt(next);
    // The device is back under its old path, yet the port stays closed, because the toggle has
    // ended the wait and a check without a wait opens nothing.
    s.portReconnect.check();
    EXPECT_FALSE(s.MSComm1.PortOpen());
}

INSTANTIATE_TEST_SUITE_P(
    WaitEnd, StationWaitEnd,
    ::testing::Values(
        WaitEndCase{"waitLineShown", {}, QStringLiteral("Status: Port device disconnected")},
        WaitEndCase{"otherStatusSince", QStringLiteral("Status: fleet link up"),
                    QStringLiteral("Status: fleet link up")},
        // The same words as the wait line, written by someone else: the panel no longer shows
        // the wait's own line, so it stays as written.
        WaitEndCase{"sameWordsWrittenSince", kWaiting, kWaiting}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The command path ---------------------------------------------------------------------------

TEST_F(StationTest, aRemoteCommandOnAnOpenPortWritesTheFrameAndRestartsTheClock)
{
    writeSettings();
    Station& s = started();
    // Five minutes pass first, so the restart shows: two seconds after the command the panel reads
    // 00:00:02, where a clock still running from the opening would read 00:05:02.
    clock.advanceMs(300'000);
    EXPECT_EQ(s.send(QStringLiteral("12W\r\n"), Station::Origin::RemoteDesk),
              Station::SendOutcome::Sent);
    EXPECT_EQ(s.ConnectStart, clock.localNow());
    EXPECT_TRUE(s.Timer1.isActive());
    clock.advanceMs(2000);
    s.Timer1_Timer();
    EXPECT_EQ(s.panelText(kPanelConnectTime), QStringLiteral("00:00:02 "));
    EXPECT_EQ(readPort(5), QByteArray("12W\r\n"));
    EXPECT_EQ(readPort(1, 100), QByteArray());
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(StationTest, aRemoteCommandNeverOpensAClosedPortNorAsks)
{
    writeSettings();
    Station& s = started();
    s.togglePort();
    ASSERT_FALSE(s.MSComm1.PortOpen());
    const QDateTime clockStart = s.ConnectStart;
    clock.advanceMs(5000);
    // Compared after the command, so that clearing and rewriting the panel on the way would be
    // noticed too.
    const int settingsWrites = panelWrites.value(kPanelSettings);

    EXPECT_EQ(s.send(QStringLiteral("12mHI\r\n"), Station::Origin::RemoteDesk),
              Station::SendOutcome::PortClosed);
    EXPECT_FALSE(s.MSComm1.PortOpen());
    EXPECT_EQ(shownOpen, false);
    EXPECT_EQ(panelWrites.value(kPanelSettings), settingsWrites);
    EXPECT_FALSE(s.Timer1.isActive());
    EXPECT_EQ(s.ConnectStart, clockStart);
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
    EXPECT_EQ(readPort(1, 100), QByteArray());
}

TEST_F(StationTest, theOperatorsCommandOpensAClosedPortFirst)
{
    writeSettings();
    Station& s = started();
    s.togglePort();
    ASSERT_FALSE(s.MSComm1.PortOpen());
    EXPECT_EQ(s.send(QStringLiteral("12mHI\r\n"), Station::Origin::Operator),
              Station::SendOutcome::Sent);
    EXPECT_TRUE(s.MSComm1.PortOpen());
    EXPECT_EQ(shownOpen, true);
    EXPECT_TRUE(s.Timer1.isActive());
    EXPECT_EQ(readPort(7), QByteArray("12mHI\r\n"));
}

TEST_F(StationTest, theOperatorsCommandOnAPortThatCannotOpenWarnsAndWritesNothing)
{
    writeSettings();
    Station& s = started();
    s.togglePort();
    // Replaced only after the port has been closed, so the next opening, the one the command
    // tries, is the first to meet the missing device.
    s.MSComm1.setDeviceResolver([](int) { return QStringLiteral("/dev/ombrel-no-such-device"); });
    EXPECT_EQ(s.send(QStringLiteral("12W\r\n"), Station::Origin::Operator),
              Station::SendOutcome::PortClosed);
    ASSERT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(prompts.asked.front().icon, MsgIcon::Warning);
    EXPECT_FALSE(s.Timer1.isActive());
    EXPECT_EQ(readPort(1, 100), QByteArray());
}

// The bound is 512 bytes for queue and frame together: 507 + 5 fits, 508 + 5 = 513 does not. Past
// it a remote command is refused whole, while the operator's is queued whole and raises the
// transmit-full prompt.
struct BusyCase
{
    const char* name;
    Station::Origin origin;
    int queued; // bytes already waiting in the stopped output
    int frame;  // the command's frame, in bytes
    Station::SendOutcome outcome;
    bool transmitFullAsked; // the transmit-full event with its beep and prompt
    friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
};

class StationTransmitBound : public StationTest, public ::testing::WithParamInterface<BusyCase>
{
};

TEST_P(StationTransmitBound, aRemoteCommandPastTheBoundIsBusyWhereTheOperatorsIsAsked)
{
    const BusyCase& c = GetParam();
    Station& s = stalled();
    if (c.queued > 0) {
        ASSERT_FALSE(s.MSComm1.Output(QString(c.queued, QLatin1Char('q'))));
    }
    ASSERT_EQ(s.MSComm1.OutBufferCount(), c.queued);
    // The three bytes of the ending count towards the size, so a frame of 5 is "77W" with CR LF,
    // and one of 513 has 510 sevens. A case needs a frame of at least 3.
    const QString frame = QString(c.frame - 3, QLatin1Char('7')) + QStringLiteral("W\r\n");

    EXPECT_EQ(s.send(frame, c.origin), c.outcome);
    const int expectedQueue = c.queued + (c.outcome == Station::SendOutcome::Sent ? c.frame : 0);
    EXPECT_EQ(s.MSComm1.OutBufferCount(), expectedQueue);
    // The component raises the transmit-full event through a posted call: once posted events
    // are served, it has come if it was raised.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (c.transmitFullAsked) {
        ASSERT_EQ(prompts.asked.size(), 1);
        EXPECT_EQ(prompts.asked.front().text, QStringLiteral("Transmit Buffer Full"));
        EXPECT_EQ(prompts.beeps, 1);
        EXPECT_EQ(s.panelText(kPanelStatus), QStringLiteral("Status: Transmit Buffer Full"));
    } else {
        EXPECT_TRUE(prompts.asked.isEmpty());
        EXPECT_EQ(prompts.beeps, 0);
    }

    // Once the line lets them go, exactly what was accepted goes out, in order.
    ASSERT_TRUE(pty.write("\x11"));
    // Empty for the remote frame larger than the buffer, where readPort(0) returns at once and the
    // read after it does the checking.
    const QByteArray expected =
        QByteArray(c.queued, 'q') +
        (c.outcome == Station::SendOutcome::Sent ? frame.toLatin1() : QByteArray());
    EXPECT_EQ(readPort(expected.size()), expected);
    EXPECT_EQ(readPort(1, 100), QByteArray());
}

INSTANTIATE_TEST_SUITE_P(
    Bound, StationTransmitBound,
    ::testing::Values(BusyCase{"remoteOnAnEmptyQueue", Station::Origin::RemoteDesk, 0, 5,
                               Station::SendOutcome::Sent, false},
                      BusyCase{"remoteUpToTheBound", Station::Origin::RemoteDesk, 507, 5,
                               Station::SendOutcome::Sent, false},
                      BusyCase{"remoteOneBytePast", Station::Origin::RemoteDesk, 508, 5,
                               Station::SendOutcome::PortBusy, false},
                      BusyCase{"remoteLargerThanTheBuffer", Station::Origin::RemoteDesk, 0, 513,
                               Station::SendOutcome::PortBusy, false},
                      BusyCase{"operatorUpToTheBound", Station::Origin::Operator, 507, 5,
                               Station::SendOutcome::Sent, false},
                      BusyCase{"operatorOneBytePast", Station::Origin::Operator, 508, 5,
                               Station::SendOutcome::Sent, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationTest, aRemoteCommandDuringTheShutdownWaitIsRefusedAndTheWaitGoesOn)
{
    Station& s = stalled();
    // Gives shutdown() something to wait for; the XOFF keeps these bytes in the queue.
    ASSERT_FALSE(s.MSComm1.Output(QStringLiteral("12W\r\n")));
    std::optional<Station::SendOutcome> duringWait;
    // Runs from inside the wait, which serves events while the output is stopped.
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(s.shuttingDown());
        // Sent before the XON goes out, because the XON lets the queue drain and so ends the wait.
        // If this callback did not run inside shutdown(), duringWait would still be empty and the
        // check below would fail.
        duringWait = s.send(QStringLiteral("7W\r\n"), Station::Origin::RemoteDesk);
        pty.write("\x11");
    });
    EXPECT_TRUE(s.shutdown());
    EXPECT_EQ(duringWait, Station::SendOutcome::ShuttingDown);
    EXPECT_FALSE(s.shuttingDown());
    EXPECT_FALSE(s.MSComm1.PortOpen());
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(readPort(5), QByteArray("12W\r\n"));
    EXPECT_EQ(readPort(1, 100), QByteArray());

    s.end();
    // shuttingDown() was already false after the wait, so it is end() that makes the refusal last.
    EXPECT_EQ(s.send(QStringLiteral("7W\r\n"), Station::Origin::RemoteDesk),
              Station::SendOutcome::ShuttingDown);
}

TEST_F(StationTest, anAbortedShutdownLetsRemoteCommandsThroughAgain)
{
    Station& s = stalled();
    ASSERT_FALSE(s.MSComm1.Output(QStringLiteral("12W\r\n")));
    // Time runs while the wait serves events, so its deadline comes and the operator is asked.
    QTimer ticker;
    // Every 5 ms of real time moves the manual clock by 100 ms, which brings the deadline within
    // moments though nothing else advances that clock.
    QObject::connect(&ticker, &QTimer::timeout, [&] { clock.advanceMs(100); });
    ticker.start(5);
    std::optional<Station::SendOutcome> whileAsked;
    // The callback sends while the question is still open, to show that commands are refused until
    // the operator has answered, not just during the wait.
    prompts.answerButton(MsgButton::Abort, [&] {
        whileAsked = s.send(QStringLiteral("7W\r\n"), Station::Origin::RemoteDesk);
    });
    EXPECT_FALSE(s.shutdown());
    ticker.stop();
    EXPECT_EQ(whileAsked, Station::SendOutcome::ShuttingDown);
    EXPECT_TRUE(s.MSComm1.PortOpen());
    EXPECT_FALSE(s.shuttingDown());
    EXPECT_EQ(s.send(QStringLiteral("8W\r\n"), Station::Origin::RemoteDesk),
              Station::SendOutcome::Sent);
    ASSERT_TRUE(pty.write("\x11"));
    // The output was stopped all along, so both accepted frames leave together and in order, 5 + 4
    // = 9 bytes. The refused 7W is not among them.
    EXPECT_EQ(readPort(9), QByteArray("12W\r\n8W\r\n"));
}

} // namespace
