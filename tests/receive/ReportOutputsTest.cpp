/*
 * Checks what a received line leaves behind: the text of a number, the latest fix in GPS.GPS, the
 * dated daily log, the debug-only errors.vlm, the terminal and the datagram. A test feeds bytes to
 * the fixture's receive(), which hands them to ShowReceivedText together with the state and a
 * context. The context's callbacks read flags in the fixture, so a test can switch modes between
 * two reports. The expected values are whole byte strings, because other programs read these files
 * and blanks and line endings count. The default QLocale belongs to the whole process, so a test
 * that changes it puts the C locale back.
 */
#include "tests/support/ManualClock.h"
#include "redirect/RdctSocket.h"
#include "receive/ReceivePath.h"
#include "tests/support/TestDirs.h"
#include "tests/support/UdpListener.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocale>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// With the default size of -1, fromLatin1 stops at the first NUL.
QString latin1(const char* text, qsizetype size = -1)
{
    return QString::fromLatin1(text, size);
}

// The text is the whole result, with its leading sign or blank and its trailing blank.
struct NumberCase
{
    double value;
    const char* text;
};

class RecordNumberIs : public testing::TestWithParam<NumberCase>
{
protected:
    // Runs after a failed expectation too, so no later test inherits another locale.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_P(RecordNumberIs, signOrBlankThenDigitsThenBlank)
{
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(RecordNumber(GetParam().value), latin1(GetParam().text));
}

// Values are cut to 15 significant digits: 0.1 + 0.2 is slightly above 0.3 and still gives 0.3.
// The 15 digits of 123456789012345 are written out, while a 16-digit number turns to exponent
// form. At the small end 0.0001 stays plain and 0.00001 becomes 1E-05, with at least two exponent
// digits. Negative zero gets a blank, not a minus sign.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordNumberIs,
    testing::Values(NumberCase{256000 * 0.00001, " 2.56 "}, NumberCase{-128000 * 0.00001, "-1.28 "},
                    NumberCase{12, " 12 "}, NumberCase{-7, "-7 "}, NumberCase{0.0, " 0 "},
                    NumberCase{-0.0, " 0 "}, NumberCase{0.5, " 0.5 "}, NumberCase{-0.25, "-0.25 "},
                    NumberCase{0.1 + 0.2, " 0.3 "}, NumberCase{1.0 / 3.0, " 0.333333333333333 "},
                    NumberCase{32767, " 32767 "}, NumberCase{-32768, "-32768 "},
                    NumberCase{123456789012345.0, " 123456789012345 "},
                    NumberCase{1234567890123456.0, " 1.23456789012346E+15 "},
                    NumberCase{1e20, " 1E+20 "}, NumberCase{0.0001, " 0.0001 "},
                    NumberCase{0.00001, " 1E-05 "}, NumberCase{-1.5e-300, "-1.5E-300 "}));

// With group separators the second number would read -1.234.567,5. The exponent form has no
// separator here and stays the same in German.
TEST(RecordNumber, usesTheLocalesDecimalSeparatorAndNoGroupSeparator)
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(RecordNumber(256000 * 0.00001), QStringLiteral(" 2,56 "));
    EXPECT_EQ(RecordNumber(-1234567.5), QStringLiteral("-1234567,5 "));
    EXPECT_EQ(RecordNumber(1e20), QStringLiteral(" 1E+20 "));
    QLocale::setDefault(QLocale::c());
}

// The records are Latin-1 bytes: a separator Latin-1 cannot hold (Arabic and Persian use U+066B)
// would reach the files as "?" and make the numbers unreadable.
TEST(RecordNumber, decimalSeparatorOutsideLatin1BecomesAFullStop)
{
    for (const QLocale& locale :
         {QLocale(QLocale::Arabic, QLocale::Egypt), QLocale(QLocale::Persian, QLocale::Iran)}) {
        // Without such a separator in the locale data the test would prove nothing; 0xff is the
        // last Latin-1 code.
        ASSERT_GT(locale.decimalPoint().front().unicode(), 0xff) << locale.name().toStdString();
        QLocale::setDefault(locale);
        EXPECT_EQ(RecordNumber(-1234.5), QStringLiteral("-1234.5 ")) << locale.name().toStdString();
        // The conversion to Latin-1 is what would turn a foreign separator into "?", so the bytes
        // are compared as well.
        EXPECT_EQ(RecordNumber(256000 * 0.00001).toLatin1(), QByteArray(" 2.56 "));
    }
    QLocale::setDefault(QLocale::c());
}

// The receive path with real files in a temporary working directory, the real UDP socket aimed at
// a listener on loopback, and a clock the test sets.
class ReportOutputs : public testing::Test
{
protected:
    ReportOutputs()
    {
        QLocale::setDefault(QLocale::c());
        // A false result is what the tests take as success here; the listener chooses the port.
        EXPECT_FALSE(socket.setRemotePort(listener.port()));
        // The lambdas read the members at each call, so assigning debug or redirect takes effect
        // from the next piece on.
        context.debugInput = [this] { return debug; };
        context.redirectEnabled = [this] { return redirect; };
        // The result is dropped, so the receive path never learns that a send failed.
        context.sendDatagram = [this](const QString& line) { (void)socket.SendData(line); };
        context.clock = &clock;
    }

    // A piece, then a quiet line: a line held at the end of the piece goes out as well.
    void receive(const QByteArray& bytes)
    {
        // Latin-1 turns each byte into one character of the same value, so NUL and bytes above 127
        // pass through.
        ShowReceivedText(terminal, QString::fromLatin1(bytes), state, context);
        // A line whose CR ends the piece is held back, since its LF may open the next piece. The
        // empty piece says that nothing more is coming.
        if (state.holdsLine())
            ShowReceivedText(terminal, QString(), state, context);
    }
    QByteArray file(const QString& name) const { return dirs.readWorkFile(name); }
    // Month, day and year of the date that the clock below starts with.
    QByteArray dailyLog() const { return file(QStringLiteral("03-20-2026")); }
    QByteArray terminalBytes() const { return terminal.text().toLatin1(); }

    TestDirs dirs;
    ManualClock clock{QDateTime(QDate(2026, 3, 20), QTime(12, 0))};
    UdpListener listener;
    RdctSocket socket;
    MemoryTerminal terminal;
    ReceiveState state;
    // Its directory stays at the default in most tests, and the files are then expected in
    // dirs.workDir().
    ReceiveContext context;
    bool debug = false;
    bool redirect = true;
};

// 256000 * 0.00001 is 2.56 and -128000 * 0.00001 is -1.28; the "3" of "x3" becomes the last number
// in GPS.GPS. Two blanks between numbers are the end of one and the empty sign place of the next.
// The log puts the vehicle first and keeps the raw text fields, and its last field starts with its
// bar and includes the CR.
TEST_F(ReportOutputs, exampleReportGivesTheRecordsByteForByte)
{
    receive("12|5|256000|-128000|A|x3|hello\r");
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 2.56 -1.28  12  3 \r\n"));
    EXPECT_EQ(dailyLog(), QByteArray(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r"));
    EXPECT_EQ(listener.next(), QByteArray("12|5|256000|-128000|A|x3|hello\r"));
    // The terminal adds an LF to the line as received, so a line ending in CR LF shows two LFs.
    EXPECT_EQ(terminalBytes(), QByteArray("12|5|256000|-128000|A|x3|hello\r\n"));
    EXPECT_FALSE(dirs.workFileExists(QStringLiteral("errors.vlm")));
}

// The minus sign takes the place of the leading blank, so the column width stays the same.
TEST_F(ReportOutputs, negativeVehicleIsWrittenWithItsMinusSignInBothFiles)
{
    receive("-7|5|0|100000|A|x3|t\r");
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  1 -7  3 \r\n"));
    EXPECT_EQ(dailyLog(), QByteArray("-7 , 0 , 1 , 5 ,A,x3, 0 ,|t\r"));
}

TEST_F(ReportOutputs, bytesAbove127AndNulReappearUnchangedEverywhere)
{
    // The length is given because the text holds NULs: 20 bytes up to and including the LF, then
    // the 4 of "rest".
    const QByteArray report("1|2|3|4|\xe9\0\xff|x\xa0|\x80\0z\r\nrest", 24);
    const QByteArray line = report.left(20);
    receive(report);
    EXPECT_EQ(dailyLog(),
              QByteArray(" 1 , 3E-05 , 4E-05 , 2 ,\xe9\0\xff,x\xa0, 0 ,|\x80\0z\r\n", 41));
    EXPECT_EQ(listener.next(), line);
    EXPECT_EQ(terminalBytes(), line + '\n');
    // Text without a CR is not yet a line and waits in the buffer.
    EXPECT_EQ(state.LineBuffer, QStringLiteral("rest"));
}

TEST_F(ReportOutputs, terminalAndDatagramCarryTheRawLineWithItsBackspaces)
{
    // The BS takes the "B" only from the copy that is searched for CRs; the line keeps both.
    const QByteArray line("12|5|1|2|AB\b|x3|hi\r\n");
    receive(line);
    EXPECT_EQ(listener.next(), line);
    EXPECT_EQ(terminalBytes(), line + '\n');
    EXPECT_EQ(dailyLog(), QByteArray(" 12 , 1E-05 , 2E-05 , 5 ,AB\b,x3, 0 ,|hi\r\n"));
}

TEST_F(ReportOutputs, twoReportsInOneReadAreBothLogged)
{
    receive("12|5|1|2|A|x3|hello\r\n7|8|3|4|B|x4|bye\r\n");
    // Both reports reach the log, but GPS.GPS keeps only the second, with 3 * 0.00001 written as
    // 3E-05.
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 3E-05  4E-05  7  4 \r\n"));
    EXPECT_EQ(dailyLog(), QByteArray(" 12 , 1E-05 , 2E-05 , 5 ,A,x3, 0 ,|hello\r\n"
                                     " 7 , 3E-05 , 4E-05 , 8 ,B,x4, 0 ,|bye\r\n"));
    EXPECT_EQ(listener.next(), QByteArray("12|5|1|2|A|x3|hello\r\n"));
    EXPECT_EQ(listener.next(), QByteArray("7|8|3|4|B|x4|bye\r\n"));
}

TEST_F(ReportOutputs, latestFixFileHoldsOnlyTheLatestRecordWithDebugOff)
{
    receive("1|0|0|0|||\r2|0|0|0|||\r3|0|0|0|||\r");
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  3  0 \r\n"));
}

TEST_F(ReportOutputs, latestFixFileIsReplacedWholeNeverRewrittenInPlace)
{
    receive("1|0|0|0|||\r");
    // An open descriptor follows the file, not its name. Nothing has been read yet, so text
    // rewritten in place would show up in the readAll() below.
    QFile reader(dirs.workDir() + QStringLiteral("/GPS.GPS"));
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    receive("2|0|0|0|||\r2|0|0|0|||\r2|0|0|0|||\r");
    receive("3|0|0|0|||\r");
    // A reader that opened the file before the rewrites still reads the whole earlier record.
    EXPECT_EQ(reader.readAll(), QByteArray(" 0  0  1  0 \r\n"));
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  3  0 \r\n"));
}

TEST_F(ReportOutputs, latestFixFileKeepsThePermissionsItWasGiven)
{
    // The operator opened GPS.GPS to the polling program's group, and closed it to others.
    receive("1|0|0|0|||\r");
    const QByteArray path = QFile::encodeName(dirs.workDir() + QStringLiteral("/GPS.GPS"));
    // A newly created file would get its mode from the umask, so the replacement has to take over
    // this one. Two reports follow, because the second replaces a file that is itself a
    // replacement.
    ASSERT_EQ(::chmod(path.constData(), 0660), 0);
    for (const char* report : {"2|0|0|0|||\r", "3|0|0|0|||\r"}) {
        receive(report);
        struct stat info;
        ASSERT_EQ(::stat(path.constData(), &info), 0);
        // The mask drops the file type and keeps the permission and special bits.
        EXPECT_EQ(info.st_mode & 07777, 0660u) << "after " << report;
    }
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  3  0 \r\n"));
}

// The first debug record goes after the one already there. The first report after debug mode
// replaces the whole collection.
TEST_F(ReportOutputs, debugModeAppendsToTheLatestFixFileUntilSwitchedOff)
{
    receive("1|0|0|0|||\r");
    debug = true;
    receive("2|0|0|0|||\r3|0|0|0|||\r");
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  1  0 \r\n 0  0  2  0 \r\n 0  0  3  0 \r\n"));
    debug = false;
    receive("4|0|0|0|||\r");
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  4  0 \r\n"));
}

TEST_F(ReportOutputs, debugModeMarksOtherLinesAndKeepsEveryLineInTheErrorLog)
{
    debug = true;
    receive("noise\r\r12|5|1|2|A|x3|hi\r");
    // Three lines arrive: "noise", an empty one and a report. Only the first two get the marker,
    // while the error log takes all three raw, without marker or added LF.
    EXPECT_EQ(terminalBytes(), QByteArray("ERROR >noise\r\nERROR >\r\n12|5|1|2|A|x3|hi\r\n"));
    EXPECT_EQ(file("errors.vlm"), QByteArray("noise\r\r12|5|1|2|A|x3|hi\r"));
    EXPECT_EQ(listener.next(), QByteArray("12|5|1|2|A|x3|hi\r"));
    EXPECT_EQ(listener.next(200), std::nullopt);
}

TEST_F(ReportOutputs, linesThatAreNotReportsLeaveNoTraceWithDebugOff)
{
    // "1|2|3" has two bars instead of six, and the last line is empty.
    receive("noise\r1|2|3\r\r");
    EXPECT_EQ(terminalBytes(), QByteArray());
    // No file may exist at all, not even an empty one.
    EXPECT_EQ(QDir(dirs.workDir()).entryList(QDir::Files), QStringList());
    EXPECT_EQ(listener.next(200), std::nullopt);
}

TEST_F(ReportOutputs, redirectSwitchIsReadForEveryReport)
{
    redirect = false;
    receive("1|0|0|0|||a\r");
    redirect = true;
    receive("2|0|0|0|||b\r");
    // The first datagram to arrive is already the second report, so the first was dropped and not
    // kept for later.
    EXPECT_EQ(listener.next(), QByteArray("2|0|0|0|||b\r"));
    EXPECT_EQ(listener.next(200), std::nullopt);
}

TEST_F(ReportOutputs, dailyLogChangesNameAtMidnight)
{
    clock.setLocalNow(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)));
    receive("1|0|0|0|||a\r");
    // One second after 23:59:59 is midnight, so day, month and year all change in the file name.
    clock.advanceMs(1000);
    receive("2|0|0|0|||b\r");
    EXPECT_EQ(file("12-31-2026"), QByteArray(" 1 , 0 , 0 , 0 ,,, 0 ,|a\r"));
    EXPECT_EQ(file("01-01-2027"), QByteArray(" 2 , 0 , 0 , 0 ,,, 0 ,|b\r"));
}

TEST_F(ReportOutputs, filesGoToTheContextsDirectory)
{
    const QString elsewhere = dirs.workDir() + QStringLiteral("/out");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    context.directory = elsewhere;
    debug = true;
    receive("1|0|0|0|||a\r");
    EXPECT_TRUE(QFile::exists(elsewhere + QStringLiteral("/GPS.GPS")));
    EXPECT_TRUE(QFile::exists(elsewhere + QStringLiteral("/03-20-2026")));
    EXPECT_TRUE(QFile::exists(elsewhere + QStringLiteral("/errors.vlm")));
    // QDir::Files leaves out the "out" folder itself, so the list is empty if nothing was written
    // beside it.
    EXPECT_EQ(QDir(dirs.workDir()).entryList(QDir::Files), QStringList());
}

TEST_F(ReportOutputs, recordsUseTheLocalesDecimalSeparator)
{
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    receive("12|5|256000|-128000|A|x3|hello\r");
    QLocale::setDefault(QLocale::c());
    // The files were written while French was the default; setting the locale back does not alter
    // them.
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 2,56 -1,28  12  3 \r\n"));
    EXPECT_EQ(dailyLog(), QByteArray(" 12 , 2,56 ,-1,28 , 5 ,A,x3, 0 ,|hello\r"));
}

// A directory in the place of an output file cannot be opened as a file, by root either.
class UnwritableFile : public ReportOutputs, public testing::WithParamInterface<const char*>
{
};

TEST_P(UnwritableFile, losesOnlyItsOwnRecord)
{
    const QString blocked = QString::fromLatin1(GetParam());
    ASSERT_TRUE(QDir(dirs.workDir()).mkdir(blocked));
    // Only the first report runs in debug mode, so errors.vlm expects that one alone. The second
    // replaces GPS.GPS, which leaves vehicle 13 there, and the daily log has both.
    debug = true;
    receive("12|5|256000|-128000|A|x3|hello\r");
    debug = false;
    receive("13|5|256000|-128000|A|x3|again\r");

    const QByteArray fix(" 2.56 -1.28  13  3 \r\n");
    const QByteArray log(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r"
                         " 13 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|again\r");
    EXPECT_EQ(file("GPS.GPS"), blocked == "GPS.GPS" ? QByteArray() : fix);
    EXPECT_EQ(dailyLog(), blocked == "03-20-2026" ? QByteArray() : log);
    EXPECT_EQ(file("errors.vlm"), blocked == "errors.vlm"
                                      ? QByteArray()
                                      : QByteArray("12|5|256000|-128000|A|x3|hello\r"));
    // The datagrams and the terminal are the same whichever file is blocked.
    EXPECT_EQ(listener.next(), QByteArray("12|5|256000|-128000|A|x3|hello\r"));
    EXPECT_EQ(listener.next(), QByteArray("13|5|256000|-128000|A|x3|again\r"));
    EXPECT_EQ(terminalBytes(),
              QByteArray("12|5|256000|-128000|A|x3|hello\r\n13|5|256000|-128000|A|x3|again\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, UnwritableFile,
                         testing::Values("GPS.GPS", "03-20-2026", "errors.vlm"));

// A FIFO in the place of an output file, with no program reading it: opening it for writing
// would wait for a reader and freeze the station. The timer only frees the test should that
// happen; an open that waits for it is the fault.
volatile sig_atomic_t openWaited = 0;

TEST_F(ReportOutputs, outputFileThatIsAFifoWithoutReaderLosesItsRecordWithoutWaiting)
{
    // The third name is GPS.GPS.swap, not GPS.GPS: the latest fix must still arrive although that
    // name is taken.
    for (const char* name : {"errors.vlm", "03-20-2026", "GPS.GPS.swap"}) {
        const QByteArray path = QFile::encodeName(dirs.workDir() + QLatin1Char('/') + name);
        ASSERT_EQ(::mkfifo(path.constData(), 0644), 0) << name;
    }
    struct sigaction wake = {};
    wake.sa_handler = [](int) { openWaited = 1; };
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGALRM, &wake, &before), 0); // no SA_RESTART: the open gives EINTR
    // The flag is a global, so a repeated run would otherwise start with the old value.
    openWaited = 0;
    // Interval and first expiry are both half a second. The timer repeats because each open that
    // blocks needs its own signal to get free.
    const itimerval every{{0, 500'000}, {0, 500'000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
    debug = true;
    receive("12|5|256000|-128000|A|x3|hello\r");
    debug = false;
    receive("13|5|256000|-128000|A|x3|again\r");
    // A zero value stops the timer. This comes before the old handler is put back, since the
    // default action of SIGALRM ends the process.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &before, nullptr);

    // The flag stays 0 only if both reports are done before the first half second is over.
    EXPECT_FALSE(openWaited);
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 2.56 -1.28  13  3 \r\n"));
    EXPECT_EQ(terminalBytes(),
              QByteArray("12|5|256000|-128000|A|x3|hello\r\n13|5|256000|-128000|A|x3|again\r\n"));
}

TEST_F(ReportOutputs, datagramToATargetThatCannotBeReachedIsLostQuietly)
{
    // Setting the host has to succeed, so that the loss happens in the send; the terminal and the
    // log must not suffer from it.
    ASSERT_FALSE(socket.setRemoteHost(QStringLiteral("0.0.0.1")));
    receive("12|5|1|2|A|x3|hi\r");
    EXPECT_EQ(terminalBytes(), QByteArray("12|5|1|2|A|x3|hi\r\n"));
    EXPECT_FALSE(dailyLog().isEmpty());
}

} // namespace
