#pragma once
// The terminal as the receive path sees it: one text with a caret and a selection.
//
// Positions are 0-based character indexes. Every received character is one character of the text,
// CR, LF, BS and NUL included, so lengths and cuts act on exactly what was written.
//
// Rules every implementation keeps (checked by one shared test suite):
// - setSelStart(p): p < 0 fails and changes nothing; p past the end puts the caret at the end;
//   the selection length becomes 0.
// - setSelLength(n): n < 0 fails and changes nothing; n is cut to what lies after the caret.
// - setSelText(s): the selection is replaced by s; the caret then stands after s, nothing selected.
// - removeLeading(n): the first n characters go (n cut to the length); the caret moves with the
//   text, nothing selected.
// - Between beginBatch() and endBatch() the same rules hold, call by call; a batch only lets an
//   implementation with a screen show the batch's writes together when it ends (the receive path
//   makes one batch of each read).

#include "common/Failure.h"

#include <QString>

class TerminalView
{
public:
    virtual ~TerminalView() = default;

    virtual QString text() const = 0;
    virtual int length() const = 0;

    virtual int selStart() const = 0;
    virtual MaybeFailure setSelStart(int position) = 0;
    virtual int selLength() const = 0;
    virtual MaybeFailure setSelLength(int count) = 0;
    virtual void setSelText(const QString& text) = 0;

    virtual void removeLeading(int count) = 0;

    virtual void beginBatch() {}
    virtual void endBatch() {}
};

// One batch for as long as it lives.
class TerminalBatch
{
public:
    explicit TerminalBatch(TerminalView& terminal) : m_terminal(terminal)
    {
        m_terminal.beginBatch();
    }
    ~TerminalBatch() { m_terminal.endBatch(); }
    TerminalBatch(const TerminalBatch&) = delete;
    TerminalBatch& operator=(const TerminalBatch&) = delete;

private:
    TerminalView& m_terminal;
};

// The terminal without a screen: for tests, benchmarks and fuzzing.
class MemoryTerminal final : public TerminalView
{
public:
    QString text() const override { return m_text; }
    int length() const override { return int(m_text.size()); }

    int selStart() const override { return m_selStart; }
    MaybeFailure setSelStart(int position) override;
    int selLength() const override { return m_selLength; }
    MaybeFailure setSelLength(int count) override;
    void setSelText(const QString& text) override;

    void removeLeading(int count) override;

private:
    QString m_text;
    int m_selStart = 0;
    int m_selLength = 0;
};
