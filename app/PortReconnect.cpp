#include "app/PortReconnect.h"

#include <QFileInfo>

PortReconnect::PortReconnect(std::function<bool()> reopen, QObject* parent)
    : QObject(parent), m_reopen(std::move(reopen))
{
    m_timer.setInterval(kCheckIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &PortReconnect::check);
}

void PortReconnect::start(const QString& devicePath)
{
    m_devicePath = devicePath;
    m_waiting = true;
    m_timer.start();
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
    // No tick may start a second reopen while this one runs, and a stop() from within it holds.
    m_timer.stop();
    if (m_reopen())
        m_waiting = false;
    else if (m_waiting)
        m_timer.start();
}
