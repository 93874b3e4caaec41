/*
 * Carries a signal from the handler, where hardly any call is allowed, over to Qt's event loop.
 * The constructor opens the pipe and its notifier and then installs the handler; from then on a
 * signal travels as one byte through the pipe to drain(), which emits received(). The handler has
 * no object to work on, so it finds the pipe through a file-wide variable.
 */
#include "app/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end of the pipe, for the handler; -1 while no instance is installed.
volatile sig_atomic_t g_writeEnd = -1;

extern "C" void onTerminationSignal(int signalNumber)
{
    // write() may change errno, and the code interrupted here may be about to read its own value.
    const int savedErrno = errno;
    const unsigned char code = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a wake-up; a lost byte changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &code, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    // Non-blocking at both ends: the handler must not hang on a full pipe, and drain() must get an
    // error instead of waiting once the pipe is empty.
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = QStringLiteral("The station cannot handle termination signals: %1")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    // Set before the handler is installed below, so the handler does not start out with -1.
    g_writeEnd = m_pipe[1];

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        const int signalNumber = kSignals[i];
        if (::sigaction(signalNumber, nullptr, &m_previous[i]) == 0 &&
            m_previous[i].sa_handler == SIG_IGN)
            continue;
        // The destructor restores only the signals marked here.
        m_taken[i] = ::sigaction(signalNumber, &action, nullptr) == 0;
        if (!m_taken[i] && m_error.isEmpty()) {
            m_error = QStringLiteral("The station cannot handle signal %1: %2")
                          .arg(signalNumber)
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
}

TerminationSignals::~TerminationSignals()
{
    // The earlier actions go back before the pipe is closed, so that a later signal does not write
    // to a closed descriptor.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (m_taken[i])
            ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    g_writeEnd = -1;
    for (int& fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::drain()
{
    unsigned char codes[16];
    ssize_t n;
    while ((n = ::read(m_pipe[0], codes, sizeof codes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            emit received(codes[i]);
    }
}

void ExitProcessNow()
{
    std::fflush(nullptr);
    ::_exit(0);
}
