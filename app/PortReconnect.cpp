#include "app/PortReconnect.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

bool isPseudoTerminalPath(const QString& path)
{
    static const QString prefix = QStringLiteral("/dev/pts/");
    if (!path.startsWith(prefix) || path.size() == prefix.size())
        return false;
    for (qsizetype i = prefix.size(); i < path.size(); ++i) {
        if (!path[i].isDigit())
            return false;
    }
    return true;
}

} // namespace

PortReconnect::PortReconnect(std::function<bool()> reopen, QObject* parent)
    : QObject(parent), m_reopen(std::move(reopen))
{
    m_timer.setInterval(kCheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &PortReconnect::check);
}

std::optional<PortReconnect::LinkIdentity> PortReconnect::linkAt(const QString& path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    return LinkIdentity{st.st_dev, st.st_ino,
                        qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool PortReconnect::start(const QString& devicePath)
{
    m_devicePath = devicePath;
    if (isPseudoTerminalPath(devicePath)) {
        stop();
        return false;
    }
    m_link = linkAt(devicePath);
    m_waiting = true;
    m_timer.start();
    return true;
}

void PortReconnect::stop()
{
    m_waiting = false;
    m_timer.stop();
}

void PortReconnect::check()
{
    if (!waiting())
        return;
    // A path that is missing, or a link whose device is gone, is not tried: opening it would only
    // fail the same way.
    if (!QFileInfo::exists(m_devicePath))
        return;
    // The link the device went away behind, now pointing at a pseudo-terminal number given to
    // another terminal.
    const std::optional<LinkIdentity> link = linkAt(m_devicePath);
    if (link && link == m_link &&
        isPseudoTerminalPath(QFileInfo(m_devicePath).canonicalFilePath()))
        return;
    // No tick may start a second reopen while this one runs, and a stop() from within it holds.
    m_timer.stop();
    if (m_reopen())
        m_waiting = false;
    else if (m_waiting)
        m_timer.start();
}
