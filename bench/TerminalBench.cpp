// The receive path over the real terminal txtTerm (the buffer with the window's view on it, shown
// on the offscreen platform at the window's size, its paint events processed), beside the
// in-memory terminal.
// Output files and datagrams are off, so what differs between the two is the display.
//
// Reads are cut from a stream of about 45-byte reports as a USB serial adapter delivers them:
// 62-byte packets (256000 baud), 15-byte packets (9600 baud), or 8 whole reports at once.
//
// BM_Burst*: reads back to back, the window's events processed after each one; time per read.
// BM_Paced*: one read every interval (2.4 ms or 16 ms), the window's events served in an event
// loop until the next read is due, as in the station; the reported time is the process CPU (all
// threads) per read, so CPU / interval is the share of a core at that pace (counter "core_pct";
// the widget's share is its figure less the in-memory terminal's). The widget's cases also count
// the paints of its view and of each scroll bar per second.

#include "receive/ReceivePath.h"
#include "app/TerminalScreen.h"
#include "receive/TerminalBuffer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocale>
#include <QScrollBar>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <ctime>
#include <memory>
#include <thread>

namespace {

QString report(int i)
{
    return QStringLiteral("%1|5|%2|-%3|A|x%4|fix %5\r\n")
        .arg(100 + i % 900)
        .arg(5900000 + i % 99991)
        .arg(1000000 + i % 77773)
        .arg(i % 16, 0, 16)
        .arg(i % 1000, 3, 10, QLatin1Char('0'));
}

// Consecutive reads of a report stream, cut every `size` characters.
class Packets
{
public:
    explicit Packets(int size) : m_size(size) {}
    QString next()
    {
        while (m_pending.size() < m_size)
            m_pending += report(m_count++);
        QString packet = m_pending.left(m_size);
        m_pending.remove(0, m_size);
        return packet;
    }

private:
    int m_size;
    int m_count = 0;
    QString m_pending;
};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Path
{
    Path()
    {
        context.debugInput = [] { return false; };
        context.redirectEnabled = [] { return false; };
        context.clock = &clock;
        context.writeFiles = false;
    }
    SystemClock clock;
    ReceiveState receive;
    ReceiveContext context;
};

// Counts the paint events of the widget's view and of each of its scroll bars.
class PaintCount : public QObject
{
public:
    explicit PaintCount(TerminalScreen& edit)
        : m_view(edit.viewport()), m_vertical(edit.verticalScrollBar()),
          m_horizontal(edit.horizontalScrollBar())
    {
        m_view->installEventFilter(this);
        m_vertical->installEventFilter(this);
        m_horizontal->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        if (watched == m_view)
            ++view;
        else if (watched == m_vertical)
            ++verticalBar;
        else if (watched == m_horizontal)
            ++horizontalBar;
        return false;
    }
    int view = 0;
    int verticalBar = 0;
    int horizontalBar = 0;

private:
    QObject* m_view;
    QObject* m_vertical;
    QObject* m_horizontal;
};

// The terminal as the window holds it: the view 6972 by 4656 twips at 96 dpi, blue text, shown.
struct ShownTerminal
{
    ShownTerminal()
    {
        screen.resize(465, 310);
        screen.setTextColour(QColor(0, 0, 255));
        screen.show();
        QApplication::processEvents();
    }
    TerminalBuffer text;
    TerminalScreen screen{text};
};

std::unique_ptr<ShownTerminal> shownTerminal()
{
    return std::make_unique<ShownTerminal>();
}

template <typename Terminal> void burst(benchmark::State& state, Terminal& terminal, int size)
{
    Path path;
    Packets packets(size);
    // Fill the terminal to its bound first, so every case runs with the cut in play.
    while (terminal.length() < kTerminalLimit)
        ShowReceivedText(terminal, packets.next(), path.receive, path.context);
    for (auto _ : state) {
        ShowReceivedText(terminal, packets.next(), path.receive, path.context);
        QApplication::processEvents();
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_BurstMemoryTerminal(benchmark::State& state)
{
    MemoryTerminal terminal;
    burst(state, terminal, int(state.range(0)));
}

void BM_BurstTerminalScreen(benchmark::State& state)
{
    auto terminal = shownTerminal();
    burst(state, terminal->text, int(state.range(0)));
}

template <typename Terminal> void paced(benchmark::State& state, Terminal& terminal)
{
    const int size = int(state.range(0));
    const int intervalUs = int(state.range(1));
    Path path;
    Packets packets(size);
    while (terminal.length() < kTerminalLimit)
        ShowReceivedText(terminal, packets.next(), path.receive, path.context);
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    qint64 due = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        ShowReceivedText(terminal, packets.next(), path.receive, path.context);
        due += intervalUs;
        // Serve the window's events until the next read is due, as the station's event loop
        // does (the frame's timer fires in between).
        QApplication::processEvents();
        const qint64 wait = due - clock.nsecsElapsed() / 1000;
        if (wait >= 1000) {
            QEventLoop loop;
            QTimer::singleShot(int(wait / 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const qint64 rest = due - clock.nsecsElapsed() / 1000;
        if (rest > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(rest));
        const double used = processCpuSeconds() - before;
        cpu += used;
        state.SetIterationTime(used);
    }
    state.counters["core_pct"] = cpu / (double(state.iterations()) * intervalUs * 1e-6) * 100;
}

void BM_PacedMemoryTerminal(benchmark::State& state)
{
    MemoryTerminal terminal;
    paced(state, terminal);
}

void BM_PacedTerminalScreen(benchmark::State& state)
{
    auto terminal = shownTerminal();
    PaintCount paints(terminal->screen);
    paced(state, terminal->text);
    const double seconds = double(state.iterations()) * double(state.range(1)) * 1e-6;
    state.counters["view_paints_per_s"] = paints.view / seconds;
    state.counters["vbar_paints_per_s"] = paints.verticalBar / seconds;
    state.counters["hbar_paints_per_s"] = paints.horizontalBar / seconds;
}

// 62: a 256000-baud USB packet; 15: a 9600-baud one; 360: eight whole reports in one read.
BENCHMARK(BM_BurstMemoryTerminal)->Arg(62)->Arg(15)->Arg(360);
BENCHMARK(BM_BurstTerminalScreen)->Arg(62)->Arg(15)->Arg(360);
// {packet size, interval in us}; a fixed count of reads, since each one waits its interval.
BENCHMARK(BM_PacedMemoryTerminal)
    ->Args({62, 2400})
    ->Args({15, 16000})
    ->UseManualTime()
    ->Iterations(1000);
BENCHMARK(BM_PacedTerminalScreen)
    ->Args({62, 2400})
    ->Args({15, 16000})
    ->UseManualTime()
    ->Iterations(1000);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale::c());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
