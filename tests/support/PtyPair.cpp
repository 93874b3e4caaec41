/*
 * Opens a pseudo-terminal pair and moves bytes through its controlling side under a time limit, so
 * a station that stalls does not hang the test. A descriptor is -1 while closed, which ok() and
 * the close methods rely on.
 */
#include "tests/support/PtyPair.h"

#include <QElapsedTimer>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_path = QString::fromLocal8Bit(name);
    // Raw on the test's side too, so the line discipline passes every byte unchanged.
    termios tio{};
    if (tcgetattr(m_slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
    }
    // read() depends on this: after a poll that timed out, a blocking read would wait past the
    // deadline.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    closeSlave();
    closeMaster();
}

bool PtyPair::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    QElapsedTimer timer;
    timer.start();
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // EAGAIN means the terminal takes no more until the station reads; the five seconds count
        // from the start of the call.
        if (timer.elapsed() > 5000)
            return false;
        pollfd p{m_master, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

QByteArray PtyPair::read(int atLeast, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    char buf[4096];
    // Returns what came by the deadline, so the result can be shorter than atLeast, or longer, as
    // one read takes up to 4096 bytes.
    while (out.size() < atLeast && timer.elapsed() < timeoutMs) {
        pollfd p{m_master, POLLIN, 0};
        ::poll(&p, 1, 20);
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, n);
    }
    return out;
}

void PtyPair::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void PtyPair::closeSlave()
{
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
}
