#include "app/TerminalEdit.h"

#include "app/TerminalAccessible.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <utility>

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

// The application's style, with the scroll bar painted in pieces of at most 64 pixels along its
// length. Qt's raster engine hands a fill or a line of more spans (the groove of a vertical scroll
// bar, the pixels of a long line) to its thread pool, and waking the pool costs far more than the
// drawing. Each piece is painted whole into an image of its own (the image's edges bound
// everything the style draws, whatever clip it sets), which then goes onto the widget.
class BandedScrollBarStyle : public QProxyStyle
{
public:
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override
    {
        constexpr int piece = 64;
        const QRect all = option->rect;
        const bool vertical = all.height() > all.width();
        if (control != CC_ScrollBar) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        if (!vertical || all.height() <= piece) {
            // Within a clip of its own rectangle, the engine fills the rows of a short scroll bar
            // itself, long lines included.
            painter->save();
            painter->setClipRect(all, Qt::IntersectClip);
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            painter->restore();
            return;
        }
        // Only a long vertical bar comes here: it is cut into pieces down its length.
        const int length = all.height();
        for (int at = 0; at < length; at += piece) {
            const QRect part(all.left(), all.top() + at, all.width(), std::min(piece, length - at));
            // One image for all pieces: it keeps its paint engine from one piece to the next.
            if (m_piece.size() != part.size())
                m_piece = QImage(part.size(), QImage::Format_ARGB32_Premultiplied);
            QImage& image = m_piece;
            image.fill(Qt::transparent);
            {
                QPainter partPainter(&image);
                partPainter.setRenderHints(painter->renderHints());
                partPainter.setFont(painter->font());
                partPainter.translate(-part.topLeft());
                QProxyStyle::drawComplexControl(control, option, &partPainter, widget);
            }
            painter->drawImage(part.topLeft(), image);
        }
    }

private:
    mutable QImage m_piece;
};

// A scroll bar that repaints on a change of its range or value only when that changes how it
// looks: where the handle stands and how long it is, and whether the value is at either end. The
// range grows with every frame of new lines (and the widest line with them), while the handle
// mostly keeps its pixels. The look is judged once the changes have settled (settle(), at the
// latest when the event loop next turns): a new range comes before the value is bound to it and
// before the view sets the value it wants, and the handle in between would mostly differ from
// both. Painted through BandedScrollBarStyle.
class TerminalScrollBar : public QScrollBar
{
public:
    TerminalScrollBar(Qt::Orientation orientation, QWidget* parent)
        : QScrollBar(orientation, parent)
    {
        auto* banded = new BandedScrollBarStyle;
        banded->setParent(this);
        setStyle(banded);
    }

    // Repaints if the range, page and value now make another look than the one shown.
    void settle()
    {
        if (std::exchange(m_changed, false) && look() != m_shown)
            QScrollBar::sliderChange(SliderValueChange);
    }

protected:
    void sliderChange(SliderChange change) override
    {
        if (change == SliderOrientationChange) {
            QScrollBar::sliderChange(change);
            return;
        }
        if (!std::exchange(m_changed, true))
            QMetaObject::invokeMethod(this, &TerminalScrollBar::settle, Qt::QueuedConnection);
    }
    void paintEvent(QPaintEvent* event) override
    {
        m_shown = look();
        QScrollBar::paintEvent(event);
    }

private:
    struct Look
    {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator!=(const Look& other) const
        {
            return handle != other.handle || atMinimum != other.atMinimum ||
                   atMaximum != other.atMaximum;
        }
    };
    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                value() == minimum(), value() == maximum()};
    }
    Look m_shown{QRect(-1, -1, 0, 0)};
    bool m_changed = false; // the range or value changed since the look was last judged
};

void settleScrollBar(QScrollBar* bar)
{
    if (auto* terminalBar = dynamic_cast<TerminalScrollBar*>(bar))
        terminalBar->settle();
}

} // namespace

TerminalEdit::TerminalEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    TerminalAccessible::install();
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBar(new TerminalScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new TerminalScrollBar(Qt::Horizontal, this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The scroll area lays out its scroll bars again after every change of their range, in case
    // one is to show or hide; that layout repaints both bars, and the range changes with every
    // frame of new lines. A bar that is always on (and not one the style shows only while it is
    // used) never shows or hides with its range, so only the others are laid out again.
    for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()}) {
        disconnect(bar, SIGNAL(rangeChanged(int, int)), this, SLOT(_q_showOrHideScrollBars()));
        connect(bar, &QAbstractSlider::rangeChanged, this, [this, bar] {
            const Qt::ScrollBarPolicy policy = bar->orientation() == Qt::Vertical
                                                   ? verticalScrollBarPolicy()
                                                   : horizontalScrollBarPolicy();
            if (policy == Qt::ScrollBarAsNeeded ||
                bar->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar))
                QMetaObject::invokeMethod(this, "_q_showOrHideScrollBars", Qt::QueuedConnection);
        });
    }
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
    if (count > 0) {
        m_sizePending = true;
        m_batchShows = true;
        m_cutInFrame = true;
        m_paintFrom = 0;
    }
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

// The first batch of a frame that writes goes into the document at once, unseen until the frame's
// end; later batches of the frame wait in the text until then.
void TerminalEdit::endBatch()
{
    if (m_batchDepth == 0 || --m_batchDepth > 0)
        return;
    if (m_frame.isActive())
        return;
    // A batch that wrote nothing (a line held for its LF, the caret brought back to the end) moves
    // the widget's cursor at once and leaves the frame to the next batch that writes.
    if (m_batchShows)
        m_frame.start();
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
    m_writing = true;
    {
        // The layout keeps its own account of the blocks, but tells the widget of the new size
        // (which lays out the last screenful to size the scroll bars) only at the frame's end.
        const QSignalBlocker quiet(document()->documentLayout());
        // In an edit block the cursor does not lay out the last block to note its x position.
        edit.beginEditBlock();
        edit.setPosition(from);
        edit.setPosition(document()->characterCount() - 1, QTextCursor::KeepAnchor);
        edit.insertText(documentForm(from, length() - from));
        edit.endEditBlock();
    }
    // The new lines keep their shaped glyphs once laid out, so painting them again (the view
    // scrolls, a frame repaints below them) does not shape their text again.
    for (QTextBlock block = document()->findBlock(from); block.isValid(); block = block.next())
        block.layout()->setCacheEnabled(true);
    m_paintFrom = m_paintFrom < 0 ? from : std::min(m_paintFrom, from);
    m_sizePending = true;
    m_writing = false;
    Q_ASSERT(length() == document()->characterCount() - 1);
}

// The end of a frame in which batches wrote: the document takes what waited, the scroll bars the
// document's new size, the view goes to the caret as after every write outside a batch, and what
// changed is painted once.
void TerminalEdit::showFrame()
{
    catchUp();
    if (m_sizePending) {
        m_sizePending = false;
        QAbstractTextDocumentLayout* const layout = document()->documentLayout();
        emit layout->documentSizeChanged(layout->documentSize());
    }
    ensureCursorVisible();
    // The scroll bars have their final range and value: each repaints only if it looks different.
    settleScrollBar(verticalScrollBar());
    settleScrollBar(horizontalScrollBar());
    // The view has scrolled its pixels along (a blit); what changed is painted once: the whole
    // view after a cut of the oldest lines (every line moved in the document), else from the
    // first line that changed down.
    if (m_paintFrom >= 0) {
        int top = 0;
        if (!std::exchange(m_cutInFrame, false)) {
            const QTextBlock first = document()->findBlock(std::min(m_paintFrom, length()));
            top = std::max(0, int(blockBoundingGeometry(first).translated(contentOffset()).top()));
        }
        viewport()->update(0, top, viewport()->width(), viewport()->height() - top);
        m_paintFrom = -1;
    }
}

// Whatever reaches the widget (the operator's keys, clicks, focus, paste) finds the document and
// the cursor as the text and the caret stand. A paint in the middle of a frame (the widget's
// cursor moved) shows the document as it stands and leaves the waiting text to the frame's end.
bool TerminalEdit::event(QEvent* event)
{
    if (event->type() != QEvent::Paint)
        catchUp();
    return QPlainTextEdit::event(event);
}

bool TerminalEdit::viewportEvent(QEvent* event)
{
    if (event->type() != QEvent::Paint)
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
