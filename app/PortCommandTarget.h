#pragma once
// Where the fleet link's commands meet the serial port, until the receive pipeline has a home of
// its own: a remote command writes exactly the menu's frame to MSComm1.Output and restarts the
// connect clock, as the menu does, but it never opens a port the operator closed, never goes past
// the 512-byte transmit bound (which would raise the transmit-full event with its beep and prompt)
// and never touches the operator's remembered LastVehicle and LastMessage. It shows
// "Status: poll 12 sent for desk North" (or message) once the frame is queued.

#include "link/FleetLink.h"

#include <functional>

class MSComm;
class StatusPanels;

class PortCommandTarget : public RemoteCommandTarget
{
public:
    struct Station
    {
        MSComm& port;
        StatusPanels& panels;
        std::function<bool()> shuttingDown; // true from the close request on
        std::function<void()> restartConnectClock;
    };

    explicit PortCommandTarget(Station station) : m_station(std::move(station)) {}

    QString sendRemote(const QString& frame, const QString& desk, const QString& kind,
                       const QString& vehicle) override;

private:
    Station m_station;
};
