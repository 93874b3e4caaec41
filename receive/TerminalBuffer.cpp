/*
 * Applies edits, cuts and selection moves to one string and announces them through changed(). Each
 * path that alters the text or the selection ends in noteChange(), which emits at once or, inside
 * a batch, folds the change into pending values that the outermost endBatch() sends as one signal.
 * Text, selection and revision are updated before the signal, so a slot reads the new state.
 */
#include "receive/TerminalBuffer.h"

#include <algorithm>

namespace {
Failure invalidValue()
{
    return Failure{ErrorCode::InvalidPropertyValue, QStringLiteral("Invalid property value")};
}
} // namespace

TerminalBuffer::TerminalBuffer(QObject* parent) : QObject(parent) {}

MaybeFailure TerminalBuffer::setSelStart(int position)
{
    if (position < 0)
        return invalidValue();
    setSelection(position, position);
    return std::nullopt;
}

MaybeFailure TerminalBuffer::setSelLength(int count)
{
    if (count < 0)
        return invalidValue();
    const int start = selStart();
    // Cutting count to the remaining text before adding start keeps the sum from overflowing for a
    // huge count.
    setSelection(start, start + std::min(count, length() - start));
    return std::nullopt;
}

void TerminalBuffer::setSelText(const QString& text)
{
    const int start = selStart();
    const int selected = selLength();
    if (selected == 0 && text.isEmpty())
        return;
    m_text.replace(start, selected, text);
    m_anchor = m_caret = start + int(text.size());
    noteChange(start);
}

void TerminalBuffer::removeLeading(int count)
{
    count = std::clamp(count, 0, length());
    const bool hadSelection = m_anchor != m_caret;
    m_caret = std::max(0, selStart() - count);
    m_anchor = m_caret;
    if (count > 0) {
        m_text.remove(0, count);
        noteChange(-1, count);
    } else if (hadSelection) {
        noteChange(-1);
    }
}

void TerminalBuffer::setSelection(int anchor, int caret)
{
    anchor = std::clamp(anchor, 0, length());
    caret = std::clamp(caret, 0, length());
    if (anchor == m_anchor && caret == m_caret)
        return;
    m_anchor = anchor;
    m_caret = caret;
    noteChange(-1);
}

void TerminalBuffer::beginBatch()
{
    ++m_batchDepth;
}

void TerminalBuffer::endBatch()
{
    if (m_batchDepth == 0 || --m_batchDepth > 0)
        return;
    if (!std::exchange(m_batchChanged, false))
        return;
    // The pending values are reset before the signal goes out, so a slot that opens its own batch
    // starts with nothing left over.
    const int from = std::exchange(m_batchFrom, -1);
    emit changed(from, std::exchange(m_batchCut, 0));
}

void TerminalBuffer::noteChange(int from, int cut)
{
    ++m_revision;
    if (m_batchDepth == 0) {
        emit changed(from, cut);
        return;
    }
    m_batchChanged = true;
    // What changed before a cut stands that much nearer the start, or went with it.
    if (cut > 0 && m_batchFrom >= 0)
        m_batchFrom = std::max(0, m_batchFrom - cut);
    m_batchCut += cut;
    // An edit at 50, a cut of 20 and then an edit at 40 give from 30 and cut 20.
    if (from >= 0)
        m_batchFrom = m_batchFrom < 0 ? from : std::min(m_batchFrom, from);
}
