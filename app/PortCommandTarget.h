#pragma once
// Where the fleet link's commands meet the station: a remote command goes through Station::send
// as a remote desk's, so it writes exactly the menu's frame to MSComm1.Output and restarts the
// connect clock as the menu does, but never opens a port the operator closed, never goes past the
// 512-byte transmit bound (which would raise the transmit-full event with its beep and prompt),
// never prompts, and never touches the operator's remembered LastVehicle and LastMessage. Once the
// frame is queued it shows "Status: poll 12 sent for desk North" (or message).

#include "link/FleetLink.h"

class Station;

class PortCommandTarget : public RemoteCommandTarget
{
public:
    explicit PortCommandTarget(Station& station) : m_station(station) {}

    QString sendRemote(const QString& frame, const QString& desk, const QString& kind,
                       const QString& vehicle) override;

private:
    Station& m_station;
};
