// Reports per second through ShowReceivedText: the in-memory terminal, the real UDP socket sending
// to a listener on loopback, and the output files in a folder (or switched off through
// ReceiveContext::writeFiles). Each iteration feeds one piece holding one report and its CR LF, as
// a serial read delivers it at low line load, or eight, as a USB adapter's 16 ms buffer does.
//
// Beside it, the floor: the system calls the outputs cannot avoid, made directly with the record
// bytes prepared beforehand (the checks that keep the files safe included, and one sendto), so the
// ratio of the receive path to the floor is measured in one run. Two floors: replacing GPS.GPS by
// renaming a new file over it (what the station does), and exchanging it with a reused side file
// after a write-lease probe (what it did before); the pair measures the two schemes side by side.
//
//   receive_bench [--dir=FOLDER] [benchmark options]
//
// FOLDER (default: a new folder in the system's temporary folder) chooses the file system, for
// example /dev/shm for tmpfs. The ratios are printed after the table, from the median of the
// repetitions; on a busy machine run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true.

#include "redirect/RdctSocket.h"
#include "receive/ReceivePath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QString g_folderOption;

// The folder the files of one benchmark go to: a new one under --dir, removed afterwards.
class BenchFolder
{
public:
    BenchFolder()
        : m_dir(g_folderOption.isEmpty()
                    ? QDir::tempPath() + QStringLiteral("/receive_bench-XXXXXX")
                    : g_folderOption + QStringLiteral("/receive_bench-XXXXXX"))
    {
    }
    QString path() const { return m_dir.path(); }
    QByteArray file(const char* name) const { return QFile::encodeName(m_dir.path()) + '/' + name; }

private:
    QTemporaryDir m_dir;
};

// A UDP listener on loopback that another thread drains as the datagrams arrive, so none is lost
// to a full receive buffer and every one is counted. It stands for the program the station
// forwards to: its work is not the station's, so it runs outside the measured thread.
class Listener
{
public:
    Listener()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int buffer = 8 << 20;
        if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            (void)::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof m_address;
        (void)::getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_address), &size);
        m_thread = std::thread([this] { drain(); });
    }
    ~Listener()
    {
        stop();
        ::close(m_socket);
    }
    quint16 port() const { return ntohs(m_address.sin_port); }
    const sockaddr_in& address() const { return m_address; }

    // Every datagram sent before this call, once the thread has read them all.
    qint64 seen()
    {
        stop();
        return m_seen.load();
    }

private:
    // An empty datagram ends the thread; it arrives after everything sent before it.
    void drain()
    {
        char buffer[2048];
        for (;;) {
            const ssize_t size = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (size == 0)
                return;
            if (size > 0)
                m_seen.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)::sendto(sender, "", 0, 0, reinterpret_cast<const sockaddr*>(&m_address),
                       sizeof m_address);
        ::close(sender);
        m_thread.join();
    }

    int m_socket = -1;
    sockaddr_in m_address{};
    std::atomic<qint64> m_seen{0};
    std::thread m_thread;
};

QString reportPiece(int reportsPerPiece)
{
    QString piece;
    for (int i = 0; i < reportsPerPiece; ++i)
        piece += QStringLiteral("%1|5|256000|-128000|A|x3|hello \u00e9\r\n").arg(100 + i);
    return piece;
}

void countDatagrams(benchmark::State& state, Listener& listener, qint64 sent)
{
    state.SetItemsProcessed(sent);
    state.counters["datagrams_sent"] = double(sent);
    state.counters["datagrams_seen"] = double(listener.seen());
}

void runReports(benchmark::State& state, bool writeFiles, bool redirect, int reportsPerPiece)
{
    BenchFolder folder;
    Listener listener;
    RdctSocket socket;
    (void)socket.setRemotePort(listener.port());
    SystemClock clock;
    MemoryTerminal terminal;
    ReceiveState receive;
    ReceiveContext context;
    context.debugInput = [] { return false; };
    context.redirectEnabled = [redirect] { return redirect; };
    context.sendDatagram = [&socket](const QString& line) { (void)socket.SendData(line); };
    context.clock = &clock;
    context.directory = folder.path();
    context.writeFiles = writeFiles;

    const QString piece = reportPiece(reportsPerPiece);
    for (auto _ : state)
        ShowReceivedText(terminal, piece, receive, context);
    countDatagrams(state, listener, redirect ? state.iterations() * reportsPerPiece : 0);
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

// What the floors check of a file they opened or found: a regular file with one link, owned by
// this user. The station refuses anything else; here it only has to be asked.
bool safeFile(const struct stat& info, uid_t user)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == user;
}

// One report's forced work besides GPS.GPS: the daily-log record appended through the same
// checks, and the datagram.
void appendLogAndSend(const QByteArray& logPath, const QByteArray& record, int sender,
                      const Listener& listener, const QByteArray& datagram, uid_t user)
{
    const int log =
        ::open(logPath.constData(),
               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat info;
    if (log >= 0 && ::fstat(log, &info) == 0 && safeFile(info, user))
        benchmark::DoNotOptimize(::write(log, record.constData(), size_t(record.size())));
    ::close(log);
    benchmark::DoNotOptimize(::sendto(sender, datagram.constData(), size_t(datagram.size()), 0,
                                      reinterpret_cast<const sockaddr*>(&listener.address()),
                                      sizeof listener.address()));
}

struct FloorRecords
{
    QByteArray fix = " 2.56 -1.28  100  3 \r\n";
    QByteArray log = " 100 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello \xe9\r\n";
    QByteArray datagram = "100|5|256000|-128000|A|x3|hello \xe9\r\n";
};

// GPS.GPS checked where it is (not followed), the record written to a side file created
// exclusively, the side file renamed over GPS.GPS.
void BM_FloorRenameWithUdp(benchmark::State& state)
{
    BenchFolder folder;
    Listener listener;
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const uid_t user = ::geteuid();
    const QByteArray fixPath = folder.file("GPS.GPS");
    const QByteArray sidePath = folder.file("GPS.GPS.swap");
    const QByteArray logPath = folder.file("12-23-2026");
    const FloorRecords records;
    const int reportsPerPiece = int(state.range(0));

    for (auto _ : state) {
        for (int i = 0; i < reportsPerPiece; ++i) {
            struct stat info;
            const bool exists =
                ::fstatat(AT_FDCWD, fixPath.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists || safeFile(info, user)) {
                const int side = ::open(sidePath.constData(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
                const bool written =
                    side >= 0 && ::write(side, records.fix.constData(),
                                         size_t(records.fix.size())) == records.fix.size();
                ::close(side);
                if (written)
                    benchmark::DoNotOptimize(::rename(sidePath.constData(), fixPath.constData()));
            }
            appendLogAndSend(logPath, records.log, sender, listener, records.datagram, user);
        }
    }
    ::close(sender);
    countDatagrams(state, listener, state.iterations() * reportsPerPiece);
}

// GPS.GPS checked where it is, the side file from the last record reused after the same checks
// and a write-lease probe (no reader holds it open), written in place and exchanged with GPS.GPS.
void BM_FloorExchangeWithUdp(benchmark::State& state)
{
    BenchFolder folder;
    Listener listener;
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const uid_t user = ::geteuid();
    const QByteArray fixPath = folder.file("GPS.GPS");
    const QByteArray sidePath = folder.file("GPS.GPS.swap");
    const QByteArray logPath = folder.file("12-23-2026");
    const FloorRecords records;
    const int reportsPerPiece = int(state.range(0));

    for (auto _ : state) {
        for (int i = 0; i < reportsPerPiece; ++i) {
            struct stat info;
            const bool exists =
                ::fstatat(AT_FDCWD, fixPath.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists || safeFile(info, user)) {
                const int side =
                    ::open(sidePath.constData(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
                struct stat sideInfo;
                bool written = side >= 0 && ::fstat(side, &sideInfo) == 0 &&
                               safeFile(sideInfo, user) && ::fcntl(side, F_SETLEASE, F_WRLCK) == 0;
                if (written) {
                    ::fcntl(side, F_SETLEASE, F_UNLCK);
                    written = ::pwrite(side, records.fix.constData(), size_t(records.fix.size()),
                                       0) == records.fix.size() &&
                              (sideInfo.st_size <= records.fix.size() ||
                               ::ftruncate(side, records.fix.size()) == 0);
                }
                ::close(side);
                if (written && exists)
                    benchmark::DoNotOptimize(::renameat2(AT_FDCWD, sidePath.constData(), AT_FDCWD,
                                                         fixPath.constData(), RENAME_EXCHANGE));
                else if (written)
                    benchmark::DoNotOptimize(::rename(sidePath.constData(), fixPath.constData()));
            }
            appendLogAndSend(logPath, records.log, sender, listener, records.datagram, user);
        }
    }
    ::close(sender);
    countDatagrams(state, listener, state.iterations() * reportsPerPiece);
}

BENCHMARK(BM_ReportsWithFilesAndUdp)->Arg(1)->Arg(8);
BENCHMARK(BM_FloorRenameWithUdp)->Arg(1)->Arg(8);
BENCHMARK(BM_FloorExchangeWithUdp)->Arg(1)->Arg(8);
BENCHMARK(BM_ReportsWithoutFilesWithUdp)->Arg(1)->Arg(8);
BENCHMARK(BM_ReportsWithFilesNoUdp)->Arg(1);
BENCHMARK(BM_ReportsWithoutFilesOrUdp)->Arg(1);

// The console table, then the ratios of the receive path to each floor and of the two floors,
// from the median CPU and real time of each benchmark's runs.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            Times& times = m_times[run.run_name.str()];
            times.cpu.push_back(run.GetAdjustedCPUTime());
            times.real.push_back(run.GetAdjustedRealTime());
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (median of the runs), CPU time and real time:\n");
        for (const char* arg : {"/1", "/8"}) {
            ratio(std::string("BM_ReportsWithFilesAndUdp") + arg,
                  std::string("BM_FloorRenameWithUdp") + arg);
            ratio(std::string("BM_ReportsWithFilesAndUdp") + arg,
                  std::string("BM_FloorExchangeWithUdp") + arg);
            ratio(std::string("BM_FloorExchangeWithUdp") + arg,
                  std::string("BM_FloorRenameWithUdp") + arg);
        }
    }

private:
    struct Times
    {
        std::vector<double> cpu;
        std::vector<double> real;
    };
    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    void ratio(const std::string& top, const std::string& bottom)
    {
        const auto a = m_times.find(top);
        const auto b = m_times.find(bottom);
        if (a == m_times.end() || b == m_times.end())
            return;
        std::printf("  %-28s / %-26s  cpu %.2f  real %.2f\n", top.c_str(), bottom.c_str(),
                    median(a->second.cpu) / median(b->second.cpu),
                    median(a->second.real) / median(b->second.real));
    }

    std::map<std::string, Times> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLocale::setDefault(QLocale::c());
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dir=", 6) == 0) {
            g_folderOption = QFile::decodeName(argv[i] + 6);
        } else {
            std::fprintf(stderr, "receive_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
