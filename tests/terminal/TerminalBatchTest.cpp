// The widget txtTerm under the receive path's batches: each read is one batch, the reads of one
// frame reach the document and the screen together at the frame's end, and the text, the caret,
// the operator's keys and the document mirror stay exact throughout.

#include "app/TerminalEdit.h"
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
#include <QTextBlock>
#include <QTimer>

#include <functional>
#include <gtest/gtest.h>

namespace {

const QString report = QStringLiteral("12|5|256000|-128000|A|x3|hello");

// The text as the document holds it, read back through the widget's mapping of CR and the LF
// that follows CR LF.
QString documentAsText(const TerminalEdit& edit)
{
    QString text = edit.document()->toPlainText();
    text.replace(QChar(TerminalEdit::carriageReturnMark), QLatin1Char('\r'));
    text.replace(QChar(TerminalEdit::lineFeedMark), QLatin1Char('\n'));
    return text;
}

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

bool frameShown(const TerminalEdit& edit)
{
    return !edit.framePending() && documentAsText(edit) == edit.text();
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
        edit.resize(400, 200);
        edit.show();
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
    TerminalEdit edit;
};

TEST_F(TerminalBatchTest, readsOfOneFrameReachTheDocumentAndTheScreenAtTheFramesEnd)
{
    const QString line = report + QStringLiteral("\r\n");
    receive(line);
    // The first read of a frame is in the document at once; the screen waits for the frame.
    EXPECT_EQ(documentAsText(edit), edit.text());
    EXPECT_TRUE(edit.framePending());

    int edits = 0;
    QObject::connect(edit.document(), &QTextDocument::contentsChange, [&edits] { ++edits; });
    for (int i = 0; i < 20; ++i)
        receive(line);
    EXPECT_EQ(edits, 0); // the later reads wait in the text
    EXPECT_EQ(edit.text(), memory.text());
    EXPECT_EQ(edit.selStart(), edit.length());
    EXPECT_EQ(edit.selLength(), 0);

    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(edit.document()->blockCount(), 22);
    EXPECT_EQ(edit.textCursor().position(), edit.length());
    // The view followed the new lines to the end, as it does for writes outside a batch.
    TerminalEdit direct;
    direct.resize(edit.size());
    direct.show();
    for (int i = 0; i < 21; ++i) {
        ASSERT_FALSE(direct.setSelStart(direct.length()));
        direct.setSelText(line + QStringLiteral("\n"));
    }
    QApplication::processEvents();
    EXPECT_EQ(direct.text(), edit.text());
    EXPECT_EQ(edit.verticalScrollBar()->maximum(), direct.verticalScrollBar()->maximum());
    EXPECT_EQ(edit.verticalScrollBar()->value(), direct.verticalScrollBar()->value());
    EXPECT_TRUE(edit.viewport()->rect().contains(edit.cursorRect().center()));
}

// What the screen holds (the window's pixels, not a fresh rendering of the widget).
QImage onScreen(const TerminalEdit& edit)
{
    const QRect view = edit.viewport()->geometry();
    return QGuiApplication::primaryScreen()
        ->grabWindow(edit.winId(), view.x(), view.y(), view.width(), view.height())
        .toImage();
}

// Frames repaint only what changed and move the pixels already shown as the view scrolls; after
// many frames, cuts of the oldest characters among them, the screen shows what a widget given the
// same text in one write shows.
TEST_F(TerminalBatchTest, theScreenAfterManyFramesShowsWhatOneWriteOfTheTextShows)
{
    edit.setCursorWidth(0); // the caret blinks: leave it out of the comparison
    QString stream;
    for (int i = 0; stream.size() < 2 * kTerminalLimit; ++i)
        stream += QStringLiteral("%1|5|%2|-%3|A|x3|fix %4\r\n")
                      .arg(100 + i)
                      .arg(5900000 + i)
                      .arg(1000000 + 7 * i)
                      .arg(i);
    const QImage empty = onScreen(edit);
    for (qsizetype at = 0; at < stream.size(); at += 62) {
        receive(stream.mid(at, 62));
        if (at % (62 * 40) == 0) {
            ASSERT_TRUE(waitFor([this] { return frameShown(edit); })) << at;
        }
    }
    receive(QString()); // a line held for its LF goes out
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    QApplication::processEvents();
    const QImage shown = onScreen(edit); // before another window takes the focus

    TerminalEdit direct;
    direct.setCursorWidth(0);
    direct.resize(edit.size());
    direct.show();
    direct.setSelText(edit.text());
    // Where the view stands is the other test's subject (both show the caret's line; with a line
    // cut in half at the bottom, one write may stop a line short of the end): same place here.
    direct.verticalScrollBar()->setValue(edit.verticalScrollBar()->value());
    ASSERT_TRUE(waitFor([&] { return onScreen(direct) != empty; }));
    QApplication::processEvents();
    EXPECT_EQ(direct.text(), edit.text());
    EXPECT_TRUE(shown == onScreen(direct));
}

// The widget paints its scroll bars in bands; they look exactly as the application's style
// paints them in one go.
TEST(TerminalScrollBars, lookAsTheApplicationStylePaintsThem)
{
    TerminalEdit terminal;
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

// Counts the paints of a widget.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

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
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    QApplication::processEvents();
    QScrollBar* const vertical = edit.verticalScrollBar();
    QScrollBar* const horizontal = edit.horizontalScrollBar();
    PaintCounter verticalPaints(vertical);
    PaintCounter horizontalPaints(horizontal);
    const QRect verticalHandle = handleOf(*vertical);
    const QRect horizontalHandle = handleOf(*horizontal);
    const int lines = vertical->maximum();

    receive(line);
    receive(QString()); // a line held for its LF goes out
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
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
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    QApplication::processEvents();
    QScrollBar* const vertical = edit.verticalScrollBar();
    PaintCounter verticalPaints(vertical);
    const QRect before = handleOf(*vertical);

    for (int i = 0; i < 20; ++i)
        receive(line);
    receive(QString());
    EXPECT_EQ(verticalPaints.paints, 0); // not before the frame's end
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    ASSERT_LT(handleOf(*vertical).height(), before.height());
    EXPECT_TRUE(waitFor([&] { return verticalPaints.paints > 0; }));
}

TEST_F(TerminalBatchTest, theOperatorsKeyBetweenTwoReadsOfAFrameGoesWhereTheCaretIs)
{
    receive(report + QStringLiteral("\r\n"));
    receive(QStringLiteral("7|1|100|-200|B|yF|w\r\n"));
    press(edit, Qt::Key_X, QStringLiteral("x"));
    EXPECT_EQ(edit.text(), memory.text() + QStringLiteral("x"));
    EXPECT_EQ(documentAsText(edit), edit.text());
    EXPECT_EQ(edit.selStart(), edit.length());

    // The operator's caret elsewhere: the next read still goes at the end and the caret follows.
    ASSERT_FALSE(edit.setSelStart(2));
    press(edit, Qt::Key_Y, QStringLiteral("y"));
    receive(report + QStringLiteral("\r"));
    receive(QString()); // the line goes quiet: the report goes out
    EXPECT_EQ(edit.selStart(), edit.length());
    EXPECT_TRUE(edit.text().endsWith(report + QStringLiteral("\r\n")));
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    EXPECT_EQ(edit.textCursor().position(), edit.length());
}

// Pieces of every kind (reports, partial lines, lone CRs, BS at the front, NUL, Latin-1), fed
// faster than frames end, in debug mode so that the terminal is also cut many times: the widget
// keeps the same text and caret as the in-memory terminal read by read, and its document mirrors
// the text once the frame has ended.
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
            ASSERT_TRUE(waitFor([this] { return frameShown(edit); })) << i;
        }
    }
    EXPECT_LE(edit.length(), kTerminalLimit + 4096);
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
    EXPECT_EQ(edit.length(), edit.document()->characterCount() - 1);
}

// Code that sets the whole text between two reads of a frame leaves the widget showing that text.
TEST_F(TerminalBatchTest, aToolkitEditBetweenTwoReadsOfAFrameIsReadBack)
{
    receive(report + QStringLiteral("\r\n"));
    receive(report + QStringLiteral("\r\n"));
    edit.setPlainText(QStringLiteral("a\nb"));
    EXPECT_EQ(edit.text(), QStringLiteral("a\nb"));
    receive(report + QStringLiteral("\r"));
    receive(QString());
    EXPECT_EQ(edit.text(), QStringLiteral("a\nb") + report + QStringLiteral("\r\n"));
    ASSERT_TRUE(waitFor([this] { return frameShown(edit); }));
}

} // namespace
