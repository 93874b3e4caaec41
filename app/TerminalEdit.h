#pragma once
// txtTerm: the terminal text area of the main window, as a TerminalView.
//
// Every character written is kept as exactly one character of the text (CR, LF, BS and NUL
// included), so the receive path's bound and caret rules act on the text it wrote; LF and CR LF
// show as line breaks. The operator can click, select and type in it.
//
// How: the widget keeps the exact text itself and mirrors it into its document one character for
// one position, so the document's cursor is the caret and selection of the exact text. A plain
// text document would turn CR LF and a lone CR into one block break and read them back as LF; so
// an LF is written as a block break and a CR as an invisible code point (carriageReturnMark) that
// reads back as CR. Every report line ends in CR LF and then one LF more; that LF (an LF right
// after a CR LF pair) would show as an empty line after each report, so it is written as a second
// invisible code point (lineFeedMark) that reads back as LF. All other characters, NUL, BS and the
// Latin-1 range included, go into the document unchanged (control characters show as the font's
// box). What the operator types or pastes is read back from the document through the same mapping,
// so both stay alike.
//
// How an LF shows depends on the two characters before it, so an edit can change how the LFs just
// after it show (a CR LF appears or goes before them): those at most two characters are mapped
// again after each edit, nothing else.
//
// Only edits of the document are made (the cut of the oldest characters is one removal at the
// start), never a reload of the whole text, so a long terminal is not laid out again per line.
// Undo is off: a terminal that runs for days would otherwise keep every received line twice.
//
// The receive path writes each read as one batch. Inside a batch the caret and selection are kept
// as two numbers and what is written at the end of the text goes only into the exact text. The
// first batch of a frame (frameMs) that writes hands its text to the document in one edit when it
// ends, with the layout's signals held back, so nothing is painted; the batches after it in the
// same frame wait in the text, and the frame's end hands all of it over in one edit. A batch that
// writes nothing (a line held for its LF) only moves the widget's cursor. Meanwhile text(),
// length(), selStart() and selLength() answer from the exact text and the caret, and every event
// that reaches the widget (the operator's keys and clicks, focus, paste) first brings the document
// and the widget's cursor up to date. The widget's cursor is moved only when it does not already
// stand where the caret is: a cursor at the end moves along with what is appended there. At the
// frame's end the layout tells the widget of the document's new size, the view scrolls to the
// caret (moving the pixels it already shows) and only what changed is painted: from the first new
// line down, or the whole view when the oldest characters were cut. New lines keep their shaped
// glyphs, so a line is shaped once, not at every paint. So a read costs no document edit and no
// repaint of its own, and the operator sees each line at most one frame after it arrived. Writes
// outside a batch act on the document and the screen at once.
//
// The scroll bars repaint only when their handle's pixels change, and a tall one is painted in
// pieces (see TerminalScrollBar and BandedScrollBarStyle in the source): the style's fills over a
// long groove would otherwise wake Qt's painting thread pool at every frame.

#include "receive/TerminalView.h"

#include <QColor>
#include <QPlainTextEdit>
#include <QTimer>

class QMimeData;

class TerminalEdit : public QPlainTextEdit, public TerminalView
{
    Q_OBJECT
public:
    // The document's stand-in for CR: U+2065, an unassigned code point of the invisible operators
    // block, so it shows as nothing and never occurs in text the operator brings along.
    static constexpr char16_t carriageReturnMark = u'\u2065';
    // The document's stand-in for an LF that directly follows CR LF: U+2064 INVISIBLE PLUS, which
    // shows as nothing, so CR LF LF takes one line like CR LF.
    static constexpr char16_t lineFeedMark = u'\u2064';

    // The longest a batch's writes wait before they are shown, so at most 10 repaints a second
    // while data flows: laying out and painting the new lines costs far more than storing them.
    static constexpr int frameMs = 100;

    explicit TerminalEdit(QWidget* parent = nullptr);

    QString text() const override;
    int length() const override;

    int selStart() const override;
    MaybeFailure setSelStart(int position) override;
    int selLength() const override;
    MaybeFailure setSelLength(int count) override;
    void setSelText(const QString& text) override;

    void removeLeading(int count) override;

    void beginBatch() override;
    void endBatch() override;

    // Batches wrote and their frame has not ended: the screen does not show them yet.
    bool framePending() const { return m_frame.isActive(); }

    // The colour of the whole text, the text to come included.
    void setTextColour(const QColor& colour);
    QColor textColour() const;

protected:
    // Copy and paste carry the exact characters (a copied CR is a CR, a pasted CR stays one).
    QMimeData* createMimeDataFromSelection() const override;
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void takeDocumentEdit(int position, int removed, int added);
    QString documentText(int position, int count) const;
    QChar documentCharacter(int position) const;
    QString documentForm(int position, int count) const;
    void remap(int position, int count);
    void placeCaret(int position);
    void replaceSelection(const QString& text);
    void catchUp();
    void moveCursorToCaret();
    void writeDocument();
    void showFrame();

    QString m_text;
    bool m_writing = false; // our own edit of the document: m_text is already up to date

    int m_batchDepth = 0;
    bool m_ownCaret = false; // the caret is m_caretStart/m_caretLength, not the widget's cursor
    int m_caretStart = 0;
    int m_caretLength = 0;
    int m_staleFrom = -1;       // the document differs from m_text from here to its end
    bool m_batchShows = false;  // the batch changed the text or moved the widget's cursor
    bool m_sizePending = false; // the document's size changed and the widget was not told
    int m_paintFrom = -1;       // the frame changed the document from here (-1: not at all)
    bool m_cutInFrame = false;  // the frame cut the oldest characters
    QTimer m_frame;
};
