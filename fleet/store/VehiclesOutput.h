#pragma once
// The fleet now, as text for a terminal and as the JSON that "vehicles --format json" and the
// dashboard's /api/vehicles give: an array of objects with the keys vehicle, lat, lon, last_seen
// (ISO 8601 UTC with "Z", or null when the time of day is unknown), state, field2, field5, field6,
// text, reports_today, station and name (the vehicle's name from the settings, or empty).

#include "fleet/store/Store.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QString>

namespace fleet {

QString isoUtc(const QDateTime& time); // 2026-12-23T10:40:00.123Z

// names: by vehicle number, from the [Vehicles] section of the settings.
QJsonArray vehiclesJson(const QList<VehicleNow>& vehicles, const QHash<int, QString>& names = {});
// The same array as JSON text, laid out as QJsonDocument's Indented form of vehiclesJson(), byte
// for byte, written straight from the rows (for 10,000 vehicles the objects and the document's
// own writer took most of "vehicles --format json").
QByteArray vehiclesJsonText(const QList<VehicleNow>& vehicles,
                            const QHash<int, QString>& names = {});
QString vehiclesText(const QList<VehicleNow>& vehicles);

} // namespace fleet
