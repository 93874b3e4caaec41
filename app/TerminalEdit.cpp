#include "TerminalEdit.h"

#include "TerminalAccessible.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {
// Pasted text before it is mapped in place: a CR written as itself would become a block break (and
// CR LF one break); the mark keeps it one invisible character of its own. Each LF becomes a block
// break; the edit's read-back then hides those that follow a CR LF.
QString toDocument(QString text)
{
    text.replace(QLatin1Char('\r'), QChar(TerminalEdit::carriageReturnMark));
    return text;
}

Failure invalidValue()
{
    return Failure{ErrorCode::InvalidPropertyValue, QStringLiteral("Invalid property value")};
}
} // namespace

TerminalEdit::TerminalEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    TerminalAccessible::install();
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    connect(document(), &QTextDocument::contentsChange, this, &TerminalEdit::takeDocumentEdit);
    m_frame.setSingleShot(true);
    m_frame.setInterval(frameMs);
    connect(&m_frame, &QTimer::timeout, this, &TerminalEdit::showFrame);
}

QString TerminalEdit::text() const
{
    return m_text;
}

int TerminalEdit::length() const
{
    return int(m_text.size());
}

int TerminalEdit::selStart() const
{
    return m_ownCaret ? m_caretStart : textCursor().selectionStart();
}

MaybeFailure TerminalEdit::setSelStart(int position)
{
    if (position < 0)
        return invalidValue();
    if (m_batchDepth > 0) {
        m_caretStart = std::min(position, length());
        m_caretLength = 0;
        return std::nullopt;
    }
    catchUp();
    placeCaret(std::min(position, length()));
    return std::nullopt;
}

int TerminalEdit::selLength() const
{
    if (m_ownCaret)
        return m_caretLength;
    const QTextCursor cursor = textCursor();
    return cursor.selectionEnd() - cursor.selectionStart();
}

MaybeFailure TerminalEdit::setSelLength(int count)
{
    if (count < 0)
        return invalidValue();
    if (m_batchDepth > 0) {
        m_caretLength = std::min(count, length() - m_caretStart);
        return std::nullopt;
    }
    catchUp();
    QTextCursor cursor = textCursor();
    const int start = cursor.selectionStart();
    cursor.setPosition(start);
    cursor.setPosition(start + std::min(count, length() - start), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    return std::nullopt;
}

void TerminalEdit::setSelText(const QString& text)
{
    if (m_batchDepth == 0) {
        catchUp();
        replaceSelection(text);
        return;
    }
    const int start = m_caretStart;
    if (start + m_caretLength == length()) {
        m_text.replace(start, m_caretLength, text);
        m_staleFrom = m_staleFrom < 0 ? start : std::min(m_staleFrom, start);
    } else {
        // Not at the end (the receive path never writes there): straight into the document.
        writeDocument();
        moveCursorToCaret();
        replaceSelection(text);
    }
    m_caretStart = start + int(text.size());
    m_caretLength = 0;
    m_batchShows = true;
}

// Replaces the widget cursor's selection in the text and the document alike.
void TerminalEdit::replaceSelection(const QString& text)
{
    QTextCursor cursor = textCursor();
    const int start = cursor.selectionStart();
    m_text.replace(start, cursor.selectionEnd() - start, text);
    m_writing = true;
    cursor.insertText(documentForm(start, int(text.size())));
    // An LF just after the new text may now follow a CR LF, or no longer follow one.
    remap(start + int(text.size()), 2);
    m_writing = false;
    Q_ASSERT(length() == document()->characterCount() - 1);
    setTextCursor(cursor);
}

void TerminalEdit::removeLeading(int count)
{
    count = std::clamp(count, 0, length());
    if (m_batchDepth == 0)
        catchUp();
    else
        writeDocument();
    const int caret = std::max(0, selStart() - count);
    if (count > 0) {
        m_text.remove(0, count);
        QTextCursor cut(document());
        cut.setPosition(count, QTextCursor::KeepAnchor);
        m_writing = true;
        {
            // Inside a batch the widget hears of the new size at the frame's end, as for appends.
            const QSignalBlocker quiet(m_batchDepth > 0 ? document()->documentLayout() : nullptr);
            cut.removeSelectedText();
        }
        // The first two characters have nothing before them any more: an LF there is a break.
        remap(0, 2);
        m_writing = false;
        Q_ASSERT(length() == document()->characterCount() - 1);
    }
    if (m_batchDepth == 0) {
        placeCaret(caret);
        return;
    }
    m_caretStart = caret;
    m_caretLength = 0;
    m_sizePending = m_sizePending || count > 0;
    m_batchShows = m_batchShows || count > 0;
}

void TerminalEdit::beginBatch()
{
    if (m_batchDepth++ > 0)
        return;
    if (!m_ownCaret) {
        const QTextCursor cursor = textCursor();
        m_caretStart = cursor.selectionStart();
        m_caretLength = cursor.selectionEnd() - m_caretStart;
        m_ownCaret = true;
    }
    m_batchShows = false;
}

// The first batch of a frame goes into the document at once and stops the painting until the
// frame's end; later batches of the frame wait in the text until then.
void TerminalEdit::endBatch()
{
    if (m_batchDepth == 0 || --m_batchDepth > 0)
        return;
    if (m_frame.isActive())
        return;
    // A batch that wrote nothing (a line held for its LF, the caret brought back to the end) moves
    // the widget's cursor at once and leaves the frame to the next batch that writes.
    if (m_batchShows) {
        setUpdatesEnabled(false);
        m_frame.start();
    }
    catchUp();
}

// Brings the document and the widget's cursor up to the text and the caret (outside a batch).
void TerminalEdit::catchUp()
{
    if (!m_ownCaret || m_batchDepth > 0)
        return;
    writeDocument();
    moveCursorToCaret();
    m_ownCaret = false;
}

void TerminalEdit::moveCursorToCaret()
{
    QTextCursor cursor = textCursor();
    if (cursor.selectionStart() == m_caretStart &&
        cursor.selectionEnd() - cursor.selectionStart() == m_caretLength)
        return; // a cursor at the end has moved along with what was appended there
    cursor.setPosition(m_caretStart);
    cursor.setPosition(m_caretStart + m_caretLength, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

// What was written at the end of the text since the document last took it, into the document as
// one edit. Each character's form depends only on the characters before it, so those before the
// stale range keep theirs.
void TerminalEdit::writeDocument()
{
    if (m_staleFrom < 0)
        return;
    const int from = m_staleFrom;
    m_staleFrom = -1;
    QTextCursor edit(document());
    edit.setPosition(from);
    edit.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    m_writing = true;
    {
        // The layout keeps its own account of the blocks, but tells the widget of the new size
        // (which lays out the last screenful to size the scroll bars) only at the frame's end.
        const QSignalBlocker quiet(document()->documentLayout());
        edit.insertText(documentForm(from, length() - from));
    }
    m_sizePending = true;
    m_writing = false;
    Q_ASSERT(length() == document()->characterCount() - 1);
}

// The end of a frame in which batches wrote: the document takes what waited, the scroll bars the
// document's new size, the view goes to the caret as after every write outside a batch, and the
// widget, scroll bars included, is painted once.
void TerminalEdit::showFrame()
{
    catchUp();
    if (m_sizePending) {
        m_sizePending = false;
        QAbstractTextDocumentLayout* const layout = document()->documentLayout();
        emit layout->documentSizeChanged(layout->documentSize());
    }
    ensureCursorVisible();
    setUpdatesEnabled(true);
}

// Whatever reaches the widget (the operator's keys, clicks, focus, paste) finds the document and
// the cursor as the text and the caret stand.
bool TerminalEdit::event(QEvent* event)
{
    catchUp();
    return QPlainTextEdit::event(event);
}

bool TerminalEdit::viewportEvent(QEvent* event)
{
    catchUp();
    return QPlainTextEdit::viewportEvent(event);
}

void TerminalEdit::setTextColour(const QColor& colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Text, colour);
    setPalette(colours);
}

QColor TerminalEdit::textColour() const
{
    return palette().color(QPalette::Text);
}

QMimeData* TerminalEdit::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    data->setText(m_text.mid(selStart(), selLength()));
    return data;
}

bool TerminalEdit::canInsertFromMimeData(const QMimeData* source) const
{
    return source->hasText();
}

void TerminalEdit::insertFromMimeData(const QMimeData* source)
{
    if (isReadOnly() || !source->hasText())
        return;
    // The operator's edit: the text is read back from the document like typing.
    QTextCursor cursor = textCursor();
    cursor.insertText(toDocument(source->text()));
    setTextCursor(cursor);
    ensureCursorVisible();
}

// An edit the document made on its own (the operator typing, pasting, deleting): the same
// characters replace the same range of the text. The document sometimes reports a larger range
// than it changed, up to and past its final block break; the range is cut to what exists, and a
// report that still does not fit makes the whole text read back.
void TerminalEdit::takeDocumentEdit(int position, int removed, int added)
{
    if (m_writing)
        return;
    // The toolkit changed a document that had not yet taken the last writes (clear() or
    // setPlainText() called between two reads): the document is what stands now.
    const bool waiting = m_staleFrom >= 0;
    m_staleFrom = -1;
    m_ownCaret = false;
    const int documentLength = document()->characterCount() - 1;
    position = std::clamp(position, 0, length());
    removed = std::clamp(removed, 0, length() - position);
    added = std::clamp(added, 0, documentLength - position);
    m_writing = true;
    if (waiting || length() - removed + added != documentLength) {
        // The toolkit set a whole new text (clear, setPlainText): it is all new to map.
        m_text = documentText(0, documentLength);
        remap(0, length());
    } else {
        m_text.replace(position, removed, documentText(position, added));
        // What the operator typed or pasted, and the two characters after it, are mapped again:
        // an LF typed after CR LF hides, an LF whose CR was deleted shows as a break again.
        remap(position, added + 2);
    }
    m_writing = false;
    Q_ASSERT(length() == document()->characterCount() - 1);
}

QString TerminalEdit::documentText(int position, int count) const
{
    if (count <= 0)
        return {};
    QTextCursor range(document());
    range.setPosition(position);
    range.setPosition(position + count, QTextCursor::KeepAnchor);
    // The selected text holds each block break as a paragraph separator, everything else as it
    // stands in the document.
    QString text = range.selectedText();
    for (QChar& c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar(lineFeedMark))
            c = QLatin1Char('\n');
        else if (c == QChar(carriageReturnMark))
            c = QLatin1Char('\r');
    }
    return text;
}

// How the character at position of the text stands in the document, as characterAt() reads it.
QChar TerminalEdit::documentCharacter(int position) const
{
    const QChar c = m_text.at(position);
    if (c == QLatin1Char('\r'))
        return QChar(carriageReturnMark);
    if (c != QLatin1Char('\n'))
        return c;
    // An LF that shows as nothing follows CR LF.
    return TerminalAccessible::showsAsNothing(m_text, position) ? QChar(lineFeedMark)
                                                                : QChar(QChar::ParagraphSeparator);
}

// The document's form of count characters of the text from position (insertText() makes a block
// break of each paragraph separator).
QString TerminalEdit::documentForm(int position, int count) const
{
    QString form;
    form.reserve(count);
    for (int i = position; i < position + count; ++i)
        form += documentCharacter(i);
    return form;
}

// Brings up to count characters of the document from position in line with the text, one changed
// character at a time. The new character goes in after the old one before the old one goes, so a
// caret before or after it stays where it was.
void TerminalEdit::remap(int position, int count)
{
    QTextDocument* const doc = document();
    const int end = std::min(position + count, length());
    for (int i = std::max(position, 0); i < end; ++i) {
        const QChar wanted = documentCharacter(i);
        if (doc->characterAt(i) == wanted)
            continue;
        QTextCursor edit(doc);
        edit.setPosition(i + 1);
        edit.insertText(QString(wanted));
        edit.setPosition(i);
        edit.setPosition(i + 1, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
    }
}

void TerminalEdit::placeCaret(int position)
{
    QTextCursor cursor = textCursor();
    cursor.setPosition(position);
    setTextCursor(cursor);
}
