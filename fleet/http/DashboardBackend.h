#pragma once
// What the dashboard asks of the fleet's store: the vehicles now, the positions of one vehicle or
// all between two times, and the service's health. The server turns them into JSON, exports and
// live updates; it never touches the store itself.

#include "fleet/core/Position.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <optional>

namespace fleet {

struct PositionQuery
{
    std::optional<int> vehicle;    // none: every vehicle
    std::optional<QDateTime> from; // UTC, inclusive; none: from the first
    std::optional<QDateTime> to;   // UTC, inclusive; none: to the last
};

class DashboardBackend
{
public:
    virtual ~DashboardBackend() = default;
    // The same array as `ombrel-fleet vehicles --format json`.
    virtual QJsonArray vehicles() = 0;
    // In order: by vehicle, then as they arrived. A failure gives an empty list and `error`.
    virtual QList<Position> positions(const PositionQuery& query, QString* error) = 0;
    // At least {"status": "ok"|"degraded", ...}; the server adds its own counters.
    virtual QJsonObject health() = 0;
};

} // namespace fleet
