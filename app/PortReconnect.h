#pragma once
// Waiting for a serial device that went away under an open port to come back.
//
// A station often runs unattended, so a USB modem that is unplugged and plugged in again, or a
// simulator that ends and starts again on the same link, should not need an operator. When the
// device disappears the station starts the wait with the device path the port was on. Once a
// second the wait checks whether that path exists again (a link is followed) and, when it does,
// asks the station to reopen the port; a reopen that fails (the device not ready yet, another
// program holding it) leaves the wait going, quietly. A successful reopen ends the wait, and so
// does stop(): any action of the operator on the port, and the station shutting down. Between
// checks nothing runs; the wait is a timer, not a loop.
//
// A pseudo-terminal never comes back: its number goes to the next terminal opened on the machine,
// someone's shell or another program's line. So a pseudo-terminal's own path (/dev/pts/N) is not
// waited for, and a link to one (as the simulator's --link) is followed again only once it was
// made anew after the device went; the old link, pointing at a number now reused, is left alone.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <sys/types.h>

class PortReconnect : public QObject
{
    Q_OBJECT
public:
    static constexpr int kCheckIntervalMs = 1000;

    // reopen opens the port again and tells whether it is open now.
    explicit PortReconnect(std::function<bool()> reopen, QObject* parent = nullptr);

    // Starts (or starts again) waiting for devicePath; the first check comes a second later.
    // False, and no wait, when devicePath is a pseudo-terminal's own path.
    bool start(const QString& devicePath);
    void stop();

    bool waiting() const { return m_waiting; }
    QString devicePath() const { return m_devicePath; }

    // One check, as the timer runs it once a second while waiting; nothing when not waiting.
    void check();

private:
    std::function<bool()> m_reopen;
    QTimer m_timer;
    QString m_devicePath;
    bool m_waiting = false;
    // The link at devicePath when the wait started (nothing when there was none), to tell a link
    // made again from the old one.
    struct LinkIdentity
    {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 changedNs = 0;
        bool operator==(const LinkIdentity&) const = default;
    };
    static std::optional<LinkIdentity> linkAt(const QString& path);
    std::optional<LinkIdentity> m_link;
};
