/*
 * Tests the properties dialog against a real component and settings file: what the controls show
 * on opening, what OK and Cancel do, then the keyboard and the layout. The fixture owns everything
 * the dialog's Context refers to. A test sets up the component, calls open(), works the controls
 * with simulated clicks and keys, and checks the component, the echo switch, the prompts, the
 * reported check marks and the stored values. The dialog takes its contents from the component
 * while opening, so prepare() and the device resolver have to come before open(). Pseudo-terminals
 * stand in for devices where a port is really opened.
 */
#include "tests/config/ConfigHome.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedPrompts.h"
#include "config/frmProperties.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

const QString kNoDevice = QStringLiteral("/nonexistent/ombrel-test-tty");

class PropertiesDialogTest : public ::testing::Test
{
protected:
    // Settings the component holds before the dialog opens.
    void prepare(const QString& settings, qint16 port = 1, qint32 handshaking = 0)
    {
        // A failed ASSERT returns from this helper only; the test that called it carries on, with
        // the failure recorded.
        ASSERT_FALSE(comm.setSettings(settings));
        ASSERT_FALSE(comm.setCommPort(port));
        ASSERT_FALSE(comm.setHandshaking(handshaking));
    }

    // Ports 1 and 2 lead to real pseudo-terminals, every other port to a device that is missing.
    void mapPortsToPtys()
    {
        ASSERT_TRUE(pty1.ok() && pty2.ok());
        comm.setDeviceResolver([this](int port) {
            return port == 1 ? pty1.devicePath() : port == 2 ? pty2.devicePath() : kNoDevice;
        });
    }

    frmProperties& open()
    {
        // Each call replaces the dialog of the previous one, so a reference returned earlier must
        // not be used afterwards. The last member of the context records the check marks the
        // dialog reports.
        dialog = std::make_unique<frmProperties>(frmProperties::Context{
            comm, echo, *store, prompts, [this](bool on) { checkMarks.push_back(on); }});
        dialog->Form_Load();
        dialog->show();
        return *dialog;
    }

    static void choose(QComboBox* list, const QString& entry)
    {
        // A missing entry fails here; setCurrentIndex(-1) would otherwise clear the selection and
        // test something else.
        const int index = list->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        list->setCurrentIndex(index);
    }

    static void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // QDialog::Rejected is 0, the same as the result of a dialog not yet finished, so the result
    // alone cannot tell an open dialog from a cancelled one; visibility decides that.
    bool stillOpen() const { return dialog->isVisible() && dialog->result() == 0; }
    bool nothingStored() const
    {
        return !home.storedValue("Properties/Settings").isValid() &&
               !home.storedValue("Properties/Echo").isValid();
    }

    // Members are constructed in this order, so the config home exists before the store's
    // initializer runs.
    ConfigHome home;
    // Held by pointer so that a test can write the settings file first and then replace the store
    // with one constructed afterwards.
    std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>();
    MSComm comm;
    bool echo = false;
    ScriptedPrompts prompts;
    // One entry per report, so an empty list means the mark was left alone and {true} means
    // exactly one report, of an open port.
    std::vector<bool> checkMarks;
    PtyPair pty1;
    PtyPair pty2;
    // Declared last and therefore destroyed first, while the component, the echo switch, the store
    // and the prompts it works with still exist.
    std::unique_ptr<frmProperties> dialog;
};

// ---- opening --------------------------------------------------------------------------------

struct ShownCase
{
    const char* settings;
    const char* speed;
    const char* parity; // "" when no parity entry is selected
    const char* dataBits;
    const char* stopBits;
};

TEST_F(PropertiesDialogTest, listsShowTheComponentsSettingsByFieldPosition)
{
    const ShownCase cases[] = {
        {"9600,n,8,1", "9600", "None", "8", "1"},
        {"19200,e,7,1.5", "19200", "Even", "7", "1.5"},
        {"9600,m,8,1", "9600", "Mark", "8", "1"},
        {"9600,o,8,1", "9600", "Odd", "8", "1"},
        {"256000,s,5,2", "256000", "Space", "5", "2"},
        {"115200,n,5,1.5", "115200", "None", "5", "1.5"},
    };
    for (const ShownCase& c : cases) {
        prepare(c.settings);
        frmProperties& dlg = open();
        EXPECT_EQ(dlg.cboSpeed->currentText(), c.speed) << c.settings;
        EXPECT_EQ(dlg.cboParity->currentText(), c.parity) << c.settings;
        EXPECT_EQ(dlg.cboDataBits->currentText(), c.dataBits) << c.settings;
        EXPECT_EQ(dlg.cboStopBits->currentText(), c.stopBits) << c.settings;
    }
}

// Matching is case-sensitive: e gives Even, while E gives no entry, just as x or an empty text
// does. The component reports its parity in lower case, so its letters find their entries.
TEST(ParityEntryFor, onlyTheComponentsLowerCaseLettersSelectAnEntry)
{
    const std::pair<const char*, const char*> cases[] = {
        {"e", "Even"}, {"m", "Mark"}, {"n", "None"}, {"o", "Odd"}, {"s", "Space"},
        {"E", ""},     {"N", ""},     {"x", ""},     {"", ""},
    };
    for (const auto& [letter, entry] : cases)
        EXPECT_EQ(ParityEntryFor(letter), entry) << letter;
}

TEST_F(PropertiesDialogTest, optionGroupsShowHandshakingAndEchoAndSetThePendingValues)
{
    for (qint32 code = 0; code <= 3; ++code) {
        prepare("9600,n,8,1", 1, code);
        // Echo is on for codes 1 and 3 and off for 0 and 2, so both states are seen; the
        // handshaking code doubles as the index into optFlow.
        echo = code % 2 == 1;
        frmProperties& dlg = open();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dlg.optFlow[i]->isChecked(), i == code) << code;
        EXPECT_EQ(dlg.PendingFlow, code);
        EXPECT_EQ(dlg.optEcho[1]->isChecked(), echo);
        EXPECT_EQ(dlg.optEcho[0]->isChecked(), !echo);
        EXPECT_EQ(dlg.PendingEcho, echo);
    }
}

// Options write to PendingFlow and PendingEcho at once; the component and the echo switch get them
// only through OK.
TEST_F(PropertiesDialogTest, clickingAnOptionSetsItsPendingValue)
{
    frmProperties& dlg = open();
    click(dlg.optFlow[2]);
    EXPECT_EQ(dlg.PendingFlow, 2);
    click(dlg.optFlow[3]);
    EXPECT_EQ(dlg.PendingFlow, 3);
    click(dlg.optEcho[1]);
    EXPECT_TRUE(dlg.PendingEcho);
    click(dlg.optEcho[0]);
    EXPECT_FALSE(dlg.PendingEcho);
    EXPECT_FALSE(echo);
}

TEST_F(PropertiesDialogTest, listsHoldTheirEntriesInOrderAndPortsShowTheirDevices)
{
    home.writeFile("[Ports]\nCom2=/dev/ttyUSB7\n");
    // The fixture's store was constructed before the file was written, so it is replaced. The
    // resolver below goes through the member and therefore uses the new one.
    store = std::make_unique<SettingsStore>();
    comm.setDeviceResolver([this](int port) { return store->devicePathFor(port); });
    prepare("9600,n,8,1", 2);
    frmProperties& dlg = open();

    const auto entries = [](QComboBox* list) {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->itemText(i);
        return texts;
    };
    QStringList ports;
    for (int n = 1; n <= 16; ++n)
        ports << QStringLiteral("Com%1").arg(n);
    EXPECT_EQ(entries(dlg.cboPort), ports);
    EXPECT_EQ(entries(dlg.cboSpeed),
              QStringList({"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200",
                           "28800", "38400", "56000", "57600", "115200", "128000", "256000"}));
    EXPECT_EQ(entries(dlg.cboDataBits), QStringList({"4", "5", "6", "7", "8"}));
    EXPECT_EQ(entries(dlg.cboParity), QStringList({"Even", "Odd", "None", "Mark", "Space"}));
    EXPECT_EQ(entries(dlg.cboStopBits), QStringList({"1", "1.5", "2"}));
    for (QComboBox* list :
         {dlg.cboPort, dlg.cboSpeed, dlg.cboDataBits, dlg.cboParity, dlg.cboStopBits})
        EXPECT_FALSE(list->isEditable());

    EXPECT_EQ(dlg.cboPort->currentText(), "Com2");
    // Item indexes start at 0 and port numbers at 1. Without a [Ports] entry the device number is
    // one below the port number, so Com1 at index 0 shows /dev/ttyS0 and Com16 at index 15 shows
    // /dev/ttyS15; Com2 has an entry that takes precedence.
    EXPECT_EQ(dlg.cboPort->itemData(0, Qt::ToolTipRole).toString(), "/dev/ttyS0");
    EXPECT_EQ(dlg.cboPort->itemData(1, Qt::ToolTipRole).toString(), "/dev/ttyUSB7");
    EXPECT_EQ(dlg.cboPort->itemData(15, Qt::ToolTipRole).toString(), "/dev/ttyS15");
    EXPECT_EQ(dlg.cboPort->toolTip(), "/dev/ttyUSB7");
}

TEST_F(PropertiesDialogTest, aDevicePathThatLooksLikeMarkupIsShownAsTyped)
{
    // Unescaped, the tags would vanish on rendering and the entity would shrink to a plain
    // ampersand, so the round trip below would give a different text.
    const QString path = QStringLiteral("/dev/<b>ttyUSB0</b>&amp;");
    comm.setDeviceResolver([&](int port) { return port == 2 ? path : DefaultDevicePath(port); });
    prepare("9600,n,8,1", 2);
    frmProperties& dlg = open();
    for (const QString& tip :
         {dlg.cboPort->itemData(1, Qt::ToolTipRole).toString(), dlg.cboPort->toolTip()}) {
        // What the tool tip renders is the path itself, not bold text.
        QTextDocument shown;
        shown.setHtml(tip);
        EXPECT_EQ(shown.toPlainText(), path) << tip.toStdString();
    }
    EXPECT_EQ(dlg.cboPort->itemData(0, Qt::ToolTipRole).toString(), "/dev/ttyS0");
}

TEST_F(PropertiesDialogTest, portBeyondTheListIsShownAndKeptByOk)
{
    comm.setDeviceResolver([](int port) { return QStringLiteral("/dev/ttyACM%1").arg(port); });
    // Port 40 lies beyond the sixteen fixed entries, so the dialog has to show a Com40 of its own;
    // otherwise OK would write some other number.
    prepare("9600,n,8,1", 40);
    frmProperties& dlg = open();
    EXPECT_EQ(dlg.cboPort->currentText(), "Com40");
    EXPECT_EQ(dlg.cboPort->toolTip(), "/dev/ttyACM40");
    click(dlg.cmdOK);
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(comm.CommPort(), 40);
    EXPECT_EQ(home.storedValue("Properties/CommPort"), QVariant(QString("40")));
}

// ---- OK ---------------------------------------------------------------------------------------

TEST_F(PropertiesDialogTest, okWithoutChangesStoresAllFourKeysInTheComponentsForm)
{
    prepare("9600,n,8,1", 1, 0);
    frmProperties& dlg = open();
    click(dlg.cmdOK);

    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(comm.Settings(), "9600,n,8,1");
    EXPECT_EQ(comm.Handshaking(), 0);
    EXPECT_EQ(home.storedValue("Properties/Settings"), QVariant(QString("9600,n,8,1")));
    EXPECT_EQ(home.storedValue("Properties/CommPort"), QVariant(QString("1")));
    EXPECT_EQ(home.storedValue("Properties/Handshaking"), QVariant(QString("0")));
    EXPECT_EQ(home.storedValue("Properties/Echo"), QVariant(QString("False")));
    // A closed port gives no report, whether its number stays, as here, or changes, as in the next
    // test.
    EXPECT_TRUE(checkMarks.empty());
}

TEST_F(PropertiesDialogTest, okAppliesEveryChoiceAndStoresTheLowerCaseParity)
{
    mapPortsToPtys();
    frmProperties& dlg = open();
    choose(dlg.cboPort, "Com3");
    choose(dlg.cboSpeed, "19200");
    choose(dlg.cboParity, "Even");
    choose(dlg.cboDataBits, "7");
    choose(dlg.cboStopBits, "1");
    click(dlg.optFlow[1]);
    click(dlg.optEcho[1]);
    click(dlg.cmdOK);

    // The port was closed, so the new number is written without trying to open the missing
    // device, and the check mark is left alone.
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(comm.CommPort(), 3);
    EXPECT_FALSE(comm.PortOpen());
    // The text is put together as speed, parity letter, data bits and stop bits, so the choice
    // Even becomes e.
    EXPECT_EQ(comm.Settings(), "19200,e,7,1");
    EXPECT_EQ(comm.Handshaking(), 1);
    EXPECT_TRUE(echo);
    EXPECT_TRUE(checkMarks.empty());
    EXPECT_EQ(home.storedValue("Properties/Settings"), QVariant(QString("19200,e,7,1")));
    EXPECT_EQ(home.storedValue("Properties/CommPort"), QVariant(QString("3")));
    EXPECT_EQ(home.storedValue("Properties/Handshaking"), QVariant(QString("1")));
    EXPECT_EQ(home.storedValue("Properties/Echo"), QVariant(QString("True")));
}

TEST_F(PropertiesDialogTest, newPortWhileOpenReopensOnTheNewDevice)
{
    mapPortsToPtys();
    ASSERT_FALSE(comm.setPortOpen(true));
    frmProperties& dlg = open();
    choose(dlg.cboPort, "Com2");
    click(dlg.cmdOK);

    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(comm.CommPort(), 2);
    ASSERT_TRUE(comm.PortOpen());
    // Closing Com1 on the way is not reported; the single report gives the final state.
    EXPECT_EQ(checkMarks, std::vector<bool>{true});
    EXPECT_EQ(home.storedValue("Properties/CommPort"), QVariant(QString("2")));

    ASSERT_FALSE(comm.Output("ping"));
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // The bytes may arrive in pieces and sending may need the event loop, so the loop collects
    // them until four are there or three seconds have passed.
    while (received.size() < 4 && timer.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        received += pty2.read(1, 10);
    }
    EXPECT_EQ(received, "ping");
    EXPECT_EQ(pty1.read(1, 50), QByteArray());
}

TEST_F(PropertiesDialogTest, newPortThatCannotOpenRestoresTheOldNumberAndStaysOpen)
{
    mapPortsToPtys();
    ASSERT_FALSE(comm.setPortOpen(true));
    frmProperties& dlg = open();
    // Com3 leads to the missing device. The old port is closed for the change and the new one
    // fails to open, so the dialog puts number 1 back, leaves the port closed and reports that.
    choose(dlg.cboPort, "Com3");
    click(dlg.optEcho[1]);
    click(dlg.cmdOK);

    ASSERT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(prompts.asked[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(prompts.asked[0].text.contains(kNoDevice)) << prompts.asked[0].text.toStdString();
    EXPECT_TRUE(stillOpen());
    EXPECT_EQ(comm.CommPort(), 1);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_EQ(checkMarks, std::vector<bool>{false});
    // OK takes over the echo choice before it changes the port, so the choice outlasts the
    // failure.
    EXPECT_TRUE(echo);
    EXPECT_TRUE(nothingStored());
}

TEST_F(PropertiesDialogTest, refusedPortNumberLeavesThePortClosedAndTheMarkSaysSo)
{
    mapPortsToPtys();
    ASSERT_FALSE(comm.setPortOpen(true));
    frmProperties& dlg = open();
    dlg.cboPort->setCurrentIndex(-1); // no port entry: number 0, which the component refuses
    click(dlg.cmdOK);

    ASSERT_EQ(prompts.asked.size(), 1);
    // Provokes the same refusal directly to get its wording; a refused call leaves the component's
    // number as it was, so the checks below still hold.
    EXPECT_EQ(prompts.asked[0].text, comm.setCommPort(0).value_or(Failure{}).description);
    EXPECT_TRUE(stillOpen());
    EXPECT_EQ(comm.CommPort(), 1);
    EXPECT_FALSE(comm.PortOpen());
    // The mark follows the port, which the refused change left closed.
    EXPECT_EQ(checkMarks, std::vector<bool>{false});
    EXPECT_TRUE(nothingStored());
}

TEST_F(PropertiesDialogTest, samePortWhileOpenIsNeitherClosedNorReopened)
{
    mapPortsToPtys();
    ASSERT_FALSE(comm.setPortOpen(true));
    // Without prepare() the test relies on the component's starting values: port 1, 9600,n,8,1 and
    // handshaking 0.
    frmProperties& dlg = open();
    choose(dlg.cboSpeed, "19200");
    click(dlg.cmdOK);

    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(comm.PortOpen());
    // An unchanged number skips the close and reopen, so no report comes, yet the new speed
    // reaches the component while its port is open.
    EXPECT_TRUE(checkMarks.empty());
    EXPECT_EQ(comm.Settings(), "19200,n,8,1");
}

TEST_F(PropertiesDialogTest, noParityIsRefusedAndTheDialogWaitsForOne)
{
    mapPortsToPtys();
    frmProperties& dlg = open();
    dlg.cboParity->setCurrentIndex(-1); // as after opening on an upper-case parity letter
    choose(dlg.cboPort, "Com2");
    click(dlg.optEcho[1]);
    click(dlg.cmdOK);

    ASSERT_EQ(prompts.asked.size(), 1);
    // A list without a selection leaves its field empty, which gives 9600,,8,1 and the component's
    // own refusal.
    EXPECT_EQ(prompts.asked[0].text, comm.setSettings("9600,,8,1").value_or(Failure{}).description);
    EXPECT_EQ(prompts.asked[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(stillOpen());
    EXPECT_EQ(comm.Settings(), "9600,n,8,1");
    EXPECT_EQ(comm.CommPort(), 2); // the port change before the refusal stays
    EXPECT_TRUE(echo);
    EXPECT_TRUE(nothingStored());

    choose(dlg.cboParity, "Even");
    click(dlg.cmdOK);
    // Still one prompt: the second OK raises none. The first OK had already set port 2, so only
    // the parity was left to correct.
    EXPECT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(comm.Settings(), "9600,e,8,1");
    EXPECT_EQ(home.storedValue("Properties/Settings"), QVariant(QString("9600,e,8,1")));
}

TEST_F(PropertiesDialogTest, refusedHandshakingIsShownAndTheSettingsTextStays)
{
    frmProperties& dlg = open();
    choose(dlg.cboSpeed, "4800");
    dlg.PendingFlow = 7; // no option offers it; the component's refusal is what is tested
    click(dlg.cmdOK);

    ASSERT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(prompts.asked[0].text, comm.setHandshaking(7).value_or(Failure{}).description);
    EXPECT_TRUE(stillOpen());
    // OK writes echo, port, settings and handshaking in that order. The refusal comes at the last
    // step, so 4800 stays while the handshaking code is still 0.
    EXPECT_EQ(comm.Settings(), "4800,n,8,1");
    EXPECT_EQ(comm.Handshaking(), 0);
    EXPECT_TRUE(nothingStored());
}

// ---- Cancel and the close button --------------------------------------------------------------

TEST_F(PropertiesDialogTest, cancelOrCloseAfterChangingEveryEntryChangesNothing)
{
    mapPortsToPtys();
    ASSERT_FALSE(comm.setPortOpen(true));
    const std::function<void(frmProperties&)> ways[] = {
        [](frmProperties& dlg) { click(dlg.cmdCancel); },
        [](frmProperties& dlg) { dlg.close(); },
    };
    // Both passes share one open component, so the second also depends on the first having changed
    // nothing.
    for (const auto& dismiss : ways) {
        frmProperties& dlg = open();
        choose(dlg.cboPort, "Com2");
        choose(dlg.cboSpeed, "110");
        choose(dlg.cboParity, "Space");
        choose(dlg.cboDataBits, "5");
        choose(dlg.cboStopBits, "2");
        click(dlg.optFlow[3]);
        click(dlg.optEcho[1]);
        dismiss(dlg);

        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_EQ(comm.CommPort(), 1);
        EXPECT_TRUE(comm.PortOpen());
        EXPECT_EQ(comm.Settings(), "9600,n,8,1");
        EXPECT_EQ(comm.Handshaking(), 0);
        EXPECT_FALSE(echo);
        EXPECT_TRUE(checkMarks.empty());
        EXPECT_TRUE(prompts.asked.isEmpty());
        // Stricter than nothingStored(): not even the file itself may have been created.
        EXPECT_FALSE(QFile::exists(home.dirs.settingsFile()));
    }
}

TEST_F(PropertiesDialogTest, failedOkThenCancelKeepsTheEchoChoiceUnstored)
{
    frmProperties& dlg = open();
    click(dlg.optEcho[1]);
    dlg.cboParity->setCurrentIndex(-1);
    click(dlg.cmdOK);
    ASSERT_TRUE(stillOpen());
    click(dlg.cmdCancel);

    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // The failed OK had already switched echo on, and Cancel does not take that back; the switch
    // lasts for this run, since nothing is stored.
    EXPECT_TRUE(echo);
    EXPECT_TRUE(nothingStored());
}

// ---- keyboard -------------------------------------------------------------------------------

TEST_F(PropertiesDialogTest, escapePressesNothingAndEnterPressesOk)
{
    frmProperties& dlg = open();
    // QDialog rejects on Escape by default, and a list passes an unused Escape on to its parents,
    // so both the list and the dialog itself are tried.
    QTest::keyClick(dlg.cboSpeed, Qt::Key_Escape);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_TRUE(stillOpen());

    // The list leaves Return unused and it travels up to the dialog, which presses its default
    // button, OK.
    QTest::keyClick(dlg.cboSpeed, Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(home.storedValue("Properties/Settings").isValid());
}

TEST_F(PropertiesDialogTest, modalRunEndsWithOkAndNotWithEscape)
{
    dialog = std::make_unique<frmProperties>(
        frmProperties::Context{comm, echo, *store, prompts, [](bool) {}});
    dialog->Form_Load();
    bool openAfterEscape = false;
    // exec() blocks until the dialog ends, so the keys are queued first; the zero timer fires once
    // the dialog's event loop runs. Enter has to come last, since it ends that loop.
    QTimer::singleShot(0, dialog.get(), [&] {
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        openAfterEscape = dialog->isVisible();
        QTest::keyClick(dialog.get(), Qt::Key_Enter);
    });
    EXPECT_EQ(dialog->exec(), QDialog::Accepted);
    EXPECT_TRUE(openAfterEscape);
    // exec() puts the earlier modality back when it returns, so this checks a setting of the
    // dialog itself.
    EXPECT_TRUE(dialog->isModal());
}

// ---- layout -------------------------------------------------------------------------------------

TEST_F(PropertiesDialogTest, windowAndControlsStandWhereTheLayoutPutsThem)
{
    frmProperties& dlg = open();
    const int dpiX = dlg.logicalDpiX();
    const int dpiY = dlg.logicalDpiY();
    // Layout sizes are in twips, 1440 to the inch. At 96 dpi the width 6012 gives 6012 * 96 / 1440
    // = 400.8, rounded to 401 pixels; the divisor is 1440.0 because integer division would cut it
    // to 400.
    const auto px = [](int twips, int dpi) { return qRound(twips * dpi / 1440.0); };
    const auto rect = [&](int l, int t, int w, int h) {
        // Position and size are rounded separately, so a right edge is the rounded left plus the
        // rounded width, not the rounded sum.
        return QRect(px(l, dpiX), px(t, dpiY), px(w, dpiX), px(h, dpiY));
    };

    EXPECT_EQ(dlg.windowTitle(), "CommPort Properties");
    EXPECT_EQ(dlg.size(), QSize(px(6012, dpiX), px(4260, dpiY)));
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
    const Qt::WindowFlags flags = dlg.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags & Qt::MSWindowsFixedSizeDialogHint);
    EXPECT_FALSE(dlg.windowIcon().isNull());

    const QRect screen = dlg.screen()->geometry();
    EXPECT_EQ(dlg.frameGeometry().topLeft(),
              QPoint((screen.width() - dlg.frameGeometry().width()) / 2,
                     (screen.height() - dlg.frameGeometry().height()) / 2));

    EXPECT_EQ(dlg.tabSettings->geometry(), rect(90, 105, 5820, 4065));
    ASSERT_EQ(dlg.tabSettings->count(), 1);
    EXPECT_EQ(dlg.tabSettings->tabText(0), "Properties");
    EXPECT_EQ(dlg.fraSettings->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(dlg.fraSettings->parentWidget(), dlg.tabPage);
    EXPECT_EQ(dlg.fraSettings->geometry(), QRect(QPoint(0, 0), rect(0, 0, 5445, 3495).size()));
    // children() follows the stacking order with the topmost widget last, so nothing else on the
    // page covers the frame.
    EXPECT_EQ(dlg.tabPage->children().last(), dlg.fraSettings);
    // The page lies inside the strip, below its tabs.
    const QRect page(dlg.tabPage->mapTo(&dlg, QPoint(0, 0)), dlg.tabPage->size());
    EXPECT_TRUE(dlg.tabSettings->geometry().contains(page));
    EXPECT_GT(page.top(), dlg.tabSettings->geometry().top());

    // The labels are looked up by text among direct children only, so one sitting in another frame
    // is not found. A missing label gives nullptr, which the loop below turns into a failure.
    const auto labelAt = [](QWidget* parent, const char* text) -> QWidget* {
        for (QLabel* label : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->text() == text)
                return label;
        return nullptr;
    };
    struct Placed
    {
        QWidget* widget;
        QWidget* parent;
        QRect rect;
    };
    const Placed placed[] = {
        {labelAt(dlg.fraSettings, "Port:"), dlg.fraSettings, rect(330, 180, 495, 315)},
        {dlg.cboPort, dlg.fraSettings, rect(900, 150, 1425, 315)},
        {dlg.Frame1, dlg.fraSettings, rect(180, 630, 2340, 870)},
        {dlg.cboSpeed, dlg.Frame1, rect(375, 330, 1695, 315)},
        {dlg.fraConnection, dlg.fraSettings, rect(180, 1635, 2325, 1770)},
        {labelAt(dlg.fraConnection, "Data Bits:"), dlg.fraConnection, rect(180, 375, 825, 285)},
        {dlg.cboDataBits, dlg.fraConnection, rect(1050, 330, 1140, 315)},
        {labelAt(dlg.fraConnection, "Parity:"), dlg.fraConnection, rect(180, 855, 615, 285)},
        {dlg.cboParity, dlg.fraConnection, rect(1050, 810, 1140, 315)},
        {labelAt(dlg.fraConnection, "Stop Bits:"), dlg.fraConnection, rect(180, 1320, 885, 285)},
        {dlg.cboStopBits, dlg.fraConnection, rect(1050, 1260, 1140, 315)},
        {dlg.Frame7, dlg.fraSettings, rect(2595, 630, 1590, 870)},
        {dlg.optEcho[0], dlg.Frame7, rect(135, 360, 615, 315)},
        {dlg.optEcho[1], dlg.Frame7, rect(795, 420, 555, 195)},
        {dlg.Frame5, dlg.fraSettings, rect(2595, 1635, 1620, 1770)},
        {dlg.optFlow[0], dlg.Frame5, rect(180, 345, 855, 255)},
        {dlg.optFlow[1], dlg.Frame5, rect(180, 645, 1095, 255)},
        {dlg.optFlow[2], dlg.Frame5, rect(180, 945, 735, 255)},
        {dlg.optFlow[3], dlg.Frame5, rect(180, 1245, 1155, 255)},
        {dlg.cmdOK, dlg.fraSettings, rect(4335, 705, 1080, 300)},
        {dlg.cmdCancel, dlg.fraSettings, rect(4335, 1065, 1080, 300)},
    };
    for (const Placed& p : placed) {
        ASSERT_NE(p.widget, nullptr);
        // geometry() is relative to the parent, so the rectangle means something only together
        // with the right parent.
        EXPECT_EQ(p.widget->parentWidget(), p.parent) << p.widget->metaObject()->className();
        EXPECT_EQ(p.widget->geometry(), p.rect) << p.widget->metaObject()->className();
    }

    EXPECT_EQ(dlg.Frame1->title(), "Maximum Speed");
    EXPECT_EQ(dlg.fraConnection->title(), "Connection Preferences");
    EXPECT_EQ(dlg.Frame7->title(), "&Echo");
    EXPECT_EQ(dlg.Frame5->title(), "&Flow Control");
    const char* flowTexts[] = {"None", "Xon/Xoff", "RTS", "Xon/RTS"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(dlg.optFlow[i]->text(), flowTexts[i]);
    EXPECT_EQ(dlg.optEcho[0]->text(), "Off");
    EXPECT_EQ(dlg.optEcho[1]->text(), "On");
    EXPECT_EQ(dlg.cmdOK->text(), "OK");
    EXPECT_EQ(dlg.cmdCancel->text(), "Cancel");
    EXPECT_TRUE(dlg.cmdOK->isDefault());
}

TEST_F(PropertiesDialogTest, tabVisitsEachGroupOnceAtItsChosenOption)
{
    // Code 2 and echo on choose options that are not first in their groups, so Tab has to land on
    // the checked option instead of the first.
    prepare("9600,n,8,1", 1, 2);
    echo = true;
    frmProperties& dlg = open();
    // Keyboard focus needs an active window; without one focusWidget() could be null.
    QApplication::setActiveWindow(&dlg);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));

    // The last entry is the tab bar where the walk starts, so the list describes the full ring:
    // ten presses lead back to it.
    QWidget* const expected[] = {
        dlg.optFlow[2], dlg.optEcho[1],  dlg.cmdOK,    dlg.cboPort,   dlg.cboDataBits,
        dlg.cboParity,  dlg.cboStopBits, dlg.cboSpeed, dlg.cmdCancel, dlg.tabSettings->tabBar()};
    dlg.tabSettings->tabBar()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), dlg.tabSettings->tabBar());
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const QWidget* focused = QApplication::focusWidget();
        // Fatal, because after one wrong stop the later comparisons would be shifted too. The
        // message allows for no widget having focus.
        ASSERT_EQ(focused, next) << (focused ? focused->metaObject()->className() : "nothing")
                                 << " instead of " << next->metaObject()->className();
    }
}

} // namespace

namespace {

TEST_F(PropertiesDialogTest, arrowKeysMoveWithinAnOptionGroupAndRunItsHandler)
{
    prepare("9600,n,8,1", 1, 1);
    frmProperties& dlg = open();
    QApplication::setActiveWindow(&dlg);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    dlg.optFlow[1]->setFocus(Qt::TabFocusReason);

    // Down moves the focus to the next button of the group and checks it, which has to update
    // PendingFlow as a click does, here from code 1 to 2.
    QTest::keyClick(dlg.optFlow[1], Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), dlg.optFlow[2]);
    EXPECT_TRUE(dlg.optFlow[2]->isChecked());
    EXPECT_EQ(dlg.PendingFlow, 2);
}

} // namespace
