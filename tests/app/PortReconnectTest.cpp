// The wait for a device to come back, on its own: real paths in a temporary folder, each check run
// directly as the timer runs it, and once through the real one-second timer.
#include "app/PortReconnect.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Most tests call check() themselves, so the reopen callback runs in step with them: reopens
// counts the attempts and opens sets their result.
class Reconnect : public ::testing::Test
{
protected:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    static bool touch(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::WriteOnly);
    }

    QTemporaryDir dir;
    int reopens = 0;
    bool opens = true;
    // Returning true ends the wait, false keeps it going.
    PortReconnect reconnect{[this] {
        ++reopens;
        return opens;
    }};
};

TEST_F(Reconnect, triesNothingWhileThePathIsMissingOrALinkLeadsNowhere)
{
    ASSERT_TRUE(dir.isValid());
    const QString link = path(QStringLiteral("modem"));
    reconnect.start(link);
    EXPECT_TRUE(reconnect.waiting());
    EXPECT_EQ(reconnect.devicePath(), link);
    reconnect.check();
    // The link now exists but its target does not, so the check has to look through the link to
    // the file behind it.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("pts-gone")), link));
    reconnect.check();
    EXPECT_EQ(reopens, 0);
    EXPECT_TRUE(reconnect.waiting());

    ASSERT_TRUE(touch(path(QStringLiteral("pts-gone"))));
    reconnect.check();
    EXPECT_EQ(reopens, 1);
    EXPECT_FALSE(reconnect.waiting());
    // After a success the wait is over, so a further check does not reopen again.
    reconnect.check();
    EXPECT_EQ(reopens, 1);
}

TEST_F(Reconnect, aReopenThatFailsKeepsWaitingAndTheNextCheckTriesAgain)
{
    const QString device = path(QStringLiteral("device"));
    ASSERT_TRUE(touch(device));
    opens = false;
    reconnect.start(device);
    reconnect.check();
    reconnect.check();
    EXPECT_EQ(reopens, 2);
    EXPECT_TRUE(reconnect.waiting());
    opens = true;
    reconnect.check();
    EXPECT_EQ(reopens, 3);
    EXPECT_FALSE(reconnect.waiting());
}

TEST_F(Reconnect, stopEndsTheWaitAlsoFromWithinAReopen)
{
    const QString device = path(QStringLiteral("device"));
    ASSERT_TRUE(touch(device));
    reconnect.start(device);
    reconnect.stop();
    reconnect.check();
    EXPECT_EQ(reopens, 0);
    EXPECT_FALSE(reconnect.waiting());

    // The callback refers to the object being built, which works because it is first called from
    // check(), after construction. It returns false, which by itself would keep the wait going, so
    // the end of the wait comes from stop().
    PortReconnect stopping{[&] {
        ++reopens;
        stopping.stop(); // an operator's action while the reopen runs
        return false;
    }};
    stopping.start(device);
    stopping.check();
    EXPECT_EQ(reopens, 1);
    EXPECT_FALSE(stopping.waiting());
    stopping.check();
    EXPECT_EQ(reopens, 1);
}

TEST_F(Reconnect, theTimerKeepsCheckingUntilTheReopenSucceeds)
{
    const QString device = path(QStringLiteral("device"));
    ASSERT_TRUE(touch(device));
    opens = false;
    QElapsedTimer elapsed;
    elapsed.start();
    reconnect.start(device);
    EXPECT_EQ(reopens, 0); // the first check comes a second later
    // With opens false, the attempts at about one and two seconds fail, and the second ends this
    // loop. The limit of 5000 ms keeps a timer that does not fire from hanging the test.
    while (reopens < 2 && elapsed.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(reopens, 2);
    opens = true;
    // The third attempt, at about three seconds, succeeds. The clock was not restarted, so the
    // 8000 ms count from the start of the wait.
    while (reconnect.waiting() && elapsed.elapsed() < 8000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(reconnect.waiting());
    EXPECT_EQ(reopens, 3);
}

} // namespace
