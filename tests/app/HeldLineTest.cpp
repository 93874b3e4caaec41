// A received line whose CR came last in its read waits for the LF that may follow: the window
// releases it after a quiet line (on the manual clock), and on every path that closes the port or
// ends the program.

#include "serial/LineProbe.h"
#include "tests/app/StationFixture.h"
#include "config/frmProperties.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

namespace {

const QByteArray kReport("12|5|256000|-128000|A|x3|hello\r");
const QByteArray kRecord(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r");

// Line errors on demand: no machine here has a UART that makes them.
class ErrorsOnDemand : public LineProbe
{
public:
    std::optional<int> modemLines(int) override { return 0; }
    std::optional<LineCounters> counters(int) override { return counts; }
    int driverOutputQueue(int) override { return 0; }

    LineCounters counts;
};

// Runs `act` on the modal dialog of type T as soon as it is up.
template <typename T> void whenModal(std::function<void(T*)> act)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start();
}

class HeldLineTest : public StationFixture
{
protected:
    // Writes the bytes to the port and waits until the window holds the line they end.
    void holdLine(frmTerminal& w, const QByteArray& bytes = kReport)
    {
        ASSERT_TRUE(pty.write(bytes));
        ASSERT_TRUE(waitFor([&] { return w.station().receiveState.holdsLine(); }));
        ASSERT_EQ(dailyLog(), QByteArray());
    }
    QByteArray dailyLog() const { return dirs.readWorkFile(QStringLiteral("03-20-2026")); }
    bool shown(frmTerminal& w) const { return w.txtTerm->text().contains(QStringLiteral("hello")); }
};

TEST_F(HeldLineTest, goesOutAfter50MsWithoutAByte)
{
    frmTerminal& w = startedWindow();
    holdLine(w);
    clock.advanceMs(49);
    EXPECT_EQ(dailyLog(), QByteArray());
    EXPECT_FALSE(shown(w));
    clock.advanceMs(1);
    EXPECT_EQ(dailyLog(), kRecord);
    EXPECT_EQ(w.txtTerm->text(), QString::fromLatin1(kReport + "\n"));
    EXPECT_EQ(w.txtTerm->selStart(), w.txtTerm->length());
    EXPECT_FALSE(w.station().receiveState.holdsLine());
}

TEST_F(HeldLineTest, anLFWithinTheQuietEndsTheLineAsInOneRead)
{
    frmTerminal& w = startedWindow();
    holdLine(w);
    clock.advanceMs(30);
    ASSERT_TRUE(pty.write("\n"));
    ASSERT_TRUE(waitFor([&] { return !dailyLog().isEmpty(); }));
    EXPECT_EQ(dailyLog(), kRecord + "\n");
    clock.advanceMs(1000);
    EXPECT_EQ(dailyLog(), kRecord + "\n");
    EXPECT_EQ(w.station().receiveState.CompletedLine, QString::fromLatin1(kReport + "\n"));
}

TEST_F(HeldLineTest, aSlowLineWaitsThreeCharacterTimes)
{
    writeSettings(QStringLiteral("Settings=110,n,8,1\n"));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();
    ASSERT_EQ(w.station().MSComm1.Settings(), QStringLiteral("110,n,8,1"));
    holdLine(w);
    clock.advanceMs(272); // a character of ten bits takes 90.9 ms at 110 bits per second
    EXPECT_EQ(dailyLog(), QByteArray());
    clock.advanceMs(1);
    EXPECT_EQ(dailyLog(), kRecord);
}

TEST_F(HeldLineTest, theToggleReleasesItAsItClosesThePort)
{
    frmTerminal& w = startedWindow();
    holdLine(w);
    w.mnuOpen_Click();
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(dailyLog(), kRecord);
    EXPECT_TRUE(shown(w));
}

TEST_F(HeldLineTest, thePropertiesDialogReleasesItWhenItClosesThePortToChangeItsNumber)
{
    PtyPair second;
    writeSettings({}, QStringLiteral("Com2=%1\n").arg(second.devicePath()));
    m_settingsWritten = true;
    frmTerminal& w = startedWindow();
    w.show();
    holdLine(w);
    whenModal<frmProperties>([](frmProperties* d) {
        d->cboPort->setCurrentIndex(d->cboPort->findText(QStringLiteral("Com2")));
        d->cmdOK->click();
    });
    w.mnuProperties->trigger();
    EXPECT_EQ(w.station().MSComm1.CommPort(), 2);
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    EXPECT_EQ(dailyLog(), kRecord);

    // A line from the new device does not join the old one.
    ASSERT_TRUE(second.write("\n7|8|1|2|B|x4|new\r\n"));
    ASSERT_TRUE(waitFor([&] { return dailyLog().size() > kRecord.size(); }));
    EXPECT_EQ(dailyLog(), kRecord + " 7 , 1E-05 , 2E-05 , 8 ,B,x4, 0 ,|new\r\n");
}

TEST_F(HeldLineTest, cancelAtALineErrorPromptReleasesItAsThePortCloses)
{
    auto probe = std::make_shared<ErrorsOnDemand>();
    writeSettings();
    m_settingsWritten = true;
    window().station().MSComm1.setLineProbe(probe);
    frmTerminal& w = startedWindow();
    holdLine(w);
    prompts.answerButton(MsgButton::Cancel);
    probe->counts.frame += 1;
    ASSERT_TRUE(waitFor([&] { return !w.station().MSComm1.PortOpen(); }));
    ASSERT_EQ(messages().size(), 1);
    EXPECT_EQ(messages().front().text, QStringLiteral("Framing Error"));
    EXPECT_EQ(dailyLog(), kRecord);
}

TEST_F(HeldLineTest, aDeviceThatGoesAwayReleasesIt)
{
    frmTerminal& w = startedWindow();
    holdLine(w);
    pty.closeSlave();
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] {
        return w.panelText(kPanelStatus) == QStringLiteral("Status: Port device disconnected");
    }));
    EXPECT_FALSE(w.station().receiveState.holdsLine());
    EXPECT_EQ(dailyLog(), kRecord);
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(HeldLineTest, theShutdownReleasesItAsItClosesThePort)
{
    frmTerminal& w = startedWindow();
    holdLine(w);
    EXPECT_TRUE(w.Form_Unload());
    EXPECT_EQ(endedCount, 1);
    EXPECT_EQ(dailyLog(), kRecord);
}

// The program may also end with the port still open (a signal); the line goes out first.
TEST_F(HeldLineTest, theProgramsEndReleasesALineStillHeld)
{
    frmTerminal& w = startedWindow();
    holdLine(w);
    QObject::disconnect(&w.station().MSComm1, &MSComm::portClosed, &w.station(),
                        nullptr); // as if closed elsewhere
    w.mnuOpen_Click();
    ASSERT_TRUE(w.station().receiveState.holdsLine());
    EXPECT_TRUE(w.Form_Unload());
    EXPECT_EQ(endedCount, 1);
    EXPECT_EQ(dailyLog(), kRecord);
    EXPECT_TRUE(shown(w));
}

TEST_F(HeldLineTest, releaseWithoutAHeldLineChangesNothing)
{
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(pty.write("12|5|256000|-128000|A|x3|hello\r\n"));
    ASSERT_TRUE(waitFor([&] { return shown(w); }));
    const QString text = w.txtTerm->text();
    ASSERT_FALSE(w.txtTerm->setSelStart(2)); // the operator clicked into the text
    w.station().releaseHeldLine();
    EXPECT_EQ(w.txtTerm->text(), text);
    EXPECT_EQ(w.txtTerm->selStart(), 2);
    EXPECT_EQ(dailyLog(), kRecord + "\n");
}

} // namespace
