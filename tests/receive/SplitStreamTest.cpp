#include "ReceivePath.h"
#include "TestDirs.h"

#include <QDir>
#include <QLocale>

#include <gtest/gtest.h>

namespace {

// A recorded stream: reports ending in CR (as the radio modem sends them), noise, empty lines,
// NUL and bytes above 127. Without BS and without CR LF pairs, where a cut decides what a
// character means, cutting this stream anywhere must not change any output.
const QByteArray kStream("12|5|256000|-128000|A|x3|hello\r"
                         "-7|8|100|-200|B|xF|\xe9t\xff\r"
                         "noise without bars\r"
                         "\r"
                         "3|1|1E3|2.5|C||\r"
                         "57600|2|3|4|D|x9|keeps vehicle\r"
                         "1 2|\t4|5|6|E|x\x01|\0nul\r"
                         "|||||\r"
                         "21|22|23|24|25|26|27\r"
                         "partial|line|at|the|end",
                         192);

struct Outputs
{
    QByteArray terminal;
    QByteArray latestFix;
    QByteArray dailyLog;
    QByteArray errorLog;
    QString lineBuffer;

    friend bool operator==(const Outputs&, const Outputs&) = default;
};

// Feeds the stream cut at the given positions into a fresh receive path whose files go to their
// own folder, in debug mode so that every line leaves a trace.
Outputs run(const QString& folder, const std::vector<qsizetype>& cuts)
{
    QDir().mkpath(folder);
    ManualClock clock;
    MemoryTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
    context.debugInput = [] { return true; };
    context.clock = &clock;
    context.directory = folder;

    const QString text = QString::fromLatin1(kStream);
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        ShowReceivedText(terminal, text.mid(from, cut - from), state, context);
        from = cut;
    }
    ShowReceivedText(terminal, text.mid(from), state, context);

    auto read = [&](const char* name) {
        QFile file(folder + QLatin1Char('/') + QLatin1String(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    return Outputs{terminal.text().toLatin1(), read("GPS.GPS"), read("03-20-2026"),
                   read("errors.vlm"), state.LineBuffer};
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
    ASSERT_EQ(kStream.size(), 192);
    const Outputs whole = run(folder(QStringLiteral("whole")), {});
    EXPECT_EQ(whole.dailyLog.count('\r'), 6);
    EXPECT_TRUE(whole.dailyLog.startsWith(" 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello\r"
                                          "-7 , 0.001 ,-0.002 , 8 ,B,xF, 0 ,|\xe9t\xff\r"));
    EXPECT_TRUE(whole.dailyLog.contains("\r 3 , 3E-05 , 4E-05 , 2 ,D,x9, 0 ,|keeps vehicle\r"));
    EXPECT_EQ(whole.errorLog, kStream.left(kStream.indexOf("partial")));
    EXPECT_EQ(whole.lineBuffer, QStringLiteral("partial|line|at|the|end"));
    EXPECT_TRUE(whole.terminal.contains("ERROR >noise without bars\r\nERROR >\r\n3|1|"));
}

TEST_F(SplitStream, everyCutGivesTheSameOutputsAsOnePiece)
{
    const Outputs whole = run(folder(QStringLiteral("whole")), {});
    for (qsizetype cut = 0; cut <= kStream.size(); ++cut) {
        const Outputs split = run(folder(QStringLiteral("cut%1").arg(cut)), {cut});
        ASSERT_EQ(split, whole) << "cut at " << cut;
    }
}

TEST_F(SplitStream, oneCharacterPerPieceGivesTheSameOutputsAsOnePiece)
{
    std::vector<qsizetype> cuts;
    for (qsizetype i = 1; i < kStream.size(); ++i)
        cuts.push_back(i);
    EXPECT_EQ(run(folder(QStringLiteral("bytes")), cuts), run(folder(QStringLiteral("whole")), {}));
}

} // namespace
