#pragma once
// The four formats behind writeExport() and ExportStream, one source each. A writer is given the
// head, then each vehicle's days in order (vehicles ascending, days ascending, a null day first),
// the end of each vehicle, and the tail; it keeps nothing between calls but what its format must
// write later (KML: the vehicle's track, which follows its last position).

#include "fleet/core/Position.h"
#include "fleet/export/Export.h"
#include "fleet/export/ExportText.h"

#include <QList>

#include <memory>

namespace fleet::detail {

class FormatWriter
{
public:
    virtual ~FormatWriter() = default;
    virtual void head(ExportSink& sink) = 0;
    // One vehicle's positions of one day, valid or not, in track order.
    virtual void day(ExportSink& sink, const DayTrack& day, int vehicle) = 0;
    // After the last day of the vehicle of the last day().
    virtual void endVehicle(ExportSink& sink, int vehicle) = 0;
    virtual void tail(ExportSink& sink) = 0;
};

std::unique_ptr<FormatWriter> makeGpxWriter();
std::unique_ptr<FormatWriter> makeKmlWriter();
std::unique_ptr<FormatWriter> makeGeoJsonWriter();
std::unique_ptr<FormatWriter> makeCsvWriter();

std::unique_ptr<FormatWriter> makeFormatWriter(ExportFormat format);

} // namespace fleet::detail
