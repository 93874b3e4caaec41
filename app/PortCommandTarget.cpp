/*
 * Passes a remote desk's frame to the station and returns the outcome as text.
 */
#include "app/PortCommandTarget.h"

#include "app/Station.h"
#include "common/StatusPanels.h"

QString PortCommandTarget::sendRemote(const QString& frame, const QString& desk,
                                      const QString& kind, const QString& vehicle)
{
    const Station::SendOutcome outcome = m_station.send(frame, Station::Origin::RemoteDesk);
    // Filling all three places in one call keeps a "%2" inside an argument from being replaced.
    if (outcome == Station::SendOutcome::Sent)
        m_station.setPanelText(kPanelStatus, QStringLiteral("Status: %1 %2 sent for desk %3")
                                                 .arg(kind, vehicle, desk));
    return Station::outcomeText(outcome);
}
