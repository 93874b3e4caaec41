#include "app/TerminalScreen.h"

#include "app/TerminalAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOption>
#include <QStyleOptionSlider>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>
#include <climits>
#include <utility>

namespace {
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

// An LF ends its line unless it follows CR LF (then it shows as nothing).
bool endsLine(const QString& text, int position)
{
    return text.at(position) == QLatin1Char('\n') &&
           !TerminalAccessible::showsAsNothing(text, position);
}

// The shortcut of a context menu item as the toolkit's text control shows it.
QString shortcutText(QKeySequence::StandardKey key)
{
    if (QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus))
        return QString();
    return QLatin1Char('\t') + QKeySequence(key).toString(QKeySequence::NativeText);
}

QString controlText(const char* text)
{
    return QCoreApplication::translate("QWidgetTextControl", text);
}

} // namespace

TerminalScreen::TerminalScreen(TerminalBuffer& buffer, QWidget* parent)
    : QAbstractScrollArea(parent), m_buffer(buffer)
{
    TerminalAccessible::install();
    setVerticalScrollBar(new TerminalScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new TerminalScrollBar(Qt::Horizontal, this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setSingleStep(20);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_KeyCompression);
    setAttribute(Qt::WA_InputMethodEnabled);
    setInputMethodHints(Qt::ImhMultiLine);

    // The text option of a plain text document that does not wrap.
    m_option.setWrapMode(QTextOption::NoWrap);
    m_option.setTabStopDistance(80);

    m_frame.setSingleShot(true);
    connect(&m_frame, &QTimer::timeout, this, &TerminalScreen::showFrame);
    connect(&m_buffer, &TerminalBuffer::changed, this, &TerminalScreen::bufferChanged);

    m_linesStale = true;
    m_pendingFrom = 0;
    relayout();
    m_shownSelStart = m_buffer.selStart();
    m_shownSelEnd = m_shownSelStart + m_buffer.selLength();
    m_shownCaret = m_buffer.caret();
}

TerminalScreen::~TerminalScreen() = default;

void TerminalScreen::setTextColour(const QColor& colour)
{
    QPalette colours = palette();
    colours.setColor(QPalette::Text, colour);
    setPalette(colours);
}

QColor TerminalScreen::textColour() const
{
    return palette().color(QPalette::Text);
}

void TerminalScreen::setCursorWidth(int width)
{
    m_cursorWidth = std::max(0, width);
    viewport()->update();
}

// ---- The lines

int TerminalScreen::lineCount() const
{
    catchUp();
    return int(m_lines.size());
}

int TerminalScreen::lineStart(int line) const
{
    catchUp();
    return m_lines.at(std::clamp(line, 0, int(m_lines.size()) - 1)).start;
}

int TerminalScreen::lineHeight(int line) const
{
    catchUp();
    return m_lines.at(std::clamp(line, 0, int(m_lines.size()) - 1)).height;
}

int TerminalScreen::lineOf(int position) const
{
    catchUp();
    const auto after = std::upper_bound(m_lines.begin(), m_lines.end(), position,
                                        [](int at, const Line& line) { return at < line.start; });
    return std::max(0, int(after - m_lines.begin()) - 1);
}

// Notes a change of the buffer and starts a frame if none is running. Nothing else happens per
// write: the lines are made again when the frame ends (or something asks for them).
void TerminalScreen::bufferChanged(int from, int cut)
{
    if (cut > 0) {
        // The text the view has not yet taken moves to the front with the rest.
        if (m_pendingFrom >= 0)
            m_pendingFrom = std::max(0, m_pendingFrom - cut);
        m_pendingCut += cut;
        m_linesStale = true;
        m_paintAll = true;
    }
    if (from >= 0) {
        m_pendingFrom = m_pendingFrom < 0 ? from : std::min(m_pendingFrom, from);
        m_paintFrom = m_paintFrom < 0 ? from : std::min(m_paintFrom, from);
        m_linesStale = true;
    }
    m_caretMoved = true;
    if (!m_frame.isActive()) {
        const bool flowing = m_sinceFrame.isValid() && m_sinceFrame.elapsed() < flowFrameMs;
        m_frame.start(flowing ? flowFrameMs : frameMs);
    }
}

// What the operator did shows within a short frame, also while reports flow.
void TerminalScreen::showSoon()
{
    if (!m_frame.isActive() || m_frame.remainingTime() > frameMs)
        m_frame.start(frameMs);
}

void TerminalScreen::catchUp() const
{
    if (m_linesStale)
        const_cast<TerminalScreen*>(this)->rebuildLines();
}

// Adds the lines of the text from position from (the start of a line) to its end.
void TerminalScreen::scanLines(std::vector<Line>& lines, int from) const
{
    const QString& text = m_buffer.constText();
    const int length = int(text.size());
    int start = from;
    for (int at = from; (at = int(text.indexOf(QLatin1Char('\n'), at))) >= 0; ++at) {
        if (!endsLine(text, at))
            continue;
        lines.push_back(Line{start, at - start, -1, 0, 0, false, nullptr});
        start = at + 1;
    }
    lines.push_back(Line{start, length - start, -1, 0, 0, false, nullptr});
}

// Brings the lines up to the text. A line keeps its shaped form when the change left it and the
// three characters before it as they were (the two characters before an LF decide whether it ends
// a line): all lines before the first change, and after a cut of the oldest characters all but the
// first few. The last line is always made again: it may have gone on.
void TerminalScreen::rebuildLines()
{
    m_linesStale = false;
    const int cut = std::exchange(m_pendingCut, 0);
    const int from = std::exchange(m_pendingFrom, -1);
    const int unchanged = from < 0 ? m_buffer.length() : from;

    std::vector<Line> old = std::move(m_lines);
    m_lines.clear();
    m_lines.reserve(old.size() + 16);
    size_t first = 0;
    while (first + 1 < old.size() && old[first].start - cut < 3)
        ++first;
    size_t end = first;
    while (end + 1 < old.size() && old[end].start - cut + old[end].length < unchanged)
        ++end;
    if (end > first) {
        // The lines before the first kept one are made again; they end where it starts.
        std::vector<Line> head;
        scanLines(head, 0);
        const int keptStart = old[first].start - cut;
        for (Line& line : head) {
            if (line.start >= keptStart)
                break;
            m_lines.push_back(std::move(line));
        }
        for (size_t i = first; i < end; ++i) {
            old[i].start -= cut;
            m_lines.push_back(std::move(old[i]));
        }
        const Line& last = m_lines.back();
        scanLines(m_lines, last.start + last.length + 1);
    } else {
        scanLines(m_lines, 0);
    }
    int y = 0;
    for (Line& line : m_lines) {
        if (line.width < 0)
            measure(line);
        line.y = y;
        y += line.height;
    }
    // The text's widest line, as a plain text document keeps it: it grows with a wider line and
    // is the only line's own when one is left.
    if (m_lines.size() == 1)
        m_widest = m_lines.front().shaped ? m_lines.front().width : 0;
}

QString TerminalScreen::shownText(const Line& line) const
{
    QString shown = m_buffer.constText().mid(line.start, line.length);
    for (QChar& c : shown) {
        if (c == QLatin1Char('\r'))
            c = QChar(carriageReturnMark);
        else if (c == QLatin1Char('\n'))
            c = QChar(lineFeedMark); // an LF inside a line is one that follows CR LF
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QChar(QChar::ReplacementCharacter); // one line each: no break inside a line
    }
    return shown;
}

QTextLayout& TerminalScreen::layoutOf(const Line& line) const
{
    if (!line.layout) {
        auto layout = std::make_unique<QTextLayout>(shownText(line), font(), viewport());
        layout->setTextOption(m_option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        QTextLine row = layout->createLine();
        row.setLeadingIncluded(true);
        row.setLineWidth(qreal(INT_MAX) - 2 * margin);
        row.setPosition(QPointF(margin, 0));
        layout->endLayout();
        const_cast<Line&>(line).layout = std::move(layout);
        takeShapedSize(line);
    }
    return *line.layout;
}

void TerminalScreen::measure(Line& line)
{
    if (!estimate(line)) {
        const QTextLine row = layoutOf(line).lineAt(0);
        line.width = row.naturalTextWidth() + 2 * margin;
        qreal height = row.height();
        if (row.leading() < 0)
            height += qCeil(row.leading());
        line.height = std::max(1, qCeil(height));
        line.shaped = true;
        m_widest = std::max(m_widest, line.width);
    }
}

// The class of a shown character (-1: measured only by shaping its line: a tab, whose advance
// depends on where it stands, or a character outside the Latin-1 range).
int TerminalScreen::characterClass(QChar shown) const
{
    const char16_t c = shown.unicode();
    const int index = c == carriageReturnMark ? 256 : c == lineFeedMark ? 257 : c < 256 ? c : -1;
    if (index < 0 || c == u'\t')
        return -1;
    Character& character = m_characters[size_t(index)];
    if (character.metricsClass < 0) {
        QTextLayout sample(QString(shown), font(), viewport());
        sample.setTextOption(m_option);
        sample.beginLayout();
        QTextLine row = sample.createLine();
        row.setLeadingIncluded(true);
        sample.endLayout();
        character.advance = row.naturalTextWidth();
        const std::array<qreal, 3> metrics{row.ascent(), row.descent(), row.leading()};
        const auto known = std::find(m_classMetrics.begin(), m_classMetrics.end(), metrics);
        character.metricsClass = int(known - m_classMetrics.begin());
        if (known == m_classMetrics.end()) {
            m_classMetrics.push_back(metrics);
            m_classSamples += shown;
        }
    }
    return character.metricsClass;
}

// A line's height from the classes of its characters: that of a layout of one character of each.
int TerminalScreen::heightOf(quint32 classes) const
{
    const auto known = m_heights.constFind(classes);
    if (known != m_heights.constEnd())
        return *known;
    QString sample;
    for (int bit = 0; bit < int(m_classSamples.size()); ++bit) {
        if (classes & (quint32(1) << bit))
            sample += m_classSamples.at(bit);
    }
    QTextLayout layout(sample, font(), viewport());
    layout.setTextOption(m_option);
    layout.beginLayout();
    QTextLine row = layout.createLine();
    row.setLeadingIncluded(true);
    layout.endLayout();
    qreal height = row.height();
    if (row.leading() < 0)
        height += qCeil(row.leading());
    const int lineHeight = std::max(1, qCeil(height));
    m_heights.insert(classes, lineHeight);
    return lineHeight;
}

// Measures a line from its characters without shaping it; false when it has a character that
// only shaping measures.
bool TerminalScreen::estimate(Line& line) const
{
    const QString& text = m_buffer.constText();
    qreal width = 0;
    quint32 classes = 0;
    for (int at = line.start; at < line.start + line.length; ++at) {
        const QChar c = text.at(at);
        const QChar shown = c == QLatin1Char('\r')   ? QChar(carriageReturnMark)
                            : c == QLatin1Char('\n') ? QChar(lineFeedMark)
                                                     : c;
        const int kind = characterClass(shown);
        if (kind < 0 || kind >= 32)
            return false;
        width += m_characters[size_t(shown.unicode() < 256                ? shown.unicode()
                                     : shown == QChar(carriageReturnMark) ? 256
                                                                          : 257)]
                     .advance;
        classes |= quint32(1) << kind;
    }
    line.width = width + 2 * margin;
    line.height = heightOf(classes);
    line.shaped = false;
    return true;
}

// A line shaped for a paint takes the width its layout gives (kerning may make it narrower than
// its characters' advances); the widest line grows with it, and the next frame sets the bars.
void TerminalScreen::takeShapedSize(const Line& line) const
{
    Line& shaped = const_cast<Line&>(line);
    if (shaped.shaped)
        return;
    shaped.shaped = true;
    const QTextLine row = line.layout->lineAt(0);
    qreal height = row.height();
    if (row.leading() < 0)
        height += qCeil(row.leading());
    const int exactHeight = std::max(1, qCeil(height));
    const qreal exactWidth = row.naturalTextWidth() + 2 * margin;
    const bool taller = exactHeight != shaped.height;
    const bool wider = exactWidth > m_widest;
    shaped.width = exactWidth;
    shaped.height = exactHeight;
    if (taller || wider) {
        m_sizesChanged = m_sizesChanged || taller;
        m_widest = std::max(m_widest, exactWidth);
        if (!m_frame.isActive())
            const_cast<QTimer&>(m_frame).start(frameMs);
    }
}

// A new font: every line is measured again.
void TerminalScreen::relayout()
{
    m_characters.fill(Character{});
    m_classMetrics.clear();
    m_classSamples.clear();
    m_heights.clear();
    catchUp();
    m_widest = 0;
    int y = 0;
    for (Line& line : m_lines) {
        line.layout.reset();
        measure(line);
        line.y = y;
        y += line.height;
    }
    if (m_lines.size() == 1)
        m_widest = m_lines.front().shaped ? m_lines.front().width : 0;
    adjustScrollBars();
    viewport()->update();
}

// ---- Geometry

// How far the view's top stands below the text's top, in pixels: whole lines, and at the very
// top the margin above the first line.
int TerminalScreen::pixelTop(int topLine) const
{
    return m_lines[size_t(std::clamp(topLine, 0, int(m_lines.size()) - 1))].y -
           (topLine == 0 ? margin : 0);
}

int TerminalScreen::lineTop(int line) const
{
    const int last = int(m_lines.size()) - 1;
    const Line& at = m_lines[size_t(std::clamp(line, 0, last))];
    // Past the last line: where a next line would start.
    return (line > last ? at.y + at.height : at.y) - pixelTop(m_topLine);
}

QRect TerminalScreen::caretRect(int position) const
{
    catchUp();
    position = std::clamp(position, 0, m_buffer.length());
    const Line& line = m_lines[size_t(lineOf(position))];
    const qreal x = layoutOf(line).lineAt(0).cursorToX(position - line.start);
    return QRectF(x - m_left, lineTop(lineOf(position)), m_cursorWidth, line.height).toRect();
}

int TerminalScreen::positionAt(const QPoint& point) const
{
    catchUp();
    const int y = point.y() + pixelTop(m_topLine);
    const auto below = std::upper_bound(m_lines.begin(), m_lines.end(), y,
                                        [](int at, const Line& line) { return at < line.y; });
    const int index = std::max(0, int(below - m_lines.begin()) - 1);
    const Line& line = m_lines[size_t(index)];
    const qreal x = point.x() + m_left;
    int column = 0;
    if (y >= 0)
        column = layoutOf(line).lineAt(0).xToCursor(x, QTextLine::CursorBetweenCharacters);
    else
        column = 0;
    if (y >= m_lines.back().y + m_lines.back().height)
        column = line.length;
    return line.start + std::clamp(column, 0, line.length);
}

void TerminalScreen::ensureCaretVisible()
{
    catchUp();
    const int caret = m_buffer.caret();
    const QRect visible = viewport()->rect();
    // The toolkit's caret rectangle takes four pixels more on either side.
    const QRect shown = caretRect(caret).adjusted(-4, 0, 4, 0);
    if (shown.top() < visible.top() || shown.bottom() > visible.bottom()) {
        const int line = lineOf(caret);
        const int height = visible.height();
        if (lineTop(line) + m_lines[size_t(line)].height >= height) {
            // Down: the caret's line at the bottom, as many whole lines above it as fit.
            int top = line;
            int below = line; // the line after top
            int fill = m_lines[size_t(line)].height;
            while (fill < height && top > 0) {
                below = top;
                --top;
                fill += m_lines[size_t(top)].height;
            }
            if (fill + (top == 0 ? margin : 0) > height)
                top = below;
            verticalScrollBar()->setValue(top);
        } else {
            verticalScrollBar()->setValue(line);
        }
    }
    if (shown.left() < visible.left() || shown.right() > visible.right()) {
        const int x = shown.center().x() + m_left - visible.width() / 2;
        horizontalScrollBar()->setValue(x);
    }
}

// The scroll bars as a plain text edit sets them: the vertical one counts lines, and stops when
// the last line shows at the bottom; the horizontal one counts pixels of the widest line.
void TerminalScreen::adjustScrollBars()
{
    const int lines = int(m_lines.size());
    QScrollBar* const vertical = verticalScrollBar();
    int maximum = 0;
    int page = 0;
    if (isVisible()) {
        const int visible = viewport()->height() - margin - 1;
        int height = 0;
        int fromBottom = 0;
        for (int line = lines - 1; line >= 0; --line) {
            height += m_lines[size_t(line)].height + (line == lines - 1 ? margin : 0);
            if (height > visible)
                break;
            ++fromBottom;
        }
        maximum = std::max(0, lines - fromBottom);
        page = fromBottom;
    } else {
        maximum = std::max(0, lines - 1);
        const int spacing = fontMetrics().lineSpacing();
        page = spacing != 0 ? viewport()->height() / spacing : 0;
    }
    QScrollBar* const horizontal = horizontalScrollBar();
    // The widest shaped line, or a line not yet shaped whose characters make it wider.
    m_shownWidest = m_widest;
    for (const Line& line : m_lines) {
        if (!line.shaped)
            m_shownWidest = std::max(m_shownWidest, line.width);
    }
    const int widest = int(m_shownWidest) - viewport()->width();
    const bool rangeChanged =
        vertical->maximum() != maximum || horizontal->maximum() != std::max(0, widest);
    {
        // The scroll area lays its children out again after every change of a bar's range, in
        // case a bar is to show or hide, and that repaints both bars; the range changes with
        // nearly every frame of new lines. Bars that are always on never show or hide with the
        // range, so the range is set without telling the area; the view follows a value the new
        // range moved (scrollContentsBy below), and the bars repaint only when they look
        // different (TerminalScrollBar).
        const QSignalBlocker quietVertical(vertical);
        const QSignalBlocker quietHorizontal(horizontal);
        vertical->setRange(0, maximum);
        vertical->setPageStep(page);
        horizontal->setRange(0, widest);
        horizontal->setPageStep(viewport()->width());
    }
    scrollContentsBy(0, 0);
    if (rangeChanged) {
        // A bar that shows only when it has a range, or only while it is used, has the area lay
        // the bars out again (setting the policy does so).
        for (QScrollBar* bar : {vertical, horizontal}) {
            const bool vertically = bar == vertical;
            const Qt::ScrollBarPolicy policy =
                vertically ? verticalScrollBarPolicy() : horizontalScrollBarPolicy();
            if (policy != Qt::ScrollBarAsNeeded &&
                !bar->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar))
                continue;
            if (vertically)
                setVerticalScrollBarPolicy(policy);
            else
                setHorizontalScrollBarPolicy(policy);
        }
    }
}

// Follows the bars' values: the view's pixels move by the lines or pixels the view scrolled, and
// what comes into view is painted. The view keeps its own offsets, so values the bars took
// without telling the area are followed too.
void TerminalScreen::scrollContentsBy(int dx, int dy)
{
    (void)dx;
    (void)dy;
    const int top = verticalScrollBar()->value();
    const int left = horizontalScrollBar()->value();
    const int down = pixelTop(m_topLine) - pixelTop(top);
    const int across = m_left - left;
    m_topLine = top;
    m_left = left;
    if (down != 0 || across != 0)
        viewport()->scroll(across, down);
}

// Repaints lines first to last (last past the end: down to the bottom of the view).
void TerminalScreen::updateLines(int first, int last)
{
    const int top = std::max(0, lineTop(first));
    const int bottom =
        last >= int(m_lines.size()) - 1 ? viewport()->height() : lineTop(last + 1) + 1;
    if (bottom > top && top < viewport()->height())
        viewport()->update(0, top - 1, viewport()->width(), bottom - top + 1);
}

// The end of a frame: the lines, the scroll bars, the view at the caret, and one paint of what
// changed (the view's pixels already moved with the scroll).
void TerminalScreen::showFrame()
{
    catchUp();
    if (std::exchange(m_sizesChanged, false)) {
        // A line shaped for a paint is taller than its characters said: the lines below it move.
        int y = 0;
        for (Line& line : m_lines) {
            line.y = y;
            y += line.height;
        }
        m_paintAll = true;
    }
    adjustScrollBars();
    if (std::exchange(m_caretMoved, false))
        ensureCaretVisible();
    // The scroll bars have their final range and value: each repaints only if it looks different.
    settleScrollBar(verticalScrollBar());
    settleScrollBar(horizontalScrollBar());

    const int length = m_buffer.length();
    const int selStart = m_buffer.selStart();
    const int selEnd = selStart + m_buffer.selLength();
    const int caret = m_buffer.caret();
    if (std::exchange(m_paintAll, false)) {
        viewport()->update();
    } else {
        int first = INT_MAX;
        int last = -1;
        auto span = [&](int from, int to) {
            first = std::min(first, lineOf(std::clamp(from, 0, length)));
            last = std::max(last, lineOf(std::clamp(to, 0, length)));
        };
        if (m_paintFrom >= 0)
            span(m_paintFrom, INT_MAX);
        if (m_shownSelStart != selStart || m_shownSelEnd != selEnd || m_shownCaret != caret) {
            span(std::min(m_shownSelStart, m_shownCaret), std::max(m_shownSelEnd, m_shownCaret));
            span(std::min(selStart, caret), std::max(selEnd, caret));
        }
        if (last >= 0)
            updateLines(first, m_paintFrom >= 0 ? INT_MAX : last);
    }
    m_paintFrom = -1;
    if (m_shownCaret != caret && QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(
            this, TerminalAccessible::shownOffset(m_buffer.constText(), caret));
        QAccessible::updateAccessibility(&moved);
    }
    m_shownSelStart = selStart;
    m_shownSelEnd = selEnd;
    m_shownCaret = caret;
    updateMicroFocus();
    m_sinceFrame.start();
}

// ---- Painting

// Each visible line as a plain text edit paints a block: the layout drawn at its place with the
// selected characters on it, then the caret.
void TerminalScreen::paintEvent(QPaintEvent* event)
{
    catchUp();
    QPainter painter(viewport());
    const QRect view = viewport()->rect();
    const int left = -m_left;
    QRect area = event->rect();
    // The right margin stays clear of the selection.
    const int maxX =
        left + int(std::max(qreal(view.width()), m_shownWidest)) - margin + m_cursorWidth;
    area.setRight(std::min(area.right(), maxX));
    painter.setClipRect(area);
    painter.setBrushOrigin(QPointF(left, lineTop(m_topLine)));
    const QPalette& colours = palette();
    painter.setPen(colours.text().color());

    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    QTextCharFormat selected;
    selected.setBackground(colours.brush(group, QPalette::Highlight));
    selected.setForeground(colours.brush(group, QPalette::HighlightedText));
    const int selStart = m_buffer.selStart();
    const int selEnd = selStart + m_buffer.selLength();
    const int caret = m_caretOn && isEnabled() ? m_buffer.caret() : -1;

    for (int index = m_topLine; index < int(m_lines.size()); ++index) {
        const Line& line = m_lines[size_t(index)];
        const int top = lineTop(index);
        const qreal height = line.height + (index + 1 == int(m_lines.size()) ? margin : 0);
        if (top + height >= area.top() && top <= area.bottom()) {
            QList<QTextLayout::FormatRange> selections;
            const int blockLength = line.length + 1; // with the LF that ends it
            const int from = selStart - line.start;
            const int to = selEnd - line.start;
            if (from < blockLength && to > 0 && to > from)
                selections.append(QTextLayout::FormatRange{from, to - from, selected});
            const QPointF at(left, top);
            const bool caretHere = caret >= line.start && caret < line.start + blockLength;
            if (caretHere && !m_preedit.isEmpty()) {
                // What the input method composes shows at the caret, on a layout of its own.
                QTextLayout composing(shownText(line), font(), viewport());
                composing.setTextOption(m_option);
                composing.setPreeditArea(caret - line.start, m_preedit);
                composing.beginLayout();
                QTextLine row = composing.createLine();
                row.setLeadingIncluded(true);
                row.setLineWidth(qreal(INT_MAX) - 2 * margin);
                row.setPosition(QPointF(margin, 0));
                composing.endLayout();
                composing.draw(&painter, at, selections, area);
                composing.drawCursor(&painter, at, caret - line.start + int(m_preedit.size()),
                                     m_cursorWidth);
                continue;
            }
            QTextLayout& layout = layoutOf(line);
            layout.draw(&painter, at, selections, area);
            if (caretHere)
                layout.drawCursor(&painter, at, caret - line.start, m_cursorWidth);
        }
        if (top + height > view.height())
            break;
    }
}

void TerminalScreen::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    adjustScrollBars();
}

void TerminalScreen::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    catchUp();
    adjustScrollBars();
}

void TerminalScreen::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)
        relayout();
    else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange)
        viewport()->update();
}

// ---- The caret's blinking

void TerminalScreen::restartBlink()
{
    if (!hasFocus())
        return;
    m_caretOn = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (flash >= 2)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
    viewport()->update(caretRect(m_buffer.caret()).adjusted(-5, -1, 5, 1));
}

void TerminalScreen::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_blink.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    m_caretOn = !m_caretOn;
    viewport()->update(caretRect(m_buffer.caret()).adjusted(-5, -1, 5, 1));
}

void TerminalScreen::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
    viewport()->update(); // the selection takes the colours of a focused view
}

void TerminalScreen::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    m_caretOn = false;
    viewport()->update();
}

// ---- The operator's edits

void TerminalScreen::moveCaret(int position, bool keepAnchor)
{
    m_buffer.setSelection(keepAnchor ? m_buffer.anchor() : position, position);
}

void TerminalScreen::insertText(const QString& text)
{
    m_buffer.setSelText(text);
}

// Deletes the selection, or the characters from to to when nothing is selected.
void TerminalScreen::deleteSelectionOr(int from, int to)
{
    if (m_buffer.selLength() == 0) {
        from = std::clamp(from, 0, m_buffer.length());
        to = std::clamp(to, 0, m_buffer.length());
        if (from == to)
            return;
        m_buffer.setSelection(from, to);
    }
    m_buffer.setSelText(QString());
}

void TerminalScreen::copy()
{
    if (m_buffer.selLength() == 0)
        return;
    // The exact characters: a copied CR is a CR.
    auto* data = new QMimeData;
    data->setText(m_buffer.constText().mid(m_buffer.selStart(), m_buffer.selLength()));
    QGuiApplication::clipboard()->setMimeData(data);
}

void TerminalScreen::cut()
{
    if (m_buffer.selLength() == 0)
        return;
    copy();
    m_buffer.setSelText(QString());
    showSoon();
}

void TerminalScreen::paste()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data && data->hasText())
        insertText(data->text());
    showSoon();
}

void TerminalScreen::selectAll()
{
    m_buffer.setSelection(0, m_buffer.length());
    showSoon();
}

void TerminalScreen::setClipboardSelection()
{
    QClipboard* const clipboard = QGuiApplication::clipboard();
    if (m_buffer.selLength() == 0 || !clipboard->supportsSelection())
        return;
    clipboard->setText(m_buffer.constText().mid(m_buffer.selStart(), m_buffer.selLength()),
                       QClipboard::Selection);
}

int TerminalScreen::wordStart(int position) const
{
    const Line& line = m_lines[size_t(lineOf(position))];
    const QString shown = shownText(line);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, shown);
    words.setPosition(std::clamp(position - line.start, 0, line.length));
    if (!words.isAtBoundary())
        words.toPreviousBoundary();
    return line.start + std::max(0, int(words.position()));
}

int TerminalScreen::wordEnd(int position) const
{
    const Line& line = m_lines[size_t(lineOf(position))];
    const QString shown = shownText(line);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, shown);
    words.setPosition(std::clamp(position - line.start, 0, line.length));
    const qsizetype next = words.toNextBoundary();
    return line.start + int(next < 0 ? line.length : next);
}

// The position lines lines further down (up when negative) at the caret's x.
int TerminalScreen::verticalMove(int position, int lines) const
{
    const int from = lineOf(position);
    const int to = std::clamp(from + lines, 0, int(m_lines.size()) - 1);
    const Line& here = m_lines[size_t(from)];
    const qreal x =
        m_keepX >= 0 ? m_keepX : layoutOf(here).lineAt(0).cursorToX(position - here.start);
    const Line& there = m_lines[size_t(to)];
    return there.start + layoutOf(there).lineAt(0).xToCursor(x, QTextLine::CursorBetweenCharacters);
}

// The caret keys of a plain text edit, with Shift to select.
bool TerminalScreen::moveByKey(QKeyEvent* event)
{
    struct Move
    {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
    };
    enum class Op {
        NextChar,
        PreviousChar,
        NextWord,
        PreviousWord,
        LineStart,
        LineEnd,
        NextLine,
        PreviousLine,
        NextPage,
        PreviousPage,
        Start,
        End
    };
    static const std::pair<Op, Move> moves[] = {
        {Op::NextChar, {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar}},
        {Op::PreviousChar, {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar}},
        {Op::NextWord, {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord}},
        {Op::PreviousWord, {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord}},
        {Op::LineStart, {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine}},
        {Op::LineEnd, {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine}},
        {Op::LineStart, {QKeySequence::MoveToStartOfBlock, QKeySequence::SelectStartOfBlock}},
        {Op::LineEnd, {QKeySequence::MoveToEndOfBlock, QKeySequence::SelectEndOfBlock}},
        {Op::NextLine, {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine}},
        {Op::PreviousLine, {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine}},
        {Op::NextPage, {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage}},
        {Op::PreviousPage, {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage}},
        {Op::Start, {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument}},
        {Op::End, {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument}},
    };
    Op op{};
    bool keepAnchor = false;
    bool found = false;
    for (const auto& [candidate, keys] : moves) {
        if (event->matches(keys.move) || event->matches(keys.select)) {
            op = candidate;
            keepAnchor = event->matches(keys.select);
            found = true;
            break;
        }
    }
    if (!found)
        return false;

    const int length = m_buffer.length();
    const int caret = m_buffer.caret();
    const bool selected = m_buffer.selLength() > 0;
    const int lineIndex = lineOf(caret);
    const Line& line = m_lines[size_t(lineIndex)];
    const int page = std::max(1, verticalScrollBar()->pageStep());
    // A line up from the first line or down from the last one (with Shift: to the text's start or
    // end) is not a move between lines, and forgets the column as other moves do.
    const bool vertical = (op == Op::NextLine && lineIndex + 1 < int(m_lines.size())) ||
                          (op == Op::PreviousLine && lineIndex > 0) || op == Op::NextPage ||
                          op == Op::PreviousPage;
    if (vertical && m_keepX < 0)
        m_keepX = layoutOf(line).lineAt(0).cursorToX(caret - line.start);
    int to = caret;
    switch (op) {
    case Op::NextChar:
        // Without Shift a selection collapses to its end.
        to = !keepAnchor && selected ? m_buffer.selStart() + m_buffer.selLength()
                                     : std::min(length, caret + 1);
        break;
    case Op::PreviousChar:
        to = !keepAnchor && selected ? m_buffer.selStart() : std::max(0, caret - 1);
        break;
    case Op::NextWord:
        to = caret >= line.start + line.length ? std::min(length, caret + 1) : wordEnd(caret);
        break;
    case Op::PreviousWord:
        to = caret <= line.start ? std::max(0, caret - 1) : wordStart(caret - 1);
        break;
    case Op::LineStart:
        to = line.start;
        break;
    case Op::LineEnd:
        to = line.start + line.length;
        break;
    case Op::NextLine:
        to = lineIndex + 1 < int(m_lines.size()) ? verticalMove(caret, 1)
                                                 : (keepAnchor ? length : caret);
        break;
    case Op::PreviousLine:
        to = lineIndex > 0 ? verticalMove(caret, -1) : (keepAnchor ? 0 : caret);
        break;
    case Op::NextPage:
        to = verticalMove(caret, page);
        verticalScrollBar()->setValue(verticalScrollBar()->value() + page);
        break;
    case Op::PreviousPage:
        to = verticalMove(caret, -page);
        verticalScrollBar()->setValue(verticalScrollBar()->value() - page);
        break;
    case Op::Start:
        to = 0;
        break;
    case Op::End:
        to = length;
        break;
    }
    const qreal keepX = vertical ? m_keepX : -1;
    moveCaret(to, keepAnchor);
    m_keepX = keepX;
    return true;
}

void TerminalScreen::keyPressEvent(QKeyEvent* event)
{
    catchUp();
    const int caret = m_buffer.caret();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    bool moved = false;
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (moveByKey(event)) {
        moved = true;
    } else if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        // Undo is off: a terminal that runs for days would keep every line twice.
    } else if (event->key() == Qt::Key_Backspace && (modifiers & ~Qt::ShiftModifier) == 0) {
        const bool pair = caret >= 2 && m_buffer.constText().at(caret - 1).isLowSurrogate() &&
                          m_buffer.constText().at(caret - 2).isHighSurrogate();
        deleteSelectionOr(caret - (pair ? 2 : 1), caret);
    } else if (event->matches(QKeySequence::Delete)) {
        const bool pair =
            caret + 1 < m_buffer.length() && m_buffer.constText().at(caret).isHighSurrogate();
        deleteSelectionOr(caret, caret + (pair ? 2 : 1));
    } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
        deleteSelectionOr(caret > lineStart(lineOf(caret)) ? wordStart(caret - 1) : caret - 1,
                          caret);
    } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
        deleteSelectionOr(caret, wordEnd(caret));
    } else if (event->matches(QKeySequence::DeleteEndOfLine)) {
        const int line = lineOf(caret);
        const int end = lineStart(line) + m_lines[size_t(line)].length;
        deleteSelectionOr(caret, end > caret ? end : caret + 1);
    } else if (event->matches(QKeySequence::InsertParagraphSeparator) ||
               event->matches(QKeySequence::InsertLineSeparator)) {
        insertText(QStringLiteral("\n")); // a new line, read back as LF
    } else {
        const QString text = event->text();
        if (text.isEmpty() ||
            (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) ||
            (!text.at(0).isPrint() && text.at(0) != QLatin1Char('\t'))) {
            event->ignore();
            return;
        }
        insertText(text);
    }
    event->accept();
    if (!moved)
        m_keepX = -1;
    setClipboardSelection();
    restartBlink();
    showSoon();
    if (!event->matches(QKeySequence::Copy))
        ensureCaretVisible();
}

bool TerminalScreen::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The keys the terminal takes itself are not the window's shortcuts.
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        const bool plain = modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier;
        static const QKeySequence::StandardKey taken[] = {QKeySequence::Copy,
                                                          QKeySequence::Paste,
                                                          QKeySequence::Cut,
                                                          QKeySequence::Undo,
                                                          QKeySequence::Redo,
                                                          QKeySequence::SelectAll,
                                                          QKeySequence::Delete,
                                                          QKeySequence::DeleteStartOfWord,
                                                          QKeySequence::DeleteEndOfWord,
                                                          QKeySequence::DeleteEndOfLine,
                                                          QKeySequence::MoveToNextWord,
                                                          QKeySequence::MoveToPreviousWord,
                                                          QKeySequence::SelectNextWord,
                                                          QKeySequence::SelectPreviousWord,
                                                          QKeySequence::MoveToStartOfDocument,
                                                          QKeySequence::MoveToEndOfDocument,
                                                          QKeySequence::SelectStartOfDocument,
                                                          QKeySequence::SelectEndOfDocument};
        bool take = plain && (key->key() < Qt::Key_Escape || key->key() == Qt::Key_Return ||
                              key->key() == Qt::Key_Enter || key->key() == Qt::Key_Delete ||
                              key->key() == Qt::Key_Home || key->key() == Qt::Key_End ||
                              key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Left ||
                              key->key() == Qt::Key_Right || key->key() == Qt::Key_Up ||
                              key->key() == Qt::Key_Down || key->key() == Qt::Key_Tab);
        for (const QKeySequence::StandardKey standard : taken)
            take = take || key->matches(standard);
        if (take) {
            key->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// Tab is a character the operator types here, as in any editable text: it does not move the
// focus on.
bool TerminalScreen::focusNextPrevChild(bool next)
{
    (void)next;
    return false;
}

void TerminalScreen::inputMethodEvent(QInputMethodEvent* event)
{
    catchUp();
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        if (event->replacementLength() > 0 && m_buffer.selLength() == 0) {
            const int from = m_buffer.caret() + event->replacementStart();
            m_buffer.setSelection(from, from + event->replacementLength());
        }
        insertText(event->commitString());
    }
    m_preedit = event->preeditString();
    event->accept();
    restartBlink();
    showSoon();
    const QRect caret = caretRect(m_buffer.caret());
    viewport()->update(0, caret.top() - 1, viewport()->width(), caret.height() + 2);
    ensureCaretVisible();
}

QVariant TerminalScreen::inputMethodQuery(Qt::InputMethodQuery query) const
{
    catchUp();
    const int caret = m_buffer.caret();
    const Line& line = m_lines[size_t(lineOf(caret))];
    switch (query) {
    case Qt::ImEnabled:
        return isEnabled();
    case Qt::ImReadOnly:
        return false;
    case Qt::ImCursorRectangle:
        return caretRect(caret);
    case Qt::ImAnchorRectangle:
        return caretRect(m_buffer.anchor());
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
        return caret - line.start;
    case Qt::ImAnchorPosition:
        return std::clamp(m_buffer.anchor() - line.start, 0, line.length);
    case Qt::ImSurroundingText:
        return m_buffer.constText().mid(line.start, line.length);
    case Qt::ImCurrentSelection:
        return m_buffer.constText().mid(m_buffer.selStart(), m_buffer.selLength());
    case Qt::ImHints:
    case Qt::ImInputItemClipRectangle:
        return QWidget::inputMethodQuery(query);
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// ---- The mouse

void TerminalScreen::mousePressEvent(QMouseEvent* event)
{
    catchUp();
    const QPoint point = event->position().toPoint();
    const int position = positionAt(point);
    if (event->button() == Qt::LeftButton) {
        m_keepX = -1;
        const bool tripleClick =
            m_lastDoubleClickAt >= 0 &&
            qint64(event->timestamp()) - m_lastDoubleClickAt <
                QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
            (point - m_lastDoubleClick).manhattanLength() < QApplication::startDragDistance();
        m_lastDoubleClickAt = -1;
        m_wordAnchorStart = m_wordAnchorEnd = -1;
        if (tripleClick) {
            // The whole line with its line break.
            const int line = lineOf(position);
            const int start = lineStart(line);
            m_buffer.setSelection(
                start, std::min(m_buffer.length(), start + m_lines[size_t(line)].length + 1));
        } else {
            moveCaret(position, event->modifiers() & Qt::ShiftModifier);
        }
        m_selecting = true;
        restartBlink();
        showSoon();
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
        moveCaret(position, false);
        insertText(QGuiApplication::clipboard()->text(QClipboard::Selection));
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TerminalScreen::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    catchUp();
    const int position = positionAt(event->position().toPoint());
    if (m_wordAnchorStart >= 0) {
        // After a double click the selection grows by whole words.
        if (position < m_wordAnchorStart)
            m_buffer.setSelection(m_wordAnchorEnd, wordStart(position));
        else
            m_buffer.setSelection(m_wordAnchorStart, std::max(m_wordAnchorEnd, wordEnd(position)));
    } else {
        moveCaret(position, true);
    }
    ensureCaretVisible();
    showSoon();
    event->accept();
}

void TerminalScreen::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_selecting) {
        m_selecting = false;
        setClipboardSelection();
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TerminalScreen::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    catchUp();
    const QPoint point = event->position().toPoint();
    const int position = positionAt(point);
    const int line = lineOf(position);
    const int end = lineStart(line) + m_lines[size_t(line)].length;
    // The word the click is on: the character after the point, or before it at the line's end.
    const int on = position < end ? position : std::max(lineStart(line), position - 1);
    const int start = wordStart(on);
    const int stop = std::max(start, wordEnd(on));
    m_buffer.setSelection(start, stop);
    m_wordAnchorStart = start;
    m_wordAnchorEnd = stop;
    m_selecting = true;
    m_lastDoubleClick = point;
    m_lastDoubleClickAt = qint64(event->timestamp());
    setClipboardSelection();
    showSoon();
    event->accept();
}

void TerminalScreen::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* const menu = createContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// The toolkit's context menu of an editable plain text: undo and redo (never available here:
// undo is off), cut, copy, paste, delete, select all.
QMenu* TerminalScreen::createContextMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("qt_edit_menu"));
    const bool selected = m_buffer.selLength() > 0;
    auto add = [this, menu](const QString& text, const char* name, bool enabled,
                            void (TerminalScreen::*slot)()) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        const QIcon icon = QIcon::fromTheme(QLatin1String(name));
        if (!icon.isNull())
            action->setIcon(icon);
        action->setEnabled(enabled);
        if (slot)
            connect(action, &QAction::triggered, this, slot);
        return action;
    };
    add(controlText("&Undo") + shortcutText(QKeySequence::Undo), "edit-undo", false, nullptr);
    add(controlText("&Redo") + shortcutText(QKeySequence::Redo), "edit-redo", false, nullptr);
    menu->addSeparator();
    add(controlText("Cu&t") + shortcutText(QKeySequence::Cut), "edit-cut", selected,
        &TerminalScreen::cut);
    add(controlText("&Copy") + shortcutText(QKeySequence::Copy), "edit-copy", selected,
        &TerminalScreen::copy);
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    add(controlText("&Paste") + shortcutText(QKeySequence::Paste), "edit-paste",
        clip && clip->hasText(), &TerminalScreen::paste);
    QAction* const remove = add(controlText("Delete"), "edit-delete", selected, nullptr);
    connect(remove, &QAction::triggered, this, [this] {
        m_buffer.setSelText(QString());
        showSoon();
    });
    menu->addSeparator();
    add(controlText("Select All") + shortcutText(QKeySequence::SelectAll), "select-all",
        m_buffer.length() > 0, &TerminalScreen::selectAll);
    return menu;
}
