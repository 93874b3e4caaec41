// What a screen reader gets of the terminal: the lines as they read on the screen, with the caret
// and the selection of txtTerm mapped onto them.

#include "app/TerminalScreen.h"
#include "tests/terminal/QStringPrinter.h"

#include <QAccessible>

#include <gtest/gtest.h>

namespace {

QAccessibleTextInterface* textOf(TerminalScreen& screen)
{
    QAccessibleInterface* const face = QAccessible::queryAccessibleInterface(&screen);
    return face ? face->textInterface() : nullptr;
}

TEST(TerminalAccessible, theTextReadsAsTheLinesShowWithoutTheStandInsForCrAndTheHiddenLf)
{
    struct Case
    {
        QString text;
        QString read;
    };
    const Case cases[] = {
        {QStringLiteral("one\r\n\ntwo\r\n\n"), QStringLiteral("one\ntwo\n")},
        {QStringLiteral("a\rb"), QStringLiteral("ab")},
        {QStringLiteral("a\n\nb"), QStringLiteral("a\n\nb")},
        {QStringLiteral("a\r\n\n\nb"), QStringLiteral("a\n\nb")},
        {QStringLiteral("\b") + QChar(0) + QStringLiteral("\u00e9\r"),
         QStringLiteral("\b") + QChar(0) + QStringLiteral("\u00e9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toUtf8().toHex().toStdString());
        TerminalBuffer edit;
        TerminalScreen screen(edit);
        edit.setSelText(c.text);
        QAccessibleInterface* const face = QAccessible::queryAccessibleInterface(&screen);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), QAccessible::EditableText);
        EXPECT_EQ(face->text(QAccessible::Value), c.read);
        QAccessibleTextInterface* const text = face->textInterface();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->characterCount(), c.read.size());
        EXPECT_EQ(text->text(0, text->characterCount()), c.read);
        EXPECT_EQ(text->cursorPosition(), c.read.size());
    }
}

TEST(TerminalAccessible, caretAndSelectionMapBetweenTheTerminalAndTheReadText)
{
    TerminalBuffer edit;
    TerminalScreen screen(edit);
    edit.setSelText(QStringLiteral("ab\r\n\ncd\ref")); // reads "ab\ncdef"
    QAccessibleTextInterface* const text = textOf(screen);
    ASSERT_NE(text, nullptr);

    ASSERT_FALSE(edit.setSelStart(5)); // before the c
    EXPECT_EQ(text->cursorPosition(), 3);
    ASSERT_FALSE(edit.setSelLength(4)); // c, d, CR, e
    int start = -1;
    int end = -1;
    ASSERT_EQ(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 6);

    text->setCursorPosition(6); // before the f of the read text
    EXPECT_EQ(edit.selStart(), 9);
    EXPECT_EQ(edit.selLength(), 0);
    text->setSelection(0, 0, 3);
    EXPECT_EQ(edit.selStart(), 0);
    EXPECT_EQ(edit.text().mid(edit.selStart(), edit.selLength()), QStringLiteral("ab\r\n\n"));
    text->removeSelection(0);
    EXPECT_EQ(text->selectionCount(), 0);
}

// Where a shown character stands on the view and which character stands at a point of it agree,
// across a CR and a hidden LF; the interface is that of an editable multi-line text.
TEST(TerminalAccessible, characterRectanglesAndPointsMapToTheSameShownCharacters)
{
    TerminalBuffer edit;
    TerminalScreen screen(edit);
    screen.resize(300, 150);
    screen.show();
    edit.setSelText(QStringLiteral("ab\rc\r\n\nde\nf")); // reads "abc\nde\nf"
    QAccessibleInterface* const face = QAccessible::queryAccessibleInterface(&screen);
    ASSERT_NE(face, nullptr);
    EXPECT_TRUE(face->state().editable);
    EXPECT_TRUE(face->state().multiLine);
    EXPECT_TRUE(face->state().selectableText);
    QAccessibleTextInterface* const text = face->textInterface();
    ASSERT_NE(text, nullptr);
    int previousTop = -1;
    for (const int offset : {0, 1, 2, 4, 5, 7}) { // a, b, c, d, e, f
        SCOPED_TRACE(offset);
        const QRect rect = text->characterRect(offset);
        ASSERT_FALSE(rect.isEmpty());
        EXPECT_EQ(text->offsetAtPoint(rect.topLeft() + QPoint(1, rect.height() / 2)), offset);
        EXPECT_GE(rect.top(), previousTop);
        previousTop = rect.top();
    }
    EXPECT_LT(text->characterRect(2).top(), text->characterRect(4).top()); // c and d: two lines
    text->scrollToSubstring(7, 8);
    EXPECT_EQ(edit.selStart(), 10); // before the f
}

} // namespace
