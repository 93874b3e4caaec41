// The real ombrel program, on the offscreen platform, in a temporary working directory and config
// home whose settings map Com1 to a pseudo-terminal.

#include "tests/support/PtyPair.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// A byte string literal that may hold NUL bytes.
template <std::size_t N> QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The real station in a temporary working directory and config home, with Com1 on a
// pseudo-terminal; ended when the test ends.
class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(QDir().mkpath(work));
        ASSERT_TRUE(QDir().mkpath(config + "/Velmarin Ombrel"));
        QFile f(config + "/Velmarin Ombrel/Velmarin Ombrel.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()).toUtf8());
        f.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", config);
        station.setProcessEnvironment(env);
        station.setWorkingDirectory(work);
        // The records go to the file of the day they are written: the day read before the
        // writes or, across midnight, the one after (the two files together hold them in order).
        dayBefore = QDate::currentDate();
        station.start(QStringLiteral(OMBREL_BINARY), {});
        ASSERT_TRUE(station.waitForStarted(5000));
    }

    void TearDown() override
    {
        station.kill();
        station.waitForFinished(5000);
    }

    QByteArray dailyLog() const
    {
        QByteArray log = readFile(work + "/" + dayBefore.toString("MM-dd-yyyy"));
        const QDate now = QDate::currentDate();
        if (now != dayBefore)
            log += readFile(work + "/" + now.toString("MM-dd-yyyy"));
        return log;
    }

    // The daily log once it holds at least size bytes, or as it is after ten seconds. The
    // station opens the port after start-up; until then the written bytes wait in the device.
    QByteArray dailyLogOf(qsizetype size) const
    {
        QElapsedTimer timer;
        timer.start();
        QByteArray log = dailyLog();
        while (log.size() < size && timer.elapsed() < 10000) {
            QThread::msleep(20);
            log = dailyLog();
        }
        return log;
    }

    PtyPair pty;
    QTemporaryDir root;
    const QString work = root.path() + "/work";
    const QString config = root.path() + "/config";
    QDate dayBefore;
    QProcess station;
};

} // namespace

TEST_F(EndToEnd, reportBytesWrittenToThePortAppearByteForByteInTheFiles)
{
    // Bytes above 127 and a NUL pass unchanged; two reports in one write are both kept.
    const QByteArray first = bytes("12|5|256000|-128000|A|x\xe9\x33|hello\r\n");
    const QByteArray second = bytes("7|1|100|-200|B|yF|w\x00rld\r\n");
    const QByteArray firstLog = bytes(" 12 , 2.56 ,-1.28 , 5 ,A,x\xe9\x33, 0 ,|hello\r\n");
    const QByteArray secondLog = bytes(" 7 , 0.001 ,-0.002 , 1 ,B,yF, 0 ,|w\x00rld\r\n");

    ASSERT_TRUE(pty.write(first + second));
    EXPECT_EQ(dailyLogOf(firstLog.size() + secondLog.size()), firstLog + secondLog);
    EXPECT_EQ(readFile(work + "/GPS.GPS"), QByteArray(" 0.001 -0.002  7  15 \r\n"));
}

// As a UART at 9600 baud delivers them, about a byte per millisecond, so that most reads hold one
// byte: every record still ends as its report did, and a last report ending in CR alone goes out
// once the line has been quiet.
TEST_F(EndToEnd, reportsArrivingAByteAtATimeKeepTheirEndingsInTheDailyLog)
{
    constexpr int kReports = 20;
    QByteArray stream, expected;
    for (int i = 0; i < kReports; ++i) {
        stream += QByteArray::number(100 + i) + "|5|256000|-128000|A|x3|hello\r\n";
        expected += " " + QByteArray::number(100 + i) + " , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r\n";
    }
    stream += "7|1|100|-200|B|yF|last\r";
    expected += " 7 , 0.001 ,-0.002 , 1 ,B,yF, 0 ,|last\r";

    for (const char byte : stream) {
        ASSERT_TRUE(pty.write(QByteArray(1, byte)));
        QThread::usleep(1000);
    }
    EXPECT_EQ(dailyLogOf(expected.size()), expected);
}
