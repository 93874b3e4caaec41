// What the terminal's view shows of txtTerm and what the operator can do in it: line breaks on
// screen, no wrapping, both scroll bars, the text colour, and the operator's clicks, drags, keys,
// input method, wheel, copy and paste, all kept in the exact text of the buffer.

#include "app/TerminalScreen.h"

#include "receive/ReceivePath.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestDirs.h"
#include "tests/terminal/QStringPrinter.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>
#include <QWheelEvent>

#include <functional>
#include <gtest/gtest.h>

namespace {

const QString report = QStringLiteral("12|5|256000|-128000|A|x3|hello");

void press(QWidget& widget, int key, const QString& text = QString(),
           Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&widget, &up);
}

void type(QWidget& widget, const QString& text)
{
    for (const QChar c : text)
        press(widget, c.toUpper().unicode(), QString(c));
}

// A mouse event on the view's text area at point (viewport coordinates).
void mouse(TerminalScreen& screen, QEvent::Type type, const QPoint& point,
           Qt::MouseButton button = Qt::LeftButton,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* const area = screen.viewport();
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, point, area->mapToGlobal(point), button, held, modifiers);
    QApplication::sendEvent(area, &event);
}

// Serves events until the condition holds or five seconds pass.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 5000)
            return false;
        QEventLoop pause;
        QTimer::singleShot(5, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

// The middle of the character at position (its left half ends before it, so a click there
// places the caret before it).
QPoint before(TerminalScreen& screen, int position)
{
    const QRect caret = screen.caretRect(position);
    return QPoint(caret.left() + 1, caret.center().y());
}

QString latin1()
{
    QString text;
    for (int c = 0x20; c <= 0xff; ++c)
        text += QChar(char16_t(c));
    return text;
}

class TerminalScreenTest : public ::testing::Test
{
protected:
    void append(const QString& text)
    {
        ASSERT_FALSE(edit.setSelStart(edit.length()));
        edit.setSelText(text);
    }

    void select(int start, int count)
    {
        ASSERT_FALSE(edit.setSelStart(start));
        ASSERT_FALSE(edit.setSelLength(count));
    }

    void showFocused()
    {
        screen.resize(400, 200);
        screen.show();
        screen.activateWindow();
        screen.setFocus();
        ASSERT_TRUE(waitFor([this] { return screen.hasFocus() && !screen.framePending(); }));
    }

    TerminalBuffer edit;
    TerminalScreen screen{edit};
};

struct Shown
{
    TerminalBuffer text;
    TerminalScreen screen{text};
};

TEST_F(TerminalScreenTest, lfAndCrLfShowAsLineBreaksAndALoneCrDoesNot)
{
    struct Case
    {
        QString text;
        int lines;
    };
    const Case cases[] = {
        {QStringLiteral("a\nb"), 2},       {QStringLiteral("a\r\nb"), 2},
        {QStringLiteral("a\rb"), 1},       {QStringLiteral("a\r\r\nb\r"), 2},
        {QStringLiteral("a\n\r\nb\n"), 4}, {QStringLiteral("\b\r") + QChar(0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toUtf8().toHex().toStdString());
        Shown whole;
        whole.text.setSelText(c.text);
        EXPECT_EQ(whole.screen.lineCount(), c.lines);
        // A CR LF pair split over two writes is still one line break.
        Shown pieces;
        for (const QChar ch : c.text) {
            ASSERT_FALSE(pieces.text.setSelStart(pieces.text.length()));
            pieces.text.setSelText(QString(ch));
        }
        EXPECT_EQ(pieces.screen.lineCount(), c.lines);
        EXPECT_EQ(pieces.text.text(), c.text);
    }
}

// Each report line is the received line, ending in CR LF, and one LF more: that LF shows as
// nothing, so each report takes one line. Every other LF, and each CR LF, is one line break.
TEST_F(TerminalScreenTest, anLfRightAfterCrLfShowsAsNothingAndEveryOtherLfBreaksTheLine)
{
    struct Case
    {
        QString text;
        int lines;
    };
    const Case cases[] = {
        {QStringLiteral("one\r\n\ntwo\r\n\nthree\r\n\n"), 4},
        {QStringLiteral("line\r\n"), 2},
        {QStringLiteral("a\nb"), 2},
        {QStringLiteral("a\n\nb"), 3},
        {QStringLiteral("\r\n\n\n"), 3},
        {QStringLiteral("a\r\n\n\nb"), 3},
        {QStringLiteral("\n\r\n\n"), 3},
        {QStringLiteral("a\r\r\n\nb"), 2},
        {QStringLiteral("\r\n\r\n\n"), 3},
        {QStringLiteral("a\n\r\nb\r\n\n\r\n\n\n"), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toUtf8().toHex().toStdString());
        Shown whole;
        whole.text.setSelText(c.text);
        // Written one character at a time at the end, and one at a time at the start (so the CR LF
        // arrives in front of an LF already shown).
        Shown forwards;
        Shown backwards;
        for (qsizetype i = 0; i < c.text.size(); ++i) {
            ASSERT_FALSE(forwards.text.setSelStart(forwards.text.length()));
            forwards.text.setSelText(QString(c.text.at(i)));
            // Line by line as the text grows: the lines of the same text written at once.
            Shown prefix;
            prefix.text.setSelText(c.text.left(i + 1));
            ASSERT_EQ(forwards.screen.lineCount(), prefix.screen.lineCount()) << i;
            ASSERT_FALSE(backwards.text.setSelStart(0));
            backwards.text.setSelText(QString(c.text.at(c.text.size() - 1 - i)));
        }
        for (Shown* terminal : {&whole, &forwards, &backwards}) {
            EXPECT_EQ(terminal->screen.lineCount(), c.lines);
            EXPECT_EQ(terminal->text.text(), c.text);
        }
    }
}

TEST_F(TerminalScreenTest, reportsWithCrLfFromTheReceivePathTakeOneLineEach)
{
    TestDirs dirs;
    ManualClock clock;
    ReceiveState state;
    ReceiveContext context;
    context.clock = &clock;
    context.directory = dirs.workDir();

    const QString line = report + QStringLiteral("\r\n");
    ShowReceivedText(edit, line + line + line, state, context);
    EXPECT_EQ(screen.lineCount(), 4);
    EXPECT_TRUE(edit.text().startsWith(line));
}

TEST_F(TerminalScreenTest, aCrAndAHiddenLfTakeNoRoomOnTheLine)
{
    screen.show();
    append(QStringLiteral("ab\r\r\rcd\r\n\nef"));
    const int beforeCrs = screen.caretRect(2).x();
    EXPECT_EQ(screen.caretRect(5).x(), beforeCrs);

    const QRect beforeLf = screen.caretRect(9); // the start of the next line, before the hidden LF
    EXPECT_EQ(screen.caretRect(10), beforeLf);
    EXPECT_EQ(screen.caretRect(0).x(), beforeLf.x());
    EXPECT_GT(beforeLf.y(), screen.caretRect(0).y());
}

// The LFs just after an edit show by the characters now before them.
TEST_F(TerminalScreenTest, replacingTextMapsTheLfsAfterItAgain)
{
    struct Case
    {
        QString text;
        int start;
        int count;
        QString replacement;
        int lines;
    };
    const Case cases[] = {
        {QStringLiteral("a\r\n\nb"), 0, 2, QStringLiteral("x"), 3},      // CR gone: LF LF
        {QStringLiteral("a\r\n\nb"), 2, 1, QString(), 2},                // CR LF b
        {QStringLiteral("ab\n\nc"), 1, 1, QStringLiteral("\r"), 2},      // now CR LF LF
        {QStringLiteral("a\n\nb"), 1, 0, QStringLiteral("\r"), 2},       // a CR in front
        {QStringLiteral("a\r\n\n\nb"), 1, 1, QStringLiteral("\r\r"), 3}, // still CR LF LF
        {QStringLiteral("\n\nb"), 0, 0, QStringLiteral("\r\n"), 3},      // CR LF LF LF b
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toUtf8().toHex().toStdString());
        Shown terminal;
        terminal.text.setSelText(c.text);
        ASSERT_GT(terminal.screen.lineCount(), 0); // the view has made its lines
        ASSERT_FALSE(terminal.text.setSelStart(c.start));
        ASSERT_FALSE(terminal.text.setSelLength(c.count));
        terminal.text.setSelText(c.replacement);
        EXPECT_EQ(terminal.text.text(), QString(c.text).replace(c.start, c.count, c.replacement));
        EXPECT_EQ(terminal.screen.lineCount(), c.lines);
        EXPECT_EQ(terminal.text.selStart(), c.start + c.replacement.size());
    }
}

// A cut that leaves an LF at the very start leaves it a line break.
TEST_F(TerminalScreenTest, cutBeforeAHiddenLfMakesItALineBreak)
{
    const QString text = QStringLiteral("a\r\n\nb\r\n\nc");
    for (const auto& [count, lines] : {std::pair{1, 3}, std::pair{2, 4}, std::pair{3, 3}}) {
        SCOPED_TRACE(count);
        Shown terminal;
        terminal.text.setSelText(text);
        ASSERT_EQ(terminal.screen.lineCount(), 3);
        terminal.text.removeLeading(count);
        EXPECT_EQ(terminal.text.text(), text.mid(count));
        EXPECT_EQ(terminal.screen.lineCount(), lines);
        EXPECT_EQ(terminal.text.selStart(), terminal.text.length());
    }
}

// After cuts of the oldest characters among many appends, the lines are those of the same text
// written at once, each starting where it should.
TEST_F(TerminalScreenTest, cutsAmongAppendsLeaveTheLinesOfTheTextAsItStands)
{
    for (const QString& ending : {QStringLiteral("\r\n"), QStringLiteral("\r\n\n")}) {
        SCOPED_TRACE(ending.size());
        Shown terminal;
        for (int i = 0; i < 3000; ++i) {
            ASSERT_FALSE(terminal.text.setSelStart(terminal.text.length()));
            terminal.text.setSelText(QStringLiteral("line %1").arg(i) + ending);
            if (i % 7 == 0) {
                ASSERT_GT(terminal.screen.lineCount(), 0); // the view takes the change now
            }
            if (terminal.text.length() > 16000)
                terminal.text.removeLeading(4096 + i % 5);
        }
        Shown fresh;
        fresh.text.setSelText(terminal.text.text());
        ASSERT_EQ(terminal.screen.lineCount(), fresh.screen.lineCount());
        for (int line = 0; line < fresh.screen.lineCount(); ++line)
            ASSERT_EQ(terminal.screen.lineStart(line), fresh.screen.lineStart(line)) << line;
    }
}

// A line is measured from its characters until it is first painted; shaped, it is exactly as tall:
// the LF's stand-in (a glyph of another font) makes a line taller, the CR's, BS, NUL and the
// Latin-1 letters do not.
TEST_F(TerminalScreenTest, aLineMeasuredByItsCharactersIsAsTallAsShaped)
{
    for (const QString& family :
         {QApplication::font().family(), QStringLiteral("DejaVu Sans Mono")}) {
        SCOPED_TRACE(family.toStdString());
        Shown terminal;
        terminal.screen.setFont(QFont(family));
        terminal.text.setSelText(QStringLiteral("plain\r\n\n") + report + QStringLiteral("\r\n\n") +
                                 QStringLiteral("a\rb\b") + QChar(0) + QStringLiteral("c\n") +
                                 latin1() + QStringLiteral("\n\n\r\n\nend\ttab\n") +
                                 QStringLiteral("\u4e2d\u6587\n") + QStringLiteral("last"));
        std::vector<int> measured;
        for (int line = 0; line < terminal.screen.lineCount(); ++line)
            measured.push_back(terminal.screen.lineHeight(line));
        for (int line = 0; line < terminal.screen.lineCount(); ++line) {
            SCOPED_TRACE(line);
            (void)terminal.screen.caretRect(terminal.screen.lineStart(line)); // shapes the line
            EXPECT_EQ(terminal.screen.lineHeight(line), measured[size_t(line)]);
        }
    }
}

TEST_F(TerminalScreenTest, operatorDeletingTheCrOfCrLfLfMakesTheLfsLineBreaks)
{
    append(QStringLiteral("ab\r\n\n\ncd"));
    ASSERT_EQ(screen.lineCount(), 3);
    ASSERT_FALSE(edit.setSelStart(3));
    press(screen, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("ab\n\n\ncd"));
    EXPECT_EQ(screen.lineCount(), 4);
    EXPECT_EQ(edit.selStart(), 2);

    // Typing the LF that follows a CR LF hides it, like a received one.
    Shown typed;
    typed.text.setSelText(QStringLiteral("ab\r\n"));
    press(typed.screen, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(typed.text.text(), QStringLiteral("ab\r\n\n"));
    EXPECT_EQ(typed.screen.lineCount(), 2);
    EXPECT_EQ(typed.text.selStart(), 5);
    type(typed.screen, QStringLiteral("x"));
    EXPECT_EQ(typed.text.text(), QStringLiteral("ab\r\n\nx"));
}

TEST_F(TerminalScreenTest, operatorDeletingTheLfOfCrLfLfShowsTheNextLfAsTheBreak)
{
    append(QStringLiteral("ab\r\n\ncd"));
    select(3, 1);
    press(screen, Qt::Key_Delete);
    EXPECT_EQ(edit.text(), QStringLiteral("ab\r\ncd"));
    EXPECT_EQ(screen.lineCount(), 2);
    EXPECT_EQ(edit.selStart(), 3);
}

TEST_F(TerminalScreenTest, aLongLineScrollsSidewaysInsteadOfWrapping)
{
    screen.resize(200, 120);
    screen.show();
    append(QString(500, QLatin1Char('x')) + QStringLiteral("\r\n"));
    ASSERT_TRUE(waitFor([this] { return !screen.framePending(); }));
    EXPECT_EQ(screen.lineCount(), 2);
    QScrollBar* const sideways = screen.horizontalScrollBar();
    EXPECT_GT(sideways->maximum(), 0);
    // The bar moves the text: the point at the left edge is further along the line.
    const int atLeft = screen.positionAt(QPoint(TerminalScreen::margin, 8));
    sideways->setValue(sideways->maximum());
    EXPECT_GT(screen.positionAt(QPoint(TerminalScreen::margin, 8)), atLeft + 20);
    EXPECT_EQ(screen.caretRect(0).x(), TerminalScreen::margin - sideways->maximum());
}

TEST_F(TerminalScreenTest, bothScrollBarsAreShownEvenWhenEmpty)
{
    screen.resize(300, 200);
    screen.show();
    QApplication::processEvents();
    EXPECT_TRUE(screen.verticalScrollBar()->isVisible());
    EXPECT_TRUE(screen.horizontalScrollBar()->isVisible());
}

TEST_F(TerminalScreenTest, textIsEditableAndUnlimited)
{
    EXPECT_FALSE(screen.isReadOnly());
    EXPECT_EQ(screen.font(), QApplication::font(&screen));
    append(QString(40000, QLatin1Char('y')));
    EXPECT_EQ(edit.length(), 40000); // only the receive path bounds the text
}

// Every painted pixel of the text is the blue, or the blue blended into the white background.
TEST_F(TerminalScreenTest, textColourPaintsTheWholeTextBlue)
{
    const QColor blue(0, 0, 255);
    screen.resize(300, 200);
    append(QStringLiteral("HHHH IIII\r\n"));
    screen.setTextColour(blue);
    append(QStringLiteral("HHHH IIII\r\n")); // written after the colour was set
    EXPECT_EQ(screen.textColour(), blue);
    screen.show();
    ASSERT_TRUE(waitFor([this] { return !screen.framePending(); }));
    const QImage image = screen.viewport()->grab().toImage();
    const QColor background = image.pixelColor(image.width() - 2, image.height() - 2);
    int fullBlue = 0;
    int other = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel == background)
                continue;
            if (pixel == blue)
                ++fullBlue;
            else if (pixel.red() != pixel.green() || pixel.blue() < pixel.red())
                ++other;
        }
    }
    EXPECT_GT(fullBlue, 20);
    EXPECT_EQ(other, 0);
}

TEST_F(TerminalScreenTest, operatorTypingStaysInTheTextAndTheNextLineStillGoesAtTheEnd)
{
    TestDirs dirs;
    ManualClock clock;
    ReceiveState state;
    ReceiveContext context;
    context.clock = &clock;
    context.directory = dirs.workDir();

    append(QStringLiteral("first\r\n"));
    ASSERT_FALSE(edit.setSelStart(2));
    type(screen, QStringLiteral("xy"));
    EXPECT_EQ(edit.text(), QStringLiteral("fixyrst\r\n"));
    EXPECT_EQ(edit.selStart(), 4);

    ShowReceivedText(edit, report + QStringLiteral("\r"), state, context);
    ShowReceivedText(edit, QString(), state, context); // the line goes quiet: the report goes out
    EXPECT_EQ(edit.text(), QStringLiteral("fixyrst\r\n") + report + QStringLiteral("\r\n"));
    EXPECT_EQ(edit.selStart(), edit.length());
    EXPECT_EQ(screen.lineCount(), 3);
}

TEST_F(TerminalScreenTest, operatorBackspaceTakesTheLineBreakThenTheHiddenCr)
{
    append(QStringLiteral("ab\r\ncd"));
    ASSERT_FALSE(edit.setSelStart(4));
    press(screen, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("ab\rcd"));
    press(screen, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("abcd"));
    press(screen, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(edit.text(), QStringLiteral("ab\ncd"));
    EXPECT_EQ(edit.selStart(), 3);
    EXPECT_EQ(screen.lineCount(), 2);
}

TEST_F(TerminalScreenTest, operatorDeletingASelectionKeepsTheOtherCharactersExact)
{
    const QString text = QStringLiteral("one\r\ntwo\b") + QChar(0) + QStringLiteral("\r\nthree\r");
    for (const auto& [start, count] : {std::pair{2, 5}, std::pair{0, 4}, std::pair{4, 11}}) {
        SCOPED_TRACE(start);
        for (const int key : {int(Qt::Key_Delete), int(Qt::Key_Backspace)}) {
            Shown terminal;
            terminal.text.setSelText(text);
            ASSERT_FALSE(terminal.text.setSelStart(start));
            ASSERT_FALSE(terminal.text.setSelLength(count));
            press(terminal.screen, key);
            EXPECT_EQ(terminal.text.text(), QString(text).remove(start, count));
            EXPECT_EQ(terminal.text.selStart(), start);
        }
    }
}

TEST_F(TerminalScreenTest, copyCarriesTheExactCharactersAndPasteKeepsThem)
{
    const QString text = QStringLiteral("a\r\n\nb\rc") + QChar(0) + QStringLiteral("\b\n");
    append(text);
    select(3, 1); // the hidden LF
    screen.copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("\n"));
    select(0, text.size());
    press(screen, Qt::Key_C, QString(), Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), text);

    ASSERT_FALSE(edit.setSelStart(edit.length()));
    press(screen, Qt::Key_V, QString(), Qt::ControlModifier);
    EXPECT_EQ(edit.text(), text + text);
    EXPECT_EQ(screen.lineCount(), 5);
}

TEST_F(TerminalScreenTest, tabIsTypedAsATabAndDoesNotMoveTheFocus)
{
    showFocused();
    append(QStringLiteral("a"));
    press(screen, Qt::Key_Tab, QStringLiteral("\t"));
    EXPECT_EQ(edit.text(), QStringLiteral("a\t"));
    EXPECT_TRUE(screen.hasFocus());
}

TEST_F(TerminalScreenTest, undoDoesNotTakeBackReceivedLines)
{
    append(QStringLiteral("line\r\n"));
    type(screen, QStringLiteral("z"));
    press(screen, Qt::Key_Z, QString(), Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QStringLiteral("line\r\nz"));
}

TEST_F(TerminalScreenTest, aClickPlacesTheCaretAndADragSelects)
{
    showFocused();
    append(QStringLiteral("first line\r\n\nsecond line\r\n\nthird"));
    const int second = 13; // the s of "second", after the LF that shows as nothing
    mouse(screen, QEvent::MouseButtonPress, before(screen, second + 3));
    mouse(screen, QEvent::MouseButtonRelease, before(screen, second + 3));
    EXPECT_EQ(edit.selStart(), second + 3);
    EXPECT_EQ(edit.selLength(), 0);

    // Down on "first", dragged to the middle of "second": the anchor stays where it went down.
    mouse(screen, QEvent::MouseButtonPress, before(screen, 2));
    mouse(screen, QEvent::MouseMove, before(screen, 7));
    EXPECT_EQ(edit.text().mid(edit.selStart(), edit.selLength()), QStringLiteral("rst l"));
    mouse(screen, QEvent::MouseMove, before(screen, second + 4));
    mouse(screen, QEvent::MouseButtonRelease, before(screen, second + 4));
    EXPECT_EQ(edit.selStart(), 2);
    EXPECT_EQ(edit.text().mid(edit.selStart(), edit.selLength()),
              QStringLiteral("rst line\r\n\nseco"));
    EXPECT_EQ(edit.caret(), second + 4);

    // Shift and a click extend the selection from its anchor; a click past a line's end puts the
    // caret at that end: after its CR, before its LF.
    mouse(screen, QEvent::MouseButtonPress, before(screen, 0), Qt::LeftButton, Qt::ShiftModifier);
    mouse(screen, QEvent::MouseButtonRelease, before(screen, 0), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(edit.selStart(), 0);
    EXPECT_EQ(edit.selLength(), 2);
    const QPoint pastTheEnd(screen.viewport()->width() - 5, before(screen, second).y());
    mouse(screen, QEvent::MouseButtonPress, pastTheEnd);
    mouse(screen, QEvent::MouseButtonRelease, pastTheEnd);
    EXPECT_EQ(edit.selStart(), second + 12);
}

TEST_F(TerminalScreenTest, shiftAndTheArrowKeysSelectAndTheArrowsAloneMoveTheCaret)
{
    QFont monospace(QStringLiteral("DejaVu Sans Mono")); // a column is a column on every line
    screen.setFont(monospace);
    showFocused();
    append(QStringLiteral("abc\r\ndefgh\r\nij"));
    struct Step
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        int caret;
        int anchor;
    };
    ASSERT_FALSE(edit.setSelStart(6)); // before the e
    const Step steps[] = {
        {Qt::Key_Right, Qt::ShiftModifier, 7, 6},
        {Qt::Key_Right, Qt::ShiftModifier, 8, 6},
        {Qt::Key_Left, Qt::NoModifier, 6, 6}, // the selection collapses to its start
        {Qt::Key_Left, Qt::ShiftModifier, 5, 6},
        {Qt::Key_Left, Qt::ShiftModifier, 4, 6}, // the first line's end, before its LF
        {Qt::Key_Up, Qt::ShiftModifier, 0, 6},   // from the first line: to the start
        {Qt::Key_Down, Qt::NoModifier, 5, 5},
        {Qt::Key_End, Qt::ShiftModifier, 11, 5},
        {Qt::Key_Down, Qt::ShiftModifier, 14, 5}, // a shorter line: its end
        {Qt::Key_Home, Qt::NoModifier, 12, 12},
        {Qt::Key_Right, Qt::NoModifier, 13, 13},
        {Qt::Key_Up, Qt::NoModifier, 6, 6}, // the same column one line up
        {Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier, 14, 6},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key | step.modifiers).toString().toStdString());
        press(screen, step.key, QString(), step.modifiers);
        EXPECT_EQ(edit.caret(), step.caret);
        EXPECT_EQ(edit.anchor(), step.anchor);
    }
    press(screen, Qt::Key_A, QString(), Qt::ControlModifier);
    EXPECT_EQ(edit.selStart(), 0);
    EXPECT_EQ(edit.selLength(), edit.length());
}

TEST_F(TerminalScreenTest, aDoubleClickSelectsTheWordAndADragAfterItGrowsByWords)
{
    showFocused();
    append(report + QStringLiteral("\r\n\n") + QStringLiteral("ERROR >one two three\n"));
    const int field = int(report.indexOf(QStringLiteral("256000")));
    mouse(screen, QEvent::MouseButtonPress, before(screen, field + 2));
    mouse(screen, QEvent::MouseButtonRelease, before(screen, field + 2));
    mouse(screen, QEvent::MouseButtonDblClick, before(screen, field + 2));
    EXPECT_EQ(edit.text().mid(edit.selStart(), edit.selLength()), QStringLiteral("256000"));
    mouse(screen, QEvent::MouseButtonRelease, before(screen, field + 2));

    const int line = int(report.size()) + 3;
    const int two = line + 11;
    mouse(screen, QEvent::MouseButtonPress, before(screen, two));
    mouse(screen, QEvent::MouseButtonRelease, before(screen, two));
    mouse(screen, QEvent::MouseButtonDblClick, before(screen, two + 1));
    mouse(screen, QEvent::MouseMove, before(screen, two + 6)); // into "three"
    mouse(screen, QEvent::MouseButtonRelease, before(screen, two + 6));
    EXPECT_EQ(edit.text().mid(edit.selStart(), edit.selLength()), QStringLiteral("two three"));
}

TEST_F(TerminalScreenTest, theContextMenuHasTheTextControlsItemsAndItsCopyCopies)
{
    showFocused();
    append(QStringLiteral("one\r\n\ntwo"));
    QApplication::clipboard()->clear();
    struct Item
    {
        const char* name;
        QString text;
        bool enabledWithSelection;
    };
    const Item items[] = {
        {"edit-undo", QStringLiteral("&Undo\tCtrl+Z"), false},
        {"edit-redo", QStringLiteral("&Redo\tCtrl+Y"), false},
        {"edit-cut", QStringLiteral("Cu&t\tCtrl+X"), true},
        {"edit-copy", QStringLiteral("&Copy\tCtrl+C"), true},
        {"edit-paste", QStringLiteral("&Paste\tCtrl+V"), false}, // the clipboard is empty
        {"edit-delete", QStringLiteral("Delete"), true},
        {"select-all", QStringLiteral("Select All\tCtrl+A"), true},
    };
    for (const bool withSelection : {false, true}) {
        SCOPED_TRACE(withSelection);
        if (withSelection)
            select(1, 6); // "ne\r\n\nt"
        std::unique_ptr<QMenu> menu(screen.createContextMenu());
        QStringList shown;
        for (QAction* action : menu->actions())
            shown << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
        EXPECT_EQ(shown, QStringList({"edit-undo", "edit-redo", "-", "edit-cut", "edit-copy",
                                      "edit-paste", "edit-delete", "-", "select-all"}));
        for (const Item& item : items) {
            SCOPED_TRACE(item.name);
            auto* action = menu->findChild<QAction*>(QLatin1String(item.name));
            ASSERT_NE(action, nullptr);
            EXPECT_EQ(action->text(), item.text);
            const bool enabled = item.enabledWithSelection &&
                                 (withSelection || std::string(item.name) == "select-all");
            EXPECT_EQ(action->isEnabled(), enabled);
        }
        if (withSelection) {
            menu->findChild<QAction*>(QStringLiteral("edit-copy"))->trigger();
            EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("ne\r\n\nt"));
        }
    }
    // With text on the clipboard, paste is offered and puts it at the caret.
    ASSERT_FALSE(edit.setSelStart(edit.length()));
    std::unique_ptr<QMenu> menu(screen.createContextMenu());
    QAction* const paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"));
    ASSERT_TRUE(paste->isEnabled());
    paste->trigger();
    EXPECT_EQ(edit.text(), QStringLiteral("one\r\n\ntwone\r\n\nt"));
}

TEST_F(TerminalScreenTest, keysFromAnInputMethodGoInAtTheCaret)
{
    showFocused();
    append(QStringLiteral("ab\r\n"));
    ASSERT_FALSE(edit.setSelStart(1));
    QInputMethodEvent composing(QStringLiteral("\u00e9"), {});
    QApplication::sendEvent(&screen, &composing);
    EXPECT_EQ(edit.text(), QStringLiteral("ab\r\n")); // composing is not yet text
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("\u00e9\u00ff"));
    QApplication::sendEvent(&screen, &committed);
    EXPECT_EQ(edit.text(), QStringLiteral("a\u00e9\u00ffb\r\n"));
    EXPECT_EQ(edit.selStart(), 3);
    // A replacement of the character before the caret, as input methods make.
    QInputMethodEvent replacing;
    replacing.setCommitString(QStringLiteral("Y"), -1, 1);
    QApplication::sendEvent(&screen, &replacing);
    EXPECT_EQ(edit.text(), QStringLiteral("a\u00e9Yb\r\n"));
    EXPECT_TRUE(screen.inputMethodQuery(Qt::ImEnabled).toBool());
    EXPECT_EQ(screen.inputMethodQuery(Qt::ImCursorPosition).toInt(), 3);
    EXPECT_EQ(screen.inputMethodQuery(Qt::ImCursorRectangle).toRect(), screen.caretRect(3));
}

TEST_F(TerminalScreenTest, theWheelAndTheVerticalBarScrollTheLines)
{
    showFocused();
    for (int i = 0; i < 60; ++i)
        append(QStringLiteral("%1|5|256000|-128000|A|x3|line\r\n\n").arg(i));
    ASSERT_TRUE(waitFor([this] { return !screen.framePending(); }));
    QScrollBar* const bar = screen.verticalScrollBar();
    // The view followed the caret to the end (as a plain text edit does, it may stop a line short
    // of the bar's maximum: the bar keeps the bottom margin free below the last line).
    ASSERT_GE(bar->value(), bar->maximum() - 1);
    ASSERT_GT(bar->value(), 0);
    ASSERT_TRUE(screen.viewport()->rect().contains(screen.caretRect(edit.caret())));
    const int top = bar->value();
    const QPoint middle = screen.viewport()->rect().center();
    QWheelEvent up(middle, screen.viewport()->mapToGlobal(middle), QPoint(), QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(screen.viewport(), &up);
    EXPECT_EQ(bar->value(), top - QApplication::wheelScrollLines());
    // The line at the view's top is the bar's value.
    EXPECT_EQ(screen.lineOf(screen.positionAt(QPoint(10, 1))), bar->value());
    bar->setValue(0);
    EXPECT_EQ(screen.lineOf(screen.positionAt(QPoint(10, 1 + TerminalScreen::margin))), 0);
    EXPECT_EQ(screen.caretRect(0).top(), TerminalScreen::margin);
}

TEST_F(TerminalScreenTest, theCaretBlinksWhileFocusedAndHasNoTimerWithoutTheFocus)
{
    if (QGuiApplication::styleHints()->cursorFlashTime() < 2)
        GTEST_SKIP() << "the platform does not blink the caret";
    showFocused();
    append(QStringLiteral("text"));
    ASSERT_TRUE(screen.caretShown());
    ASSERT_TRUE(waitFor([this] { return !screen.caretShown(); })); // it blinks
    ASSERT_TRUE(waitFor([this] { return screen.caretShown(); }));

    struct TimerCount : QObject
    {
        int ticks = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            ticks += event->type() == QEvent::Timer ? 1 : 0;
            return false;
        }
    } ticks;
    screen.installEventFilter(&ticks);
    ASSERT_TRUE(waitFor([&] { return ticks.ticks > 0; })); // the blink timer runs on the view
    QWidget other;
    other.show();
    other.activateWindow();
    other.setFocus();
    ASSERT_TRUE(waitFor([this] { return !screen.hasFocus(); }));
    EXPECT_FALSE(screen.caretShown());
    EXPECT_FALSE(screen.caretBlinks());
}

} // namespace
