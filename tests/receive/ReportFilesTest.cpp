// The output files in a working folder others can write to, on a full disk, and what the operator
// is shown when a record cannot be written. Real files in a temporary folder; a file size limit
// in a child process stands for the full disk.

#include "tests/support/ManualClock.h"
#include "tests/support/MemoryPanels.h"
#include "receive/ReceivePath.h"
#include "tests/support/TestDirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// The numbers of the records come out byte for byte as Qt's 15-digit 'G' form writes them.
TEST(RecordNumber, writesEveryValueAsQtsFifteenDigitForm)
{
    QLocale::setDefault(QLocale::c());
    QRandomGenerator random(20261223);
    std::vector<double> values = {0.5,
                                  1e15,
                                  999999999999999.0,
                                  999999999999999.5,
                                  9999999999999995.0,
                                  1234567890123445.0,
                                  1234567890123455.0,
                                  0.0001,
                                  0.00009999999999999999,
                                  0.000099999999999999995,
                                  1e-5,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  32767,
                                  -32768,
                                  0.1 + 0.2,
                                  1.0 / 3.0,
                                  2.0 / 3.0,
                                  100.0,
                                  1e100};
    for (int i = 0; i < 200000; ++i) {
        // Coordinates as the parser makes them, whole numbers, and any finite double.
        values.push_back(double(qint32(random.generate())) * 0.00001);
        values.push_back(double(qint64(random.generate64() >> (random.bounded(64)))));
        quint64 bits = random.generate64();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any))
            values.push_back(any);
        values.push_back(std::ldexp(random.generateDouble(), random.bounded(-60, 60)));
    }
    int mismatches = 0;
    for (const double value : values) {
        if (value == 0.0)
            continue;
        const QString expected = (value < 0 ? QStringLiteral("-") : QStringLiteral(" ")) +
                                 QString::number(std::fabs(value), 'G', 15) + QLatin1Char(' ');
        if (RecordNumber(value) != expected && ++mismatches <= 10) {
            ADD_FAILURE() << std::hexfloat << value << ": " << RecordNumber(value).toStdString()
                          << " instead of " << expected.toStdString();
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(DailyLogName, isMonthDayYearWithLeadingZeros)
{
    EXPECT_EQ(DailyLogName(QDate(2026, 3, 20)), QStringLiteral("03-20-2026"));
    EXPECT_EQ(DailyLogName(QDate(2026, 12, 1)), QStringLiteral("12-01-2026"));
    EXPECT_EQ(DailyLogName(QDate(1999, 1, 31)), QStringLiteral("01-31-1999"));
    EXPECT_EQ(DailyLogName(QDate(10000, 1, 2)), QDate(10000, 1, 2).toString("MM-dd-yyyy"));
}

// The receive path writing into a temporary working folder, with a file outside it that a planted
// link may point to.
class PlantedFiles : public testing::Test
{
protected:
    PlantedFiles()
    {
        QLocale::setDefault(QLocale::c());
        context.debugInput = [this] { return debug; };
        context.redirectEnabled = [] { return false; };
        context.clock = &clock;
        context.panels = &panels;
        outside = encoded(outsideDir.path() + QStringLiteral("/precious"));
        QFile file(QFile::decodeName(outside));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("outside\n");
        file.close();
        EXPECT_EQ(::chmod(outside.constData(), 0640), 0);
        EXPECT_EQ(::stat(outside.constData(), &outsideBefore), 0);
    }
    ~PlantedFiles() override
    {
        if (fifoReader >= 0)
            ::close(fifoReader);
    }

    // One read, then quiet: a line whose CR ends the read goes out as the quiet releases it.
    void receive(const QByteArray& bytes)
    {
        ShowReceivedText(terminal, QString::fromLatin1(bytes), state, context);
        if (state.holdsLine())
            ShowReceivedText(terminal, QString(), state, context);
    }
    QByteArray work(const char* name) const { return encoded(dirs.workDir()) + '/' + name; }
    QByteArray file(const char* name) const { return dirs.readWorkFile(QString::fromLatin1(name)); }

    void expectOutsideUntouched(const char* what)
    {
        struct stat now;
        ASSERT_EQ(::stat(outside.constData(), &now), 0);
        QFile file(QFile::decodeName(outside));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("outside\n")) << what;
        EXPECT_EQ(now.st_mode, outsideBefore.st_mode) << what;
        EXPECT_EQ(now.st_size, outsideBefore.st_size) << what;
        EXPECT_EQ(now.st_mtim.tv_nsec, outsideBefore.st_mtim.tv_nsec) << what;
    }

    TestDirs dirs;
    QTemporaryDir outsideDir;
    QByteArray outside;
    struct stat outsideBefore = {};
    int fifoReader = -1;
    ManualClock clock{QDateTime(QDate(2026, 3, 20), QTime(12, 0))};
    MemoryPanels panels;
    MemoryTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
    bool debug = false;
};

enum class Planted { LinkOutside, LinkLoop, HardLink, Directory, FifoWithReader, OtherUsersFile };

struct PlantCase
{
    const char* name;
    Planted thing;
    const char* reason; // what the Status panel says for an output file
};

std::string plantName(const testing::TestParamInfo<PlantCase>& info)
{
    static const char* const kinds[] = {"LinkOutside", "LinkLoop",       "HardLink",
                                        "Directory",   "FifoWithReader", "OtherUsersFile"};
    std::string name = std::string(info.param.name) + "_" + kinds[int(info.param.thing)];
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class PlantedThing : public PlantedFiles, public testing::WithParamInterface<PlantCase>
{
protected:
    // Puts the thing at name; false when this machine cannot (a file of another user needs root).
    bool plant(const char* name)
    {
        const QByteArray path = work(name);
        switch (GetParam().thing) {
        case Planted::LinkOutside:
            return ::symlink(outside.constData(), path.constData()) == 0;
        case Planted::LinkLoop:
            return ::symlink(path.constData(), path.constData()) == 0;
        case Planted::HardLink:
            return ::link(outside.constData(), path.constData()) == 0;
        case Planted::Directory:
            return ::mkdir(path.constData(), 0755) == 0;
        case Planted::FifoWithReader:
            if (::mkfifo(path.constData(), 0644) != 0)
                return false;
            fifoReader = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
            return fifoReader >= 0;
        case Planted::OtherUsersFile: {
            if (::geteuid() != 0)
                return false;
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            const bool written = fd >= 0 && ::write(fd, "theirs\n", 7) == 7;
            ::close(fd);
            return written && ::chown(path.constData(), 65534, 65534) == 0;
        }
        }
        return false;
    }

    // The planted thing is still there as it was put.
    void expectStillPlanted(const char* name)
    {
        const QByteArray path = work(name);
        struct stat info;
        ASSERT_EQ(::lstat(path.constData(), &info), 0) << name;
        switch (GetParam().thing) {
        case Planted::LinkOutside:
        case Planted::LinkLoop: {
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << name;
            char target[4096] = {};
            ASSERT_GT(::readlink(path.constData(), target, sizeof target - 1), 0);
            EXPECT_EQ(QByteArray(target), GetParam().thing == Planted::LinkLoop ? path : outside);
            break;
        }
        case Planted::HardLink:
            EXPECT_EQ(info.st_ino, outsideBefore.st_ino) << name;
            break;
        case Planted::Directory:
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
            EXPECT_EQ(
                QDir(QFile::decodeName(path)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                QStringList());
            break;
        case Planted::FifoWithReader: {
            EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
            char byte;
            EXPECT_LE(::read(fifoReader, &byte, 1), 0) << "something was written into the FIFO";
            break;
        }
        case Planted::OtherUsersFile:
            EXPECT_EQ(file(name), QByteArray("theirs\n"));
            EXPECT_EQ(info.st_uid, 65534u);
            break;
        }
    }
};

const QByteArray kFix3(" 0  0  3  0 \r\n");
const QByteArray
    kLog(" 1 , 0 , 0 , 0 ,,, 0 ,|a\r 2 , 0 , 0 , 0 ,,, 0 ,|b\r 3 , 0 , 0 , 0 ,,, 0 ,|c\r");

// A thing planted in the place of one of the files before the station starts: that file loses its
// records and says so, nothing outside the folder is touched, everything else is written.
TEST_P(PlantedThing, inAFilesPlaceFailsOnlyThatFileAndTouchesNothingElse)
{
    const char* name = GetParam().name;
    if (!plant(name))
        GTEST_SKIP() << "cannot plant this here";
    debug = true;
    receive("1|0|0|0|||a\r");
    debug = false;
    receive("2|0|0|0|||b\r");
    receive("3|0|0|0|||c\r");

    expectOutsideUntouched(name);
    expectStillPlanted(name);
    const QByteArray planted(name);
    if (planted != "GPS.GPS") {
        EXPECT_EQ(file("GPS.GPS"), kFix3);
    }
    if (planted != "03-20-2026") {
        EXPECT_EQ(file("03-20-2026"), kLog);
    }
    if (planted != "errors.vlm") {
        EXPECT_EQ(file("errors.vlm"), QByteArray("1|0|0|0|||a\r"));
    }
    if (planted == "GPS.GPS.swap") {
        EXPECT_EQ(panels.writes, 0) << panels.texts.value(kPanelStatus).toStdString();
    } else {
        EXPECT_EQ(panels.texts.value(kPanelStatus),
                  QStringLiteral("Status: cannot write %1: %2").arg(name, GetParam().reason));
        EXPECT_EQ(panels.writes, 1);
    }
    EXPECT_EQ(terminal.text().toLatin1(),
              QByteArray("1|0|0|0|||a\r\n2|0|0|0|||b\r\n3|0|0|0|||c\r\n"));
}

std::vector<PlantCase> plantCases()
{
    const std::pair<Planted, const char*> things[] = {
        {Planted::LinkOutside, "it is a symbolic link"},
        {Planted::LinkLoop, "it is a symbolic link"},
        {Planted::HardLink, "it has more than one link"},
        {Planted::Directory, "it is a directory"},
        {Planted::FifoWithReader, "it is not a regular file"},
        {Planted::OtherUsersFile, "it belongs to another user"}};
    std::vector<PlantCase> cases;
    for (const char* name : {"GPS.GPS", "GPS.GPS.swap", "03-20-2026", "errors.vlm"})
        for (const auto& [thing, reason] : things)
            cases.push_back({name, thing, reason});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedThing, testing::ValuesIn(plantCases()), plantName);

// The side file of this run, swapped for something else between two records, is not written into;
// GPS.GPS still gets the next record whole.
class SwappedSideFile : public PlantedThing
{
};

TEST_P(SwappedSideFile, isNotWrittenAndGpsGpsStillIs)
{
    receive("1|0|0|0|||a\r");
    receive("2|0|0|0|||b\r");
    ASSERT_EQ(file("GPS.GPS.swap"), QByteArray(" 0  0  1  0 \r\n"));
    ASSERT_EQ(::unlink(work("GPS.GPS.swap").constData()), 0);
    if (!plant("GPS.GPS.swap"))
        GTEST_SKIP() << "cannot plant this here";
    receive("3|0|0|0|||c\r");
    receive("4|0|0|0|||d\r");

    expectOutsideUntouched("GPS.GPS.swap");
    expectStillPlanted("GPS.GPS.swap");
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  4  0 \r\n"));
    EXPECT_EQ(panels.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SwappedSideFile,
                         testing::Values(PlantCase{"GPS.GPS.swap", Planted::LinkOutside, ""},
                                         PlantCase{"GPS.GPS.swap", Planted::LinkLoop, ""},
                                         PlantCase{"GPS.GPS.swap", Planted::HardLink, ""},
                                         PlantCase{"GPS.GPS.swap", Planted::Directory, ""},
                                         PlantCase{"GPS.GPS.swap", Planted::FifoWithReader, ""},
                                         PlantCase{"GPS.GPS.swap", Planted::OtherUsersFile, ""}),
                         plantName);

// A side file an earlier run left behind makes way for this run's own, so none piles up.
TEST_F(PlantedFiles, sideFileAnEarlierRunLeftIsReplacedNotWrittenInto)
{
    {
        QFile left(dirs.workDir() + QStringLiteral("/GPS.GPS.swap"));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write("an old record\r\n");
    }
    struct stat before;
    ASSERT_EQ(::stat(work("GPS.GPS.swap").constData(), &before), 0);
    QFile reader(dirs.workDir() + QStringLiteral("/GPS.GPS.swap"));
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    receive("1|0|0|0|||a\r");
    receive("2|0|0|0|||b\r");
    EXPECT_EQ(reader.readAll(), QByteArray("an old record\r\n"));
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  2  0 \r\n"));
    EXPECT_EQ(QDir(dirs.workDir()).entryList(QDir::Files),
              QStringList({"03-20-2026", "GPS.GPS", "GPS.GPS.swap"}));
}

// What the operator sees while a file cannot be written: one message when it starts failing, none
// for the records after, one when the files are written again.
TEST_F(PlantedFiles, failureIsShownOnceAndRecoveryOnce)
{
    // Standard error goes to a file for the test.
    QTemporaryDir errDir;
    const QByteArray errPath = encoded(errDir.path() + QStringLiteral("/stderr"));
    const int saved = ::dup(2);
    const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    ::dup2(err, 2);
    ::close(err);

    ASSERT_EQ(::mkdir(work("03-20-2026").constData(), 0755), 0);
    ASSERT_EQ(::mkdir(work("GPS.GPS").constData(), 0755), 0);
    QStringList shown;
    auto step = [&](const QByteArray& report) {
        const int before = panels.writes;
        receive(report);
        if (panels.writes != before)
            shown << panels.texts.value(kPanelStatus);
    };
    step("1|0|0|0|||a\r");
    step("2|0|0|0|||b\r");
    ASSERT_EQ(::rmdir(work("GPS.GPS").constData()), 0);
    step("3|0|0|0|||c\r");
    step("4|0|0|0|||d\r");
    ASSERT_EQ(::rmdir(work("03-20-2026").constData()), 0);
    step("5|0|0|0|||e\r");
    step("6|0|0|0|||f\r");

    ::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    QFile errors(QFile::decodeName(errPath));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));

    // The panel after each report that changed it: both files start failing with the first,
    // GPS.GPS recovers with the third while the log still fails, the log with the fifth.
    const QStringList expected = {
        QStringLiteral("Status: cannot write 03-20-2026: it is a directory"),
        QStringLiteral("Status: cannot write 03-20-2026: it is a directory"),
        QStringLiteral("Status: writing files again")};
    EXPECT_EQ(shown.join('\n').toStdString(), expected.join('\n').toStdString());
    EXPECT_EQ(errors.readAll(), QByteArray("ombrel: cannot write GPS.GPS: it is a directory\n"
                                           "ombrel: cannot write 03-20-2026: it is a directory\n"
                                           "ombrel: cannot write 03-20-2026: it is a directory\n"
                                           "ombrel: writing files again\n"));
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  6  0 \r\n"));
    EXPECT_EQ(file("03-20-2026"),
              QByteArray(" 5 , 0 , 0 , 0 ,,, 0 ,|e\r 6 , 0 , 0 , 0 ,,, 0 ,|f\r"));
}

// Root may write into a read-only file, so as root the station runs in a child process as
// another user, who owns the folder and GPS.GPS.
TEST_F(PlantedFiles, readOnlyLatestFixFileKeepsItsRecordForAStationThatIsNotRoot)
{
    const uid_t station = ::geteuid() == 0 ? 65534 : ::geteuid();
    const QByteArray folder = encoded(dirs.workDir());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(encoded(QFileInfo(dirs.workDir()).path()).constData(), 0711), 0);
        ASSERT_EQ(::chown(folder.constData(), station, station), 0);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && (::setgid(station) != 0 || ::setuid(station) != 0))
            ::_exit(3);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        MemoryPanels childPanels;
        ReceiveContext childContext;
        childContext.clock = &clock;
        childContext.panels = &childPanels;
        ReceiveState childState;
        ShowReceivedText(terminal, QStringLiteral("1|0|0|0|||a\r"), childState, childContext);
        ShowReceivedText(terminal, QString(), childState, childContext); // quiet: released
        const bool madeReadOnly = ::chmod(work("GPS.GPS").constData(), 0444) == 0;
        ShowReceivedText(terminal, QStringLiteral("2|0|0|0|||b\r"), childState, childContext);
        ShowReceivedText(terminal, QString(), childState, childContext);
        const QByteArray shown = childPanels.texts.value(kPanelStatus).toLatin1();
        (void)!::write(pipeFds[1], shown.constData(), size_t(shown.size()));
        ::_exit(madeReadOnly ? 0 : 4);
    }
    ::close(pipeFds[1]);
    QByteArray shown;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 0  0  1  0 \r\n"));
    EXPECT_EQ(shown, QByteArray("Status: cannot write GPS.GPS: permission denied"));
}

// A full disk, as a file size limit in a child process: a write that does not fit fails with
// EFBIG after writing what fits (SIGXFSZ is ignored so the child lives on).
struct FullDiskCase
{
    const char* what;
    rlim_t limit;       // while the second report is written
    QByteArray fix;     // GPS.GPS afterwards
    QByteArray log;     // the daily log afterwards
    const char* status; // the Status panel after the second report
};

class FullDisk : public PlantedFiles, public testing::WithParamInterface<FullDiskCase>
{
};

const QByteArray kFix1(" 2.56 -1.28  12  3 \r\n");
const QByteArray kFix2(" 2.56 -1.28  13  3 \r\n");
const QByteArray kLog1(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r");
const QByteArray kLog2(" 13 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|again\r");
const QByteArray kLog3(" 14 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|more\r");

TEST_P(FullDisk, isShownOnceAndTheNextRecordThatFitsIsWrittenWhole)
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
        receive("12|5|256000|-128000|A|x3|hello\r");
        rlimit limit{GetParam().limit, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        receive("13|5|256000|-128000|A|x3|again\r");
        const QByteArray during = panels.texts.value(kPanelStatus).toLatin1() + '\n';
        limit.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        receive("14|5|256000|-128000|A|x3|more\r");
        const QByteArray after = panels.texts.value(kPanelStatus).toLatin1() + '\n';
        const QByteArray report = during + after;
        (void)!::write(pipeFds[1], report.constData(), size_t(report.size()));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    QByteArray report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const QList<QByteArray> shown = report.split('\n');
    ASSERT_GE(shown.size(), 2);
    EXPECT_EQ(shown[0], QByteArray(GetParam().status));
    // The third report fits again: it is written, after whatever the second left.
    EXPECT_EQ(file("GPS.GPS"), QByteArray(" 2.56 -1.28  14  3 \r\n"));
    EXPECT_EQ(file("03-20-2026"), GetParam().log + kLog3);
    EXPECT_EQ(shown[1], QByteArray(shown[0].isEmpty() ? "" : "Status: writing files again"));
}

TEST_P(FullDisk, recordThatDoesNotFitLeavesEachFileAsItWas)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        receive("12|5|256000|-128000|A|x3|hello\r");
        rlimit limit{GetParam().limit, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        receive("13|5|256000|-128000|A|x3|again\r");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file("GPS.GPS"), GetParam().fix);
    EXPECT_EQ(file("03-20-2026"), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FullDisk,
    testing::Values(
        // Room for everything.
        FullDiskCase{"Room", 1 << 20, kFix2, kLog1 + kLog2, ""},
        // The log's second record is cut after a few bytes; GPS.GPS still fits.
        FullDiskCase{"LogCut", rlim_t(kLog1.size() + 10), kFix2, kLog1,
                     "Status: cannot write 03-20-2026: file too large"},
        // Not even GPS.GPS's record fits: it keeps the one before; the log is already too long.
        FullDiskCase{"NothingFits", 10, kFix1, kLog1,
                     "Status: cannot write 03-20-2026: file too large"}),
    [](const testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.what); });

} // namespace
