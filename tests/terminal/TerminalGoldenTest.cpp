// The terminal's pixels: the view, given a fixed text, font, size, caret and selection, paints
// after one frame exactly the image in golden/ (taken from the text control that showed the
// terminal before the view). OMBREL_WRITE_GOLDEN=<file> writes what the view paints to that file
// instead of comparing.

#include "app/TerminalScreen.h"
#include "tests/terminal/QStringPrinter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontDatabase>
#include <QImage>
#include <QTimer>

#include <functional>
#include <gtest/gtest.h>

namespace {

// Serves events until the condition holds or five seconds pass.
bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 5000)
            return false;
        QEventLoop pause;
        QTimer::singleShot(5, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

// Several report lines (CR LF and the LF after it), a line far wider than the view, a lone CR,
// a bare LF, a tab, BS, NUL and Latin-1 letters, more lines than the view shows.
QString goldenText()
{
    return QStringLiteral("12|5|256000|-128000|A|x3|hello\r\n\n") +
           QStringLiteral("7|1|100|-200|B|yF|") + QString(70, QLatin1Char('w')) +
           QStringLiteral(" end of a long line\r\n\n") +
           QStringLiteral("lone\rcr and a\nbare lf\r\n") + QStringLiteral("tab\there\b") +
           QChar(0) + QStringLiteral("nul \u00e9\u00ff\u00c5\r\n\n") +
           QStringLiteral("ERROR >noise\n") + QStringLiteral("8|2|3|4|C|z1|six\r\n\n") +
           QStringLiteral("9|2|3|4|C|z1|seven\r\n\n") +
           QStringLiteral("10|2|3|4|C|z1|eight\r\n\n") +
           QStringLiteral("11|2|3|4|C|z1|nine\r\n\n") + QStringLiteral("last");
}

QImage render(TerminalScreen& terminal)
{
    terminal.resize(360, 170);
    terminal.show();
    terminal.activateWindow();
    terminal.setFocus();
    EXPECT_TRUE(waitFor([&] { return terminal.hasFocus() && !terminal.framePending(); }));
    QApplication::processEvents();
    return terminal.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(TerminalGolden, theTerminalPaintsTheGoldenImage)
{
    const QString family = QStringLiteral("DejaVu Sans Mono");
    ASSERT_TRUE(QFontDatabase::families().contains(family)) << "fonts-dejavu-core is missing";
    QFont font(family);
    font.setPixelSize(12);
    font.setHintingPreference(QFont::PreferNoHinting);
    // A caret that does not blink: it shows all the time the terminal has the focus.
    QApplication::setCursorFlashTime(0);

    TerminalBuffer text;
    TerminalScreen terminal(text);
    terminal.setFont(font);
    terminal.setTextColour(QColor(0, 0, 255));
    text.setSelText(goldenText());
    // From the middle of the first line into the second: a selection over a line end.
    ASSERT_FALSE(text.setSelStart(20));
    ASSERT_FALSE(text.setSelLength(40));
    const QImage shown = render(terminal);

    const QByteArray writeTo = qgetenv("OMBREL_WRITE_GOLDEN");
    if (!writeTo.isEmpty()) {
        ASSERT_TRUE(shown.save(QString::fromLocal8Bit(writeTo), "PNG"));
        GTEST_SKIP() << "golden image written to " << writeTo.toStdString();
    }
    const QImage golden(QStringLiteral(OMBREL_GOLDEN_DIR "/terminal.png"));
    ASSERT_FALSE(golden.isNull());
    ASSERT_EQ(shown.size(), golden.size());
    const QImage expected = golden.convertToFormat(QImage::Format_RGB32);
    int differing = 0;
    QString where;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            if (shown.pixel(x, y) == expected.pixel(x, y))
                continue;
            if (++differing <= 10)
                where += QStringLiteral(" (%1,%2)").arg(x).arg(y);
        }
    }
    EXPECT_EQ(differing, 0) << "first at" << where.toStdString();
    if (differing > 0)
        shown.save(QDir::temp().filePath(QStringLiteral("terminal-shown.png")), "PNG");
}

} // namespace
