// The real ombrel-sim on its pseudo-terminal: the test opens the device as the station would,
// writes the station's frames and reads what the modem sends.

#include "tests/tools/LinesAtCr.h"
#include "tools/sim/Report.h"
#include "tests/support/TestDirs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The simulator as a child process, with its standard output collected.
class SimRun
{
public:
    // Returns once the first line is in, so a test can open device() at once. The path is taken
    // from "ombrel-sim: modem on <path>" or from the bare path of --print-path-only. If the start
    // fails or another line comes, device() stays empty, which tests can check.
    explicit SimRun(const QStringList& arguments)
    {
        m_process.start(QStringLiteral(OMBREL_SIM_BINARY), arguments);
        if (!m_process.waitForStarted(5000))
            return;
        const QString first = waitForLine(5000);
        const QString prefix = QStringLiteral("ombrel-sim: modem on ");
        if (first.startsWith(prefix))
            m_device = first.mid(prefix.size());
        else if (first.startsWith(QLatin1String("/dev/")))
            m_device = first;
    }
    // A failed ASSERT leaves the test early with the simulator still running; this ends it before
    // the next test.
    ~SimRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    QString device() const { return m_device; }
    QProcess& process() { return m_process; }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Everything the simulator printed so far.
    QString output()
    {
        // Reading takes the bytes out of QProcess, so they are gathered in m_output. All tests
        // must read through this class, or text goes missing from later searches.
        m_output += QString::fromLocal8Bit(m_process.readAllStandardOutput());
        return m_output;
    }
    // Waits until the text has been printed `times` times in all.
    bool waitForOutput(const QString& text, int times = 1, int timeoutMs = 3000)
    {
        QElapsedTimer t;
        t.start();
        // Counts over the whole output since the start, not just what is new. A test that waits
        // for a repeated text has to raise `times` each round.
        while (output().count(text) < times) {
            // Counts once more before giving up, since the last output may have come in just
            // before the time ran out or the process ended.
            if (t.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return output().count(text) >= times;
            m_process.waitForReadyRead(50);
        }
        return true;
    }
    bool waitForExit(int timeoutMs = 3000)
    {
        // QProcess::waitForFinished() returns false for a process already known to have finished,
        // so call this once, before another wait has noticed the exit.
        const bool done = m_process.waitForFinished(timeoutMs);
        // Collects what was printed right before the exit, so that output() is complete
        // afterwards.
        output();
        return done;
    }

private:
    QString waitForLine(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < timeoutMs)
            m_process.waitForReadyRead(100);
        // After a timeout this is an incomplete or empty line, which the constructor then
        // recognises as no device.
        const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        // The line was taken from QProcess by readLine(), so it is added here by hand; otherwise
        // output() would lack the first line and its "modem on".
        m_output += line + QLatin1Char('\n');
        return line;
    }

    QProcess m_process;
    QString m_device;
    QString m_output;
};

// The station's end of the line: the device opened as the station opens its port.
class StationEnd
{
public:
    explicit StationEnd(const QString& device)
    {
        // O_NOCTTY keeps the device from becoming the test's controlling terminal. O_NONBLOCK lets
        // readUntil() come back to its time limit when nothing arrives. An empty or wrong path
        // leaves m_fd at -1, which ok() reports.
        m_fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
            // In its default mode a terminal turns CR into LF, holds input back until a line is
            // complete and echoes it. The echo would reach the simulator as if the station had
            // typed it.
            cfmakeraw(&tio);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~StationEnd() { close(); }

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Makes a second close harmless, as when the destructor follows an explicit call.
        m_fd = -1;
    }
    bool write(const QByteArray& bytes)
    {
        // True only if the whole frame went out in one write; the rest of a short write isn't sent
        // again.
        return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    // Reads until `done` holds for what came so far, the line hangs up, or the time is out.
    template <typename Done> QByteArray readUntil(Done done, int timeoutMs = 3000)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        char buf[4096];
        // The condition is tested between reads, and one read takes whatever is there. The result
        // can therefore run past the point where `done` first holds.
        while (!done(got) && t.elapsed() < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            // The result of the poll isn't needed, as the read tells the cases apart. EAGAIN means
            // nothing has come yet and EINTR that a signal broke in; both go round again until the
            // time is out.
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
            else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break; // the modem went away
        }
        return got;
    }
    QByteArray readLine(int timeoutMs = 3000)
    {
        // Returns everything read by the time a CR LF is in, which can be more than one line, and
        // an incomplete line on a timeout. Comparing the result as a whole works where the
        // simulator sends nothing unasked.
        return readUntil([](const QByteArray& b) { return b.contains("\r\n"); }, timeoutMs);
    }
    // Everything until the modem closes its end.
    QByteArray readToEnd(int timeoutMs = 8000)
    {
        // The condition never holds, so the reading ends when the modem hangs up or the time is
        // out.
        return readUntil([](const QByteArray&) { return false; }, timeoutMs);
    }

private:
    int m_fd = -1;
};

// One station session as an ordinary user: open the device, hold it exclusively as the
// station's port does, poll vehicle 2, read the answer, close. Root may open a device that
// another program holds exclusively, so as root the session runs in a child as "nobody", on the
// device opened up to everyone (a simulator run by a user owns its device).
bool pollAsOrdinaryUser(const QString& link)
{
    // The link is resolved once, so the chmod and the open below reach the same device.
    const QByteArray device = QFile::encodeName(QFileInfo(link).symLinkTarget());
    auto session = [&device] {
        const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The steps run from left to right, and the poll goes out only once the exclusive hold is
        // in place.
        if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0 || ::write(fd, "2W\r\n", 4) != 4)
            return false;
        QByteArray got;
        char buf[512];
        // A hundred rounds of at most 20 ms give a silent modem about 2 s.
        for (int i = 0; i < 100 && !got.contains("\r\n"); ++i) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
        }
        ::close(fd);
        // A refusal would begin with "NAK", so this prefix shows a report of vehicle 2.
        return got.startsWith("2|");
    };
    if (::getuid() != 0)
        return session();
    ::chmod(device.constData(), 0666);
    // The child is a copy of the test process. It must leave through _exit(): returning would run
    // the test's destructors, among them the one that kills the simulator, and a normal exit could
    // print buffered output twice.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because once the user id is given up the process may no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(session() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal counts as a failure, as do the exit codes 1 for a failed session
    // and 2 for failed id changes.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With an interval of 0 the vehicles don't report by themselves, so the next line a test reads is
// the answer to its own frame. The fixed seed makes runs repeatable.
const QStringList kQuiet = {QStringLiteral("--interval"), QStringLiteral("0"),
                            QStringLiteral("--seed"), QStringLiteral("7")};

} // namespace

TEST(SimProcess, aPollIsAnsweredAtOnceWithThatVehiclesReport)
{
    SimRun sim(kQuiet + QStringList{"--vehicles", "5"});
    ASSERT_FALSE(sim.device().isEmpty()) << qPrintable(sim.output());
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok());
    for (const char* vehicle : {"3", " 3 ", "5"}) {
        ASSERT_TRUE(station.write(QByteArray(vehicle) + "W\r\n"));
        const QByteArray answer = station.readLine();
        EXPECT_TRUE(sim::isWellFormedReportLine(answer)) << answer.constData();
        // The number comes back without the blanks the station typed: " 3 " is answered by "3|".
        EXPECT_TRUE(answer.startsWith(QByteArray(vehicle).trimmed() + '|')) << answer.constData();
        // The text field of a polled report starts with "polled, ", which tells it from a report
        // sent unasked.
        EXPECT_TRUE(answer.contains("|polled, ")) << answer.constData();
    }
    // The answer and the printed text travel by different ways, so the text may come later and has
    // to be waited for.
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("poll for vehicle 5")));
}

TEST(SimProcess, aPollForAVehicleOutsideTheFleetIsRefused)
{
    SimRun sim(kQuiet + QStringList{"--vehicles", "5"});
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok());
    // 6 is the first number beyond a fleet of five.
    ASSERT_TRUE(station.write("6W\r\n"));
    EXPECT_EQ(station.readLine(), QByteArray("NAK 6 no such vehicle\r\n"));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("poll for unknown vehicle \"6\"")));
}

TEST(SimProcess, aMessageIsAcknowledgedAndPrintedOnStandardOutput)
{
    SimRun sim(kQuiet);
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok());
    ASSERT_TRUE(station.write("2mHELLO DRIVER\r\n"));
    EXPECT_EQ(station.readLine(), QByteArray("ACK 2 HELLO DRIVER\r\n"));
    EXPECT_TRUE(sim.waitForOutput(QStringLiteral("message for vehicle \"2\": HELLO DRIVER")));
}

TEST(SimProcess, framesSpreadOverSeveralWritesAreAnsweredInOrder)
{
    SimRun sim(kQuiet);
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok());
    // The first frame is whole once the third piece is in: its answer shows that the modem read
    // the pieces so far, before the rest goes out.
    for (const char* piece : {"1", "W\r", "\n4mO"})
        ASSERT_TRUE(station.write(piece));
    QByteArray got = station.readUntil([](const QByteArray& b) { return b.count("\r\n") >= 1; });
    // "K" completes the "4mO" sent before, so the simulator must have kept the half frame between
    // its reads.
    ASSERT_TRUE(station.write("K\r\n8W\r\n"));
    // `got` still holds the first part while this runs, as the += takes effect afterwards. Both
    // parts are counted together because the first read may have brought more than one answer.
    got += station.readUntil([&](const QByteArray& b) { return (got + b).count("\r\n") >= 3; });
    // Cutting at LF leaves the CR at the end of each line, hence "ACK 4 OK\r" below.
    const QList<QByteArray> lines = got.split('\n');
    ASSERT_GE(lines.size(), 3) << got.constData();
    EXPECT_TRUE(lines[0].startsWith("1|"));
    EXPECT_EQ(lines[1], QByteArray("ACK 4 OK\r"));
    EXPECT_TRUE(lines[2].startsWith("8|"));
}

TEST(SimProcess, everyVehicleReportsOnItsOwnInterval)
{
    SimRun sim({"--interval", "0.2", "--vehicles", "3", "--baud", "0", "--seed", "3"});
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok());
    QSet<QByteArray> vehicles;
    const QByteArray got = station.readUntil([&](const QByteArray& b) {
        // The condition is run again on everything read so far, so the set is rebuilt from empty
        // each time.
        vehicles.clear();
        for (const QByteArray& r : reportsIn(b))
            vehicles.insert(r.left(r.indexOf('|')));
        // Nine reports are three per vehicle on average, so the vehicles must go on reporting
        // after their first one.
        return vehicles.size() == 3 && reportsIn(b).size() >= 9;
    });
    EXPECT_EQ(vehicles, (QSet<QByteArray>{"1", "2", "3"})) << got.constData();
    for (const QByteArray& line : got.split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(sim::isWellFormedReportLine(line + '\n')) << line.constData();
        }
    }
}

TEST(SimProcess, aBurstOfNGivesExactlyNWellFormedReports)
{
    // A single report, a middling number and one whose bytes don't fit into a single 4096-byte
    // read.
    for (const int n : {1, 37, 400}) {
        SimRun sim(kQuiet + QStringList{"--burst", QString::number(n), "--baud", "0",
                                        "--exit-after-burst", "--linger", "200"});
        StationEnd station(sim.device());
        ASSERT_TRUE(station.ok());
        // The simulator ends by itself after the burst and so hangs up, which ends this read.
        const QByteArray got = station.readToEnd();
        const QList<QByteArray> lines = got.split('\n');
        EXPECT_EQ(lines.size(), n + 1) << n; // the last one is empty
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            ASSERT_TRUE(sim::isWellFormedReportLine(lines[i] + '\n')) << lines[i].constData();
        ASSERT_TRUE(sim.waitForExit());
        // The exit code means something only if the process wasn't ended by a signal, so this is
        // checked as well.
        EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(sim.process().exitCode(), 0);
        EXPECT_TRUE(sim.output().contains(QStringLiteral("burst of %1 reports sent").arg(n)));
    }
}

TEST(SimProcess, aNoisyBurstStillCarriesEveryReportIntact)
{
    for (const char* seed : {"1", "2", "3"}) {
        SimRun sim({"--interval", "0", "--seed", seed, "--burst", "150", "--baud", "0", "--noise",
                    "--exit-after-burst", "--linger", "200"});
        StationEnd station(sim.device());
        ASSERT_TRUE(station.ok());
        const QByteArray got = station.readToEnd();
        // Takes the reports out the way a reader cutting at CR does, so junk that had merged with
        // a report would change the count or the form.
        const QList<QByteArray> reports = reportsIn(got);
        EXPECT_EQ(reports.size(), 150) << "seed " << seed;
        // The cutting removed the line end, and the check wants it back.
        for (const QByteArray& r : reports)
            EXPECT_TRUE(sim::isWellFormedReportLine(r + "\r\n")) << r.constData();
        // The 150 reports and the piece after the last CR make 151, so more than 200 means at
        // least 50 junk lines.
        EXPECT_GT(linesCutAtCr(got).size(), 200) << "seed " << seed; // junk came too
        EXPECT_TRUE(got.contains('\b')) << "seed " << seed;
        ASSERT_TRUE(sim.waitForExit());
        EXPECT_EQ(sim.process().exitCode(), 0);
    }
}

TEST(SimProcess, aReplayedDailyLogComesBackAsTheReportLines)
{
    TestDirs dirs;
    QFile log(dirs.workDir() + QStringLiteral("/03-20-2024"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // The first record ends in CR LF and the second in a bare CR, and both must come back with CR
    // LF. The third line is no record and is left out, so 2 reports are replayed.
    log.write(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r\n"
              "-7 , 60.39299 , 5.32415 , 0 ,V,S4, 0 ,|at stop #2\r"
              "not a record\r");
    // Closing writes the buffered bytes to disk before the simulator opens the file.
    log.close();
    // Here --exit-after-burst goes with --replay and no --burst: the simulator ends after the last
    // replayed line.
    SimRun sim(kQuiet + QStringList{"--replay", log.fileName(), "--replay-gap", "10",
                                    "--exit-after-burst", "--linger", "200"});
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok()) << qPrintable(sim.output());
    EXPECT_EQ(station.readToEnd(), QByteArray("12|5|256000|-128000|A|x3|hello\r\n"
                                              "-7|0|6039299|532415|V|S4|at stop #2\r\n"));
    ASSERT_TRUE(sim.waitForExit());
    EXPECT_EQ(sim.process().exitCode(), 0);
    EXPECT_TRUE(sim.output().contains(QStringLiteral("replaying 2 reports")));
}

TEST(SimProcess, itWaitsForTheStationRatherThanTakingTheUnopenedDeviceForAHangUp)
{
    SimRun sim(kQuiet);
    ASSERT_FALSE(sim.device().isEmpty());
    // The wait is meant to time out: the simulator has to be alive after 300 ms without a station.
    EXPECT_FALSE(sim.process().waitForFinished(300));
    StationEnd station(sim.device());
    ASSERT_TRUE(station.ok());
    ASSERT_TRUE(station.write("1W\r\n"));
    EXPECT_TRUE(station.readLine().startsWith("1|"));
}

TEST(SimProcess, itEndsCleanlyWhenTheStationClosesTheLine)
{
    SimRun sim(kQuiet);
    {
        StationEnd station(sim.device());
        ASSERT_TRUE(station.ok());
        ASSERT_TRUE(station.write("1W\r\n"));
        // The answer proves that the simulator has seen the station before the block ends and
        // StationEnd's destructor closes the device.
        ASSERT_FALSE(station.readLine().isEmpty());
    }
    ASSERT_TRUE(sim.waitForExit());
    EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.process().exitCode(), 0);
    EXPECT_TRUE(sim.output().contains(QStringLiteral("station closed the line")));
}

TEST(SimProcess, withKeepRunningAnOrdinaryUserCanOpenTheLineAgainAndAgain)
{
    TestDirs dirs;
    const QString link = dirs.workDir() + QStringLiteral("/modem");
    SimRun sim(kQuiet + QStringList{"--keep-running", "--link", link});
    for (int round = 0; round < 3; ++round) {
        // A pseudo-terminal keeps the exclusive hold after its holder closed it, so the
        // simulator must offer a fresh one behind the link for each new session.
        EXPECT_TRUE(pollAsOrdinaryUser(link)) << round;
        // Earlier rounds stay in the collected output, so the number grows. "modem on" is one
        // ahead, as it was printed once at the start. Waiting for it makes sure the link leads to
        // the new device before the next round opens it.
        EXPECT_TRUE(sim.waitForOutput(QStringLiteral("station closed the line"), round + 1));
        EXPECT_TRUE(sim.waitForOutput(QStringLiteral("modem on "), round + 2));
        EXPECT_TRUE(sim.running());
    }
}

TEST(SimProcess, whatAClosedStationLeftUnreadIsNotHandedToTheNextOne)
{
    TestDirs dirs;
    const QString link = dirs.workDir() + QStringLiteral("/modem");
    SimRun sim(kQuiet +
               QStringList{"--keep-running", "--link", link, "--burst", "100", "--baud", "0"});
    {
        StationEnd first(link);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(sim.waitForOutput(QStringLiteral("station opened the line")));
        // The burst now waits unread in the device.
        QElapsedTimer waited;
        waited.start();
        int unread = 0;
        // FIONREAD gives the number of bytes waiting to be read, without taking them. The poll on
        // no descriptors is a sleep of 5 ms between the looks.
        while ((::ioctl(first.fd(), FIONREAD, &unread) != 0 || unread == 0) &&
               waited.elapsed() < 3000)
            ::poll(nullptr, 0, 5);
        // Without unread bytes the rest of the test would prove nothing.
        ASSERT_GT(unread, 0);
    }
    // The second "modem on" marks the new device; opened earlier, the link could still lead to the
    // old one.
    ASSERT_TRUE(sim.waitForOutput(QStringLiteral("modem on "), 2));
    StationEnd second(link);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.write("1W\r\n"));
    const QByteArray got = second.readLine();
    // A report left over from the burst could also begin with "1|", so the "polled, " text is what
    // shows that this is the answer.
    EXPECT_TRUE(got.startsWith("1|") && got.contains("|polled, ")) << got.constData();
}

TEST(SimProcess, aSignalEndsItCleanlyAndRemovesItsLink)
{
    for (const int signo : {SIGTERM, SIGINT}) {
        for (const bool stationOpen : {false, true}) {
            TestDirs dirs;
            const QString link = dirs.workDir() + QStringLiteral("/modem");
            SimRun sim(kQuiet + QStringList{"--link", link});
            ASSERT_FALSE(sim.device().isEmpty());
            EXPECT_EQ(QFileInfo(link).symLinkTarget(), sim.device());
            // With no station wanted the path is empty, the open fails and the object does
            // nothing.
            StationEnd station(stationOpen ? link : QString());
            if (stationOpen) {
                // Makes sure the signal meets the simulator with the line open, which is the case
                // to be tested.
                ASSERT_TRUE(sim.waitForOutput(QStringLiteral("station opened the line")));
            }
            ::kill(pid_t(sim.process().processId()), signo);
            ASSERT_TRUE(sim.waitForExit()) << signo;
            // Left unhandled, either signal would kill the process and QProcess would report a
            // crash, so this shows that the simulator caught it.
            EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(sim.process().exitCode(), 0);
            EXPECT_FALSE(QFileInfo::exists(link));
            // exists() follows the link and would also be false for one left pointing at a
            // vanished device, so the link itself is checked too.
            EXPECT_FALSE(QFileInfo(link).isSymLink());
            EXPECT_TRUE(sim.output().contains(
                QLatin1String(signo == SIGTERM ? "stopped (SIGTERM)" : "stopped (SIGINT)")));
        }
    }
}

TEST(SimProcess, printPathOnlyGivesTheBareDevicePath)
{
    SimRun sim(kQuiet + QStringList{"--print-path-only"});
    EXPECT_TRUE(sim.device().startsWith(QLatin1String("/dev/pts/"))) << qPrintable(sim.output());
    // SimRun accepts the path with or without the words before it, so the output itself is
    // checked: the first line must be the path alone.
    EXPECT_TRUE(sim.output().startsWith(sim.device() + QLatin1Char('\n')));
}

TEST(SimProcess, aBadCommandLineEndsWithExitCodeTwo)
{
    // A bare QProcess, because SimRun would spend its start waiting for a device line that doesn't
    // come.
    QProcess p;
    p.start(QStringLiteral(OMBREL_SIM_BINARY), {QStringLiteral("--vehicles"), QStringLiteral("0")});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 2);
    // The complaint goes to standard error, which SimRun doesn't collect.
    EXPECT_TRUE(p.readAllStandardError().contains("--vehicles"));
}
