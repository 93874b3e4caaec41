#include "tests/app/StationFixture.h"

#include <QLabel>
#include <QMenuBar>
#include <QNetworkDatagram>
#include <QStatusBar>
#include <QStyleHints>
#include <QGuiApplication>
#include <QMainWindow>
#include <QEventLoop>
#include <QTimer>
#include <QUdpSocket>

using WindowTest = StationFixture;

namespace {
int px(int twips, const QWidget* w)
{
    return qRound(twips * w->logicalDpiX() / 1440.0);
}
} // namespace

TEST_F(WindowTest, layoutFollowsTheFixedPlan)
{
    frmTerminal& w = startedWindow();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Velmarin Ombrel"));
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_EQ(w.width(), px(7152, &w));
    EXPECT_EQ(w.height() - w.menuBar()->sizeHint().height(), px(4944, &w));
    EXPECT_EQ(w.terminalScreen->geometry(), QRect(px(120, &w), 0, px(6972, &w), px(4656, &w)));
    EXPECT_EQ(w.statusBar()->height(), px(312, &w));

    // Enlarging moves nothing but the status bar, which follows the bottom edge.
    const QRect before = w.terminalScreen->geometry();
    w.resize(w.width() + 300, w.height() + 200);
    w.show();
    settle();
    EXPECT_EQ(w.terminalScreen->geometry(), before);
    EXPECT_EQ(w.statusBar()->geometry().bottom(), w.rect().bottom());
    EXPECT_EQ(w.statusBar()->width(), w.width());
}

TEST_F(WindowTest, statusPanelsHaveTheirKeysTextsAndTips)
{
    frmTerminal& w = window();
    struct Panel
    {
        QString key, text, tip;
        int minTwips;
    };
    const Panel panels[] = {
        {kPanelStatus, "Status:", "Communications Port Status", 1440},
        {kPanelSettings, "Settings:", "Communications Port Settings", 0},
        {kPanelConnectTime, "", "Connect Time", 705},
    };
    int left = -1;
    for (const Panel& p : panels) {
        QLabel* label = w.statusPanel(p.key);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), p.text);
        EXPECT_EQ(label->toolTip(), p.tip);
        EXPECT_GE(label->minimumWidth(), px(p.minTwips, &w));
        w.show();
        settle();
        EXPECT_GT(label->x(), left); // left to right in this order
        left = label->x();
    }
    // A long status text widens its panel.
    const int narrow = w.statusPanel(kPanelStatus)->width();
    w.setPanelText(kPanelStatus, QStringLiteral("Status: ") + QString(60, QLatin1Char('x')));
    settle();
    EXPECT_GT(w.statusPanel(kPanelStatus)->width(), narrow);
}

TEST_F(WindowTest, menusHoldTheirItemsInOrderAllEnabledAndUnchecked)
{
    frmTerminal& w = window();
    const QStringList expected = {"&CommPort|Port &Open,-,Properties...",
                                  "&Vehicle Ops|&Poll Vehicle,&Send Message",
                                  "&Dbug|Debug RS232 Input", "&Redirect|&Enable,&UDP Setting..."};
    QStringList actual;
    for (QAction* top : w.menuBar()->actions()) {
        QStringList items;
        for (QAction* a : top->menu()->actions()) {
            items << (a->isSeparator() ? QStringLiteral("-") : a->text());
            EXPECT_TRUE(a->isEnabled());
            EXPECT_FALSE(a->isChecked());
            EXPECT_TRUE(a->shortcut().isEmpty());
        }
        actual << top->text() + QLatin1Char('|') + items.join(QLatin1Char(','));
    }
    EXPECT_EQ(actual, expected);
}

TEST_F(WindowTest, debugAndRedirectSwitchesFlipWithTheirCheckMarks)
{
    frmTerminal& w = window();
    w.mnuDebugToggle->trigger();
    EXPECT_TRUE(w.station().DebugInput());
    EXPECT_TRUE(w.mnuDebugToggle->isChecked());
    w.mnuDebugToggle_Click();
    EXPECT_FALSE(w.station().DebugInput());
    EXPECT_FALSE(w.mnuDebugToggle->isChecked());

    w.mniEnable->trigger();
    EXPECT_TRUE(w.station().RedirectEnabled());
    EXPECT_TRUE(w.mniEnable->isChecked());
    w.mniEnable_Click();
    EXPECT_FALSE(w.station().RedirectEnabled());
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(WindowTest, closingWithThePortClosedEndsTheProgram)
{
    frmTerminal& w = startedWindow();
    w.mnuOpen_Click();
    w.show();
    EXPECT_TRUE(w.close());
    EXPECT_EQ(endedCount, 1);
    EXPECT_TRUE(w.ending());
}

TEST_F(WindowTest, forwardingSendsReportsOnlyWhileEnabled)
{
    QUdpSocket listener;
    ASSERT_TRUE(listener.bind(QHostAddress::LocalHost, 0));
    frmTerminal& w = startedWindow();
    ASSERT_FALSE(w.station().rdctSocket.setRemotePort(listener.localPort()));

    const QByteArray first("1|2|3|4|a|b|off\r\n"), second("5|6|7|8|c|d|on\r\n"),
        third("9|1|2|3|e|f|last\r\n");
    ASSERT_TRUE(pty.write(first));
    ASSERT_TRUE(waitFor([&] { return w.txtTerm->text().contains(QStringLiteral("off")); }));
    w.mniEnable->trigger();
    // Each report goes out once: the datagrams are the second and the third, nothing between.
    for (const QByteArray& report : {second, third}) {
        ASSERT_TRUE(pty.write(report));
        ASSERT_TRUE(waitFor([&] { return listener.hasPendingDatagrams(); }));
        EXPECT_EQ(listener.receiveDatagram().data(), report);
    }
}

TEST_F(WindowTest, deviceThatGoesAwayIsReportedInTheStatusPanelAndTheWindowShowsThePortClosed)
{
    frmTerminal& w = startedWindow();
    ASSERT_TRUE(w.station().MSComm1.PortOpen());
    pty.closeSlave();
    pty.closeMaster();
    ASSERT_TRUE(waitFor([&] { return !w.station().MSComm1.PortOpen(); }));
    waitFor([] { return false; }, 200);

    // No box and no beep: on an unattended desk a box per unplug would pile up.
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(prompts.beeps, 0);
    // Com1 names the pseudo-terminal itself: its number goes to the next terminal opened, so
    // there is nothing to wait for (a link to a device is waited for: ReconnectTest).
    EXPECT_EQ(w.panelText(kPanelStatus), QStringLiteral("Status: Port device disconnected"));
    EXPECT_FALSE(w.station().portReconnect.waiting());
    EXPECT_FALSE(w.station().MSComm1.PortOpen());
    EXPECT_FALSE(w.mnuOpen->isChecked());
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: "));
    EXPECT_FALSE(w.station().Timer1.isActive());
    EXPECT_EQ(w.panelText(kPanelConnectTime), QString());
}

TEST_F(WindowTest, theCaretBlinksOnlyWhileTheWindowHasTheFocus)
{
    // The terminal's caret blinks on a timer of its view: while another window has the
    // focus it stays still, so an unattended station wakes for nothing but its clock and its
    // port, also while reports arrive.
    frmTerminal& w = startedWindow();
    w.show();
    w.activateWindow();
    w.terminalScreen->setFocus();
    QMainWindow other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return !w.isActiveWindow() && !w.terminalScreen->hasFocus(); }));

    struct BlinkCount : QObject
    {
        QObject* control = nullptr;
        int ticks = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Timer && watched == control)
                ++ticks;
            return false;
        }
    } blinks;
    blinks.control = w.terminalScreen; // the view blinks its caret on a timer of its own
    ASSERT_NE(blinks.control, nullptr);
    blinks.control->installEventFilter(&blinks);

    // Several blink periods, with a report arriving every 20 ms (each write moves the caret).
    int sent = 0;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        pty.write(QByteArray::number(sent++) + "|5|256000|-128000|A|x3|hello\r\n");
    });
    feed.start(20);
    QEventLoop blinkPeriods;
    QTimer::singleShot(3 * QGuiApplication::styleHints()->cursorFlashTime(), &blinkPeriods,
                       &QEventLoop::quit);
    blinkPeriods.exec();
    feed.stop();
    EXPECT_TRUE(w.txtTerm->text().contains(QStringLiteral("hello")));
    // One tick may still be on its way from before the focus left.
    EXPECT_LE(blinks.ticks, 1);
}
