// The terminal's view under the receive path's batches: each read is one batch, the reads of one
// frame reach the screen together at the frame's end in one paint of what changed, and the text,
// the caret, the operator's keys and the view's lines stay exact throughout.

#include "app/TerminalScreen.h"
#include "receive/ReceivePath.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestDirs.h"
#include "tests/terminal/QStringPrinter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

#include <functional>
#include <gtest/gtest.h>

namespace {

const QString report = QStringLiteral("12|5|256000|-128000|A|x3|hello");

// Serves events until the condition holds or two seconds pass.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 2000)
            return false;
        QEventLoop pause;
        QTimer::singleShot(5, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

bool frameShown(const TerminalScreen& screen)
{
    return !screen.framePending();
}

// The view's lines are those of a view given the same text in one write.
::testing::AssertionResult linesOfTheText(const TerminalScreen& screen)
{
    TerminalBuffer text;
    text.setSelText(screen.buffer().text());
    TerminalScreen fresh(text);
    if (fresh.lineCount() != screen.lineCount())
        return ::testing::AssertionFailure()
               << screen.lineCount() << " lines, " << fresh.lineCount() << " expected";
    for (int line = 0; line < fresh.lineCount(); ++line) {
        if (fresh.lineStart(line) != screen.lineStart(line))
            return ::testing::AssertionFailure()
                   << "line " << line << " starts at " << screen.lineStart(line) << ", expected "
                   << fresh.lineStart(line);
    }
    return ::testing::AssertionSuccess();
}

void press(QWidget& widget, int key, const QString& text)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&widget, &up);
}

class TerminalBatchTest : public ::testing::Test
{
protected:
    TerminalBatchTest()
    {
        context.clock = &clock;
        context.directory = dirs.workDir();
        context.debugInput = [this] { return debug; };
        view.resize(400, 200);
        view.show();
        QApplication::processEvents();
    }

    void receive(const QString& piece)
    {
        ShowReceivedText(edit, piece, state, context);
        ShowReceivedText(memory, piece, memoryState, context);
    }

    TestDirs dirs;
    ManualClock clock;
    bool debug = false;
    ReceiveContext context;
    ReceiveState state;
    ReceiveState memoryState;
    MemoryTerminal memory;
    TerminalBuffer edit;
    TerminalScreen view{edit};
};

// Counts the paints of a widget and keeps the region of each.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            painted += static_cast<QPaintEvent*>(event)->region();
        }
        return false;
    }
    int paints = 0;
    QRegion painted;
};

TEST_F(TerminalBatchTest, readsOfOneFrameReachTheScreenInOnePaintAtTheFramesEnd)
{
    const QString line = report + QStringLiteral("\r\n");
    receive(line);
    EXPECT_TRUE(view.framePending());
    PaintCounter paints(view.viewport());
    for (int i = 0; i < 20; ++i)
        receive(line);
    QApplication::processEvents();
    EXPECT_EQ(paints.paints, 0); // the reads wait for the frame's end
    EXPECT_EQ(edit.text(), memory.text());
    EXPECT_EQ(edit.selStart(), edit.length());
    EXPECT_EQ(edit.selLength(), 0);

    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    EXPECT_EQ(paints.paints, 1);
    EXPECT_EQ(view.lineCount(), 22);
    EXPECT_TRUE(linesOfTheText(view));
    // The view followed the new lines to the end, as for the same text written at once.
    TerminalBuffer directText;
    TerminalScreen direct(directText);
    direct.resize(view.size());
    direct.show();
    directText.setSelText(edit.text());
    ASSERT_TRUE(waitFor([&] { return frameShown(direct); }));
    EXPECT_EQ(view.verticalScrollBar()->maximum(), direct.verticalScrollBar()->maximum());
    EXPECT_EQ(view.verticalScrollBar()->value(), direct.verticalScrollBar()->value());
    EXPECT_TRUE(view.viewport()->rect().contains(view.caretRect(edit.caret())));
}

// A frame that adds a line to a full view moves the pixels it shows up and paints only the new
// line and the one the caret left.
TEST_F(TerminalBatchTest, aFrameOfOneNewLinePaintsOnlyThatLineAndTheOneBefore)
{
    const QString line = report + QStringLiteral("\r\n");
    for (int i = 0; i < 40; ++i)
        receive(line);
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    const int top = view.verticalScrollBar()->value();
    ASSERT_GT(top, 0);
    PaintCounter paints(view.viewport());
    receive(line);
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    EXPECT_EQ(view.verticalScrollBar()->value(), top + 1);
    EXPECT_EQ(paints.paints, 1);
    const QRect painted = paints.painted.boundingRect();
    const int lines = view.lineCount();
    const QRect last = view.caretRect(view.lineStart(lines - 1));
    EXPECT_GE(painted.top(), view.caretRect(view.lineStart(lines - 3)).bottom());
    EXPECT_GE(painted.bottom(), last.bottom());
}

// What the screen holds (the window's pixels, not a fresh rendering of the widget).
QImage onScreen(const TerminalScreen& screen)
{
    const QRect view = screen.viewport()->geometry();
    return QGuiApplication::primaryScreen()
        ->grabWindow(screen.winId(), view.x(), view.y(), view.width(), view.height())
        .toImage();
}

// Frames repaint only what changed and move the pixels already shown as the view scrolls; after
// many frames, cuts of the oldest characters among them, the screen shows what a widget given the
// same text in one write shows.
TEST_F(TerminalBatchTest, theScreenAfterManyFramesShowsWhatOneWriteOfTheTextShows)
{
    view.setCursorWidth(0); // the caret blinks: leave it out of the comparison
    QString stream;
    for (int i = 0; stream.size() < 2 * kTerminalLimit; ++i)
        stream += QStringLiteral("%1|5|%2|-%3|A|x3|fix %4\r\n")
                      .arg(100 + i)
                      .arg(5900000 + i)
                      .arg(1000000 + 7 * i)
                      .arg(i);
    const QImage empty = onScreen(view);
    for (qsizetype at = 0; at < stream.size(); at += 62) {
        receive(stream.mid(at, 62));
        if (at % (62 * 40) == 0) {
            ASSERT_TRUE(waitFor([this] { return frameShown(view); })) << at;
        }
    }
    receive(QString()); // a line held for its LF goes out
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    const QImage shown = onScreen(view); // before another window takes the focus
    EXPECT_TRUE(linesOfTheText(view));

    TerminalBuffer directText;
    TerminalScreen direct(directText);
    direct.setCursorWidth(0);
    direct.resize(view.size());
    direct.show();
    directText.setSelText(edit.text());
    ASSERT_TRUE(waitFor([&] { return frameShown(direct); }));
    // Where the view stands is the other test's subject: same place here.
    direct.verticalScrollBar()->setValue(view.verticalScrollBar()->value());
    ASSERT_TRUE(waitFor([&] { return onScreen(direct) != empty; }));
    QApplication::processEvents();
    EXPECT_EQ(directText.text(), edit.text());
    EXPECT_TRUE(shown == onScreen(direct));
}

// The view paints its scroll bars in bands; they look exactly as the application's style paints
// them in one go.
TEST(TerminalScrollBars, lookAsTheApplicationStylePaintsThem)
{
    TerminalBuffer text;
    TerminalScreen terminal(text);
    terminal.resize(400, 300);
    terminal.show();
    QApplication::processEvents();
    for (QScrollBar* bar : {terminal.verticalScrollBar(), terminal.horizontalScrollBar()}) {
        ASSERT_GT(std::max(bar->width(), bar->height()), 200);
        QStyle* const banded = bar->style();
        ASSERT_NE(banded, QApplication::style());
        for (const int value : {0, 37, 100}) {
            bar->setRange(0, 100);
            bar->setPageStep(20);
            bar->setValue(value);
            const QImage inBands = bar->grab().toImage();
            bar->setStyle(QApplication::style());
            EXPECT_TRUE(inBands == bar->grab().toImage()) << value;
            bar->setStyle(banded);
        }
    }
}

QRect handleOf(const QScrollBar& bar)
{
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = bar.orientation();
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.pageStep = bar.pageStep();
    option.singleStep = bar.singleStep();
    option.upsideDown = false;
    return bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                       &bar);
}

// A full terminal's frames change the scroll bars' ranges: a bar repaints only when its handle
// moves or changes length (here neither does), and the bars still follow the document.
TEST_F(TerminalBatchTest, aFramesScrollBarsRepaintOnlyWhenTheirHandlesChange)
{
    const QString line = report + QStringLiteral("\r\n");
    while (edit.length() < kTerminalLimit - 2 * line.size())
        receive(line);
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    QScrollBar* const vertical = view.verticalScrollBar();
    QScrollBar* const horizontal = view.horizontalScrollBar();
    PaintCounter verticalPaints(vertical);
    PaintCounter horizontalPaints(horizontal);
    const QRect verticalHandle = handleOf(*vertical);
    const QRect horizontalHandle = handleOf(*horizontal);
    const int lines = vertical->maximum();

    receive(line);
    receive(QString()); // a line held for its LF goes out
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    EXPECT_EQ(vertical->maximum(), lines + 1);      // the range followed the new line
    ASSERT_EQ(handleOf(*vertical), verticalHandle); // a handle of its shortest length at the end
    ASSERT_EQ(handleOf(*horizontal), horizontalHandle);
    EXPECT_EQ(verticalPaints.paints, 0);
    EXPECT_EQ(horizontalPaints.paints, 0);
}

// A frame that makes a handle shorter repaints that bar, once the frame has ended.
TEST_F(TerminalBatchTest, aFrameThatChangesAHandleRepaintsItsBar)
{
    const QString line = report + QStringLiteral("\r\n");
    for (int i = 0; i < 20; ++i)
        receive(line);
    receive(QString());
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    QApplication::processEvents();
    QScrollBar* const vertical = view.verticalScrollBar();
    PaintCounter verticalPaints(vertical);
    const QRect before = handleOf(*vertical);

    for (int i = 0; i < 20; ++i)
        receive(line);
    receive(QString());
    EXPECT_EQ(verticalPaints.paints, 0); // not before the frame's end
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    ASSERT_LT(handleOf(*vertical).height(), before.height());
    EXPECT_TRUE(waitFor([&] { return verticalPaints.paints > 0; }));
}

TEST_F(TerminalBatchTest, theOperatorsKeyBetweenTwoReadsOfAFrameGoesWhereTheCaretIs)
{
    receive(report + QStringLiteral("\r\n"));
    receive(QStringLiteral("7|1|100|-200|B|yF|w\r\n"));
    press(view, Qt::Key_X, QStringLiteral("x"));
    EXPECT_EQ(edit.text(), memory.text() + QStringLiteral("x"));
    EXPECT_EQ(edit.selStart(), edit.length());

    // The operator's caret elsewhere: the next read still goes at the end and the caret follows.
    ASSERT_FALSE(edit.setSelStart(2));
    press(view, Qt::Key_Y, QStringLiteral("y"));
    receive(report + QStringLiteral("\r"));
    receive(QString()); // the line goes quiet: the report goes out
    EXPECT_EQ(edit.selStart(), edit.length());
    EXPECT_TRUE(edit.text().endsWith(report + QStringLiteral("\r\n")));
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    EXPECT_EQ(edit.caret(), edit.length());
    EXPECT_TRUE(view.viewport()->rect().contains(view.caretRect(edit.caret())));
}

// Pieces of every kind (reports, partial lines, lone CRs, BS at the front, NUL, Latin-1), fed
// faster than frames end, in debug mode so that the terminal is also cut many times: the buffer
// keeps the same text and caret as the in-memory terminal read by read, and the view's lines are
// the text's once the frame has ended.
TEST_F(TerminalBatchTest, aStreamOfReadsKeepsTheTextAndTheCaretOfTheMemoryTerminal)
{
    debug = true;
    const QString parts[] = {
        report + QStringLiteral("\r\n"),
        QStringLiteral("12|3"),
        QStringLiteral("4|5\r"),
        QStringLiteral("\n"),
        QStringLiteral("\b"),
        QStringLiteral("x\b\r"),
        QStringLiteral("a\rb\rc"),
        QStringLiteral("\r\n\n"),
        QStringLiteral("n") + QChar(0) + QStringLiteral("l\r"),
        QStringLiteral("\u00e9\u00ff|\r"),
        QStringLiteral("\b") + report + QStringLiteral("\r"),
    };
    QRandomGenerator random(7);
    for (int i = 0; i < 3000; ++i) {
        QString piece;
        for (int n = random.bounded(1, 4); n > 0; --n)
            piece += parts[random.bounded(int(std::size(parts)))];
        receive(piece);
        ASSERT_EQ(edit.text(), memory.text()) << i;
        ASSERT_EQ(edit.selStart(), memory.selStart()) << i;
        ASSERT_EQ(edit.selLength(), memory.selLength()) << i;
        if (i % 500 == 0) {
            ASSERT_TRUE(waitFor([this] { return frameShown(view); })) << i;
            ASSERT_TRUE(linesOfTheText(view)) << i;
        }
    }
    EXPECT_LE(edit.length(), kTerminalLimit + 4096);
    ASSERT_TRUE(waitFor([this] { return frameShown(view); }));
    EXPECT_TRUE(linesOfTheText(view));
}

} // namespace
