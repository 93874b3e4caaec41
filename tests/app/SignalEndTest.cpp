// Ending by SIGTERM, SIGINT and SIGHUP: the signals reach the event thread, and the station puts
// the device back as it found it and ends with exit code 0, also from inside an open message box.
// In this process with the real message box, and as the real ombrel program on a pseudo-terminal.

#include "tests/support/ManualClock.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"
#include "app/TerminationSignals.h"
#include "tests/support/TestDirs.h"
#include "app/frmTerminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <termios.h>

namespace {

// The device's settings as any program reads them, with the speed termios2 holds.
struct DeviceState
{
    termios t{};
    int speed = 0;

    static DeviceState of(int fd)
    {
        DeviceState s;
        EXPECT_EQ(tcgetattr(fd, &s.t), 0);
        s.speed = heldSpeed(fd);
        return s;
    }
    friend bool operator==(const DeviceState& a, const DeviceState& b)
    {
        return a.t.c_iflag == b.t.c_iflag && a.t.c_oflag == b.t.c_oflag &&
               a.t.c_cflag == b.t.c_cflag && a.t.c_lflag == b.t.c_lflag &&
               std::memcmp(a.t.c_cc, b.t.c_cc, sizeof a.t.c_cc) == 0 && a.speed == b.speed;
    }
    friend void PrintTo(const DeviceState& s, std::ostream* os)
    {
        *os << std::hex << "iflag " << s.t.c_iflag << " oflag " << s.t.c_oflag << " cflag "
            << s.t.c_cflag << " lflag " << s.t.c_lflag << std::dec << " speed " << s.speed;
    }
};

// A device as a login shell would leave it: canonical input with echo, at 4800 baud.
DeviceState prepareDevice(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL;
    cfsetspeed(&t, B4800);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    return DeviceState::of(fd);
}

bool inRawMode(int fd)
{
    termios t{};
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON);
}

template <typename Pred> bool waitFor(Pred done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The actions a program started from a login shell finds, whatever this test was started under
// (a background job ignores SIGINT, nohup SIGHUP, and an ignored signal stays ignored).
void defaultActions()
{
    for (int signalNumber : kSignals)
        std::signal(signalNumber, SIG_DFL);
}

TEST(TerminationSignals, eachSignalArrivesThroughTheEventLoop)
{
    defaultActions();
    TerminationSignals termination;
    ASSERT_TRUE(termination.errorString().isEmpty()) << termination.errorString().toStdString();
    QList<int> received;
    QObject::connect(&termination, &TerminationSignals::received,
                     [&](int signalNumber) { received.push_back(signalNumber); });
    for (int signalNumber : kSignals) {
        SCOPED_TRACE(strsignal(signalNumber));
        received.clear();
        ASSERT_EQ(std::raise(signalNumber), 0);
        // Not from inside the signal handler: only once the event loop runs.
        EXPECT_TRUE(received.isEmpty());
        ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }));
        EXPECT_EQ(received, QList<int>{signalNumber});
    }
}

sighandler_t currentAction(int signalNumber)
{
    struct sigaction now = {};
    sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
}

TEST(TerminationSignals, aSignalIgnoredAtStartStaysIgnoredAndTheEarlierActionsComeBack)
{
    // As under nohup: hang-ups are ignored before the station starts.
    defaultActions();
    std::signal(SIGHUP, SIG_IGN);
    {
        TerminationSignals termination;
        EXPECT_EQ(currentAction(SIGHUP), SIG_IGN);
        EXPECT_NE(currentAction(SIGTERM), SIG_DFL);
        EXPECT_NE(currentAction(SIGINT), SIG_DFL);
    }
    EXPECT_EQ(currentAction(SIGHUP), SIG_IGN);
    EXPECT_EQ(currentAction(SIGTERM), SIG_DFL);
    EXPECT_EQ(currentAction(SIGINT), SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

// The station in this process, with the real message boxes, on a pseudo-terminal.
class SignalInWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        before = prepareDevice(pty.masterFd());
        ASSERT_TRUE(dirs.writeSettingsFile(
            QStringLiteral("[Ports]\nCom1=%1\n[Properties]\nSettings=14400,n,8,2\nHandshaking=1\n")
                .arg(pty.devicePath())
                .toUtf8()));
        frmTerminal::Hooks hooks;
        hooks.clock = &clock;
        hooks.endProgram = [this] { ++ended; };
        hooks.exitProcess = [this] { onExit(); };
        window = std::make_unique<frmTerminal>(hooks);
        defaultActions();
        termination = std::make_unique<TerminationSignals>();
        QObject::connect(termination.get(), &TerminationSignals::received, window.get(),
                         &frmTerminal::EndOnSignal);
    }

    // What the process would show at the moment it ends.
    void onExit()
    {
        ++exits;
        boxOpenAtExit = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        portOpenAtExit = window->station().MSComm1.PortOpen();
        deviceAtExit = DeviceState::of(pty.masterFd());
    }

    TestDirs dirs;
    PtyPair pty;
    ManualClock clock;
    std::unique_ptr<TerminationSignals> termination;
    DeviceState before;
    std::unique_ptr<frmTerminal> window;
    int ended = 0;
    int exits = 0;
    bool boxOpenAtExit = false;
    bool portOpenAtExit = true;
    DeviceState deviceAtExit;
};

TEST_F(SignalInWindow, aSignalDuringTheShutdownQuestionEndsAtOnceWithTheDeviceRestored)
{
    frmTerminal& w = *window;
    w.Form_Load();
    ASSERT_TRUE(w.station().MSComm1.PortOpen());
    ASSERT_FALSE(DeviceState::of(pty.masterFd()) == before);
    // Output the other end has stopped, so closing the window waits and then asks.
    ASSERT_TRUE(pty.write("\x13"));
    waitFor([] { return false; }, 100);
    ASSERT_FALSE(w.station().MSComm1.Output(QStringLiteral("12W\r\n")));
    ASSERT_GT(w.station().MSComm1.OutBufferCount(), 0);

    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { clock.advanceMs(100); });
    ticker.start(5);
    bool signalled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (!signalled) {
            ASSERT_EQ(box->text(), QStringLiteral("Data cannot be sent"));
            signalled = true;
            std::raise(SIGTERM);
        } else if (exits > 0) {
            // In the real program the process is gone by now; here the box is closed by hand.
            box->button(QMessageBox::Abort)->click();
        }
    });
    poll.start(10);

    w.Form_Unload();
    EXPECT_TRUE(signalled);
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(boxOpenAtExit);
    EXPECT_FALSE(portOpenAtExit);
    EXPECT_EQ(deviceAtExit, before);
    EXPECT_EQ(ended, 0); // not the close path: no second question, no quit through the box

    // The stalled frame was thrown away, not sent when the line lets go. (The device is back in
    // its echoing mode, so the XON itself comes back.)
    ASSERT_TRUE(pty.write("\x11"));
    EXPECT_FALSE(pty.read(8, 300).contains("12W"));
}

// A report whose CR came last in its read waits for a possible LF; a signal writes it out first.
TEST_F(SignalInWindow, aSignalWritesOutALineStillHeld)
{
    frmTerminal& w = *window;
    w.Form_Load();
    ASSERT_TRUE(w.station().MSComm1.PortOpen());
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r"));
    ASSERT_TRUE(waitFor([&] { return w.station().receiveState.holdsLine(); }));
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return exits > 0; }));
    EXPECT_EQ(dirs.readWorkFile(QStringLiteral("03-20-2026")),
              QByteArray(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r"));
}

TEST_F(SignalInWindow, eachSignalClosesTheOpenPortAndPutsTheDeviceBack)
{
    frmTerminal& w = *window;
    w.Form_Load();
    for (int signalNumber : kSignals) {
        SCOPED_TRACE(strsignal(signalNumber));
        if (!w.station().MSComm1.PortOpen())
            w.mnuOpen_Click();
        ASSERT_TRUE(w.station().MSComm1.PortOpen());
        ASSERT_FALSE(DeviceState::of(pty.masterFd()) == before);
        const int exitsBefore = exits;
        ASSERT_EQ(std::raise(signalNumber), 0);
        ASSERT_TRUE(waitFor([&] { return exits > exitsBefore; }));
        EXPECT_FALSE(portOpenAtExit);
        EXPECT_FALSE(boxOpenAtExit);
        EXPECT_EQ(deviceAtExit, before);
    }
    EXPECT_EQ(ended, 0);
}

// ---- the real program -----------------------------------------------------------------------

class SignalToProgram : public ::testing::Test
{
protected:
    void start(const QString& properties)
    {
        ASSERT_TRUE(pty.ok());
        const QString work = root.path() + "/work", config = root.path() + "/config";
        QDir().mkpath(work);
        QDir().mkpath(config + "/Velmarin Ombrel");
        QFile f(config + "/Velmarin Ombrel/Velmarin Ombrel.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n[Properties]\n%2")
                    .arg(pty.devicePath(), properties)
                    .toUtf8());
        f.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", config);
        station.setProcessEnvironment(env);
        station.setWorkingDirectory(work);
        station.setChildProcessModifier(defaultActions);
        station.start(QStringLiteral(OMBREL_BINARY), {});
        ASSERT_TRUE(station.waitForStarted(5000));
    }

    // Whether the program has put its own handlers on all three signals (/proc's SigCgt mask).
    bool catchesTheSignals() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(station.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("SigCgt:"))
                continue;
            const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            for (int signalNumber : kSignals) {
                if (!(mask & (quint64(1) << (signalNumber - 1))))
                    return false;
            }
            return true;
        }
        return false;
    }

    bool until(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QThread::msleep(10);
        return done();
    }

    void TearDown() override
    {
        if (station.state() != QProcess::NotRunning) {
            station.kill();
            station.waitForFinished(5000);
        }
    }

    QTemporaryDir root;
    PtyPair pty;
    QProcess station;
};

TEST_F(SignalToProgram, eachSignalEndsWithExitCodeZeroAndTheDeviceAsItWas)
{
    struct Case
    {
        int signalNumber;
        const char* properties;
    };
    const Case cases[] = {
        {SIGTERM, "Settings=14400,n,8,2\nHandshaking=3\n"},
        {SIGINT, "Settings=19200,e,7,1\nHandshaking=1\n"},
        {SIGHUP, "Settings=115200,n,8,1\nHandshaking=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signalNumber));
        TearDown();
        const DeviceState before = prepareDevice(pty.masterFd());
        start(c.properties);
        // The port is open once the device is in raw mode.
        ASSERT_TRUE(until([&] { return inRawMode(pty.masterFd()); }));
        ASSERT_TRUE(catchesTheSignals());
        ASSERT_FALSE(DeviceState::of(pty.masterFd()) == before);

        ASSERT_EQ(::kill(pid_t(station.processId()), c.signalNumber), 0);
        ASSERT_TRUE(station.waitForFinished(5000));
        EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(station.exitCode(), 0);
        EXPECT_EQ(DeviceState::of(pty.masterFd()), before);
    }
}

TEST_F(SignalToProgram, aSignalWhileAStartUpMessageBoxIsOpenEndsWithoutGoingOn)
{
    // A stored settings text the component refuses: start-up shows it and waits for OK. Going on
    // with the box's default answer would leave the program running with its window up.
    start("Settings=9600,x,8,1\n");
    ASSERT_TRUE(until([&] { return catchesTheSignals(); }));
    ASSERT_EQ(::kill(pid_t(station.processId()), SIGTERM), 0);
    ASSERT_TRUE(station.waitForFinished(5000));
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.exitCode(), 0);
}

} // namespace
