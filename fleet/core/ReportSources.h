#pragma once
// Report lines from many senders, each read with its own parse state.
//
// The station's parser keeps a field's previous value when the field fails to convert. Here that
// state is kept per sender and vehicle, so one vehicle's or one station's values never leak into
// another's. A line whose vehicle number does not convert is refused: keeping the previous number
// would file the report under some other vehicle.

#include "receive/ReceivePath.h"
#include "fleet/core/Position.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>

namespace fleet {

class ReportSources
{
public:
    // The report in a datagram from sender, or nothing when it is not one. The position has no
    // arrival, day or station yet; raw holds the datagram.
    std::optional<Position> parse(const QString& sender, QByteArrayView datagram);

    qsizetype senderCount() const { return m_states.size(); }

private:
    // Senders beyond this many are forgotten all at once (a flood of spoofed ports).
    static constexpr qsizetype kMaxSenders = 4096;
    QHash<QString, QHash<int, PositionReport>> m_states;
};

} // namespace fleet
