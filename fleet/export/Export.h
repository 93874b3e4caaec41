#pragma once
// Export of stored positions as files other programs read: GPX 1.1, KML 2.2, GeoJSON (RFC 7946)
// and CSV (RFC 4180), all written as UTF-8.
//
// The positions come ordered by vehicle, then in arrival/store order. The writers group them by
// vehicle (ascending) and, within a vehicle, by day (ascending), keeping the given order inside a
// day. Positions outside the globe (Position::hasValidPosition() false) are never written as
// points; CSV keeps their row with empty coordinates.
//
// Texts from the radio are untrusted and are escaped for each format; docs/fleet-export.md gives
// the rules, including what XML does with control characters it cannot hold.

#include "fleet/core/Position.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace fleet {

enum class ExportFormat { Gpx, Kml, GeoJson, Csv };

// "gpx", "kml", "geojson", "csv" (ASCII case ignored); empty for any other name.
std::optional<ExportFormat> exportFormatFromName(QStringView name);
// The lower-case name exportFormatFromName() takes.
QString exportFormatName(ExportFormat format);
// Media type for an HTTP Content-Type header.
QString exportMimeType(ExportFormat format);
// File name extension without the dot: "gpx", "kml", "geojson", "csv".
QString exportFileExtension(ExportFormat format);

// Writes the whole export to an open, writable device. False when the device is not writable or a
// write fails (what was written before stays on the device).
bool writeExport(ExportFormat format, const QList<Position>& positions, QIODevice& out);
QByteArray exportToBytes(ExportFormat format, const QList<Position>& positions);

} // namespace fleet
