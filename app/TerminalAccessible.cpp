/*
 * Answers assistive technology's questions about a terminal screen through Qt's accessible text
 * interface. A factory registered once wraps each screen; after that, offsets coming in pass
 * through positionOf() before they reach the buffer, and positions going out pass through
 * offsetOf(). Both directions and shownText() rest on the one rule in showsAsNothing(), so they
 * agree on which characters count. Nothing is cached here: each conversion walks the buffer's text
 * from its start.
 */
#include "app/TerminalAccessible.h"

#include "app/TerminalScreen.h"

#include <QFontMetrics>

#include <algorithm>

namespace {
QAccessibleInterface* terminalFactory(const QString& className, QObject* object)
{
    // The widget check comes before the static_cast, which checks nothing itself. A null result
    // leaves the object to Qt's other factories.
    if (className == QLatin1String("TerminalScreen") && object && object->isWidgetType())
        return new TerminalAccessible(static_cast<TerminalScreen*>(object));
    return nullptr;
}
} // namespace

TerminalAccessible::TerminalAccessible(TerminalScreen* screen)
    : QAccessibleWidget(screen, QAccessible::EditableText)
{
}

void TerminalAccessible::install()
{
    // The initialiser of a local static runs only on the first call, so every terminal widget's
    // constructor can call this.
    static const bool installed = [] {
        QAccessible::installFactory(terminalFactory);
        return true;
    }();
    (void)installed;
}

// The position must lie within the text. TerminalEdit picks its document marks by this same rule,
// so a change here also changes which LFs break a line on screen.
bool TerminalAccessible::showsAsNothing(const QString& text, int position)
{
    const QChar c = text.at(position);
    if (c == QLatin1Char('\r'))
        return true;
    // In CR LF LF LF only the second LF is hidden: the third has an LF, not a CR, two places
    // before it. Testing position >= 2 first keeps both look-backs inside the text.
    return c == QLatin1Char('\n') && position >= 2 && text.at(position - 1) == QLatin1Char('\n') &&
           text.at(position - 2) == QLatin1Char('\r');
}

int TerminalAccessible::shownOffset(const QString& text, int position)
{
    position = std::clamp(position, 0, int(text.size()));
    int offset = 0;
    for (int i = 0; i < position; ++i)
        offset += showsAsNothing(text, i) ? 0 : 1;
    return offset;
}

TerminalScreen* TerminalAccessible::screen() const
{
    return static_cast<TerminalScreen*>(widget());
}

void* TerminalAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // With two base classes, the void pointer must hold the address of the text interface part,
    // which the cast to that base yields.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TerminalAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = !screen()->isReadOnly();
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString TerminalAccessible::text(QAccessible::Text kind) const
{
    if (kind == QAccessible::Value)
        return shownText();
    return QAccessibleWidget::text(kind);
}

QString TerminalAccessible::shownText() const
{
    const QString& text = screen()->buffer().constText();
    QString shown;
    shown.reserve(text.size());
    for (int i = 0; i < int(text.size()); ++i) {
        if (!showsAsNothing(text, i))
            shown += text.at(i);
    }
    return shown;
}

int TerminalAccessible::offsetOf(int position) const
{
    return shownOffset(screen()->buffer().constText(), position);
}

// For A CR LF LF B, offset 1 gives position 2 (the first LF) and offset 2 gives position 4 (B). An
// offset equal to the shown count gives the text's end.
int TerminalAccessible::positionOf(int offset) const
{
    const QString& text = screen()->buffer().constText();
    int position = 0;
    for (int shown = 0; position < int(text.size()); ++position) {
        if (showsAsNothing(text, position))
            continue;
        if (shown++ == offset)
            return position;
    }
    return position;
}

void TerminalAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || screen()->buffer().selLength() == 0)
        return;
    *startOffset = offsetOf(screen()->buffer().selStart());
    *endOffset = offsetOf(screen()->buffer().selStart() + screen()->buffer().selLength());
}

int TerminalAccessible::selectionCount() const
{
    return screen()->buffer().selLength() > 0 ? 1 : 0;
}

void TerminalAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TerminalAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        (void)screen()->buffer().setSelStart(screen()->buffer().selStart());
}

void TerminalAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    // The offsets may come in either order. In A CR LF B, offsets 0 to 1 become positions 0 to 2,
    // so the hidden CR is selected along with A.
    const int start = positionOf(std::min(startOffset, endOffset));
    const int end = positionOf(std::max(startOffset, endOffset));
    (void)screen()->buffer().setSelStart(start);
    (void)screen()->buffer().setSelLength(end - start);
}

int TerminalAccessible::cursorPosition() const
{
    return offsetOf(screen()->buffer().selStart());
}

void TerminalAccessible::setCursorPosition(int position)
{
    (void)screen()->buffer().setSelStart(positionOf(position));
}

QString TerminalAccessible::text(int startOffset, int endOffset) const
{
    // A negative length would make mid() run to the end of the text, so a reversed range is cut to
    // zero and gives an empty string.
    return shownText().mid(startOffset, std::max(0, endOffset - startOffset));
}

int TerminalAccessible::characterCount() const
{
    return offsetOf(screen()->buffer().length());
}

QRect TerminalAccessible::characterRect(int offset) const
{
    QRect rect = screen()->caretRect(positionOf(offset));
    // The caret's rectangle supplies place and height; the average character width stands in for
    // the character's own.
    rect.setWidth(screen()->fontMetrics().averageCharWidth());
    return QRect(screen()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int TerminalAccessible::offsetAtPoint(const QPoint& point) const
{
    const QPoint local = screen()->viewport()->mapFromGlobal(point);
    return offsetOf(screen()->positionAt(local));
}

// Scrolling works by moving the caret to the start of the range; the end plays no part.
void TerminalAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    (void)endIndex;
    (void)screen()->buffer().setSelStart(positionOf(startIndex));
    screen()->ensureCaretVisible();
}

// Reports the whole text as a single run without attributes, whatever the offset.
QString TerminalAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    (void)offset;
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
}
