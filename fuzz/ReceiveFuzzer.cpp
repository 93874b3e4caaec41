// Feeds a sequence of received pieces through ShowReceivedText with an in-memory terminal and no
// output files, and checks after every call what the receive path promises.
//
// Input: byte 0, bit 0: debug input on at the start. Then records, each
//   control byte c: bit 7 toggles debug input before this piece; bit 6: a repeat byte r follows
//                   and the piece is delivered 1 + 4 r times; bits 0-5: the piece length, where
//                   63 means that two more bytes (little endian) give it;
//   the piece's bytes, read as Latin-1 (cut short at the end of the input).
// Repeats let a short input drive the terminal past its bound and the line buffer past its limit.

#include "receive/ReceivePath.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr QChar kCR(13);
constexpr QChar kLF(10);
constexpr qsizetype kMaxFedPerInput = 200000; // characters, to keep one input quick

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
        violated(what);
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
        // The receive path writes at the end of the terminal only (the first write of a call may
        // replace the selected last character, and so may the first write after a held line
        // went out at the start of the call).
        check(m_inner.selStart() + m_inner.selLength() == m_inner.length(),
              "a write does not reach the end of the terminal");
        check(m_inner.selLength() <= 1, "a write replaces more than one character");
        check(m_inner.selLength() == 0 || writes.isEmpty() || (releasing && writes.size() == 1),
              "a write other than a call's first replaces a character");
        // The second of those replaces the last character of the released line's write.
        if (m_inner.selLength() > 0 && !writes.isEmpty())
            output.chop(1);
        else
            replaced += m_inner.selLength();
        writes.push_back(text);
        output += text;
        m_inner.setSelText(text);
    }
    void removeLeading(int count) override
    {
        removeCalls += 1;
        m_inner.removeLeading(count);
    }

    void startCall(bool releasesHeldLine)
    {
        releasing = releasesHeldLine;
        writes.clear();
        output.clear();
        replaced = 0;
        removeCalls = 0;
    }

    QStringList writes;
    QString output; // what the writes left at the end of the terminal

    qsizetype replaced = 0;
    int removeCalls = 0;
    bool releasing = false;

private:
    MemoryTerminal m_inner;
};

bool endsLine(const QString& line)
{
    return line.endsWith(kCR) || line.endsWith(QStringView(u"\r\n"));
}

// full: also compare the whole terminal text, which costs a copy of it; done for the first calls
// of an input and then for every 32nd, so that long repeated runs stay fast.
void deliver(RecordingTerminal& terminal, ReceiveState& state, const ReceiveContext& context,
             bool debug, const QString& piece, bool full)
{
    const int lengthBefore = terminal.length();
    const QString before = full ? terminal.text() : QString();
    const QString bufferBefore = state.HeldLine + state.LineBuffer;
    terminal.startCall(state.holdsLine());

    ShowReceivedText(terminal, piece, state, context);

    const qsizetype length = terminal.length();

    // The bound: cuts of kTerminalCut while the terminal is past kTerminalLimit, then never more
    // than the bound plus what this call wrote.
    int cuts = 0;
    for (qsizetype l = lengthBefore; l > kTerminalLimit; l -= kTerminalCut)
        ++cuts;
    check(terminal.removeCalls == cuts, "the terminal was not cut exactly as often as due");
    const qsizetype keptLength = lengthBefore - qsizetype(cuts) * kTerminalCut;
    check(length == keptLength - terminal.replaced + terminal.output.size(),
          "the terminal length is not what was kept plus what was written");
    check(length <= kTerminalLimit + terminal.output.size(),
          "the terminal holds more than the bound plus this call's writes");
    check(terminal.selStart() == length && terminal.selLength() == 0,
          "the caret is not at the end after a call");

    // The text itself: what was kept (less a replaced last character), then the writes in order.
    if (full) {
        const QString after = terminal.text();
        const QStringView kept = QStringView(before).mid(qsizetype(cuts) * kTerminalCut);
        const qsizetype keptPart = kept.size() - terminal.replaced;
        check(QStringView(after).left(keptPart) == kept.left(keptPart),
              "the kept part of the terminal changed");
        check(QStringView(after).mid(keptPart) == terminal.output,
              "the terminal does not end with this call's writes");
    }

    check(state.LineBuffer.size() <= kMaxLineLength, "the line buffer passed its limit");
    check(state.HeldLine.size() <= kMaxLineLength, "the held line passed its limit");
    check(!state.holdsLine() || (state.HeldLine.endsWith(kCR) && piece.endsWith(kCR)),
          "a line is held that did not end its piece with its CR");
    check(!state.holdsLine() || state.LineBuffer.isEmpty(),
          "a held line has a partial line after it");
    check(state.TermLength == keptLength, "TermLength is not the bounded terminal's length");

    // Every write is one line and an LF: a report as received, or anything else behind
    // "ERROR >" (debug input only).
    QStringList lines;
    for (const QString& write : terminal.writes) {
        check(write.endsWith(kLF), "a write does not end with LF");
        QString line = write.chopped(1);
        if (line.count(QLatin1Char('|')) != 6) {
            check(debug, "a line other than a report was shown without debug input");
            check(line.startsWith(QStringLiteral("ERROR >")), "an unrecognized line lacks ERROR >");
            line.remove(0, 7);
            check(line.count(QLatin1Char('|')) != 6, "a report was shown as unrecognized");
        }
        check(line.size() <= kMaxLineLength, "a completed line passed the line limit");
        check(endsLine(line), "a completed line does not end with CR or CR LF");
        lines.push_back(line);
    }

    // With debug input every completed line is shown, so nothing may be lost or changed: the lines,
    // the held line and the new partial line are the old held and partial lines and the piece,
    // unfiltered. (Only while no line reached the limit, which keeps the newest characters.)
    if (debug && bufferBefore.size() + piece.size() <= kMaxLineLength) {
        check(lines.join(QString()) + state.HeldLine + state.LineBuffer == bufferBefore + piece,
              "the lines and the partial line are not the received text");
    }
    // A piece without BS completes a line at its last CR, so no CR of it stays behind.
    if (piece.contains(kCR) && !piece.contains(QChar(8))) {
        check(!lines.isEmpty() || !debug || state.holdsLine(),
              "a piece with a CR and no BS completed no line");
        check(!state.LineBuffer.contains(kCR), "a CR of a piece without BS stayed in the line");
    }
    // An empty piece releases a held line.
    if (piece.isEmpty())
        check(!state.holdsLine(), "an empty piece left a line held");
    if (!lines.isEmpty())
        check(state.CompletedLine == lines.last() || !debug,
              "CompletedLine is not the last line completed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t at = 0;
    bool debug = (data[at++] & 1) != 0;

    RecordingTerminal terminal;
    ReceiveState state;
    ReceiveContext context;
    context.debugInput = [&debug] { return debug; };
    context.redirectEnabled = [] { return true; };
    context.sendDatagram = [](const QString&) {}; // the datagrams go nowhere
    context.writeFiles = false;

    qsizetype fed = 0;
    int calls = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        if (control & 0x80)
            debug = !debug;
        int repeat = 1;
        if ((control & 0x40) && at < size)
            repeat = 1 + 4 * data[at++];
        size_t length = control & 0x3F;
        if (length == 63 && at + 2 <= size) {
            length = size_t(data[at]) | size_t(data[at + 1]) << 8;
            at += 2;
        }
        if (length > size - at)
            length = size - at;
        const QString piece =
            QString::fromLatin1(reinterpret_cast<const char*>(data + at), qsizetype(length));
        at += length;
        for (int i = 0; i < repeat && fed <= kMaxFedPerInput; ++i) {
            deliver(terminal, state, context, debug, piece, calls < 32 || calls % 32 == 0);
            ++calls;
            fed += piece.size() + 1;
        }
    }
    return 0;
}
