/*
 * Keeps the text, a selection start and a length in memory. The start stays within the text after
 * each edit, so the subtraction in setSelLength() cannot go negative.
 */
#include "receive/TerminalView.h"

#include <algorithm>

namespace {
Failure invalidValue()
{
    return Failure{ErrorCode::InvalidPropertyValue, QStringLiteral("Invalid property value")};
}
} // namespace

MaybeFailure MemoryTerminal::setSelStart(int position)
{
    if (position < 0)
        return invalidValue();
    m_selStart = std::min(position, length());
    m_selLength = 0;
    return std::nullopt;
}

MaybeFailure MemoryTerminal::setSelLength(int count)
{
    if (count < 0)
        return invalidValue();
    m_selLength = std::min(count, length() - m_selStart);
    return std::nullopt;
}

void MemoryTerminal::setSelText(const QString& text)
{
    m_text.replace(m_selStart, m_selLength, text);
    m_selStart += int(text.size());
    m_selLength = 0;
}

void MemoryTerminal::removeLeading(int count)
{
    count = std::clamp(count, 0, length());
    m_text.remove(0, count);
    // After a cut of 4, a start of 10 becomes 6 and a start of 3 becomes 0.
    m_selStart = std::max(0, m_selStart - count);
    m_selLength = 0;
}
