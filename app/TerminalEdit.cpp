#include "TerminalEdit.h"

#include <QMimeData>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {
// A CR written as itself would become a block break (and CR LF one break); the mark keeps it one
// invisible character of its own. LF becomes the block break that shows the line.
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
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    connect(document(), &QTextDocument::contentsChange, this, &TerminalEdit::takeDocumentEdit);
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
    return textCursor().selectionStart();
}

MaybeFailure TerminalEdit::setSelStart(int position)
{
    if (position < 0)
        return invalidValue();
    placeCaret(std::min(position, length()));
    return std::nullopt;
}

int TerminalEdit::selLength() const
{
    const QTextCursor cursor = textCursor();
    return cursor.selectionEnd() - cursor.selectionStart();
}

MaybeFailure TerminalEdit::setSelLength(int count)
{
    if (count < 0)
        return invalidValue();
    QTextCursor cursor = textCursor();
    const int start = cursor.selectionStart();
    cursor.setPosition(start);
    cursor.setPosition(start + std::min(count, length() - start), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    return std::nullopt;
}

void TerminalEdit::setSelText(const QString& text)
{
    QTextCursor cursor = textCursor();
    const int start = cursor.selectionStart();
    m_text.replace(start, cursor.selectionEnd() - start, text);
    m_writing = true;
    cursor.insertText(toDocument(text));
    m_writing = false;
    Q_ASSERT(length() == document()->characterCount() - 1);
    setTextCursor(cursor);
}

void TerminalEdit::removeLeading(int count)
{
    count = std::clamp(count, 0, length());
    const int caret = std::max(0, selStart() - count);
    if (count > 0) {
        m_text.remove(0, count);
        QTextCursor cut(document());
        cut.setPosition(count, QTextCursor::KeepAnchor);
        m_writing = true;
        cut.removeSelectedText();
        m_writing = false;
        Q_ASSERT(length() == document()->characterCount() - 1);
    }
    placeCaret(caret);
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
    const int documentLength = document()->characterCount() - 1;
    position = std::clamp(position, 0, length());
    removed = std::clamp(removed, 0, length() - position);
    added = std::clamp(added, 0, documentLength - position);
    if (length() - removed + added != documentLength) {
        m_text = documentText(0, documentLength);
        return;
    }
    m_text.replace(position, removed, documentText(position, added));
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
        if (c == QChar::ParagraphSeparator)
            c = QLatin1Char('\n');
        else if (c == QChar(carriageReturnMark))
            c = QLatin1Char('\r');
    }
    return text;
}

void TerminalEdit::placeCaret(int position)
{
    QTextCursor cursor = textCursor();
    cursor.setPosition(position);
    setTextCursor(cursor);
}
