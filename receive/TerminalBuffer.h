#pragma once
// txtTerm: the terminal's text with its caret and selection, kept without any screen. The receive
// path writes it like any TerminalView; a view (the window's TerminalScreen) shows it and lets the
// operator edit it through the same calls.
//
// Every character written is one character of the text (CR, LF, BS and NUL included). The
// selection has two ends: the caret, where typing goes and the caret shows, and the anchor, where
// the selection began; selStart() is the smaller of the two. The TerminalView calls leave the
// caret after the selection (setSelLength) or with nothing selected.
//
// A view learns of changes through changed(from, cut): once per batch that changed anything, at its
// end, and once per call outside a batch. cut is how many of the oldest characters went since the
// last signal; the text before position from is then the text that followed them, unchanged (from
// is -1 when nothing else changed, so the text is the old one less the cut, and only the caret or
// the selection may have moved). revision() counts the changes.

#include "receive/TerminalView.h"

#include <QObject>
#include <QString>

class TerminalBuffer final : public QObject, public TerminalView
{
    Q_OBJECT
public:
    explicit TerminalBuffer(QObject* parent = nullptr);

    QString text() const override { return m_text; }
    int length() const override { return int(m_text.size()); }

    int selStart() const override { return std::min(m_anchor, m_caret); }
    MaybeFailure setSelStart(int position) override;
    int selLength() const override { return std::abs(m_caret - m_anchor); }
    MaybeFailure setSelLength(int count) override;
    void setSelText(const QString& text) override;

    void removeLeading(int count) override;

    void beginBatch() override;
    void endBatch() override;

    // The text without a copy, for a view that reads some of its characters.
    const QString& constText() const { return m_text; }

    int caret() const { return m_caret; }
    int anchor() const { return m_anchor; }
    // Selects from anchor to caret (either order); both are cut to the text.
    void setSelection(int anchor, int caret);

    quint64 revision() const { return m_revision; }

signals:
    void changed(int from, int cut);

private:
    void noteChange(int from, int cut = 0);

    QString m_text;
    int m_anchor = 0;
    int m_caret = 0;
    quint64 m_revision = 0;
    int m_batchDepth = 0;
    bool m_batchChanged = false;
    int m_batchFrom = -1; // the batch changed the text from here (-1: only the caret, or nothing)
    int m_batchCut = 0;   // the batch cut this many of the oldest characters
};
