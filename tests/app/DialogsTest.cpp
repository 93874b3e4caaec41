// The menu items that open dialogs, with the real dialogs, and the real message and input boxes.

#include "app/QtPrompts.h"
#include "tests/app/StationFixture.h"
#include "config/frmProperties.h"
#include "redirect/frmRdctSock.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

// Runs `act` on the modal dialog of type T as soon as it is up.
template <typename T> void whenModal(std::function<void(T*)> act)
{
    // A dialog's exec() blocks its caller, so this has to be called before the code that opens the
    // dialog; the timer then fires inside the dialog's own event loop. `act` is copied because
    // this function returns long before it runs, while locals that `act` holds by reference must
    // outlive the dialog.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        // A modal widget of another type fails the cast and is left alone; the timer just tries
        // again.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopped before `act` runs, so that an event loop inside `act` cannot fire it a
            // second time. The timer is deleted later because this code is still running from its
            // signal.
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start();
}

} // namespace

using DialogsTest = StationFixture;

TEST_F(DialogsTest, udpSettingItemOpensTheDialogAndItsOkSetsTheTarget)
{
    frmTerminal& w = startedWindow();
    w.show();
    QString shownHost, shownPort;
    whenModal<frmRdctSock>([&](frmRdctSock* d) {
        shownHost = d->txtHost->text();
        shownPort = d->txtPort->text();
        d->txtHost->setText(QStringLiteral("127.0.0.2"));
        d->txtPort->setText(QStringLiteral("4000"));
        d->btnOk->click();
    });
    // Returns once the dialog is closed, so the checks below see what OK did.
    w.mniUDPSetting->trigger();
    EXPECT_EQ(shownHost, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(shownPort, QStringLiteral("3600"));
    EXPECT_EQ(w.station().rdctSocket.RemoteHost(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(w.station().rdctSocket.RemotePort(), 4000);
    EXPECT_FALSE(w.station().RedirectEnabled()); // the target does not switch forwarding on
}

TEST_F(DialogsTest, propertiesItemAppliesAndStoresTheChosenSettings)
{
    frmTerminal& w = startedWindow();
    w.show();
    whenModal<frmProperties>([](frmProperties* d) {
        // findText gives -1 for a speed that is not in the list, which would clear the selection,
        // and the settings check below would then fail.
        d->cboSpeed->setCurrentIndex(d->cboSpeed->findText(QStringLiteral("19200")));
        d->cmdOK->click();
    });
    w.mnuProperties->trigger();
    // Just the speed part changes; parity, data bits and stop bits keep their values.
    EXPECT_EQ(w.station().MSComm1.Settings(), QStringLiteral("19200,n,8,1"));
    EXPECT_TRUE(w.station().MSComm1.PortOpen());
    // Reads the values back through a store of its own, so the check does not rest on what the
    // window holds in memory.
    SettingsStore store;
    EXPECT_EQ(store.read(QStringLiteral("Properties"), QStringLiteral("Settings")),
              QStringLiteral("19200,n,8,1"));
    EXPECT_EQ(store.read(QStringLiteral("Properties"), QStringLiteral("Echo")),
              QStringLiteral("False"));
    // The panel keeps what the last opening through the toggle wrote.
    EXPECT_EQ(w.panelText(kPanelSettings), QStringLiteral("Settings: 9600,n,8,1"));
}

TEST(RealPrompts, messageBoxCarriesTheAppTitleAndReturnsTheButtonPressed)
{
    QtPrompts prompts;
    QString title, text;
    // Starts at a value other than the expected one, so the check fails if the box never came up.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        // The default is Abort but Retry is pressed, so the answer below has to come from the
        // button and not from the default.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Abort));
        box->button(QMessageBox::Retry)->click();
    });
    // The empty fourth argument is the title; with none given, the box carries the application's.
    const MsgButton answer =
        prompts.messageBox(QStringLiteral("Data cannot be sent"),
                           {MsgButton::Abort, MsgButton::Retry, MsgButton::Ignore},
                           MsgIcon::Question, QString(), MsgButton::Abort);
    EXPECT_EQ(answer, MsgButton::Retry);
    EXPECT_EQ(title, QStringLiteral("Velmarin Ombrel"));
    EXPECT_EQ(text, QStringLiteral("Data cannot be sent"));
    EXPECT_EQ(icon, QMessageBox::Question);
}

TEST(RealPrompts, errorPromptHasNoIconAndEscapeMeansCancel)
{
    QtPrompts prompts;
    QMessageBox::Icon icon = QMessageBox::Warning;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        icon = box->icon();
        // Ends the box without a click on either button. The answer must still be Cancel and not
        // the default, Ok.
        box->reject();
    });
    EXPECT_EQ(prompts.messageBox(
                  QStringLiteral("Parity Error"), {MsgButton::Ok, MsgButton::Cancel}, MsgIcon::None,
                  QStringLiteral("Click Cancel to quit, OK to ignore."), MsgButton::Ok),
              MsgButton::Cancel);
    EXPECT_EQ(icon, QMessageBox::NoIcon);
}

// The first box is accepted with a text other than its default, the second rejected while its
// default is HI. Cancel must therefore give nothing back rather than the default. QString compares
// null and empty as equal, so this check does not tell the two apart.
TEST(RealPrompts, inputBoxGivesTheTextOnOkAndNothingOnCancel)
{
    QtPrompts prompts;
    QString label, shownDefault;
    whenModal<QInputDialog>([&](QInputDialog* d) {
        label = d->labelText();
        shownDefault = d->textValue();
        d->setTextValue(QStringLiteral("12"));
        d->accept();
    });
    EXPECT_EQ(prompts.inputBox(QStringLiteral("Enter Vehicle Number:"),
                               QStringLiteral("Dial Number"), QStringLiteral("7")),
              QStringLiteral("12"));
    EXPECT_EQ(label, QStringLiteral("Enter Vehicle Number:"));
    EXPECT_EQ(shownDefault, QStringLiteral("7"));

    // Each wait serves one dialog, so the second box needs its own.
    whenModal<QInputDialog>([](QInputDialog* d) { d->reject(); });
    EXPECT_EQ(prompts.inputBox(QStringLiteral("Message:"), QStringLiteral("Dial Number"),
                               QStringLiteral("HI")),
              QString());
}

TEST(RealPrompts, messageBoxIsWideEnoughForItsWholeTitle)
{
    QtPrompts prompts;
    int width = 0, titleWidth = 0;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        // Measured while the box is up, when its layout has given it its real width.
        width = box->width();
        titleWidth = box->fontMetrics().horizontalAdvance(box->windowTitle());
        box->button(QMessageBox::Ok)->click();
    });
    prompts.messageBox(QStringLiteral("Parity Error"), {MsgButton::Ok, MsgButton::Cancel},
                       MsgIcon::None, QStringLiteral("Click Cancel to quit, OK to ignore."),
                       MsgButton::Ok);
    // The title here is much longer than the text, so a box sized by its text alone could cut it
    // off. The extra 100 pixels leave room for the frame and the title bar's buttons.
    EXPECT_GT(width, titleWidth + 100);
}

TEST(RealPrompts, aTextThatLooksLikeMarkupIsShownAsTyped)
{
    QtPrompts prompts;
    const QString text = QStringLiteral("<h1>9600,n,8,1</h1> &amp; <b>/dev/ttyS0</b>");
    // Both start as rich text, so that a format that was never read cannot pass for plain text.
    Qt::TextFormat format = Qt::RichText, labelFormat = Qt::RichText;
    QString labelText;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        format = box->textFormat();
        // Qt gives the label that holds a message box's text this object name. If it were not
        // found, the text would stay empty and the checks below would fail.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            labelFormat = label->textFormat();
            labelText = label->text();
        }
        box->button(QMessageBox::Ok)->click();
    });
    prompts.warn(text);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(labelFormat, Qt::PlainText);
    // As rich text the tags would vanish and &amp; would show as a single ampersand.
    EXPECT_EQ(labelText, text);
}

// The real boxes of start-up, with a stored value and a device path that look like markup.
TEST(RealPromptsAtStartup, storedValuesAndDevicePathsShowAsPlainText)
{
    // One settings file per case, each with markup in a different place: the line settings, the
    // port number and the path of the device.
    struct Case
    {
        const char* name;
        QByteArray settings;
        QString shown; // a part of the box's text, as typed in the file
    };
    const Case cases[] = {
        {"refused Settings", "[Properties]\nSettings=<h1>9600</h1>\n", "<h1>9600</h1>"},
        {"unreadable CommPort", "[Properties]\nCommPort=<i>2</i>\nHandshaking=0\n",
         "\"<i>2</i>\" of CommPort"},
        {"missing device", "[Ports]\nCom1=/dev/<b>ombrel-none</b>\n", "/dev/<b>ombrel-none</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New directories for each case, so that no stored value carries over to the next.
        TestDirs dirs;
        ASSERT_TRUE(dirs.writeSettingsFile(c.settings));
        frmTerminal::Hooks hooks; // the real message boxes
        // Replaces the step that ends the program, so the test process lives on whatever start-up
        // decides.
        hooks.endProgram = [] {};
        frmTerminal w(hooks);
        QString text;
        Qt::TextFormat format = Qt::RichText;
        // Set up before Form_Load, because the box opens and closes inside that call.
        whenModal<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                format = label->textFormat();
            box->button(QMessageBox::Ok)->click();
        });
        w.Form_Load();
        EXPECT_TRUE(text.contains(c.shown)) << text.toStdString();
        EXPECT_EQ(format, Qt::PlainText);
        // Each of the three problems leaves the window standing with its port closed.
        EXPECT_FALSE(w.station().MSComm1.PortOpen());
    }
}
