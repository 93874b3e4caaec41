// What only the widget txtTerm has: line breaks on screen, no wrapping, both scroll bars, the text
// colour, and the operator's typing, deleting, copying and pasting kept in the exact text.

#include "app/TerminalEdit.h"

#include "receive/ReceivePath.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestDirs.h"
#include "tests/terminal/QStringPrinter.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace {

const QString report = QStringLiteral("12|5|256000|-128000|A|x3|hello");

// Sends a key down and up straight to the widget. sendEvent returns after the event is handled, so
// a test can check the text on its next line, and the events can live on the stack.
void press(QWidget& widget, int key, const QString& text = QString(),
           Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&widget, &up);
}

// Qt's key codes for the letters are their upper-case character codes, so x is sent as Qt::Key_X
// with the text "x".
void type(QWidget& widget, const QString& text)
{
    for (const QChar c : text)
        press(widget, c.toUpper().unicode(), QString(c));
}

class TerminalEditTest : public ::testing::Test
{
protected:
    // setSelText replaces the selection at the caret, so the caret goes to the end first. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    void append(const QString& text)
    {
        ASSERT_FALSE(edit.setSelStart(edit.length()));
        edit.setSelText(text);
    }

    // The start must be set before the length, since the length counts from the start.
    void select(int start, int count)
    {
        ASSERT_FALSE(edit.setSelStart(start));
        ASSERT_FALSE(edit.setSelLength(count));
    }

    TerminalEdit edit;
};

TEST_F(TerminalEditTest, lfAndCrLfShowAsLineBreaksAndALoneCrDoesNot)
{
    struct Case
    {
        QString text;
        int lines;
    };
    // Worked example: in "a\n\r\nb\n" the LF, the CR LF and the last LF each break the line, which
    // makes four lines, the last one empty.
    const Case cases[] = {
        {QStringLiteral("a\nb"), 2},       {QStringLiteral("a\r\nb"), 2},
        {QStringLiteral("a\rb"), 1},       {QStringLiteral("a\r\r\nb\r"), 2},
        {QStringLiteral("a\n\r\nb\n"), 4}, {QStringLiteral("\b\r") + QChar(0), 1},
    };
    for (const Case& c : cases) {
        // The text is traced as hex because its control characters would not be readable in the
        // output.
        SCOPED_TRACE(c.text.toUtf8().toHex().toStdString());
        TerminalEdit whole;
        whole.setSelText(c.text);
        EXPECT_EQ(whole.document()->blockCount(), c.lines);
        // A CR LF pair split over two writes is still one line break.
        TerminalEdit pieces;
        // After each CR the widget holds a lone CR that breaks nothing; the LF written next has to
        // join it rather than add a break of its own.
        for (const QChar ch : c.text) {
            ASSERT_FALSE(pieces.setSelStart(pieces.length()));
            pieces.setSelText(QString(ch));
        }
        EXPECT_EQ(pieces.document()->blockCount(), c.lines);
        EXPECT_EQ(pieces.text(), c.text);
    }
}

// Each report line is the received line, ending in CR LF, and one LF more: that LF shows as
// nothing, so each report takes one line. Every other LF, and each CR LF, is one line break.
TEST_F(TerminalEditTest, anLfRightAfterCrLfShowsAsNothingAndEveryOtherLfBreaksTheLine)
{
    struct Case
    {
        QString text;
        int lines;
    };
    // The last case, counted: LF, CR LF, then b and CR LF are three breaks; the next LF is hidden;
    // CR LF is the fourth; one more LF is hidden and the last is the fifth, so six lines.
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
        TerminalEdit whole;
        whole.setSelText(c.text);
        // Written one character at a time at the end, and one at a time at the start (so the CR LF
        // arrives in front of an LF already shown).
        TerminalEdit forwards;
        TerminalEdit backwards;
        for (qsizetype i = 0; i < c.text.size(); ++i) {
            ASSERT_FALSE(forwards.setSelStart(forwards.length()));
            forwards.setSelText(QString(c.text.at(i)));
            ASSERT_FALSE(backwards.setSelStart(0));
            // Takes the characters from the last to the first, so the text comes out in its right
            // order. An LF already shown as a break must become hidden, or part of a pair, when a
            // CR or CR LF lands before it.
            backwards.setSelText(QString(c.text.at(c.text.size() - 1 - i)));
        }
        for (TerminalEdit* terminal : {&whole, &forwards, &backwards}) {
            EXPECT_EQ(terminal->document()->blockCount(), c.lines);
            EXPECT_EQ(terminal->text(), c.text);
            // Qt counts the final paragraph end as a character, hence the 1. The equality means
            // that each character, even a CR or a hidden LF, takes one document position, so
            // positions in the text and in the document are the same.
            EXPECT_EQ(terminal->length(), terminal->document()->characterCount() - 1);
        }
    }
}

TEST_F(TerminalEditTest, reportsWithCrLfFromTheReceivePathTakeOneLineEach)
{
    TestDirs dirs;
    ManualClock clock;
    ReceiveState state;
    ReceiveContext context;
    // The context keeps only a pointer to the clock, so the clock must live through the calls that
    // use the context.
    context.clock = &clock;
    context.directory = dirs.workDir();

    const QString line = report + QStringLiteral("\r\n");
    // Three whole lines come in one call; each must give one break, and the empty line after the
    // last makes the fourth block.
    ShowReceivedText(edit, line + line + line, state, context);
    EXPECT_EQ(edit.document()->blockCount(), 4);
    EXPECT_TRUE(edit.text().startsWith(line));
    EXPECT_EQ(edit.length(), edit.document()->characterCount() - 1);
}

TEST_F(TerminalEditTest, aCrAndAHiddenLfTakeNoRoomOnTheLine)
{
    edit.show();
    // Positions here: the three CRs are at 2 to 4, c is at 5, the CR LF at 7 and 8, the hidden LF
    // at 9 and e at 10. The cursor can use them directly, as the document has the same positions.
    append(QStringLiteral("ab\r\r\rcd\r\n\nef"));
    QTextCursor cursor = edit.textCursor();
    cursor.setPosition(2);
    const int beforeCrs = edit.cursorRect(cursor).x();
    cursor.setPosition(5);
    EXPECT_EQ(edit.cursorRect(cursor).x(), beforeCrs);

    cursor.setPosition(9); // the start of the next line, before the hidden LF
    const QRect beforeLf = edit.cursorRect(cursor);
    cursor.setPosition(10);
    // The caret before and after the hidden LF has the same rectangle, so stepping over that LF
    // does not move it on screen.
    EXPECT_EQ(edit.cursorRect(cursor), beforeLf);
    cursor.setPosition(0);
    EXPECT_EQ(edit.cursorRect(cursor).x(), beforeLf.x());
    EXPECT_GT(beforeLf.y(), edit.cursorRect(cursor).y());
}

// The LFs just after an edit show by the characters now before them.
TEST_F(TerminalEditTest, replacingTextMapsTheLfsAfterItAgain)
{
    struct Case
    {
        QString text;
        int start;
        int count;
        QString replacement;
        int lines;
    };
    // The fifth case, traced: the CR at 1 becomes two, giving "a\r\r\n\n\nb". The second CR pairs
    // with the first LF, the next LF is hidden and the last one breaks, so there are still three
    // lines.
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
        TerminalEdit terminal;
        terminal.setSelText(c.text);
        ASSERT_FALSE(terminal.setSelStart(c.start));
        ASSERT_FALSE(terminal.setSelLength(c.count));
        terminal.setSelText(c.replacement);
        // replace changes the string it is called on, so the expected text is built in a copy.
        EXPECT_EQ(terminal.text(), QString(c.text).replace(c.start, c.count, c.replacement));
        EXPECT_EQ(terminal.document()->blockCount(), c.lines);
        EXPECT_EQ(terminal.selStart(), c.start + c.replacement.size());
    }
}

// A cut that leaves an LF at the very start leaves it a line break.
TEST_F(TerminalEditTest, cutBeforeAHiddenLfMakesItALineBreak)
{
    const QString text = QStringLiteral("a\r\n\nb\r\n\nc");
    // A cut of 1 leaves the first CR LF whole: three lines. A cut of 2 takes its CR, so both LFs
    // break the line: four. A cut of 3 leaves one LF at the start, which now breaks: three.
    for (const auto& [count, lines] : {std::pair{1, 3}, std::pair{2, 4}, std::pair{3, 3}}) {
        SCOPED_TRACE(count);
        TerminalEdit terminal;
        terminal.setSelText(text);
        terminal.removeLeading(count);
        EXPECT_EQ(terminal.text(), text.mid(count));
        EXPECT_EQ(terminal.document()->blockCount(), lines);
        EXPECT_EQ(terminal.length(), terminal.document()->characterCount() - 1);
        // The caret was at the end after the write and must move back with the text when the front
        // is cut.
        EXPECT_EQ(terminal.selStart(), terminal.length());
    }
}

TEST_F(TerminalEditTest, operatorDeletingTheCrOfCrLfLfMakesTheLfsLineBreaks)
{
    append(QStringLiteral("ab\r\n\n\ncd"));
    ASSERT_EQ(edit.document()->blockCount(), 3);
    // Between the CR and its LF, so that Backspace takes the CR alone and leaves three LFs, none
    // of them after a CR LF.
    ASSERT_FALSE(edit.setSelStart(3));
    press(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("ab\n\n\ncd"));
    EXPECT_EQ(edit.document()->blockCount(), 4);
    EXPECT_EQ(edit.selStart(), 2);
    EXPECT_EQ(edit.length(), edit.document()->characterCount() - 1);

    // Typing the LF that follows a CR LF hides it, like a received one.
    TerminalEdit typed;
    typed.setSelText(QStringLiteral("ab\r\n"));
    // The key carries a CR as its text, as Return does in Qt, but an LF is what goes into the
    // text. The caret still moves on, from 4 to 5, though no new line appears.
    press(typed, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(typed.text(), QStringLiteral("ab\r\n\n"));
    EXPECT_EQ(typed.document()->blockCount(), 2);
    EXPECT_EQ(typed.selStart(), 5);
    type(typed, QStringLiteral("x"));
    EXPECT_EQ(typed.text(), QStringLiteral("ab\r\n\nx"));
}

TEST_F(TerminalEditTest, operatorDeletingTheLfOfCrLfLfShowsTheNextLfAsTheBreak)
{
    append(QStringLiteral("ab\r\n\ncd"));
    // Selects the LF of the pair. Once it is gone, the formerly hidden LF stands right after the
    // CR and forms the pair with it, so the line count stays at two.
    select(3, 1);
    press(edit, Qt::Key_Delete);
    EXPECT_EQ(edit.text(), QStringLiteral("ab\r\ncd"));
    EXPECT_EQ(edit.document()->blockCount(), 2);
    EXPECT_EQ(edit.selStart(), 3);
}

TEST_F(TerminalEditTest, aLongLineScrollsSidewaysInsteadOfWrapping)
{
    edit.resize(200, 120);
    edit.show();
    append(QString(500, QLatin1Char('x')) + QStringLiteral("\r\n"));
    // Lets the layout and the range of the scroll bars settle before they are read.
    QApplication::processEvents();
    EXPECT_EQ(edit.lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(edit.document()->firstBlock().layout()->lineCount(), 1);
    EXPECT_GT(edit.horizontalScrollBar()->maximum(), 0);
}

TEST_F(TerminalEditTest, bothScrollBarsAreShownEvenWhenEmpty)
{
    edit.resize(300, 200);
    edit.show();
    QApplication::processEvents();
    // By default Qt shows the bars only when the text needs them, which an empty text does not, so
    // this holds only if the widget asks for them at all times.
    EXPECT_TRUE(edit.verticalScrollBar()->isVisible());
    EXPECT_TRUE(edit.horizontalScrollBar()->isVisible());
}

TEST_F(TerminalEditTest, textIsEditableAndUnlimited)
{
    EXPECT_FALSE(edit.isReadOnly());
    // Zero is Qt's value for no limit; with any other the document would drop its oldest blocks by
    // itself.
    EXPECT_EQ(edit.maximumBlockCount(), 0);
    EXPECT_EQ(edit.font(), QApplication::font(&edit));
}

// Every painted pixel of the text is the blue, or the blue blended into the white background.
TEST_F(TerminalEditTest, textColourPaintsTheWholeTextBlue)
{
    const QColor blue(0, 0, 255);
    edit.resize(300, 200);
    append(QStringLiteral("HHHH IIII\r\n"));
    edit.setTextColour(blue);
    append(QStringLiteral("HHHH IIII\r\n")); // written after the colour was set
    EXPECT_EQ(edit.textColour(), blue);
    edit.show();
    QApplication::processEvents();
    const QImage image = edit.viewport()->grab().toImage();
    // Sampled near the bottom right corner, away from the two short lines at the top left.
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
    // Makes sure that text was really painted: an empty image would have no wrong pixels either.
    EXPECT_GT(fullBlue, 20);
    EXPECT_EQ(other, 0);
}

TEST_F(TerminalEditTest, operatorTypingStaysInTheTextAndTheNextLineStillGoesAtTheEnd)
{
    TestDirs dirs;
    ManualClock clock;
    ReceiveState state;
    ReceiveContext context;
    context.clock = &clock;
    context.directory = dirs.workDir();

    append(QStringLiteral("first\r\n"));
    ASSERT_FALSE(edit.setSelStart(2));
    type(edit, QStringLiteral("xy"));
    EXPECT_EQ(edit.text(), QStringLiteral("fixyrst\r\n"));
    // The caret is left in the middle of the first line, so the report below lands at the end only
    // if the receive path moves the caret there itself.
    EXPECT_EQ(edit.selStart(), 4);

    ShowReceivedText(edit, report + QStringLiteral("\r"), state, context);
    ShowReceivedText(edit, QString(), state, context); // the line goes quiet: the report goes out
    EXPECT_EQ(edit.text(), QStringLiteral("fixyrst\r\n") + report + QStringLiteral("\r\n"));
    EXPECT_EQ(edit.selStart(), edit.length());
    EXPECT_EQ(edit.document()->blockCount(), 3);
}

TEST_F(TerminalEditTest, operatorBackspaceTakesTheLineBreakThenTheHiddenCr)
{
    append(QStringLiteral("ab\r\ncd"));
    ASSERT_FALSE(edit.setSelStart(4));
    press(edit, Qt::Key_Backspace);
    // Backspace removes one character of the exact text, not the whole pair. The CR left behind
    // shows as nothing, so a second Backspace is needed to take it.
    EXPECT_EQ(edit.text(), QStringLiteral("ab\rcd"));
    press(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.text(), QStringLiteral("abcd"));
    press(edit, Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(edit.text(), QStringLiteral("ab\ncd"));
    EXPECT_EQ(edit.selStart(), 3);
    EXPECT_EQ(edit.length(), edit.document()->characterCount() - 1);
}

TEST_F(TerminalEditTest, operatorDeletingASelectionKeepsTheOtherCharactersExact)
{
    const QString text = QStringLiteral("one\r\ntwo\b") + QChar(0) + QStringLiteral("\r\nthree\r");
    // The ranges split pairs on purpose: 0 to 4 takes a CR and leaves its LF, and 4 to 15 takes an
    // LF and leaves its CR. The range from 2 to 7 holds a whole pair.
    for (const auto& [start, count] : {std::pair{2, 5}, std::pair{0, 4}, std::pair{4, 11}}) {
        SCOPED_TRACE(start);
        TerminalEdit terminal;
        terminal.setSelText(text);
        ASSERT_FALSE(terminal.setSelStart(start));
        ASSERT_FALSE(terminal.setSelLength(count));
        press(terminal, Qt::Key_Delete);
        EXPECT_EQ(terminal.text(), QString(text).remove(start, count));
        EXPECT_EQ(terminal.selStart(), start);
    }
}

TEST_F(TerminalEditTest, copyCarriesTheExactCharactersAndPasteKeepsThem)
{
    const QString text = QStringLiteral("a\r\n\nb\rc") + QChar(0) + QStringLiteral("\b\n");
    append(text);
    select(3, 1); // the hidden LF
    edit.copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("\n"));
    select(0, text.size());
    edit.copy();
    EXPECT_EQ(QApplication::clipboard()->text(), text);

    ASSERT_FALSE(edit.setSelStart(edit.length()));
    edit.paste();
    EXPECT_EQ(edit.text(), text + text);
    // Each copy has two breaks, the CR LF and the last LF, so the doubled text has four and five
    // lines.
    EXPECT_EQ(edit.document()->blockCount(), 5);
}

TEST_F(TerminalEditTest, undoDoesNotTakeBackReceivedLines)
{
    append(QStringLiteral("line\r\n"));
    type(edit, QStringLiteral("z"));
    // Ctrl+Z must change nothing at all: the typed z stays too.
    press(edit, Qt::Key_Z, QString(), Qt::ControlModifier);
    EXPECT_EQ(edit.text(), QStringLiteral("line\r\nz"));
}

// The cut is an edit of the document: the lines after it stay the document's own blocks (a reload
// of the whole text would make new ones and lay everything out again).
TEST_F(TerminalEditTest, cutRemovesTheLeadingCharactersFromTheDocumentInPlace)
{
    for (const QString& ending : {QStringLiteral("\r\n"), QStringLiteral("\r\n\n")}) {
        SCOPED_TRACE(ending.size());
        TerminalEdit terminal;
        for (int i = 0; i < 2000; ++i) {
            ASSERT_FALSE(terminal.setSelStart(terminal.length()));
            terminal.setSelText(QStringLiteral("line %1").arg(i) + ending);
        }
        const int before = terminal.length();
        // Marks the block of the last full line; the last block itself is the empty one after the
        // final ending. A block made anew would have Qt's default state of -1, so the mark shows
        // whether the block was kept.
        terminal.document()->lastBlock().previous().setUserState(42);
        terminal.removeLeading(4096);
        EXPECT_EQ(terminal.length(), before - 4096);
        EXPECT_EQ(terminal.document()->lastBlock().previous().userState(), 42);
        EXPECT_EQ(terminal.length(), terminal.document()->characterCount() - 1);
        EXPECT_EQ(terminal.document()->blockCount(), terminal.text().count(ending) + 1);
    }
}

// The toolkit's own ways of setting the text still leave text() telling what is shown.
TEST_F(TerminalEditTest, toolkitEditsOfTheWholeTextAreReadBack)
{
    append(QStringLiteral("old\r\ntext\r"));
    // The old text ends in a lone CR and holds a pair; none of that may linger in what text()
    // tells after the document is emptied.
    edit.clear();
    EXPECT_EQ(edit.text(), QString());
    edit.setPlainText(QStringLiteral("a\nb"));
    EXPECT_EQ(edit.text(), QStringLiteral("a\nb"));
    // Qt adds this as a new paragraph, with no LF passed in; the paragraph end must read back as
    // an LF.
    edit.appendPlainText(QStringLiteral("c"));
    EXPECT_EQ(edit.text(), QStringLiteral("a\nb\nc"));
    // Writing through setSelText after the toolkit's edits must still go in at the right place and
    // keep its CR.
    append(QStringLiteral("\r\n"));
    EXPECT_EQ(edit.text(), QStringLiteral("a\nb\nc\r\n"));
}

} // namespace
