// The rules of TerminalView, checked on every implementation: the in-memory terminal the receive
// path's own tests use, and the buffer txtTerm the window's receive path writes, alone and with the
// window's view on it (the view making its lines after every call).

#include "app/TerminalScreen.h"
#include "receive/ReceivePath.h"
#include "receive/TerminalBuffer.h"
#include "receive/TerminalView.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestDirs.h"
#include "tests/terminal/QStringPrinter.h"

#include <gtest/gtest.h>
#include <string>

namespace {

QString latin1Range(int first, int last)
{
    QString text;
    for (int c = first; c <= last; ++c)
        text += QChar(char16_t(c));
    return text;
}

// A terminal text of the given length that mixes lines, CR LF pairs, lone CRs, BS and NUL, so a
// cut at any place goes through all of them.
QString mixedText(int length)
{
    const QString pattern = QStringLiteral("12|5|256000|-128000|A|x3|hello\r\n") +
                            QStringLiteral("lone\rcr\bbs") + QChar(0) + QStringLiteral("nul\n") +
                            latin1Range(0x80, 0xff);
    QString text;
    while (text.size() < length)
        text += pattern;
    text.truncate(length);
    return text;
}

// txtTerm as the window has it: the buffer, shown by a view that takes every change at once.
class ViewedBuffer final : public TerminalView
{
public:
    QString text() const override { return buffer.text(); }
    int length() const override { return buffer.length(); }
    int selStart() const override { return buffer.selStart(); }
    MaybeFailure setSelStart(int position) override { return shown(buffer.setSelStart(position)); }
    int selLength() const override { return buffer.selLength(); }
    MaybeFailure setSelLength(int count) override { return shown(buffer.setSelLength(count)); }
    void setSelText(const QString& text) override
    {
        buffer.setSelText(text);
        shown();
    }
    void removeLeading(int count) override
    {
        buffer.removeLeading(count);
        shown();
    }
    void beginBatch() override
    {
        ++m_batches;
        buffer.beginBatch();
    }
    void endBatch() override
    {
        buffer.endBatch();
        --m_batches;
        shown();
    }

    TerminalBuffer buffer;
    TerminalScreen screen{buffer};

private:
    // Outside a batch the view hears of each change at once: its lines are made now, and the
    // last one ends at the text's end.
    MaybeFailure shown(MaybeFailure result = std::nullopt)
    {
        if (m_batches == 0) {
            const int last = screen.lineCount() - 1;
            EXPECT_LE(screen.lineStart(last), buffer.length());
            EXPECT_EQ(screen.lineOf(buffer.length()), last);
        }
        return result;
    }
    int m_batches = 0;
};

struct ImplementationNames
{
    template <typename T> static std::string GetName(int)
    {
        if constexpr (std::is_same_v<T, MemoryTerminal>)
            return "MemoryTerminal";
        else if constexpr (std::is_same_v<T, TerminalBuffer>)
            return "TerminalBuffer";
        else
            return "ViewedBuffer";
    }
};

template <typename T> class TerminalViewContract : public ::testing::Test
{
protected:
    // Writes text at the end, as the receive path does.
    void append(const QString& text)
    {
        ASSERT_FALSE(terminal.setSelStart(terminal.length()));
        terminal.setSelText(text);
    }

    void select(int start, int count)
    {
        ASSERT_FALSE(terminal.setSelStart(start));
        ASSERT_FALSE(terminal.setSelLength(count));
    }

    T terminal;
};

using Implementations = ::testing::Types<MemoryTerminal, TerminalBuffer, ViewedBuffer>;
TYPED_TEST_SUITE(TerminalViewContract, Implementations, ImplementationNames);

TYPED_TEST(TerminalViewContract, selStartPastTheEndPutsTheCaretAtTheEnd)
{
    this->append(QStringLiteral("abc\r\n"));
    EXPECT_FALSE(this->terminal.setSelStart(1000));
    EXPECT_EQ(this->terminal.selStart(), 5);
    EXPECT_EQ(this->terminal.selLength(), 0);
}

TYPED_TEST(TerminalViewContract, selStartDropsTheSelection)
{
    this->append(QStringLiteral("abcdef"));
    this->select(1, 3);
    ASSERT_EQ(this->terminal.selLength(), 3);
    EXPECT_FALSE(this->terminal.setSelStart(2));
    EXPECT_EQ(this->terminal.selStart(), 2);
    EXPECT_EQ(this->terminal.selLength(), 0);
}

TYPED_TEST(TerminalViewContract, negativeSelStartFailsAndChangesNothing)
{
    this->append(QStringLiteral("abcdef"));
    this->select(1, 3);
    const MaybeFailure failure = this->terminal.setSelStart(-1);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
    EXPECT_EQ(this->terminal.selStart(), 1);
    EXPECT_EQ(this->terminal.selLength(), 3);
}

TYPED_TEST(TerminalViewContract, negativeSelLengthFailsAndChangesNothing)
{
    this->append(QStringLiteral("abcdef"));
    this->select(2, 2);
    const MaybeFailure failure = this->terminal.setSelLength(-1);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ErrorCode::InvalidPropertyValue);
    EXPECT_EQ(this->terminal.selStart(), 2);
    EXPECT_EQ(this->terminal.selLength(), 2);
}

TYPED_TEST(TerminalViewContract, selLengthIsCutToWhatLiesAfterTheCaret)
{
    this->append(QStringLiteral("ab\r\ncd"));
    this->select(3, 50);
    EXPECT_EQ(this->terminal.selStart(), 3);
    EXPECT_EQ(this->terminal.selLength(), 3);
}

TYPED_TEST(TerminalViewContract, selTextReplacesTheSelectionAndLeavesTheCaretAfterIt)
{
    this->append(QStringLiteral("ab\r\ncd"));
    this->select(1, 3); // b, CR, LF
    this->terminal.setSelText(QStringLiteral("XYZW\r"));
    EXPECT_EQ(this->terminal.text(), QStringLiteral("aXYZW\rcd"));
    EXPECT_EQ(this->terminal.selStart(), 6);
    EXPECT_EQ(this->terminal.selLength(), 0);
}

TYPED_TEST(TerminalViewContract, selTextWithNothingSelectedInsertsAtTheCaret)
{
    this->append(QStringLiteral("a\r\nb"));
    ASSERT_FALSE(this->terminal.setSelStart(2)); // between the CR and the LF
    this->terminal.setSelText(QStringLiteral("X"));
    EXPECT_EQ(this->terminal.text(), QStringLiteral("a\rX\nb"));
    EXPECT_EQ(this->terminal.selStart(), 3);
}

TYPED_TEST(TerminalViewContract, emptySelTextRemovesTheSelection)
{
    this->append(QStringLiteral("one\r\ntwo\r\n"));
    this->select(0, this->terminal.length());
    this->terminal.setSelText(QString());
    EXPECT_EQ(this->terminal.text(), QString());
    EXPECT_EQ(this->terminal.length(), 0);
    EXPECT_EQ(this->terminal.selStart(), 0);
}

TYPED_TEST(TerminalViewContract, removeLeadingMovesTheCaretWithTheTextAndDropsTheSelection)
{
    struct Case
    {
        int count, caret, selected;
        QString text;
        int caretAfter;
    };
    const Case cases[] = {
        {3, 5, 2, QStringLiteral("d\r\ngh"), 2},     // caret behind the cut moves back
        {3, 1, 4, QStringLiteral("d\r\ngh"), 0},     // caret inside the cut goes to the start
        {100, 4, 0, QString(), 0},                   // more than there is: everything goes
        {0, 4, 2, QStringLiteral("abcd\r\ngh"), 4},  // nothing cut, selection still dropped
        {-2, 4, 1, QStringLiteral("abcd\r\ngh"), 4}, // a negative count cuts nothing
        {5, 8, 0, QStringLiteral("\ngh"), 3},        // the cut splits a CR LF pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        TypeParam terminal;
        terminal.setSelText(QStringLiteral("abcd\r\ngh"));
        ASSERT_FALSE(terminal.setSelStart(c.caret));
        ASSERT_FALSE(terminal.setSelLength(c.selected));
        terminal.removeLeading(c.count);
        EXPECT_EQ(terminal.text(), c.text);
        EXPECT_EQ(terminal.length(), c.text.size());
        EXPECT_EQ(terminal.selStart(), c.caretAfter);
        EXPECT_EQ(terminal.selLength(), 0);
    }
}

TYPED_TEST(TerminalViewContract, everyCharacterIsKeptAsExactlyOneCharacter)
{
    const QString texts[] = {
        QStringLiteral("\r"),
        QStringLiteral("\n"),
        QStringLiteral("\r\n"),
        QStringLiteral("\n\r"),
        QStringLiteral("\r\r\n\n"),
        QStringLiteral("a\rb\nc\r\nd"),
        QStringLiteral("\b"),
        QString(QChar(0)),
        QStringLiteral("x") + QChar(0) + QStringLiteral("\b\r") + QChar(0),
        latin1Range(0, 0x1f) + QChar(0x7f),
        latin1Range(0x80, 0xff),
        QString(QChar(QChar::ParagraphSeparator)) + QChar(QChar::LineSeparator),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toUtf8().toHex().toStdString());
        // Written whole and written one character at a time, as pieces arrive.
        TypeParam whole;
        whole.setSelText(text);
        EXPECT_EQ(whole.text(), text);
        EXPECT_EQ(whole.length(), text.size());
        EXPECT_EQ(whole.selStart(), text.size());

        TypeParam pieces;
        for (const QChar c : text) {
            ASSERT_FALSE(pieces.setSelStart(pieces.length()));
            pieces.setSelText(QString(c));
        }
        EXPECT_EQ(pieces.text(), text);
        EXPECT_EQ(pieces.selStart(), text.size());
    }
}

// Each position names one character: selecting it and replacing it touches that character only.
TYPED_TEST(TerminalViewContract, everyPositionSelectsOneCharacter)
{
    const QString text = QStringLiteral("a\r\nb\rc") + QChar(0) + QStringLiteral("d\be\n\n") +
                         QChar(0xe9) + QChar(0x85);
    this->append(text);
    for (int i = 0; i < text.size(); ++i) {
        SCOPED_TRACE(i);
        this->select(i, 1);
        this->terminal.setSelText(QStringLiteral("#"));
        QString expected = text;
        expected[i] = QLatin1Char('#');
        EXPECT_EQ(this->terminal.text(), expected);
        EXPECT_EQ(this->terminal.selStart(), i + 1);
        this->select(i, 1);
        this->terminal.setSelText(text.mid(i, 1));
        ASSERT_EQ(this->terminal.text(), text);
    }
}

TYPED_TEST(TerminalViewContract, cuttingTheFirst4096Of16001LeavesTheFormerCharacter4097First)
{
    const QString text = mixedText(16001);
    this->append(text);
    ASSERT_EQ(this->terminal.length(), 16001);
    this->terminal.removeLeading(4096);
    EXPECT_EQ(this->terminal.length(), 16001 - 4096);
    EXPECT_EQ(this->terminal.text(), text.mid(4096));
    EXPECT_EQ(this->terminal.selStart(), 16001 - 4096);
    // The text goes on where it was cut.
    this->append(QStringLiteral("next\r\n"));
    EXPECT_EQ(this->terminal.text(), text.mid(4096) + QStringLiteral("next\r\n"));
}

// The receive path through each terminal. The output files go to a temporary working directory.
template <typename T> class ReceivePathOnTerminal : public TerminalViewContract<T>
{
protected:
    ReceivePathOnTerminal()
    {
        context.clock = &clock;
        context.directory = dirs.workDir();
    }

    // A piece, then a quiet line: a line held at the end of the piece goes out as well.
    void receive(const QString& piece)
    {
        ShowReceivedText(this->terminal, piece, state, context);
        if (state.holdsLine())
            ShowReceivedText(this->terminal, QString(), state, context);
    }

    TestDirs dirs;
    ManualClock clock;
    ReceiveState state;
    ReceiveContext context;
};

TYPED_TEST_SUITE(ReceivePathOnTerminal, Implementations, ImplementationNames);

const QString report = QStringLiteral("12|5|256000|-128000|A|x3|hello");

TYPED_TEST(ReceivePathOnTerminal, reportLineIsAppendedWithAnLf)
{
    this->append(QStringLiteral("earlier\r\n"));
    ASSERT_FALSE(this->terminal.setSelStart(2)); // the operator clicked into the text
    this->receive(QStringLiteral("12|5|256000|-128"));
    this->receive(QStringLiteral("000|A|x3|hello\r"));
    EXPECT_EQ(this->terminal.text(),
              QStringLiteral("earlier\r\n") + report + QStringLiteral("\r\n"));
    EXPECT_EQ(this->terminal.selStart(), this->terminal.length());
    EXPECT_EQ(this->terminal.selLength(), 0);
}

TYPED_TEST(ReceivePathOnTerminal, leadingBackspaceReplacesTheTerminalsLastCharacter)
{
    this->append(QStringLiteral("earlier\r\n"));
    this->receive(QStringLiteral("\b") + report + QStringLiteral("\r"));
    EXPECT_EQ(this->terminal.text(),
              QStringLiteral("earlier\r\b") + report + QStringLiteral("\r\n"));
}

TYPED_TEST(ReceivePathOnTerminal, leadingBackspaceOnAnEmptyTerminalSelectsNothing)
{
    this->receive(QStringLiteral("\b") + report + QStringLiteral("\r"));
    EXPECT_EQ(this->terminal.text(), QStringLiteral("\b") + report + QStringLiteral("\r\n"));
}

TYPED_TEST(ReceivePathOnTerminal, terminalIsCutOnlyWhenLongerThan16000)
{
    struct Case
    {
        int length;
        int cut;
    };
    for (const Case c : {Case{16000, 0}, Case{16001, 4096}, Case{20000, 4096}}) {
        SCOPED_TRACE(c.length);
        TypeParam terminal;
        const QString text = mixedText(c.length);
        terminal.setSelText(text);
        ASSERT_FALSE(terminal.setSelStart(0));
        ReceiveState state;
        ShowReceivedText(terminal, QString(), state, this->context);
        EXPECT_EQ(terminal.text(), text.mid(c.cut));
        EXPECT_EQ(state.TermLength, c.length - c.cut);
        EXPECT_EQ(terminal.selStart(), terminal.length());
        EXPECT_EQ(terminal.selLength(), 0);
    }
}

TYPED_TEST(ReceivePathOnTerminal, cutComesBeforeTheNewLine)
{
    const QString text = mixedText(16001);
    this->append(text);
    this->receive(report + QStringLiteral("\r"));
    EXPECT_EQ(this->terminal.text(), text.mid(4096) + report + QStringLiteral("\r\n"));
}

} // namespace
