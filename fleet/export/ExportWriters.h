#pragma once
// The four writers behind writeExport(), one source each.

#include "fleet/core/Position.h"
#include "fleet/export/ExportText.h"

#include <QList>

namespace fleet::detail {

void writeGpx(const QList<VehicleTrack>& tracks, ExportSink& sink);
void writeKml(const QList<VehicleTrack>& tracks, ExportSink& sink);
void writeGeoJson(const QList<VehicleTrack>& tracks, ExportSink& sink);
void writeCsv(const QList<VehicleTrack>& tracks, ExportSink& sink);

} // namespace fleet::detail
