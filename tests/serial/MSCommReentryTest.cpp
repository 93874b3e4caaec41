// The component while its own event handlers run: handlers that wait in a prompt (the event loop
// running nested inside the component's callback), that close or reopen the port, or that send.
#include "serial/MSComm.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"

#include <QDir>

#include <functional>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {

// QDir::Files alone would leave out device files, pipes and sockets, which System adds.
// Descriptors of the test process itself are in the count too, so compare two counts instead of
// reading one on its own.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// The test's onEvent hook runs inside the component's OnComm callback, after the data of a Receive
// has been taken and stored.
class Reentry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        comm.setDeviceResolver([this](int) { return pty.devicePath(); });
        QObject::connect(&comm, &MSComm::OnComm, [this] {
            // The code is copied and the input taken before the hook runs, because a nested event
            // loop there can bring further events. Their data then lands behind this chunk.
            const qint16 code = comm.CommEvent();
            events << code;
            QByteArray chunk;
            if (code == CommEventCode::Receive) {
                chunk = comm.Input();
                received += chunk;
            }
            if (onEvent)
                onEvent(code, chunk);
        });
    }

    void open()
    {
        const MaybeFailure failure = comm.setPortOpen(true);
        ASSERT_FALSE(failure) << failure->description.toStdString();
        pty.closeSlave();
    }

    PtyPair pty;
    MSComm comm;
    QList<qint16> events;
    QByteArray received;
    // Optional; its chunk is empty for any code but Receive.
    std::function<void(qint16, const QByteArray&)> onEvent;
};

TEST_F(Reentry, dataArrivingWhileAReceiveHandlerWaitsInAPromptArrivesOnceAndInOrder)
{
    int depth = 0;
    onEvent = [&](qint16 code, const QByteArray&) {
        // A Receive during the wait is still stored by the fixture but starts no second wait, so
        // waits do not stack.
        if (code != CommEventCode::Receive || depth > 0)
            return;
        ++depth;
        runEventLoopFor(100);
        --depth;
    };
    open();
    QByteArray all;
    for (int i = 0; i < 20; ++i) {
        const QByteArray piece = QByteArray::number(i) + "|abcdefghij\r";
        all += piece;
        ASSERT_TRUE(pty.write(piece));
        runEventLoopFor(10);
    }
    // With >= a duplicated piece ends the wait too, and the comparison below then reports it.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= all.size(); }));
    EXPECT_EQ(received, all);
}

TEST_F(Reentry, aHangUpWhileAReceiveHandlerWaitsInAPromptIsToldOnceWithoutSpinning)
{
    bool prompted = false;
    onEvent = [&](qint16 code, const QByteArray&) {
        if (code != CommEventCode::Receive || prompted)
            return;
        prompted = true;
        pty.closeMaster();
        const double before = processCpuMs();
        runEventLoopFor(500);
        // A notifier that keeps firing on the hung-up line would burn close to the full 500 ms.
        EXPECT_LT(processCpuMs() - before, 100.0);
    };
    open();
    ASSERT_TRUE(pty.write("x"));
    // The flag is set before the nested wait, but it is tested here only once the handler has
    // returned.
    ASSERT_TRUE(waitUntil([&] { return prompted; }));
    // Leaves time for a second Disconnected to show up.
    runEventLoopFor(100);
    EXPECT_EQ(events.count(CommEventCode::Disconnected), 1);
    EXPECT_FALSE(comm.PortOpen());
}

TEST_F(Reentry, aHandlerThatReopensThePortKeepsReceiving)
{
    bool reopened = false;
    onEvent = [&](qint16 code, const QByteArray&) {
        if (code != CommEventCode::Receive || reopened)
            return;
        reopened = true;
        comm.setPortOpen(false);
        ASSERT_FALSE(comm.setPortOpen(true));
    };
    open();
    ASSERT_TRUE(pty.write("first"));
    ASSERT_TRUE(waitUntil([&] { return reopened; }));
    ASSERT_TRUE(pty.write("second"));
    // "first" may stand in front, so only the end is compared.
    ASSERT_TRUE(waitUntil([&] { return received.endsWith("second"); }));
    const double before = processCpuMs();
    runEventLoopFor(200);
    EXPECT_LT(processCpuMs() - before, 50.0);
}

TEST_F(Reentry, failedOpensLeaveNoDescriptorBehind)
{
    const int before = openDescriptors();
    // One path opens but is no terminal, one does not exist, and one is a regular file.
    for (const char* path : {"/dev/null", "/nonexistent/tty", "/etc/passwd"}) {
        MSComm other;
        other.setDeviceResolver([&](int) { return QString::fromLatin1(path); });
        EXPECT_TRUE(other.setPortOpen(true)) << path;
    }
    // These settings are accepted while the port is closed and fail only at the open. comm is
    // still alive at the count, so a descriptor it kept would show.
    ASSERT_FALSE(comm.setSettings(QStringLiteral("9600,n,8,1.5")));
    EXPECT_TRUE(comm.setPortOpen(true));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Reentry, outputSentFromAReceiveHandlerGoesOutOnce)
{
    onEvent = [&](qint16 code, const QByteArray& chunk) {
        if (code == CommEventCode::Receive)
            comm.Output(QString::fromLatin1(chunk));
    };
    open();
    QByteArray all;
    for (int i = 0; i < 50; ++i) {
        const QByteArray piece = QByteArray::number(i) + ",";
        all += piece;
        ASSERT_TRUE(pty.write(piece));
    }
    QByteArray echoed;
    ASSERT_TRUE(waitUntil([&] {
        echoed += drainFd(pty.masterFd());
        return echoed.size() >= all.size();
    }));
    // Output sent twice could arrive after the size was reached, so the line is drained once more.
    runEventLoopFor(50);
    echoed += drainFd(pty.masterFd());
    EXPECT_EQ(echoed, all);
}

} // namespace
