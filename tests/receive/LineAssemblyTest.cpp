#include "receive/LineAssembly.h"

#include "receive/ReceivePath.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Pieces and lines are written with "<" for BS, "~" for LF and "^" for CR so the table reads.
QString decode(const char* text)
{
    QString s = QString::fromLatin1(text);
    s.replace(QLatin1Char('<'), QChar(8));
    s.replace(QLatin1Char('~'), QChar(10));
    s.replace(QLatin1Char('^'), QChar(13));
    return s;
}

struct AssemblyCase
{
    const char* name;
    std::vector<const char*> pieces;
    std::vector<const char*> lines; // every line completed, over all pieces
    const char* lineBuffer;         // the partial line afterwards
};

void PrintTo(const AssemblyCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineAssembly : public testing::TestWithParam<AssemblyCase>
{
};

TEST_P(LineAssembly, completesALineAtEverySurvivingCR)
{
    const AssemblyCase& c = GetParam();
    QString buffer;
    QStringList lines;
    for (const char* piece : c.pieces)
        lines += AssembleLines(buffer, decode(piece)).lines;
    QStringList expected;
    for (const char* line : c.lines)
        expected += decode(line);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(buffer, decode(c.lineBuffer));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineAssembly,
    testing::Values(
        AssemblyCase{"emptyPiece", {""}, {}, ""},
        AssemblyCase{"pieceWithoutCRIsKept", {"12|3"}, {}, "12|3"},
        AssemblyCase{"linesSpreadOverPieces", {"12|3", "4|5^"}, {"12|34|5^"}, ""},
        AssemblyCase{"oneReportWithCRLF", {"12|5|1|2|A|x3|hello^~"}, {"12|5|1|2|A|x3|hello^~"}, ""},
        AssemblyCase{"twoReportsInOneRead",
                     {"12|5|1|2|A|x3|hello^~7|8|1|2|B|x4|bye^~"},
                     {"12|5|1|2|A|x3|hello^~", "7|8|1|2|B|x4|bye^~"},
                     ""},
        AssemblyCase{
            "restAfterCRLFStartsTheNextLine", {"12|..|hello^~7|8|"}, {"12|..|hello^~"}, "7|8|"},
        AssemblyCase{"everyCRCompletesItsOwnLine", {"a^b^c"}, {"a^", "b^"}, "c"},
        AssemblyCase{"secondCRAloneIsAnEmptyLineWithItsCR", {"a^^"}, {"a^", "^"}, ""},
        AssemblyCase{"onlyTheLFDirectlyAfterTheCRBelongsToTheLine", {"a^~~b^"}, {"a^~", "~b^"}, ""},
        AssemblyCase{"lfInTheNextPieceStartsTheNextLine", {"a^", "~b^"}, {"a^", "~b^"}, ""},
        AssemblyCase{"bsDirectlyAfterCRCancelsIt", {"abc^<"}, {}, "abc^<"},
        AssemblyCase{"cancelledCRStaysInTheNextLine", {"abc^<", "d^"}, {"abc^<d^"}, ""},
        AssemblyCase{"bsTakesTheLFAndKeepsTheCR", {"a^~<b^"}, {"a^~", "<b^"}, ""},
        AssemblyCase{"bsBeforeCRLeavesTheLineUnfiltered", {"x<^"}, {"x<^"}, ""},
        AssemblyCase{"bsInANewPieceCannotCancelTheLastCR", {"a^", "<b^"}, {"a^", "<b^"}, ""},
        AssemblyCase{"twoBSCancelCRAndCharacterBefore", {"ab^<<c^"}, {"ab^<<c^"}, ""},
        AssemblyCase{"nulAndHighBytesPassUnchanged", {"a\x01\xff\xe9^"}, {"a\x01\xff\xe9^"}, ""}));

TEST(LineAssembly, nulIsOneCharacterOfTheLine)
{
    QString buffer;
    const QString piece = QString::fromLatin1("a\0b\r", 4);
    EXPECT_EQ(AssembleLines(buffer, piece).lines, QStringList{piece});
}

struct FrontCase
{
    const char* piece;
    bool selectLast;
};

class BackspaceAtTheFront : public testing::TestWithParam<FrontCase>
{
};

TEST_P(BackspaceAtTheFront, isReportedForTheTerminal)
{
    QString buffer;
    EXPECT_EQ(AssembleLines(buffer, decode(GetParam().piece)).selectLast, GetParam().selectLast);
}

INSTANTIATE_TEST_SUITE_P(Table, BackspaceAtTheFront,
                         testing::Values(FrontCase{"<abc", true}, FrontCase{"x<<", true},
                                         FrontCase{"x<", false}, FrontCase{"ab<<<", true},
                                         FrontCase{"a<b", false}, FrontCase{"", false}));

struct HeldCase
{
    const char* piece;
    bool held;
};

class LastLineHeld : public testing::TestWithParam<HeldCase>
{
};

// Only a CR that survives the backspace rule and is the piece's last character may still get its
// LF from the next piece.
TEST_P(LastLineHeld, onlyWhenItsCRIsThePiecesLastCharacter)
{
    QString buffer;
    EXPECT_EQ(AssembleLines(buffer, decode(GetParam().piece)).lastLineHeld, GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(Table, LastLineHeld,
                         testing::Values(HeldCase{"a^", true}, HeldCase{"^", true},
                                         HeldCase{"a^^", true}, HeldCase{"x<^", true},
                                         HeldCase{"a^~", false}, HeldCase{"a^b", false},
                                         HeldCase{"a^<", false}, HeldCase{"a^b^~", false},
                                         HeldCase{"abc", false}, HeldCase{"", false}));

TEST(CompleteHeldLine, takesOneLeadingLFOfTheNextPieceIntoTheHeldLine)
{
    QString held = decode("a^");
    EXPECT_EQ(CompleteHeldLine(held, decode("~~b")), decode("~b"));
    EXPECT_EQ(held, decode("a^~"));

    held = decode("a^");
    EXPECT_EQ(CompleteHeldLine(held, decode("b~")), decode("b~"));
    EXPECT_EQ(held, decode("a^"));

    QString none;
    EXPECT_EQ(CompleteHeldLine(none, decode("~b")), decode("~b"));
    EXPECT_TRUE(none.isEmpty());
}

TEST(CompleteHeldLine, keepsTheNewest32767CharactersAsOneReadWould)
{
    QString buffer(kMaxLineLength - 1, QLatin1Char('a'));
    const AssembledPiece piece = AssembleLines(buffer, QStringLiteral("z\r"));
    ASSERT_TRUE(piece.lastLineHeld);
    QString held = piece.lines.last();
    ASSERT_EQ(held.size(), kMaxLineLength);
    (void)CompleteHeldLine(held, QStringLiteral("\n"));
    QString inOneRead(kMaxLineLength - 1, QLatin1Char('a'));
    EXPECT_EQ(held, AssembleLines(inOneRead, QStringLiteral("z\r\n")).lines.last());
    EXPECT_EQ(held.size(), kMaxLineLength);
    EXPECT_TRUE(held.endsWith(QStringLiteral("az\r\n")));
}

TEST(LineAssembly, partialLineKeepsTheNewest32767Characters)
{
    QString buffer;
    const QString first(20000, QLatin1Char('a'));
    const QString second = QString(12767, QLatin1Char('b')) + QStringLiteral("xyz");
    (void)AssembleLines(buffer, first);
    (void)AssembleLines(buffer, second);
    ASSERT_EQ(buffer.size(), kMaxLineLength);
    EXPECT_TRUE(buffer.endsWith(QStringLiteral("bxyz")));
    EXPECT_EQ(buffer.count(QLatin1Char('a')), 32767 - 12770);

    const AssembledPiece done = AssembleLines(buffer, QStringLiteral("|1|2|3|4|5|6\r"));
    ASSERT_EQ(done.lines.size(), 1);
    EXPECT_EQ(done.lines[0].size(), kMaxLineLength);
    EXPECT_TRUE(done.lines[0].endsWith(QStringLiteral("bxyz|1|2|3|4|5|6\r")));
    EXPECT_TRUE(buffer.isEmpty());
}

// ShowReceivedText with the terminal in memory; debug off, so only reports reach the terminal and
// the files go nowhere.
class ReceiveIntoTerminal : public testing::Test
{
protected:
    ReceiveIntoTerminal() { context.writeFiles = false; }
    // A piece, then a quiet line: a line held at the end of the piece goes out as well.
    void receive(const QString& piece)
    {
        ShowReceivedText(terminal, piece, state, context);
        if (state.holdsLine())
            ShowReceivedText(terminal, QString(), state, context);
    }
    void fill(const QString& text)
    {
        terminal.setSelText(text);
        (void)terminal.setSelStart(0);
    }

    MemoryTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
};

TEST_F(ReceiveIntoTerminal, terminalOf16000CharactersIsNotCut)
{
    fill(QString(16000, QLatin1Char('t')));
    receive(QString());
    EXPECT_EQ(terminal.length(), 16000);
    EXPECT_EQ(state.TermLength, 16000);
}

TEST_F(ReceiveIntoTerminal, terminalOf16001CharactersLosesItsFirst4096)
{
    QString text;
    for (int i = 0; i < 16001; ++i)
        text += QChar(u'a' + i % 26);
    fill(text);
    receive(QStringLiteral("12|5|1|2|A|x3|hi\r"));
    EXPECT_EQ(state.TermLength, 16001 - 4096);
    EXPECT_EQ(terminal.text(), text.mid(4096) + QStringLiteral("12|5|1|2|A|x3|hi\r\n"));
}

TEST_F(ReceiveIntoTerminal, terminalFarOverTheBoundIsCutUntilItHoldsAgain)
{
    QString text;
    for (int i = 0; i < 30000; ++i)
        text += QChar(u'a' + i % 26);
    fill(text);
    receive(QString());
    EXPECT_EQ(state.TermLength, 30000 - 4 * 4096);
    EXPECT_EQ(terminal.text(), text.mid(4 * 4096));
}

TEST_F(ReceiveIntoTerminal, floodOfEmptyLinesInDebugModeKeepsTheTerminalBounded)
{
    // Each CR becomes an "ERROR >" line of nine characters: a full receive buffer of CRs adds
    // more than one cut takes away.
    context.debugInput = [] { return true; };
    const QString flood(1024, QLatin1Char('\r'));
    for (int i = 0; i < 50; ++i) {
        receive(flood);
        ASSERT_LE(terminal.length(), 16000 + 1024 * 9) << "after piece " << i;
    }
}

TEST_F(ReceiveIntoTerminal, emptyPieceOnlyMovesTheCaretToTheEnd)
{
    fill(QStringLiteral("abc"));
    state.LineBuffer = QStringLiteral("12|");
    receive(QString());
    EXPECT_EQ(terminal.text(), QStringLiteral("abc"));
    EXPECT_EQ(terminal.selStart(), 3);
    EXPECT_EQ(terminal.selLength(), 0);
    EXPECT_EQ(state.LineBuffer, QStringLiteral("12|"));
}

TEST_F(ReceiveIntoTerminal, leadingBSMakesTheReportReplaceTheTerminalsLastCharacter)
{
    fill(QStringLiteral("old\n"));
    receive(decode("<12|5|1|2|A|x3|hello^"));
    EXPECT_EQ(terminal.text(), QStringLiteral("old") + decode("<12|5|1|2|A|x3|hello^~"));
}

TEST_F(ReceiveIntoTerminal, leadingBSWithoutALineLeavesTheTerminalUnchanged)
{
    fill(QStringLiteral("old\n"));
    receive(decode("<abc"));
    EXPECT_EQ(terminal.text(), QStringLiteral("old\n"));
    EXPECT_EQ(terminal.selStart(), 4);
    EXPECT_EQ(terminal.selLength(), 0);
}

TEST_F(ReceiveIntoTerminal, leadingBSOnAnEmptyTerminalSelectsNothing)
{
    receive(decode("<12|5|1|2|A|x3|hello^"));
    EXPECT_EQ(terminal.text(), decode("<12|5|1|2|A|x3|hello^~"));
}

TEST_F(ReceiveIntoTerminal, twoReportsInOneReadAreBothShown)
{
    receive(decode("12|5|1|2|A|x3|hello^~7|8|3|4|B|x4|bye^~"));
    EXPECT_EQ(terminal.text(), decode("12|5|1|2|A|x3|hello^~~7|8|3|4|B|x4|bye^~~"));
    EXPECT_EQ(state.report.VehicleNumber, 7);
    EXPECT_EQ(state.CompletedLine, decode("7|8|3|4|B|x4|bye^~"));
}

TEST_F(ReceiveIntoTerminal, linesThatAreNotReportsLeaveNoTraceWithDebugOff)
{
    receive(decode("hello^1|2|3^^"));
    EXPECT_EQ(terminal.text(), QString());
}

TEST_F(ReceiveIntoTerminal, debugShowsUnrecognizedLinesMarked)
{
    context.debugInput = [] { return true; };
    receive(decode("hello^^12|5|1|2|A|x3|hi^"));
    EXPECT_EQ(terminal.text(), decode("ERROR >hello^~ERROR >^~12|5|1|2|A|x3|hi^~"));
}

} // namespace
