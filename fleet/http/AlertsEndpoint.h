#pragma once
// What the dashboard asks of the alerts besides the stored events (which it reads through the
// backend, DashboardBackend::events): the fences as the ingest uses them now, the rules the page
// draws alarms by, and the changes a desk makes (a fence added, changed or deleted; events
// acknowledged). A change is given its parsed JSON body and the desk's name and answers once, on
// the caller's thread, when the store has it (or refused it): with the status and the JSON body
// of the answer. It never waits for the database.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace fleet {

class AlertsEndpoint
{
public:
    virtual ~AlertsEndpoint() = default;

    // A GeoJSON FeatureCollection of every fence (ids, names, colours).
    virtual QJsonObject fences() const = 0;
    // AlertRules::toJson(), for /api/config.
    virtual QJsonObject rules() const = 0;

    using Reply = std::function<void(int status, const QJsonObject& body)>;
    // POST /api/fences (no id) or PUT /api/fences/ID: a GeoJSON Feature. 200 with the fence as
    // stored, 400 with {"error": reason} when it cannot be used, 404 for an unknown id.
    virtual void saveFence(const QJsonObject& feature, std::optional<qint64> id,
                           const QString& desk, Reply reply) = 0;
    // DELETE /api/fences/ID: 200 {"deleted": id}, or 404.
    virtual void deleteFence(qint64 id, const QString& desk, Reply reply) = 0;
    // POST /api/events/ack: {"id": N} for one event, {"all": true, "up_to": N} for every one
    // not yet acknowledged up to N. 200 {"acknowledged": count}.
    virtual void acknowledge(const QJsonObject& body, const QString& desk, Reply reply) = 0;
};

} // namespace fleet
