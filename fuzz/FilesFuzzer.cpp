// Feeds received pieces through ShowReceivedText with the output files on, in a private folder, and
// checks after every call that the files hold exactly what the lines shown in the terminal imply:
// GPS.GPS the latest record (or, while debug input is on, every record since it was last
// replaced), the daily log one record per report, errors.vlm every line completed in debug mode.
// A torn, doubled, lost or misplaced record fails the input.
//
// Input: byte 0, bit 0: debug input on at the start. Then records, each
//   control byte c: bit 7 toggles debug input before this piece; bits 0-6: the piece length,
//                   where 127 means that two more bytes (little endian) give it;
//   the piece's bytes, read as Latin-1 (cut short at the end of the input).

#include "common/Clock.h"
#include "receive/LineAssembly.h"
#include "tests/support/ManualClock.h"
#include "receive/ReceivePath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void violated(const char* what, const QByteArray& expected, const QByteArray& found)
{
    std::fprintf(stderr, "invariant violated: %s\nexpected: %s\nfound:    %s\n", what,
                 expected.toPercentEncoding(" |,.-").constData(),
                 found.toPercentEncoding(" |,.-").constData());
    std::abort();
}

// Forwards to a MemoryTerminal and keeps what each call wrote.
class RecordingTerminal final : public TerminalView
{
public:
    QString text() const override { return m_inner.text(); }
    int length() const override { return m_inner.length(); }
    int selStart() const override { return m_inner.selStart(); }
    MaybeFailure setSelStart(int position) override { return m_inner.setSelStart(position); }
    int selLength() const override { return m_inner.selLength(); }
    MaybeFailure setSelLength(int count) override { return m_inner.setSelLength(count); }
    void setSelText(const QString& text) override
    {
        writes.push_back(text);
        m_inner.setSelText(text);
    }
    void removeLeading(int count) override { m_inner.removeLeading(count); }

    QStringList writes;

private:
    MemoryTerminal m_inner;
};

QByteArray contents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// What the files must hold, built from the lines the terminal showed.
struct Expected
{
    PositionReport report; // parsed from the shown reports, in order, as the station does
    QByteArray latestFix;
    QByteArray dailyLog;
    QByteArray errorLog;

    void shown(const QString& write, bool debug)
    {
        const QString line = write.chopped(1); // the LF the terminal adds
        if (line.count(QLatin1Char('|')) == 6) {
            ParsePositionReport(line, report);
            const QByteArray record = LatestFixRecord(report).toLatin1();
            latestFix = debug ? latestFix + record : record;
            dailyLog += DailyLogRecord(report).toLatin1();
            if (debug)
                errorLog += line.toLatin1();
        } else if (debug) {
            errorLog += line.mid(7).toLatin1(); // behind "ERROR >"
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static QTemporaryDir folder;
    if (!folder.isValid())
        std::abort();
    QDir dir(folder.path());
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);

    size_t at = 0;
    bool debug = (data[at++] & 1) != 0;

    const ManualClock clock;
    RecordingTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
    context.debugInput = [&debug] { return debug; };
    context.redirectEnabled = [] { return false; };
    context.clock = &clock;
    context.directory = folder.path();
    context.writeFiles = true;

    const QString latestFixPath = dir.filePath(kLatestFixFileName);
    const QString dailyLogPath = dir.filePath(DailyLogName(clock.localNow().date()));
    const QString errorLogPath = dir.filePath(kErrorLogFileName);
    Expected expected;

    while (at < size) {
        const uint8_t control = data[at++];
        if (control & 0x80)
            debug = !debug;
        size_t length = control & 0x7F;
        if (length == 127 && at + 2 <= size) {
            length = size_t(data[at]) | size_t(data[at + 1]) << 8;
            at += 2;
        }
        if (length > size - at)
            length = size - at;
        const QString piece =
            QString::fromLatin1(reinterpret_cast<const char*>(data + at), qsizetype(length));
        at += length;

        terminal.writes.clear();
        ShowReceivedText(terminal, piece, state, context);
        for (const QString& write : terminal.writes)
            expected.shown(write, debug);

        const QByteArray latestFix = contents(latestFixPath);
        if (latestFix != expected.latestFix)
            violated("GPS.GPS does not hold the latest record", expected.latestFix, latestFix);
        const QByteArray dailyLog = contents(dailyLogPath);
        if (dailyLog != expected.dailyLog)
            violated("the daily log does not hold one record per report", expected.dailyLog,
                     dailyLog);
        const QByteArray errorLog = contents(errorLogPath);
        if (errorLog != expected.errorLog)
            violated("errors.vlm does not hold the lines completed in debug mode",
                     expected.errorLog, errorLog);
    }
    return 0;
}
