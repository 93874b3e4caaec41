// What the buffer txtTerm tells a view: one change per batch with the first position it touched,
// the caret alone as -1, a cut as a change of everything; and the two ends of a selection.

#include "receive/TerminalBuffer.h"

#include "tests/terminal/QStringPrinter.h"

#include <gtest/gtest.h>

namespace {

// Each case starts from ten characters with the caret at 10, runs its calls and compares the
// signals it caused with the expected pairs, so positions in a new case count from that state.
TEST(TerminalBuffer, eachCallOutsideABatchAndEachBatchTellsTheFirstPositionItChanged)
{
    struct Case
    {
        const char* name;
        std::function<void(TerminalBuffer&)> act;
        std::vector<std::pair<int, int>> from; // (from, cut) of each signal
    };
    const Case cases[] = {
        {"append",
         [](TerminalBuffer& t) {
             (void)t.setSelStart(t.length());
             t.setSelText(QStringLiteral("x\r\n"));
         },
         {{10, 0}}},
        {"caret only", [](TerminalBuffer& t) { (void)t.setSelStart(3); }, {{-1, 0}}},
        {"caret where it is", [](TerminalBuffer& t) { (void)t.setSelStart(10); }, {}},
        {"nothing for nothing", [](TerminalBuffer& t) { t.setSelText(QString()); }, {}},
        {"cut", [](TerminalBuffer& t) { t.removeLeading(4); }, {{-1, 4}}},
        {"cut of nothing", [](TerminalBuffer& t) { t.removeLeading(0); }, {}},
        {"batch",
         [](TerminalBuffer& t) {
             TerminalBatch batch(t);
             (void)t.setSelStart(7);
             (void)t.setSelLength(1);
             // The A replaces the character at 7 and the B goes in at 10; the batch signals once,
             // with the lower of the two.
             t.setSelText(QStringLiteral("A"));
             (void)t.setSelStart(t.length());
             t.setSelText(QStringLiteral("B"));
         },
         {{7, 0}}},
        {"batch with a cut",
         [](TerminalBuffer& t) {
             TerminalBatch batch(t);
             (void)t.setSelStart(t.length());
             t.setSelText(QStringLiteral("more"));
             // The text went in at 10, but the cut moves it down by 2, so the signal carries 8:
             // the position counts in the text as it stands after the cut.
             t.removeLeading(2);
         },
         {{8, 2}}},
        {"a read: the cut, then a line",
         [](TerminalBuffer& t) {
             TerminalBatch batch(t);
             // The cut leaves six characters, so the line after it goes in at 6, with no further
             // shift.
             t.removeLeading(4);
             (void)t.setSelStart(t.length());
             t.setSelText(QStringLiteral("line\r\n"));
         },
         {{6, 4}}},
        {"batch of the caret",
         [](TerminalBuffer& t) {
             TerminalBatch batch(t);
             (void)t.setSelStart(2);
             (void)t.setSelStart(t.length());
         },
         {{-1, 0}}},
        {"nested batches",
         [](TerminalBuffer& t) {
             TerminalBatch outer(t);
             {
                 // The end of this inner batch sends nothing: the z at 10 waits for the outer
                 // batch, which reports the lower position, the 4 of the y.
                 TerminalBatch inner(t);
                 (void)t.setSelStart(t.length());
                 t.setSelText(QStringLiteral("z"));
             }
             (void)t.setSelStart(4);
             t.setSelText(QStringLiteral("y"));
         },
         {{4, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalBuffer terminal;
        terminal.setSelText(QStringLiteral("0123456789"));
        std::vector<std::pair<int, int>> from;
        // Connected only after the starting text is in, so that the signal for that write is not
        // in the list.
        QObject::connect(&terminal, &TerminalBuffer::changed,
                         [&from](int at, int cut) { from.emplace_back(at, cut); });
        const quint64 before = terminal.revision();
        c.act(terminal);
        EXPECT_EQ(from, c.from);
        // The revision must grow exactly when a signal was sent.
        EXPECT_EQ(terminal.revision() > before, !c.from.empty());
    }
}

TEST(TerminalBuffer, aSelectionHasTheCaretAtEitherEnd)
{
    TerminalBuffer terminal;
    terminal.setSelText(QStringLiteral("abcdef"));
    terminal.setSelection(5, 2); // selected leftwards
    EXPECT_EQ(terminal.selStart(), 2);
    EXPECT_EQ(terminal.selLength(), 3);
    EXPECT_EQ(terminal.caret(), 2);
    EXPECT_EQ(terminal.anchor(), 5);
    // Replaces cde, from 2 to 5, though the caret is at the left end; both ends then meet after
    // the X, at 3.
    terminal.setSelText(QStringLiteral("X"));
    EXPECT_EQ(terminal.text(), QStringLiteral("abXf"));
    EXPECT_EQ(terminal.caret(), 3);
    EXPECT_EQ(terminal.anchor(), 3);

    terminal.setSelection(-4, 100); // both ends cut to the text
    // The text is now abXf, so -4 becomes 0 and 100 becomes 4.
    EXPECT_EQ(terminal.anchor(), 0);
    EXPECT_EQ(terminal.caret(), 4);
    ASSERT_FALSE(terminal.setSelLength(2)); // from the start, the caret after the selection
    EXPECT_EQ(terminal.anchor(), 0);
    EXPECT_EQ(terminal.caret(), 2);
}

} // namespace
