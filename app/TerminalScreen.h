#pragma once
// The terminal area of the main window: shows txtTerm (a TerminalBuffer) and lets the operator
// click, select, copy, type and delete in it, as a plain text control would.
//
// How the text shows: an LF and a CR LF end a line; a lone CR shows as nothing, and so does an LF
// right after CR LF (every report line ends in CR LF and one LF more, so each report takes one
// line). All other characters, NUL, BS and the Latin-1 range included, show as the font draws
// them (control characters as the font's box). Lines are not wrapped: a long line scrolls sideways.
// A line is shaped (a QTextLayout, kept with the line) when it is first painted, and drawn as the
// toolkit's text control draws a line of a plain text document: same margins, tab stops, line
// height, selection and caret, so the screen looks as that control did. Until then its height
// comes from its characters' font metrics (a glyph from a fallback font, such as the LF's
// stand-in, makes a line taller) and its width from their advances, so lines that scroll by
// unseen are never shaped; a shaped line's width is its layout's (kerning may make it a little
// narrower than the advances say).
//
// What the view does per change of the buffer: it notes where the text changed; the first change
// starts a frame (frameMs; flowFrameMs when the last frame ended less than that long ago, as while
// reports flow in; the operator's own keys and clicks show within frameMs), and at its end the view
// brings its lines up to the text (lines before the change, and those after a cut of the oldest
// characters, keep their shaped form), sets the scroll bars, scrolls to the caret by moving the
// pixels it shows, and paints only the lines that changed. So however often the receive path
// writes, the screen is painted at most once a frame, and only where it changed.
//
// The caret blinks at the toolkit's rate while the view has the focus; without the focus there is
// no caret and no blink timer.

#include "receive/TerminalBuffer.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QTextOption>
#include <QTimer>

#include <array>
#include <memory>
#include <vector>

class QMenu;
class QMimeData;
class QTextLayout;

class TerminalScreen : public QAbstractScrollArea
{
    Q_OBJECT
public:
    // The longest a change waits before it is shown: about one frame of a 60 Hz display.
    static constexpr int frameMs = 16;
    // While the text changes frame after frame (reports flowing in), the frames are this long:
    // each paints the lines then in view, however many came in.
    static constexpr int flowFrameMs = 100;
    // The space between the frame and the text, on every side (the toolkit's document margin).
    static constexpr int margin = 4;
    // The screen's stand-ins for CR and for the LF after CR LF: invisible code points (U+2065 is
    // unassigned in the invisible operators block, U+2064 is INVISIBLE PLUS), so both take no room.
    static constexpr char16_t carriageReturnMark = u'\u2065';
    static constexpr char16_t lineFeedMark = u'\u2064';

    explicit TerminalScreen(TerminalBuffer& buffer, QWidget* parent = nullptr);
    ~TerminalScreen() override;

    TerminalBuffer& buffer() const { return m_buffer; }

    // The colour of the whole text, the text to come included.
    void setTextColour(const QColor& colour);
    QColor textColour() const;

    // The operator may always type here; nothing reacts to it.
    bool isReadOnly() const { return false; }

    int cursorWidth() const { return m_cursorWidth; }
    void setCursorWidth(int width);

    // Changes of the buffer wait for the frame's end: the screen does not show them yet.
    bool framePending() const { return m_frame.isActive(); }

    // Lines as they show: the first character of each and how many there are.
    int lineCount() const;
    int lineStart(int line) const;
    int lineOf(int position) const;
    int lineHeight(int line) const;

    // Where the caret stands before position of the text (viewport coordinates), and the
    // position nearest a point of the viewport.
    QRect caretRect(int position) const;
    int positionAt(const QPoint& point) const;
    // Scrolls so that the caret shows, as the toolkit's text control does.
    void ensureCaretVisible();

    void copy();
    void cut();
    void paste();
    void selectAll();
    // The menu the operator gets with the right mouse button: the toolkit's menu of a text control.
    QMenu* createContextMenu();

    // Whether the caret shows at this moment (it blinks while the view has the focus).
    bool caretShown() const { return m_caretOn; }
    bool caretBlinks() const { return m_blink.isActive(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    struct Line
    {
        int start = 0;  // its first character in the text
        int length = 0; // its characters, not counting the LF that ends it
        qreal width = -1;
        int height = 0;      // as its layout makes it (a glyph of a fallback font may add leading)
        int y = 0;           // its top below the first line's top
        bool shaped = false; // width and height come from its layout (else from its characters)
        std::unique_ptr<QTextLayout> layout; // shaped when first needed
    };

    void bufferChanged(int from, int cut);
    void catchUp() const;
    void rebuildLines();
    void scanLines(std::vector<Line>& lines, int from) const;
    QTextLayout& layoutOf(const Line& line) const;
    QString shownText(const Line& line) const;
    void measure(Line& line);
    bool estimate(Line& line) const;
    int characterClass(QChar shown) const;
    int heightOf(quint32 classes) const;
    void takeShapedSize(const Line& line) const;
    void showSoon();
    void showFrame();
    void adjustScrollBars();
    int pixelTop(int topLine) const;
    int lineTop(int line) const;
    void updateLines(int first, int last);
    void relayout();

    // The operator's edits and moves, through the buffer.
    void moveCaret(int position, bool keepAnchor);
    void insertText(const QString& text);
    void deleteSelectionOr(int from, int to);
    bool moveByKey(QKeyEvent* event);
    int wordStart(int position) const;
    int wordEnd(int position) const;
    int verticalMove(int position, int lines) const;
    void restartBlink();
    void setClipboardSelection();

    TerminalBuffer& m_buffer;
    QTextOption m_option;
    int m_cursorWidth = 1;

    // The lines as they were made; what changed in the buffer since then.
    mutable std::vector<Line> m_lines;
    mutable int m_pendingFrom = -1;
    mutable int m_pendingCut = 0;
    mutable bool m_linesStale = false;
    // The widest shaped line as a plain text document keeps it (it grows with a wider line, and
    // is the only line's own when one is left); with the lines measured by their characters, the
    // width the bars were last set for.
    mutable qreal m_widest = 0;
    qreal m_shownWidest = 0;

    // What a line measures without shaping it: each character's advance and the ascent, descent
    // and leading of the font it comes from (the classes); a line is as tall as a layout of one
    // character of each class its characters belong to. For the Latin-1 range and the two marks.
    struct Character
    {
        qreal advance = 0;
        int metricsClass = -1; // -1: not yet looked up
    };
    mutable std::array<Character, 258> m_characters{};
    mutable std::vector<std::array<qreal, 3>> m_classMetrics;
    mutable QString m_classSamples; // one character of each class
    mutable QHash<quint32, int> m_heights;
    mutable bool m_sizesChanged = false; // a line shaped for a paint measured otherwise

    // What the frame has to show.
    QTimer m_frame;
    QElapsedTimer m_sinceFrame; // since the last frame ended
    int m_paintFrom = -1;       // the first position whose line changed (-1: none)
    bool m_paintAll = false;
    bool m_caretMoved = false;
    int m_shownSelStart = 0; // the selection and caret the screen shows
    int m_shownSelEnd = 0;
    int m_shownCaret = 0;

    int m_topLine = 0; // the first line in view (the vertical bar's value)
    int m_left = 0;    // the pixels of the lines left of the view (the horizontal bar's value)

    QBasicTimer m_blink;
    bool m_caretOn = false;

    bool m_selecting = false;   // the left button is down and moves the caret
    int m_wordAnchorStart = -1; // a double click selected a word: a drag extends it by words
    int m_wordAnchorEnd = -1;
    QPoint m_lastDoubleClick;
    qint64 m_lastDoubleClickAt = -1;
    QString m_preedit;
    qreal m_keepX = -1; // the x that Up and Down keep, while they follow one another
};
