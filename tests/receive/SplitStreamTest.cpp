/*
 * Shows that the outputs do not depend on how the serial stream is cut into pieces, as long as it
 * holds no BS. run() feeds a new Receiver piece by piece, and end() releases the last held line
 * and gathers all outputs into one value, which is compared with that of the uncut stream. Runs
 * need separate folders, because debug mode appends to the files and a second run would add to the
 * first. The HeldLine tests then look at the state between pieces, where a CR at the end of a
 * piece waits for its LF.
 */
#include "tests/support/ManualClock.h"
#include "redirect/RdctSocket.h"
#include "receive/ReceivePath.h"
#include "tests/support/TestDirs.h"
#include "tests/support/UdpListener.h"

#include <QDir>
#include <QLocale>

#include <gtest/gtest.h>
#include <random>

namespace {

// The whole literal, NULs included, without its terminating NUL.
template <qsizetype N> QByteArray literal(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

// Recorded streams without BS, where a cut decides nothing: cutting them anywhere must not change
// any output.
//
// Reports ending in CR alone, noise, empty lines, NUL and bytes above 127, ending in a partial
// line.
const QByteArray kCrStream = literal("12|5|256000|-128000|A|x3|hello\r"
                                     "-7|8|100|-200|B|xF|\xe9t\xff\r"
                                     "noise without bars\r"
                                     "\r"
                                     "3|1|1E3|2.5|C||\r"
                                     "57600|2|3|4|D|x9|keeps vehicle\r"
                                     "1 2|\t4|5|6|E|x\x01|\0nul\r"
                                     "|||||\r"
                                     "21|22|23|24|25|26|27\r"
                                     "partial|line|at|the|end");

// The same kinds of lines ending in CR LF, as the radio modem sends them.
const QByteArray kCrLfStream = literal("12|5|256000|-128000|A|x3|hello\r\n"
                                       "-7|8|100|-200|B|xF|\xe9t\xff\r\n"
                                       "noise without bars\r\n"
                                       "\r\n"
                                       "3|1|1E3|2.5|C||\r\n"
                                       "1 2|\t4|5|6|E|x\x01|\0nul\r\n"
                                       "21|22|23|24|25|26|27\r\n");

// CR LF and CR-only endings mixed: an extra LF that starts a line, CR CR LF, an LF inside a line,
// and a last line whose CR ends the stream, so that it waits until the end.
const QByteArray kMixedStream = literal("12|5|256000|-128000|A|x3|hello\r\n"
                                        "\n7|8|1|2|B|x4|after an extra LF\r"
                                        "30|5|1|2|C|x5|cr only\r"
                                        "\r\r\n"
                                        "41|1|2|3|D|x6|lf lf\r\n\n"
                                        "bare\nlf|in|the|middle\r\n"
                                        "55|6|7|8|E|x7|last, CR only\r");

// Holds only a pointer; the streams are constants that outlive the tests.
struct Stream
{
    const char* name;
    const QByteArray* bytes;
};

void PrintTo(const Stream& s, std::ostream* os)
{
    *os << s.name;
}

// The defaulted comparison covers each member, so an output added here is compared in all the cut
// tests at once.
struct Outputs
{
    QByteArray terminal;
    // Holds all the records of a run, not just the last, since debug mode appends.
    QByteArray latestFix;
    QByteArray dailyLog;
    QByteArray errorLog;
    QList<QByteArray> datagrams;
    QString lineBuffer;

    friend bool operator==(const Outputs&, const Outputs&) = default;
};

// A fresh receive path whose files go to their own folder, in debug mode so that every line leaves
// a trace, forwarding every report to a listener on loopback.
class Receiver
{
public:
    explicit Receiver(const QString& folder) : m_folder(folder)
    {
        // The folder has to exist before the first line is written.
        QDir().mkpath(folder);
        EXPECT_FALSE(m_socket.setRemotePort(m_listener.port()));
        m_context.debugInput = [] { return true; };
        m_context.redirectEnabled = [] { return true; };
        // The lambda and the clock pointer refer to this object, so a Receiver must stay where it
        // was built.
        m_context.sendDatagram = [this](const QString& line) { (void)m_socket.SendData(line); };
        m_context.clock = &m_clock;
        m_context.directory = folder;
    }

    void receive(const QByteArray& piece)
    {
        // Unlike the fixture of the output tests, this does not release a held line: the next
        // piece must be able to bring its LF.
        ShowReceivedText(m_terminal, QString::fromLatin1(piece), state, m_context);
    }

    // The program ends: the window releases a held line as an empty piece.
    Outputs end()
    {
        if (state.holdsLine())
            receive({});
        EXPECT_FALSE(state.holdsLine());
        // A file that was never written reads as empty, which compares equal in two runs that both
        // lack it.
        auto read = [&](const char* name) {
            QFile file(m_folder + QLatin1Char('/') + QLatin1String(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        Outputs out{m_terminal.text().toLatin1(),
                    read("GPS.GPS"),
                    read("03-20-2026"),
                    read("errors.vlm"),
                    {},
                    state.LineBuffer};
        // Loopback delivers a datagram before the send returns.
        while (auto datagram = m_listener.next(0))
            out.datagrams.push_back(*datagram);
        return out;
    }

    ReceiveState state;

private:
    QString m_folder;
    // Keeps its default time, whose date has to match the daily log's name read in end().
    ManualClock m_clock;
    MemoryTerminal m_terminal;
    UdpListener m_listener;
    RdctSocket m_socket;
    ReceiveContext m_context;
};

// The stream cut at the given positions.
Outputs run(const QString& folder, const QByteArray& stream, const std::vector<qsizetype>& cuts)
{
    Receiver receiver(folder);
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        receiver.receive(stream.mid(from, cut - from));
        from = cut;
    }
    // Always sent, even when empty. With a cut at the very end this empty piece releases a held
    // line, just as end() would.
    receiver.receive(stream.mid(from));
    return receiver.end();
}

class SplitStream : public testing::Test
{
protected:
    SplitStream() { QLocale::setDefault(QLocale::c()); }
    QString folder(const QString& name) const { return dirs.workDir() + QLatin1Char('/') + name; }

    TestDirs dirs;
};

TEST_F(SplitStream, streamInOnePieceGivesTheExpectedRecords)
{
    // Fails first if the stream is edited or cut off at its NUL, before the counts below mislead.
    ASSERT_EQ(kCrStream.size(), 192);
    const Outputs whole = run(folder(QStringLiteral("whole")), kCrStream, {});
    // One CR per record. Six lines have six bars; "|||||" has only five and counts as noise.
    EXPECT_EQ(whole.dailyLog.count('\r'), 6);
    EXPECT_TRUE(whole.dailyLog.startsWith(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r"
                                          "-7 , 0.001 ,-0.002 , 8 ,B,xF, 0 ,|\xe9t\xff\r"));
    // 57600 does not fit the vehicle number, so the 3 of the report before stays.
    EXPECT_TRUE(whole.dailyLog.contains("\r 3 , 3E-05 , 4E-05 , 2 ,D,x9, 0 ,|keeps vehicle\r"));
    // The error log takes complete lines only, so the unfinished end is missing there and found in
    // the line buffer.
    EXPECT_EQ(whole.errorLog, kCrStream.left(kCrStream.indexOf("partial")));
    EXPECT_EQ(whole.lineBuffer, QStringLiteral("partial|line|at|the|end"));
    EXPECT_TRUE(whole.terminal.contains("ERROR >noise without bars\r\nERROR >\r\n3|1|"));
    EXPECT_EQ(whole.datagrams.size(), 6);
}

TEST_F(SplitStream, mixedEndingsInOnePieceGiveOneRecordPerReportWithItsOwnEnding)
{
    const Outputs whole = run(folder(QStringLiteral("whole")), kMixedStream, {});
    // The extra LF before "7" is skipped when the number is read, but the datagram below still
    // carries it, as it sends the raw line.
    EXPECT_EQ(whole.dailyLog, QByteArray(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r\n"
                                         " 7 , 1E-05 , 2E-05 , 8 ,B,x4, 0 ,|after an extra LF\r"
                                         " 30 , 1E-05 , 2E-05 , 5 ,C,x5, 0 ,|cr only\r"
                                         " 41 , 2E-05 , 3E-05 , 1 ,D,x6, 0 ,|lf lf\r\n"
                                         " 55 , 7E-05 , 8E-05 , 6 ,E,x7, 0 ,|last, CR only\r"));
    EXPECT_EQ(whole.errorLog, kMixedStream);
    EXPECT_EQ(whole.datagrams,
              (QList<QByteArray>{"12|5|256000|-128000|A|x3|hello\r\n",
                                 "\n7|8|1|2|B|x4|after an extra LF\r", "30|5|1|2|C|x5|cr only\r",
                                 "41|1|2|3|D|x6|lf lf\r\n", "55|6|7|8|E|x7|last, CR only\r"}));
    // After "cr only" come a line of just CR and a line of just CR LF. Each gets the marker and
    // one added LF, which gives one LF after the first and two after the second.
    EXPECT_TRUE(whole.terminal.contains("|cr only\r\nERROR >\r\nERROR >\r\n\n41|"));
    // Only a CR ends a line: the second LF after "lf lf" opens the next line, and the LF after
    // "bare" stays inside it.
    EXPECT_TRUE(whole.terminal.endsWith("ERROR >\nbare\nlf|in|the|middle\r\n\n"
                                        "55|6|7|8|E|x7|last, CR only\r\n"));
    EXPECT_TRUE(whole.lineBuffer.isEmpty());
}

class SplitStreams : public SplitStream, public testing::WithParamInterface<Stream>
{
protected:
    const QByteArray& stream() const { return *GetParam().bytes; }
};

TEST_P(SplitStreams, everyCutGivesTheSameOutputsAsOnePiece)
{
    const Outputs whole = run(folder(QStringLiteral("whole")), stream(), {});
    // Both ends are included, so an empty first piece and an empty last piece are tried too.
    for (qsizetype cut = 0; cut <= stream().size(); ++cut) {
        const Outputs split = run(folder(QStringLiteral("cut%1").arg(cut)), stream(), {cut});
        // Stops at the first difference, so the message names the earliest cut that matters.
        ASSERT_EQ(split, whole) << "cut at " << cut;
    }
}

TEST_P(SplitStreams, oneCharacterPerPieceGivesTheSameOutputsAsOnePiece)
{
    std::vector<qsizetype> cuts;
    // Cuts before every character but the first, so each piece is one byte and every CR ends its
    // piece.
    for (qsizetype i = 1; i < stream().size(); ++i)
        cuts.push_back(i);
    EXPECT_EQ(run(folder(QStringLiteral("bytes")), stream(), cuts),
              run(folder(QStringLiteral("whole")), stream(), {}));
}

TEST_P(SplitStreams, randomPiecesOfOneToFourCharactersGiveTheSameOutputsAsOnePiece)
{
    const Outputs whole = run(folder(QStringLiteral("whole")), stream(), {});
    // The fixed seed gives the same cuts in every run, so a failing round can be repeated.
    std::mt19937 random(20261223);
    for (int round = 0; round < 20; ++round) {
        std::vector<qsizetype> cuts;
        // random() % 4 is 0 to 3, so each step is 1 to 4 characters.
        for (qsizetype at = 1 + random() % 4; at < stream().size(); at += 1 + random() % 4)
            cuts.push_back(at);
        ASSERT_EQ(run(folder(QStringLiteral("random%1").arg(round)), stream(), cuts), whole)
            << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Recorded, SplitStreams,
                         testing::Values(Stream{"crOnly", &kCrStream}, Stream{"crLf", &kCrLfStream},
                                         Stream{"mixed", &kMixedStream}),
                         [](const testing::TestParamInfo<Stream>& info) {
                             // Becomes part of the test's name, where GoogleTest allows only
                             // letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// As a UART at 9600 baud delivers them: one byte per read.
TEST_F(SplitStream, reportsArrivingByteByByteEndInCrLfInTheDailyLogAndTheDatagrams)
{
    Receiver receiver(folder(QStringLiteral("uart")));
    for (int i = 0; i < 200; ++i) {
        // The vehicles run from 100 to 299, which fits the 16-bit field.
        const QByteArray report =
            QStringLiteral("%1|5|256000|-128000|A|x3|hello\r\n").arg(100 + i).toLatin1();
        // The CR always comes alone, so each of the 200 lines is held once and completed by the
        // next byte.
        for (const char byte : report)
            receiver.receive(QByteArray(1, byte));
    }
    const Outputs out = receiver.end();

    int records = 0, bareCR = 0;
    for (qsizetype at = out.dailyLog.indexOf('\r'); at >= 0;
         at = out.dailyLog.indexOf('\r', at + 1)) {
        ++records;
        // At the end of the log mid() gives an empty array, so a final CR without LF counts as
        // bare too.
        bareCR += out.dailyLog.mid(at + 1, 1) != "\n";
    }
    EXPECT_EQ(records, 200);
    EXPECT_EQ(bareCR, 0);
    ASSERT_EQ(out.datagrams.size(), 200);
    // An LF that missed its own line would appear at the start of the next datagram.
    for (const QByteArray& datagram : out.datagrams)
        ASSERT_TRUE(datagram.endsWith("|hello\r\n") && datagram.at(0) != '\n') << datagram.data();
    EXPECT_TRUE(out.lineBuffer.isEmpty());
}

// The held line and the piece after it, in the receive path itself.
class HeldLine : public testing::Test
{
protected:
    HeldLine()
    {
        // Only the terminal and the state are looked at, so no folder is needed. Debug mode makes
        // lines that are no reports visible, behind "ERROR >".
        context.writeFiles = false;
        context.debugInput = [] { return true; };
    }
    void receive(const char* piece)
    {
        ShowReceivedText(terminal, QString::fromLatin1(piece), state, context);
    }
    // Puts text into the terminal directly, as if it had been shown before.
    void fill(const char* text) { terminal.setSelText(QString::fromLatin1(text)); }
    QByteArray shown() const { return terminal.text().toLatin1(); }

    MemoryTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
};

// The LF that opens the second piece completes the held line, which goes out with the usual added
// LF. Only then does "7|8" start the new buffer.
TEST_F(HeldLine, waitsUntilTheNextPieceWhichBringsItsLF)
{
    receive("12|5|1|2|A|x3|hi\r");
    EXPECT_EQ(shown(), QByteArray());
    EXPECT_EQ(state.HeldLine, QStringLiteral("12|5|1|2|A|x3|hi\r"));
    receive("\n7|8");
    EXPECT_EQ(shown(), QByteArray("12|5|1|2|A|x3|hi\r\n\n"));
    EXPECT_EQ(state.CompletedLine, QStringLiteral("12|5|1|2|A|x3|hi\r\n"));
    EXPECT_EQ(state.LineBuffer, QStringLiteral("7|8"));
    EXPECT_FALSE(state.holdsLine());
}

TEST_F(HeldLine, anEmptyPieceReleasesItAsItStands)
{
    receive("12|5|1|2|A|x3|hi\r");
    receive("");
    EXPECT_EQ(shown(), QByteArray("12|5|1|2|A|x3|hi\r\n"));
    EXPECT_FALSE(state.holdsLine());
    // The line has already gone out, so the late LF cannot join it and becomes the first character
    // of the next line.
    receive("\nnext\r\n");
    EXPECT_EQ(shown(), QByteArray("12|5|1|2|A|x3|hi\r\nERROR >\nnext\r\n\n"));
}

// The first LF completes "a". The second opens "\nb\r", which again ends its piece in CR and is
// held.
TEST_F(HeldLine, onlyOneLFJoinsItAndTheNextLineMayBeHeldInTurn)
{
    receive("a\r");
    receive("\n\nb\r");
    EXPECT_EQ(shown(), QByteArray("ERROR >a\r\n\n"));
    EXPECT_EQ(state.HeldLine, QStringLiteral("\nb\r"));
}

// Here the cut does decide, which is why the recorded streams hold no BS: the CR was already
// accepted as a line end when its piece ended.
TEST_F(HeldLine, aBSInTheNextPieceCannotCancelItsCR)
{
    fill("old\n");
    receive("abc\r");
    receive("\bx\r\n");
    // The held line goes out first; the BS then selects the LF its write left, and the next line
    // replaces that LF.
    EXPECT_EQ(shown(), QByteArray("old\nERROR >abc\r") + "ERROR >\bx\r\n\n");
}

// The LF completes the held line, and the write adds another. The BS then takes away only the
// added one, so "abc" keeps its CR LF.
TEST_F(HeldLine, aBSAfterTheLFOfTheNextPieceActsAfterTheReleasedLine)
{
    fill("old\n");
    receive("abc\r");
    receive("\n\bx\r\n");
    EXPECT_EQ(shown(), QByteArray("old\nERROR >abc\r\n") + "ERROR >\bx\r\n\n");
    EXPECT_EQ(state.LineBuffer, QString());
}

TEST_F(HeldLine, itsOwnLeadingBSStillReplacesTheTerminalsLastCharacter)
{
    context.debugInput = [] { return false; };
    fill("old\n");
    // The BS arrives with the held line, so it has no effect until the release. Then the line
    // replaces the LF after "old", and the BS itself is written as well.
    receive("\b12|5|1|2|A|x3|hi\r");
    EXPECT_EQ(shown(), QByteArray("old\n"));
    receive("\n");
    EXPECT_EQ(shown(), QByteArray("old\b12|5|1|2|A|x3|hi\r\n\n"));
    // The caret must end up behind the text with nothing selected, or the next write would land
    // elsewhere or replace text.
    EXPECT_EQ(terminal.selStart(), terminal.length());
    EXPECT_EQ(terminal.selLength(), 0);
}

TEST_F(HeldLine, terminalBoundIsAppliedBeforeTheReleasedLineIsWritten)
{
    receive("12|5|1|2|A|x3|hi\r");
    // 16001 characters are enough to set off the cut, which takes 4096 from the start.
    const QString text(16001, QLatin1Char('t'));
    fill(text.toLatin1().constData());
    receive("");
    // The length is 11905, taken after the cut but without the released line.
    EXPECT_EQ(state.TermLength, 16001 - 4096);
    EXPECT_EQ(terminal.text(), text.mid(4096) + QStringLiteral("12|5|1|2|A|x3|hi\r\n"));
}

TEST(HeldLineQuiet, isThreeCharacterTimesButNeverLessThan50Ms)
{
    EXPECT_EQ(HeldLineQuietMs(0.0), 50);
    EXPECT_EQ(HeldLineQuietMs(10.0 / 9.6), 50);   // 9600,n,8,1
    EXPECT_EQ(HeldLineQuietMs(50.0 / 3.0), 50);   // exactly 50
    EXPECT_EQ(HeldLineQuietMs(1000.0 / 11), 273); // 110,n,8,1
    EXPECT_EQ(HeldLineQuietMs(11.0 / 0.3), 110);  // 300,e,7,2
}

} // namespace
