// CPU time of the station while it waits for a device that went away, against the same window
// idling with its port open, 10 s each in one run. The wait is a one-second timer, so it should
// cost no more than the idle window does.
//
// Usage: bench/reconnect_wait_cpu [seconds per phase, default 10]   (QT_QPA_PLATFORM=offscreen)

#include "app/frmTerminal.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// User plus system time of the whole process, all threads included, so work done off the main
// thread counts too; 1 s and 500000 us become 1500 ms.
double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The loop sleeps between events, so the difference is what the window's own timers and notifiers
// cost, not the length of the phase.
double cpuOverEventLoop(int seconds)
{
    const double before = cpuMs();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return cpuMs() - before;
}

} // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is constructed, which picks its platform then; this replaces any
    // value the caller gave.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
    QDir().mkpath(root.filePath(QStringLiteral("config/Velmarin Ombrel")));
    QDir().mkpath(root.filePath(QStringLiteral("work")));
    if (chdir(QFile::encodeName(root.filePath(QStringLiteral("work"))).constData()) != 0)
        return 1;
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    // A pseudo-terminal plays the serial device: the window opens the slave side by name, and this
    // process holds the master.
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return 1;
    // The port is configured through a link, because a name in the temporary folder can be removed
    // later, as a device node vanishes on unplugging.
    const QString link = root.filePath(QStringLiteral("modem"));
    QFile::link(QString::fromLocal8Bit(name), link);
    QFile settings(root.filePath(QStringLiteral("config/Velmarin Ombrel/Velmarin Ombrel.conf")));
    if (!settings.open(QIODevice::WriteOnly))
        return 1;
    settings.write(QStringLiteral("[Ports]\nCom1=%1\n").arg(link).toUtf8());
    // Closing flushes the buffered text, so the file is complete before the window is created.
    settings.close();

    frmTerminal window;
    window.Form_Load();
    if (!window.station().MSComm1.PortOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    ::close(slave);

    const double idle = cpuOverEventLoop(seconds);

    // The name goes first, so that once closing the master hangs up the line, a reopening through
    // the link finds nothing.
    QFile::remove(link);
    ::close(master);
    QElapsedTimer gone;
    gone.start();
    // Events must run for the hang-up to be noticed. This loop spins for at most about 5 s, and
    // its CPU time falls outside both measured phases.
    while (!window.station().portReconnect.waiting() && gone.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!window.station().portReconnect.waiting()) {
        std::fprintf(stderr, "the station did not start waiting\n");
        return 1;
    }
    const double waiting = cpuOverEventLoop(seconds);

    std::printf("CPU over %d s, port open and idle:           %8.1f ms\n", seconds, idle);
    // Milliseconds over seconds * 10 give percent: 50 ms in 10 s is 0.50 %.
    std::printf("CPU over %d s, waiting for the device:       %8.1f ms (%.2f %% of one core)\n",
                seconds, waiting, waiting / (seconds * 10.0));
    std::printf("ratio waiting / idle:                         %8.2f\n",
                idle > 0 ? waiting / idle : 0.0);
    std::printf("still waiting at the end: %s\n",
                window.station().portReconnect.waiting() ? "yes" : "no");
    window.Form_Unload();
    return 0;
}
