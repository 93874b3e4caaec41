// ombrel-sim: a simulated radio modem with a fleet of vehicles behind it, on a pseudo-terminal.
// See docs/simulator.md for the options and what goes over the line.

#include "tools/sim/Modem.h"
#include "tools/sim/SimOptions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// Only the self-pipe write: the event loop does the rest.
void onSignal(int signo)
{
    const char byte = char(signo);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

bool installSignalHandlers()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa
    {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

QString signalName(int signo)
{
    switch (signo) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signo);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Line-buffered even into a pipe, so whoever reads our output sees each line at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ombrel-sim"));

    const sim::ParsedOptions parsed = sim::parseSimOptions(QCoreApplication::arguments());
    if (!parsed.options) {
        std::fputs((parsed.message + QLatin1Char('\n')).toLocal8Bit().constData(),
                   parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    sim::SimOptions options = *parsed.options;
    if (!options.seedGiven)
        options.fleet.seed = quint64(QDateTime::currentMSecsSinceEpoch()) % 1000000;

    if (!installSignalHandlers()) {
        std::perror("ombrel-sim: cannot set up signal handling");
        return 1;
    }
    sim::Modem modem(options);
    QObject::connect(&modem, &sim::Modem::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &modem, [&modem] {
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1)
            modem.stop(signalName(static_cast<unsigned char>(byte)));
    });
    if (!modem.start())
        return 1;
    return app.exec();
}
