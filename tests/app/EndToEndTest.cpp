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

} // namespace

TEST(EndToEnd, reportBytesWrittenToThePortAppearByteForByteInTheFiles)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    QTemporaryDir root;
    const QString work = root.path() + "/work", config = root.path() + "/config";
    QDir().mkpath(work);
    QDir().mkpath(config + "/Velmarin Ombrel");
    {
        QFile f(config + "/Velmarin Ombrel/Velmarin Ombrel.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()).toUtf8());
    }

    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config);
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(work);
    station.start(QStringLiteral(OMBREL_BINARY), {});
    ASSERT_TRUE(station.waitForStarted(5000));

    // Bytes above 127 and a NUL pass unchanged; two reports in one write are both kept.
    const QByteArray first = bytes("12|5|256000|-128000|A|x\xe9\x33|hello\r\n");
    const QByteArray second = bytes("7|1|100|-200|B|yF|w\x00rld\r\n");
    const QByteArray firstLog = bytes(" 12 , 2.56 ,-1.28 , 5 ,A,x\xe9\x33, 0 ,|hello\r\n");
    const QByteArray secondLog = bytes(" 7 , 0.001 ,-0.002 , 1 ,B,yF, 0 ,|w\x00rld\r\n");

    // The station opens the port after start-up; until then writes would wait in the pty.
    QElapsedTimer timer;
    timer.start();
    // The records go to the file of the day they are written: the day read before the write or,
    // across midnight, the one after (then the two files together hold them in order).
    const QDate dayBefore = QDate::currentDate();
    const auto readLog = [&] {
        QByteArray log = readFile(work + "/" + dayBefore.toString("MM-dd-yyyy"));
        const QDate now = QDate::currentDate();
        if (now != dayBefore)
            log += readFile(work + "/" + now.toString("MM-dd-yyyy"));
        return log;
    };
    ASSERT_TRUE(pty.write(first + second));
    QByteArray log;
    while (timer.elapsed() < 10000) {
        log = readLog();
        if (log.size() >= firstLog.size() + secondLog.size())
            break;
        QThread::msleep(50);
    }
    EXPECT_EQ(log, firstLog + secondLog);
    EXPECT_EQ(readFile(work + "/GPS.GPS"), QByteArray(" 0.001 -0.002  7  15 \r\n"));

    station.kill();
    station.waitForFinished(5000);
}

// As a UART at 9600 baud delivers them, about a byte per millisecond, so that most reads hold one
// byte: every record still ends as its report did, and a last report ending in CR alone goes out
// once the line has been quiet.
TEST(EndToEnd, reportsArrivingAByteAtATimeKeepTheirEndingsInTheDailyLog)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    QTemporaryDir root;
    const QString work = root.path() + "/work", config = root.path() + "/config";
    QDir().mkpath(work);
    QDir().mkpath(config + "/Velmarin Ombrel");
    {
        QFile f(config + "/Velmarin Ombrel/Velmarin Ombrel.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()).toUtf8());
    }
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config);
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(work);
    station.start(QStringLiteral(OMBREL_BINARY), {});
    ASSERT_TRUE(station.waitForStarted(5000));

    constexpr int kReports = 20;
    QByteArray stream, expected;
    for (int i = 0; i < kReports; ++i) {
        stream += QByteArray::number(100 + i) + "|5|256000|-128000|A|x3|hello\r\n";
        expected += " " + QByteArray::number(100 + i) + " , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r\n";
    }
    stream += "7|1|100|-200|B|yF|last\r";
    expected += " 7 , 0.001 ,-0.002 , 1 ,B,yF, 0 ,|last\r";

    const QString day = QDate::currentDate().toString("MM-dd-yyyy");
    for (const char byte : stream) {
        ASSERT_TRUE(pty.write(QByteArray(1, byte)));
        QThread::usleep(1000);
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray log;
    while (timer.elapsed() < 10000) {
        log = readFile(work + "/" + day);
        if (log.size() >= expected.size())
            break;
        QThread::msleep(20);
    }
    EXPECT_EQ(log, expected);

    station.kill();
    station.waitForFinished(5000);
}
