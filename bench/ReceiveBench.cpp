// Reports per second through ShowReceivedText: the in-memory terminal, the real UDP socket sending
// to a listener on loopback, and the output files in a temporary folder (or switched off through
// ReceiveContext::writeFiles). Each iteration feeds one piece holding one report and its CR LF, as
// a serial read delivers it at low line load.

#include "RdctSocket.h"
#include "ReceivePath.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLocale>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

namespace {

// Drains the listener now and then so the loopback socket's buffer never fills.
class Listener
{
public:
    Listener()
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        m_socket.setReadBufferSize(0);
    }
    quint16 port() const { return m_socket.localPort(); }
    qint64 drain()
    {
        qint64 count = 0;
        char buffer[512];
        while (m_socket.hasPendingDatagrams()) {
            m_socket.readDatagram(buffer, sizeof buffer);
            ++count;
        }
        return count;
    }

private:
    QUdpSocket m_socket;
};

void runReports(benchmark::State& state, bool writeFiles, bool redirect, int reportsPerPiece)
{
    QTemporaryDir folder;
    Listener listener;
    RdctSocket socket;
    (void)socket.setRemotePort(listener.port());
    SystemClock clock;
    MemoryTerminal terminal;
    ReceiveState receive;
    ReceiveContext context;
    context.debugInput = [] { return false; };
    context.redirectEnabled = [redirect] { return redirect; };
    context.socket = &socket;
    context.clock = &clock;
    context.directory = folder.path();
    context.writeFiles = writeFiles;

    QString piece;
    for (int i = 0; i < reportsPerPiece; ++i)
        piece += QStringLiteral("%1|5|256000|-128000|A|x3|hello \u00e9\r\n").arg(100 + i);

    qint64 iterations = 0;
    qint64 received = 0;
    for (auto _ : state) {
        ShowReceivedText(terminal, piece, receive, context);
        if (++iterations % 64 == 0)
            received += listener.drain();
    }
    received += listener.drain();
    state.SetItemsProcessed(state.iterations() * reportsPerPiece);
    state.counters["datagrams_seen"] = double(received);
}

void BM_ReportsWithFilesAndUdp(benchmark::State& state)
{
    runReports(state, true, true, int(state.range(0)));
}
void BM_ReportsWithoutFilesWithUdp(benchmark::State& state)
{
    runReports(state, false, true, int(state.range(0)));
}
void BM_ReportsWithFilesNoUdp(benchmark::State& state)
{
    runReports(state, true, false, int(state.range(0)));
}
void BM_ReportsWithoutFilesOrUdp(benchmark::State& state)
{
    runReports(state, false, false, int(state.range(0)));
}

// 1: one report per read; 8: a burst that a USB adapter's 16 ms buffer delivers at once.
BENCHMARK(BM_ReportsWithFilesAndUdp)->Arg(1)->Arg(8);
BENCHMARK(BM_ReportsWithoutFilesWithUdp)->Arg(1)->Arg(8);
BENCHMARK(BM_ReportsWithFilesNoUdp)->Arg(1);
BENCHMARK(BM_ReportsWithoutFilesOrUdp)->Arg(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLocale::setDefault(QLocale::c());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
