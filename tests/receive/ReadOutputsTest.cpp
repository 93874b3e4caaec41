// The outputs of one read with several lines: written out together, in the order the files, the
// datagrams, the terminal, errors.vlm; each file as one write per record would leave it, across
// midnight and on a disk that fills in the middle of a write. Real files in a temporary folder; a
// file size limit in a child process stands for the full disk.

#include "tests/support/ManualClock.h"
#include "tests/support/MemoryPanels.h"
#include "receive/ReceivePath.h"
#include "tests/support/TestDirs.h"

#include <QLocale>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray kThree("1|0|0|0|||a\r\n2|0|0|0|||b\r\n3|0|0|0|||c\r\n");
const QByteArray kLog1(" 1 , 0 , 0 , 0 ,,, 0 ,|a\r\n");
const QByteArray kLog2(" 2 , 0 , 0 , 0 ,,, 0 ,|b\r\n");
const QByteArray kLog3(" 3 , 0 , 0 , 0 ,,, 0 ,|c\r\n");
const QByteArray kFix1(" 0  0  1  0 \r\n");
const QByteArray kFix2(" 0  0  2  0 \r\n");
const QByteArray kFix3(" 0  0  3  0 \r\n");

// A clock whose date moves to the next day after a given number of date questions.
class MidnightClock final : public Clock
{
public:
    explicit MidnightClock(int datesBefore) : m_left(datesBefore) {}
    QDateTime localNow() const override { return QDateTime(localDate(), QTime(23, 59, 59)); }
    QDate localDate() const override
    {
        const QDate day(2026, 3, 20);
        return m_left-- > 0 ? day : day.addDays(1);
    }
    qint64 monotonicMs() const override { return 0; }
    std::unique_ptr<OneShotTimer> makeTimer(std::function<void()> f) const override
    {
        return m_manual.makeTimer(std::move(f));
    }

private:
    mutable int m_left;
    ManualClock m_manual;
};

class ReadOutputs : public testing::Test
{
protected:
    ReadOutputs()
    {
        QLocale::setDefault(QLocale::c());
        context.debugInput = [this] { return debug; };
        context.redirectEnabled = [] { return true; };
        context.sendDatagram = [this](const QString& line) { datagram(line); };
        context.clock = &clock;
        context.panels = &panels;
    }

    void receive(const QByteArray& bytes)
    {
        ShowReceivedText(terminal, QString::fromLatin1(bytes), state, context);
        if (state.holdsLine())
            ShowReceivedText(terminal, QString(), state, context);
    }
    QByteArray file(const char* name) const { return dirs.readWorkFile(QString::fromLatin1(name)); }

    std::function<void(const QString&)> datagram = [](const QString&) {};
    TestDirs dirs;
    ManualClock clock;
    MemoryPanels panels;
    MemoryTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
    bool debug = false;
};

} // namespace

TEST_F(ReadOutputs, theFilesAreWrittenBeforeTheDatagramsAndTheTerminalAfterThem)
{
    // What a program that is sent a datagram finds when it looks: the read's records are all in
    // the files, and the terminal does not show the read yet.
    QList<QByteArray> logSeen, fixSeen;
    QList<QString> terminalSeen, lines;
    datagram = [&](const QString& line) {
        lines << line;
        logSeen << file("03-20-2026");
        fixSeen << file("GPS.GPS");
        terminalSeen << terminal.text();
    };
    receive(kThree);
    ASSERT_EQ(lines, (QList<QString>{QStringLiteral("1|0|0|0|||a\r\n"),
                                     QStringLiteral("2|0|0|0|||b\r\n"),
                                     QStringLiteral("3|0|0|0|||c\r\n")}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(logSeen[i], kLog1 + kLog2 + kLog3) << i;
        EXPECT_EQ(fixSeen[i], kFix3) << i;
        EXPECT_EQ(terminalSeen[i], QString()) << i;
    }
    EXPECT_EQ(terminal.text(), QString::fromLatin1(kThree).replace(QStringLiteral("\n"),
                                                                   QStringLiteral("\n\n")));
}

TEST_F(ReadOutputs, debugModeAppendsEveryFixOfTheReadAndKeepsEveryLineInTheErrorLog)
{
    debug = true;
    receive(kThree + "not a report\r\n");
    EXPECT_EQ(file("GPS.GPS"), kFix1 + kFix2 + kFix3);
    EXPECT_EQ(file("errors.vlm"), kThree + "not a report\r\n");
    EXPECT_TRUE(terminal.text().endsWith(QStringLiteral("ERROR >not a report\r\n\n")));
    debug = false;
    receive("1|0|0|0|||a\r\n");
    EXPECT_EQ(file("GPS.GPS"), kFix1);
}

TEST_F(ReadOutputs, aReadAcrossMidnightWritesEachRecordToItsOwnDay)
{
    for (int before = 0; before <= 3; ++before) {
        SCOPED_TRACE(before);
        TestDirs own;
        MidnightClock midnight(before);
        context.clock = &midnight;
        context.files = ReportFiles();
        ReceiveState fresh;
        ShowReceivedText(terminal, QString::fromLatin1(kThree), fresh, context);
        const QByteArray records[3] = {kLog1, kLog2, kLog3};
        QByteArray first, second;
        for (int i = 0; i < 3; ++i)
            (i < before ? first : second) += records[i];
        EXPECT_EQ(own.readWorkFile(QStringLiteral("03-20-2026")), first);
        EXPECT_EQ(own.readWorkFile(QStringLiteral("03-21-2026")), second);
        EXPECT_EQ(own.workFileExists(QStringLiteral("03-20-2026")), before > 0);
        EXPECT_EQ(own.workFileExists(QStringLiteral("03-21-2026")), before < 3);
    }
}

// The disk fills in the middle of the read's one write: the records that reached the file whole
// stay, the torn one is cut off, and the operator is told of the failed ones.
struct CutCase
{
    const char* what;
    qsizetype limit; // the daily log's size limit during the read
    QByteArray log;  // what it holds afterwards
    const char* status;
};

class CutWrite : public ReadOutputs, public testing::WithParamInterface<CutCase>
{
};

TEST_P(CutWrite, keepsTheWholeRecordsAndReportsTheRest)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        rlimit limit{rlim_t(GetParam().limit), RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        receive(kThree);
        const QByteArray shown = panels.texts.value(kPanelStatus).toLatin1();
        (void)!::write(pipeFds[1], shown.constData(), size_t(shown.size()));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    QByteArray shown;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file("03-20-2026"), GetParam().log);
    EXPECT_EQ(file("GPS.GPS"), kFix3);
    EXPECT_EQ(shown, QByteArray(GetParam().status));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutWrite,
    testing::Values(
        CutCase{"InTheFirst", 20, "", "Status: cannot write 03-20-2026: file too large"},
        CutCase{"InTheSecond", kLog1.size() + 5, kLog1,
                "Status: cannot write 03-20-2026: file too large"},
        CutCase{"AtTheEndOfTheSecond", kLog1.size() + kLog2.size(), kLog1 + kLog2,
                "Status: cannot write 03-20-2026: file too large"},
        CutCase{"InTheThird", kLog1.size() + kLog2.size() + 3, kLog1 + kLog2,
                "Status: cannot write 03-20-2026: file too large"},
        CutCase{"Room", 1 << 20, kLog1 + kLog2 + kLog3, ""}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.what); });
