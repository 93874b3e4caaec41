#include "app/PortCommandTarget.h"

#include "common/StatusPanels.h"
#include "serial/MSComm.h"

QString PortCommandTarget::sendRemote(const QString& frame, const QString& desk,
                                      const QString& kind, const QString& vehicle)
{
    if (m_station.shuttingDown && m_station.shuttingDown())
        return kOutcomeShuttingDown;
    MSComm& port = m_station.port;
    if (!port.PortOpen())
        return kOutcomePortClosed;
    // A checked frame is Latin-1: one byte per character.
    if (port.OutBufferCount() + frame.size() > MSComm::kTransmitBufferSize)
        return kOutcomePortBusy;
    if (port.Output(frame))
        return kOutcomePortClosed; // Output fails only on a closed port
    if (m_station.restartConnectClock)
        m_station.restartConnectClock();
    m_station.panels.setPanelText(
        kPanelStatus, QStringLiteral("Status: %1 %2 sent for desk %3").arg(kind, vehicle, desk));
    return kOutcomeSent;
}
