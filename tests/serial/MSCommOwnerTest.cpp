// One station per port: a second opener of a device that an open port holds is refused with "in
// use by another program", whether it runs as root (the lock binds it) or not (TIOCEXCL does), and
// the first port goes on unharmed.
#include "serial/MSComm.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString openOutcome(MSComm& comm)
{
    const MaybeFailure failure = comm.setPortOpen(true);
    return failure ? QString::number(failure->code) + QLatin1Char(' ') + failure->description
                   : QStringLiteral("opened");
}

// Runs attempt() in a forked child with this process's privileges (root, as the station runs
// here) and returns its text; empty when the child failed.
std::optional<QString> inChild(const std::function<QString()>& attempt)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        const QByteArray text = attempt().toUtf8();
        const ssize_t n = ::write(fds[1], text.constData(), size_t(text.size()));
        _exit(n == text.size() ? 0 : 1);
    }
    ::close(fds[1]);
    QByteArray text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return QString::fromUtf8(text);
}

class SecondOpener : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        const QByteArray path = pty.devicePath().toLocal8Bit();
        ASSERT_EQ(chmod(path.constData(), 0666), 0);
        first.setDeviceResolver([this](int) { return pty.devicePath(); });
        QObject::connect(&first, &MSComm::OnComm, [this] {
            if (first.CommEvent() == CommEventCode::Receive)
                received += first.Input();
        });
        ASSERT_FALSE(first.setSettings(QStringLiteral("57600,n,8,1")));
        ASSERT_FALSE(first.setHandshaking(2));
        ASSERT_FALSE(first.setPortOpen(true));
        pty.closeSlave();
    }

    void expectRefusedAsInUse(const QString& outcome) const
    {
        EXPECT_TRUE(outcome.startsWith(QString::number(ErrorCode::DeviceNotAvailable)))
            << outcome.toStdString();
        EXPECT_TRUE(outcome.contains(pty.devicePath())) << outcome.toStdString();
        EXPECT_TRUE(outcome.contains(QStringLiteral("in use by another program")))
            << outcome.toStdString();
    }

    // The first port still has its line settings on the device and still receives.
    void expectFirstUnharmed()
    {
        EXPECT_TRUE(first.PortOpen());
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.masterFd(), &tio), 0);
        EXPECT_EQ(heldSpeed(pty.masterFd()), 57600);
        EXPECT_TRUE(tio.c_cflag & CRTSCTS);
        EXPECT_EQ(tio.c_lflag & ICANON, 0u);
        received.clear();
        ASSERT_TRUE(pty.write("still here\r"));
        EXPECT_TRUE(waitUntil([&] { return received == "still here\r"; }));
    }

    PtyPair pty;
    MSComm first;
    QByteArray received;
};

TEST_F(SecondOpener, aSecondComponentInTheSameProcessIsRefusedAsInUse)
{
    MSComm second;
    second.setDeviceResolver([this](int) { return pty.devicePath(); });
    expectRefusedAsInUse(openOutcome(second));
    EXPECT_FALSE(second.PortOpen());
    expectFirstUnharmed();
}

// Run as root, as the station runs here, only the lock keeps the other station out.
TEST_F(SecondOpener, anotherStationProcessIsRefusedAsInUseAlsoAsRoot)
{
    const std::optional<QString> outcome = inChild([this] {
        MSComm other;
        other.setDeviceResolver([this](int) { return pty.devicePath(); });
        return openOutcome(other);
    });
    ASSERT_TRUE(outcome);
    expectRefusedAsInUse(*outcome);
    expectFirstUnharmed();
}

TEST_F(SecondOpener, anotherStationWithoutPrivilegesIsRefusedAsInUse)
{
    const std::optional<QString> outcome = inUnprivilegedChild([this] {
        MSComm other;
        other.setDeviceResolver([this](int) { return pty.devicePath(); });
        return openOutcome(other);
    });
    if (!outcome)
        GTEST_SKIP() << "cannot run a child process without privileges here";
    expectRefusedAsInUse(*outcome);
    expectFirstUnharmed();
}

TEST_F(SecondOpener, aRefusedSecondOpenerLeavesTheDeviceExclusive)
{
    MSComm second;
    second.setDeviceResolver([this](int) { return pty.devicePath(); });
    ASSERT_TRUE(second.setPortOpen(true));
    // Had the refused opener taken TIOCEXCL off again, an unprivileged program would get in now.
    const std::optional<QString> outcome = inUnprivilegedChild([this] {
        const int fd =
            ::open(pty.devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return fd >= 0 ? QStringLiteral("opened") : QString::number(error);
    });
    if (!outcome)
        GTEST_SKIP() << "cannot run a child process without privileges here";
    EXPECT_EQ(*outcome, QString::number(EBUSY));
    expectFirstUnharmed();
}

TEST_F(SecondOpener, theDeviceIsFreeAgainOnceTheFirstPortCloses)
{
    MSComm second;
    second.setDeviceResolver([this](int) { return pty.devicePath(); });
    ASSERT_TRUE(second.setPortOpen(true));
    ASSERT_FALSE(first.setPortOpen(false));
    EXPECT_EQ(openOutcome(second), QStringLiteral("opened"));
    EXPECT_TRUE(second.PortOpen());
}

TEST(PortLock, aDeviceAnotherProgramHoldsLockedIsRefusedAsInUse)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Another serial program that takes only the advisory lock, as many do.
    const int other = ::open(pty.devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(other, &before), 0);

    MSComm comm;
    comm.setDeviceResolver([&](int) { return pty.devicePath(); });
    const QString outcome = openOutcome(comm);
    EXPECT_TRUE(outcome.contains(QStringLiteral("in use by another program")))
        << outcome.toStdString();
    EXPECT_FALSE(comm.PortOpen());
    termios after{};
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    ASSERT_EQ(flock(other, LOCK_UN), 0);
    EXPECT_EQ(openOutcome(comm), QStringLiteral("opened"));
    ::close(other);
}

} // namespace
