#pragma once
// Clients of the dashboard that a browser would never be: one that writes and never reads, and
// the frames it sends. For the tests of the server in process and of the real program.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A client socket that writes and never reads: what the server sends it piles up in the
// server's write buffer once the kernel's buffers are full.
class DeafClient
{
public:
    explicit DeafClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~DeafClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // Queues the bytes and writes what the socket takes now (frames stay whole: what it did not
    // take goes first next time); false once the server has closed the connection.
    bool send(const QByteArray& bytes)
    {
        if (m_unsent.size() < (1 << 20))
            m_unsent += bytes;
        const ssize_t n = ::send(m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL);
        if (n > 0)
            m_unsent.remove(0, n);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Whether the server has sent something (left unread).
    bool hasIncoming() const
    {
        char c;
        return ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
    // Reads one answer's head (the WebSocket handshake) and nothing more.
    QByteArray readHead()
    {
        QByteArray head;
        char c;
        QDeadlineTimer deadline(10000);
        while (!head.endsWith("\r\n\r\n") && !deadline.hasExpired()) {
            if (::recv(m_fd, &c, 1, 0) == 1)
                head += c;
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return head;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_unsent;
};

inline QByteArray upgradeRequest(const QByteArray& host)
{
    return "GET /api/live HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked ping frame with 125 bytes of payload, as a client sends it.
inline QByteArray pingFrame()
{
    QByteArray frame;
    frame += char(0x89);
    frame += char(0x80 | 125);
    frame += QByteArray("\x11\x22\x33\x44", 4);
    frame += QByteArray(125, 'p');
    return frame;
}
