// Centring windows on the screen by their outer frame: the arithmetic, the main window at
// start-up, and the second centring once a window manager has told the frame.

#include "ui/WindowCentring.h"

#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedPrompts.h"
#include "tests/support/TestDirs.h"
#include "app/frmTerminal.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

TEST(CentredTopLeft, centresTheOuterSizeOnTheArea)
{
    struct Case
    {
        QRect area;
        QSize outer;
        QPoint topLeft;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, {480, 360}, {720, 360}},
        // A title bar of 24 px: the frame stands 12 px higher than by the client size alone.
        {{0, 0, 1920, 1080}, {480, 384}, {720, 348}},
        {{0, 0, 1920, 1080}, {481, 361}, {719, 359}},     // an odd remainder: half a pixel dropped
        {{1920, 0, 1280, 1024}, {400, 300}, {2360, 362}}, // a second screen to the right
        {{0, 200, 800, 600}, {800, 600}, {0, 200}},       // exactly the area
        {{0, 0, 800, 600}, {1000, 700}, {-100, -50}},     // larger: out on both sides alike
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outer.width() << "x" << c.outer.height() << " on "
                                        << c.area.x() << "," << c.area.y());
        EXPECT_EQ(CentredTopLeft(c.area, c.outer), c.topLeft);
    }
}

QPoint centreFor(const QWidget& window)
{
    return CentredTopLeft(window.screen()->geometry(), window.frameGeometry().size());
}

TEST(WindowCentring, startUpCentresTheMainWindowByItsFrame)
{
    TestDirs dirs;
    PtyPair pty;
    ASSERT_TRUE(dirs.writeSettingsFile(
        QStringLiteral("[Ports]\nCom1=%1\n").arg(pty.devicePath()).toUtf8()));
    ScriptedPrompts prompts;
    frmTerminal::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.endProgram = [] {};
    frmTerminal w(hooks);
    w.Form_Load();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // The frame is more than the client area, and it is the frame that is centred.
    ASSERT_GT(w.frameGeometry().height(), w.geometry().height());
    EXPECT_EQ(w.frameGeometry().topLeft(), centreFor(w));
}

TEST(WindowCentring, aFrameToldAfterShowingCentresTheWindowAgain)
{
    // As under a window manager: centred while no frame was known, then shown with one.
    QDialog window;
    window.resize(300, 200);
    window.move(CentredTopLeft(window.screen()->geometry(), window.size()));
    new WindowCentringDetail::RecentreWhenFrameKnown(window, QMargins());
    ASSERT_TRUE(WindowCentringDetail::RecentreWhenFrameKnown::watches(window));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_FALSE(window.windowHandle()->frameMargins().isNull());
    EXPECT_EQ(window.frameGeometry().topLeft(), centreFor(window));

    // Once is enough: moving the window later leaves it where it was put.
    EXPECT_FALSE(WindowCentringDetail::RecentreWhenFrameKnown::watches(window));
    QCoreApplication::processEvents();
    window.move(10, 20);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.frameGeometry().topLeft(), QPoint(10, 20));
}

TEST(WindowCentring, aWindowWhoseFrameIsKnownIsCentredAtOnceAndOnlyThen)
{
    QDialog window;
    window.resize(333, 222);
    CentreOnScreen(window);
    EXPECT_EQ(window.frameGeometry().topLeft(), centreFor(window));
    EXPECT_FALSE(WindowCentringDetail::RecentreWhenFrameKnown::watches(window));
}

} // namespace
