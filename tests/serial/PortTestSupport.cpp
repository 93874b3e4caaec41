/*
 * Runs the Qt event loop for a bounded time, drains a descriptor, measures CPU time and runs a
 * callable in a forked child. Both loop helpers deliver events on the calling thread, so handlers
 * run inside them and may start a nested loop. The child returns its text through a pipe and its
 * success through the exit status; the parent reads to the end before reaping it, as a long text
 * would otherwise block both.
 */
#include "tests/serial/PortTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // The tick bounds each wait for more events.
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QByteArray drainFd(int fd)
{
    QByteArray out;
    char buf[65536];
    for (;;) {
        // Stops at end of file or on an error, so fd must be non-blocking or the last read would
        // wait.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

std::optional<QString> inUnprivilegedChild(const std::function<QString()>& attempt)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        if (getuid() == 0) {
            // The uid goes last, since without root the groups could no longer be changed.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
        }
        const QByteArray text = attempt().toUtf8();
        qsizetype done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fds[1], text.constData() + done, size_t(text.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        _exit(0);
    }
    // While this copy of the write end is open, the read below never sees end of file.
    close(fds[1]);
    QByteArray text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return QString::fromUtf8(text);
}
