#include "tests/app/StationFixture.h"

#include <QTimer>

namespace {

const QByteArray kXoff("\x13");
const QByteArray kXon("\x11");

class ShutdownTest : public StationFixture
{
protected:
    // An open port with XON/XOFF whose output the other end has stopped.
    frmTerminal& stalledWindow()
    {
        writeSettings(QStringLiteral("Handshaking=1\n"));
        m_settingsWritten = true;
        frmTerminal& w = startedWindow();
        EXPECT_TRUE(w.station().MSComm1.PortOpen());
        // A report behind the XOFF: once the station shows it, the XOFF has taken effect.
        EXPECT_TRUE(pty.write(kXoff + QByteArray("0|0|0|0|x|x0|stopped\r\n")));
        EXPECT_TRUE(waitFor([&] { return w.txtTerm->text().contains(QStringLiteral("stopped")); }));
        EXPECT_FALSE(w.station().MSComm1.Output(QStringLiteral("12W\r\n")));
        EXPECT_GT(w.station().MSComm1.OutBufferCount(), 0);
        return w;
    }

    // Time passes while the wait serves events: a tenth of a second every few milliseconds.
    void letTimeRun()
    {
        m_ticker.setInterval(5);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { clock.advanceMs(100); });
        m_ticker.start();
    }

    double seconds() const { return double(clock.monotonicMs()) / 1000.0; }

    QTimer m_ticker;
};

} // namespace

TEST_F(ShutdownTest, closedPortEndsAtOnceWithoutAMessage)
{
    frmTerminal& w = startedWindow();
    w.mnuOpen_Click();
    EXPECT_TRUE(w.Form_Unload());
    EXPECT_EQ(endedCount, 1);
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(ShutdownTest, openPortWithNothingWaitingIsClosedAndTheProgramEnds)
{
    frmTerminal& w = startedWindow();
    EXPECT_TRUE(w.Form_Unload());
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(endedCount, 1);
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(ShutdownTest, stuckBytesAskAfterTheDeadlineAndAbortKeepsEverythingRunning)
{
    frmTerminal& w = stalledWindow();
    letTimeRun();
    const double start = seconds();
    double askedAt = 0;
    prompts.answerButton(MsgButton::Abort, [&] { askedAt = seconds(); });
    // A report that arrives during the wait is still processed.
    QTimer::singleShot(0, [&] { pty.write("7|1|2|3|a|b|c\r\n"); });

    EXPECT_FALSE(w.Form_Unload());
    ASSERT_EQ(messages().size(), 1);
    const auto asked = messages().front();
    EXPECT_EQ(asked.text, QStringLiteral("Data cannot be sent"));
    EXPECT_EQ(asked.icon, MsgIcon::Question);
    EXPECT_EQ(asked.buttons,
              (QList<MsgButton>{MsgButton::Abort, MsgButton::Retry, MsgButton::Ignore}));
    EXPECT_EQ(asked.defaultButton, MsgButton::Abort);
    EXPECT_EQ(asked.title, kAppTitle);
    EXPECT_GE(askedAt - start, 9.5);
    EXPECT_LE(askedAt - start, 11.0);

    EXPECT_EQ(endedCount, 0);
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_GT(w.station().MSComm1.OutBufferCount(), 0);
    EXPECT_TRUE(waitFor([&] { return w.txtTerm->text().contains(QStringLiteral("7|1|2|3")); }));

    // The bytes still go out once the line lets them.
    ASSERT_TRUE(pty.write(kXon));
    EXPECT_EQ(readPort(5), QByteArray("12W\r\n"));
}

TEST_F(ShutdownTest, retryWaitsAnotherTenSecondsAndIgnoreEnds)
{
    frmTerminal& w = stalledWindow();
    letTimeRun();
    double firstAt = 0, secondAt = 0;
    prompts.answerButton(MsgButton::Retry, [&] { firstAt = seconds(); });
    prompts.answerButton(MsgButton::Ignore, [&] { secondAt = seconds(); });

    EXPECT_TRUE(w.Form_Unload());
    EXPECT_EQ(messages().size(), 2);
    EXPECT_GE(secondAt - firstAt, 9.5);
    EXPECT_LE(secondAt - firstAt, 11.0);
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(endedCount, 1);
}

TEST_F(ShutdownTest, bytesThatDrainInTimeEndWithoutAQuestion)
{
    frmTerminal& w = stalledWindow();
    letTimeRun();
    const double start = seconds();
    bool released = false;
    QTimer release;
    release.setInterval(5);
    QObject::connect(&release, &QTimer::timeout, [&] {
        if (!released && seconds() - start >= 3.0) {
            released = true;
            // From here the wait can end only by the output draining: time stands still, so a
            // kernel slow to pass the XON on cannot run the wait into its deadline.
            m_ticker.stop();
            pty.write(kXon);
        }
    });
    release.start();

    EXPECT_TRUE(w.Form_Unload());
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(endedCount, 1);
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(readPort(5), QByteArray("12W\r\n"));
}

TEST_F(ShutdownTest, closingTheWindowRunsTheUnloadAndAbortRefusesTheClose)
{
    frmTerminal& w = stalledWindow();
    w.show();
    letTimeRun();
    prompts.answerButton(MsgButton::Abort);
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(endedCount, 0);

    // A later close starts again with a fresh deadline; this time nothing is stuck.
    ASSERT_TRUE(pty.write(kXon));
    ASSERT_TRUE(waitFor([&] { return w.station().MSComm1.OutBufferCount() == 0; }));
    EXPECT_TRUE(w.close());
    EXPECT_EQ(endedCount, 1);
}
