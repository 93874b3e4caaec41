/*
 * Drives the redirect dialog by typing, clicking and pressing keys, then checks the target left in
 * an RdctSocket, the warnings recorded by ScriptedPrompts and whether the dialog closed. The
 * RedirectDialog fixture holds the socket and prompts its dialogs share, so a target confirmed in
 * one is what the next opens with. RedirectDialogLookup adds HeldLookup, which keeps look-ups
 * unanswered until the test answers them, so the time between OK and the answer can be checked
 * step by step. Where a test runs exec(), a queued timer does the typing.
 */
#include "redirect/frmRdctSock.h"

#include "tests/support/ScriptedPrompts.h"
#include "ui/Twips.h"
#include "tests/support/UdpListener.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Runs the event loop in slices of up to 20 ms until the condition holds or the time is up. The
// condition is tested before the first slice and once more for the result, so it is evaluated at
// least twice and must have no side effects. A true result therefore describes the state at the
// moment of return.
template <typename Pred> bool waitFor(Pred done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A look-up that answers only when the test says so, or never.
class HeldLookup final : public HostLookup
{
public:
    // Only records the request and returns, so the caller's click handler finishes with the
    // look-up still open.
    void lookUp(const QString& name, QObject* context, Answer answer) override
    {
        asked.push_back({name, context, std::move(answer)});
    }
    // Gives the answer to the i-th look-up, as the resolver would: only while its asker lives.
    void answer(int i, const HostAddresses& found)
    {
        // The QPointer turns null when the context object is destroyed, and the answer is then
        // dropped. Otherwise the callback runs directly inside this call, so a test can check its
        // effects on the next line without running the event loop. An index that was not asked for
        // makes at() throw.
        if (asked.at(i).context)
            asked.at(i).answer(found);
    }
    struct Asked
    {
        QString name;
        QPointer<QObject> context;
        Answer answer;
    };
    // Kept in the order of asking and not removed once answered, so an index stays valid for the
    // whole test and the size tells how many look-ups were started.
    std::vector<Asked> asked;
};

class RedirectDialog : public ::testing::Test
{
protected:
    // Opens the dialog the way the main window does, but without blocking: shown, not exec'd.
    frmRdctSock& open()
    {
        // Replaces and destroys the dialog of an earlier call, so a reference returned by that
        // call must not be used afterwards. The socket stays the same, and the new dialog starts
        // from its current target.
        dialog = std::make_unique<frmRdctSock>(socket, prompts);
        // Counting the clicked signals reveals a button press even if it had no other visible
        // effect. The count runs on across dialogs opened in the same test.
        QObject::connect(dialog->btnOk, &QPushButton::clicked, [this] { ++clicks; });
        QObject::connect(dialog->btnCancel, &QPushButton::clicked, [this] { ++clicks; });
        dialog->show();
        return *dialog;
    }

    void expectTarget(const QString& host, qint32 port)
    {
        EXPECT_EQ(socket.RemoteHost(), host);
        EXPECT_EQ(socket.RemotePort(), port);
    }

    // The dialog works on this socket and these prompts. Members are destroyed in reverse order of
    // declaration, so the dialog, declared after both, goes first; keep it that way.
    RdctSocket socket;
    ScriptedPrompts prompts;
    std::unique_ptr<frmRdctSock> dialog;
    int clicks = 0;
};

TEST(Twips, convertsWithTheLogicalDpiRoundingToTheNearestPixel)
{
    struct Case
    {
        int twips;
        qreal dpi;
        int pixels;
    };
    // A twip is 1/1440 inch, so pixels are twips * dpi / 1440. At 96 dpi, 7 twips make 0.47 and
    // round to 0, 8 make 0.53 and round to 1, and 2112 make 140.8 and round to 141. At 144 dpi,
    // 2112 make 211.2 and round down to 211.
    const Case cases[] = {
        {3060, 96, 204},  {2112, 96, 141}, {1695, 96, 113}, {285, 96, 19},
        {255, 96, 17},    {7, 96, 0},      {8, 96, 1},      {2112, 144, 211},
        {2112, 120, 176}, {975, 192, 130}, {0, 96, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 twips at %2 dpi").arg(c.twips).arg(c.dpi).toStdString());
        EXPECT_EQ(TwipsToPixels(c.twips, c.dpi), c.pixels);
    }
}

TEST_F(RedirectDialog, opensShowingTheSocketsCurrentTarget)
{
    open();
    EXPECT_EQ(dialog->txtHost->text(), "127.0.0.1");
    EXPECT_EQ(dialog->txtPort->text(), "3600");
    dialog->btnCancel->click();

    ASSERT_FALSE(socket.setRemoteHost("127.0.0.2"));
    ASSERT_FALSE(socket.setRemotePort(4000));
    open();
    EXPECT_EQ(dialog->txtHost->text(), "127.0.0.2");
    EXPECT_EQ(dialog->txtPort->text(), "4000");

    // Typed but not confirmed is lost: the same dialog opened again shows the target.
    dialog->txtHost->setText("10.0.0.5");
    dialog->txtPort->setText("5000");
    // The same object is hidden and shown again, so filling the fields in the constructor alone
    // would not pass: they must be read from the socket again on showing.
    dialog->hide();
    dialog->show();
    EXPECT_EQ(dialog->txtHost->text(), "127.0.0.2");
    EXPECT_EQ(dialog->txtPort->text(), "4000");
}

TEST_F(RedirectDialog, okSetsTheNewTargetAndTheNextDatagramGoesThere)
{
    if (!localhostResolves())
        GTEST_SKIP() << "this machine does not resolve localhost";
    UdpListener listener;
    UdpListener old;
    ASSERT_FALSE(socket.setRemotePort(old.port()));

    frmRdctSock dlg(socket, prompts);
    // exec() blocks until the dialog closes, so the input is queued beforehand and runs once the
    // dialog's own event loop has started. An OK that was refused would leave the dialog open and
    // exec() would not return.
    QTimer::singleShot(0, &dlg, [&] {
        dlg.txtHost->setText("localhost");
        dlg.txtPort->setText(QString::number(listener.port()));
        QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
    });
    ASSERT_EQ(dlg.exec(), QDialog::Accepted);

    expectTarget("localhost", listener.port());
    EXPECT_TRUE(prompts.asked.isEmpty());
    ASSERT_FALSE(socket.SendData("12|5|256000|-128000|A|x3|hello\r"));
    EXPECT_EQ(listener.next(), "12|5|256000|-128000|A|x3|hello\r");
    // The socket was aimed at this listener before the dialog ran, so silence here shows that the
    // datagram went to the new target alone.
    EXPECT_TRUE(old.quiet());

    open();
    EXPECT_EQ(dialog->txtHost->text(), "localhost");
    EXPECT_EQ(dialog->txtPort->text(), QString::number(listener.port()));
}

TEST_F(RedirectDialog, cancelAndTheCloseBoxKeepTheOldTarget)
{
    UdpListener listener;
    ASSERT_FALSE(socket.setRemotePort(listener.port()));
    // Both ways out must end as Rejected. The fields are changed before each, so a dialog that
    // applied its fields on closing would be caught by the target check.
    const std::pair<const char*, std::function<void(frmRdctSock&)>> ways[] = {
        {"Cancel", [](frmRdctSock& d) { QTest::mouseClick(d.btnCancel, Qt::LeftButton); }},
        {"close box", [](frmRdctSock& d) { d.close(); }},
    };
    for (const auto& [name, closeIt] : ways) {
        SCOPED_TRACE(name);
        frmRdctSock& dlg = open();
        dlg.txtHost->setText("localhost");
        dlg.txtPort->setText("4000");
        closeIt(dlg);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        expectTarget("127.0.0.1", listener.port());
        EXPECT_TRUE(prompts.asked.isEmpty());
        ASSERT_FALSE(socket.SendData("kept"));
        EXPECT_EQ(listener.next(), "kept");
    }
}

TEST_F(RedirectDialog, portTextAllowsBlanksAroundAndRoundsHalvesToEven)
{
    // A fraction of exactly one half goes to the even neighbour: 4000.5 gives 4000, but 4001.5
    // gives 4002 and 1.5 gives 2. Plain rounding up would turn the first into 4001. Spaces and a
    // tab around the number are accepted.
    const std::pair<const char*, qint32> cases[] = {
        {" 4000 ", 4000},   {"4000.5", 4000}, {"4001.5", 4002}, {"3600", 3600},
        {"\t65535", 65535}, {"1", 1},         {"1.5", 2},
    };
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        frmRdctSock& dlg = open();
        dlg.txtPort->setText(text);
        dlg.btnOk->click();
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        expectTarget("127.0.0.1", port);
    }
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(RedirectDialog, anUnacceptablePortOrHostWarnsKeepsTheDialogOpenAndChangesNothing)
{
    struct Case
    {
        const char* host;
        const char* port;
        const char* mentioned; // a part of the warning that names the problem
    };
    // The range is checked after rounding: 0.5 becomes 0 and 65535.5 becomes 65536, and the
    // warning names the rounded port. Text with a trailing letter, such as 4000x, is refused as a
    // whole instead of being read as 4000.
    const Case cases[] = {
        {"localhost", "", "not a number"},      {"localhost", "abc", "not a number"},
        {"localhost", "4000x", "not a number"}, {"localhost", "99999999999", "too large"},
        {"localhost", "70000", "70000"},        {"localhost", "-1", "-1"},
        {"localhost", "0", "port 0"},           {"localhost", "0.5", "port 0"},
        {"localhost", "65535.5", "65536"},      {"", "4000", "empty"},
        {"bad name!", "4000", "bad name!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("host \"%1\" port \"%2\"").arg(c.host, c.port).toStdString());
        // The prompts are shared by the cases, so the list is emptied first; otherwise the count
        // of one below would include warnings from earlier rows.
        prompts.asked.clear();
        frmRdctSock& dlg = open();
        dlg.txtHost->setText(c.host);
        dlg.txtPort->setText(c.port);
        QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
        // A name's warning comes when its look-up has answered.
        waitFor([&] { return !prompts.asked.isEmpty(); });

        // Must stop the test when no warning came, because front() on an empty list is undefined.
        ASSERT_EQ(prompts.asked.size(), 1);
        const ScriptedPrompts::Asked& warning = prompts.asked.front();
        EXPECT_EQ(warning.icon, MsgIcon::Warning);
        EXPECT_EQ(warning.buttons, QList<MsgButton>{MsgButton::Ok});
        EXPECT_EQ(warning.title, kAppTitle);
        EXPECT_TRUE(warning.text.contains(c.mentioned)) << warning.text.toStdString();
        EXPECT_TRUE(dlg.isVisible());
        expectTarget("127.0.0.1", 3600);
        // What was typed stays for the operator to correct.
        EXPECT_EQ(dlg.txtPort->text(), c.port);
    }
}

TEST_F(RedirectDialog, aFailedOkCanBeCorrectedAndConfirmed)
{
    frmRdctSock& dlg = open();
    dlg.txtPort->setText("70000");
    dlg.btnOk->click();
    ASSERT_TRUE(dlg.isVisible());
    dlg.txtPort->setText("7000");
    dlg.btnOk->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    expectTarget("127.0.0.1", 7000);
    // The one prompt is the warning for 70000; the corrected OK adds none.
    EXPECT_EQ(prompts.asked.size(), 1);
}

TEST_F(RedirectDialog, hasTheCaptionFrameLayoutAndTabOrderOfItsDrawing)
{
    frmRdctSock& dlg = open();
    EXPECT_EQ(dlg.windowTitle(), "UDP redirect settings");
    const Qt::WindowFlags flags = dlg.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_NE(dlg.minimumSize(), dlg.maximumSize()); // sizable

    const QRect client(0, 0, 3060, 2112);
    // The expected size is converted with the dialog's own resolution, so the check holds on
    // screens that are not at 96 DPI.
    EXPECT_EQ(dlg.size(), TwipsSize(dlg, client.size()));

    // Finds a label by its exact text and gives null when there is none, which the ASSERT_NE in
    // the loop below turns into a failure before the widget is used.
    auto labelWithText = [&](const QString& text) -> QWidget* {
        for (QLabel* label : dlg.findChildren<QLabel*>()) {
            if (label->text() == text)
                return label;
        }
        return nullptr;
    };
    struct Control
    {
        QWidget* widget;
        QString text;
        QRect twips;
    };
    // Rectangles are x, y, width and height in twips, relative to the dialog's client area.
    const Control controls[] = {
        {labelWithText("Host:"), "Host:", {360, 360, 495, 255}},
        {dlg.txtHost, "127.0.0.1", {960, 360, 1695, 285}},
        {labelWithText("Port:"), "Port:", {360, 840, 375, 255}},
        {dlg.txtPort, "3600", {960, 840, 1215, 285}},
        {dlg.btnCancel, "Cancel", {360, 1440, 975, 375}},
        {dlg.btnOk, "OK", {1680, 1440, 975, 375}},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.text.toStdString());
        ASSERT_NE(c.widget, nullptr);
        const QRect drawn = TwipsRect(dlg, c.twips);
        if (auto* label = qobject_cast<QLabel*>(c.widget)) {
            // A label may widen to show its whole text, up to the field beside it.
            EXPECT_EQ(label->geometry().topLeft(), drawn.topLeft());
            EXPECT_EQ(label->height(), drawn.height());
            EXPECT_GE(label->width(), drawn.width());
            EXPECT_LE(label->geometry().right(), dlg.txtHost->geometry().left());
            // The label must be wide enough for its text or, if the text is wider than the gap,
            // must fill the gap up to the host field. With a large font the text may thus be cut,
            // but it does not run under the field.
            EXPECT_GE(label->width(), std::min(label->fontMetrics().horizontalAdvance(c.text),
                                               dlg.txtHost->x() - label->x()));
            EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
        } else {
            EXPECT_EQ(c.widget->geometry(), drawn);
        }
        // Labels, fields and buttons have a "text" property under the same name, so one line reads
        // them through the QWidget pointer.
        EXPECT_EQ(c.widget->property("text").toString(), c.text);
    }
    EXPECT_EQ(dlg.findChildren<QLabel*>().size(), 2);

    // At 96 DPI, 15 twips to the pixel.
    if (dlg.logicalDpiX() == 96 && dlg.logicalDpiY() == 96) {
        // These fixed numbers do not pass through TwipsRect, so a mistake in the conversion cannot
        // cancel itself out: 1680 / 15 = 112, 1440 / 15 = 96, 975 / 15 = 65 and 375 / 15 = 25.
        EXPECT_EQ(dlg.size(), QSize(204, 141));
        EXPECT_EQ(dlg.btnOk->geometry(), QRect(112, 96, 65, 25));
    }

    // Resizing leaves the controls in place.
    dlg.resize(dlg.width() * 2, dlg.height() * 2);
    EXPECT_EQ(dlg.btnOk->geometry(), TwipsRect(dlg, QRect(1680, 1440, 975, 375)));

    // Focus starts on OK; Tab walks OK, host, port, Cancel and back to OK.
    ASSERT_EQ(dlg.focusWidget(), dlg.btnOk);
    const QWidget* order[] = {dlg.txtHost, dlg.txtPort, dlg.btnCancel, dlg.btnOk};
    for (const QWidget* expected : order) {
        // The key goes to whatever holds the focus now, so the loop follows the real chain, and
        // the ASSERT stops it at the first wrong step.
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(dlg.focusWidget(), expected) << expected->objectName().toStdString();
    }
}

TEST_F(RedirectDialog, enterAndEscPressNoButton)
{
    frmRdctSock& dlg = open();
    // Qt makes push buttons in a QDialog autoDefault unless told otherwise, and Enter would then
    // press one of them. Both properties have to be off on both buttons.
    EXPECT_FALSE(dlg.btnOk->isDefault() || dlg.btnOk->autoDefault());
    EXPECT_FALSE(dlg.btnCancel->isDefault() || dlg.btnCancel->autoDefault());

    dlg.txtHost->setText("127.0.0.2");
    dlg.txtPort->setText("4000");
    // Qt reports the main Return key and the keypad's Enter as different keys, so both are tried.
    // Escape is included because a plain QDialog closes on it.
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, Qt::NoModifier},
        {Qt::Key_Enter, Qt::KeypadModifier},
        {Qt::Key_Escape, Qt::NoModifier},
    };
    // The casts give the list a single element type, since QLineEdit* and QPushButton* cannot be
    // mixed in one initializer list.
    for (QWidget* focus : {static_cast<QWidget*>(dlg.txtHost), static_cast<QWidget*>(dlg.txtPort),
                           static_cast<QWidget*>(dlg.btnOk)}) {
        for (const auto& [key, modifiers] : keys) {
            SCOPED_TRACE(QStringLiteral("key %1 in %2")
                             .arg(key, 0, 16)
                             .arg(focus->objectName())
                             .toStdString());
            focus->setFocus();
            QTest::keyClick(focus, key, modifiers);
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(clicks, 0);
        }
    }
    expectTarget("127.0.0.1", 3600);
    EXPECT_TRUE(prompts.asked.isEmpty());

    // The keys do arrive: Space presses the focused button.
    dlg.btnOk->setFocus();
    QTest::keyClick(dlg.btnOk, Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(dlg.isVisible());
    expectTarget("127.0.0.2", 4000);
}

// ---- host names looked up without waiting ------------------------------------------------------

class RedirectDialogLookup : public RedirectDialog
{
protected:
    // Unlike open(), this does not connect the click counter, so clicks stays 0 in tests that use
    // it.
    frmRdctSock& openWithHeldLookup()
    {
        dialog = std::make_unique<frmRdctSock>(socket, prompts, nullptr, &lookup);
        dialog->show();
        return *dialog;
    }
    // Shared by the dialogs of one test, so asked also keeps the requests of dialogs that have
    // been replaced since.
    HeldLookup lookup;
};

TEST_F(RedirectDialogLookup, aLookUpThatNeverAnswersLeavesTheDialogUsableAndCancelAppliesNothing)
{
    frmRdctSock& dlg = openWithHeldLookup();
    dlg.txtHost->setText("relay.invalid");
    dlg.txtPort->setText("4000");
    QTest::mouseClick(dlg.btnOk, Qt::LeftButton); // returns although no answer ever comes

    ASSERT_EQ(lookup.asked.size(), 1u);
    EXPECT_EQ(lookup.asked[0].name, "relay.invalid");
    EXPECT_TRUE(dlg.isVisible());
    expectTarget("127.0.0.1", 3600);
    EXPECT_TRUE(prompts.asked.isEmpty());

    // The dialog takes input meanwhile, and the event loop runs (a timer fires).
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(waitFor([&] { return ticked; }));
    // The digit lands behind the existing text, so 4000 becomes 40001, which shows that the field
    // is not locked while the look-up is open.
    QTest::keyClicks(dlg.txtPort, "1");
    EXPECT_EQ(dlg.txtPort->text(), "40001");

    // Cancel hides the dialog but the fixture still owns it, so the late answer below is not
    // dropped merely because the dialog was deleted.
    QTest::mouseClick(dlg.btnCancel, Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    expectTarget("127.0.0.1", 3600);

    // Should the answer still come after Cancel, it changes nothing.
    lookup.answer(0, HostAddresses{{QHostAddress::LocalHost}, {}});
    expectTarget("127.0.0.1", 3600);
    EXPECT_TRUE(prompts.asked.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(RedirectDialogLookup, aLateAnswerSetsTheTargetAndClosesTheDialog)
{
    UdpListener listener;
    frmRdctSock& dlg = openWithHeldLookup();
    dlg.txtHost->setText("relay.invalid");
    dlg.txtPort->setText(QString::number(listener.port()));
    dlg.btnOk->click();
    // Typing after OK does not change what OK confirmed.
    dlg.txtPort->setText("9");
    ASSERT_TRUE(dlg.isVisible());

    lookup.answer(0, HostAddresses{{QHostAddress::LocalHost}, {}});
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // The port is the one in the field when OK was clicked, not the 9 typed afterwards, so host
    // and port have to be captured together at the click.
    expectTarget("relay.invalid", listener.port());
    EXPECT_TRUE(prompts.asked.isEmpty());
    ASSERT_FALSE(socket.SendData("7|1|2|3|a|b|c\r"));
    EXPECT_EQ(listener.next(), "7|1|2|3|a|b|c\r");
}

TEST_F(RedirectDialogLookup, aLateFailureWarnsAndTheDialogStaysWithTheOldTarget)
{
    frmRdctSock& dlg = openWithHeldLookup();
    dlg.txtHost->setText("relay.invalid");
    dlg.txtPort->setText("4000");
    dlg.btnOk->click();
    // Without an answer the name is neither accepted nor refused, so no warning may appear yet.
    EXPECT_TRUE(prompts.asked.isEmpty());

    lookup.answer(0, HostAddresses{{}, "Host not found"});
    ASSERT_EQ(prompts.asked.size(), 1);
    EXPECT_EQ(prompts.asked[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(
        prompts.asked[0].text.contains("\"relay.invalid\" cannot be found (Host not found)"))
        << prompts.asked[0].text.toStdString();
    EXPECT_TRUE(dlg.isVisible());
    expectTarget("127.0.0.1", 3600);
}

TEST_F(RedirectDialogLookup, onlyTheAnswerForTheLatestOkCounts)
{
    frmRdctSock& dlg = openWithHeldLookup();
    dlg.txtHost->setText("first.invalid");
    dlg.txtPort->setText("4000");
    dlg.btnOk->click();
    dlg.txtHost->setText("second.invalid");
    dlg.txtPort->setText("5000");
    dlg.btnOk->click();
    ASSERT_EQ(lookup.asked.size(), 2u);

    lookup.answer(0, HostAddresses{{QHostAddress("127.0.0.2")}, {}});
    EXPECT_TRUE(dlg.isVisible());
    expectTarget("127.0.0.1", 3600);

    lookup.answer(1, HostAddresses{{QHostAddress("127.0.0.3")}, {}});
    EXPECT_FALSE(dlg.isVisible());
    expectTarget("second.invalid", 5000);
}

TEST_F(RedirectDialogLookup, anAddressOrAnUnacceptablePortNeedsNoLookUp)
{
    // The first two rows are addresses and are applied at once. The last two are refused for the
    // port and for the empty host, without asking about a name first.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.5", "4000"}, {"::1", "4000"}, {"relay.invalid", "70000"}, {"", "4000"}};
    for (const auto& [host, port] : cases) {
        SCOPED_TRACE(host);
        frmRdctSock& dlg = openWithHeldLookup();
        dlg.txtHost->setText(host);
        dlg.txtPort->setText(port);
        dlg.btnOk->click();
        EXPECT_TRUE(lookup.asked.empty());
    }
    // The refused rows come last, so finding the second row's target here also shows that they
    // changed nothing.
    expectTarget("::1", 4000);
}

TEST_F(RedirectDialogLookup, theModalDialogStaysOpenUntilTheAnswerComes)
{
    UdpListener listener;
    frmRdctSock dlg(socket, prompts, nullptr, &lookup);
    bool openWhileWaiting = false;
    QTimer::singleShot(0, &dlg, [&] {
        dlg.txtHost->setText("relay.invalid");
        dlg.txtPort->setText(QString::number(listener.port()));
        QTest::mouseClick(dlg.btnOk, Qt::LeftButton);
        // The second timer is queued from inside the first, so it fires after the click handler
        // has returned to the dialog's event loop. That is the moment to see whether the dialog is
        // still waiting, and answering there lets exec() end.
        QTimer::singleShot(0, &dlg, [&] {
            openWhileWaiting = dlg.isVisible();
            lookup.answer(0, HostAddresses{{QHostAddress::LocalHost}, {}});
        });
    });
    ASSERT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_TRUE(openWhileWaiting);
    expectTarget("relay.invalid", listener.port());
}

} // namespace
