// CSV (RFC 4180): a header, then one row per position in track order, CR LF after every row.
// Positions outside the globe keep their row with empty coordinates.

#include "fleet/export/ExportWriters.h"

namespace fleet::detail {

void writeCsv(const QList<VehicleTrack>& tracks, ExportSink& sink)
{
    sink << "vehicle,time,day,station,lat,lon,field2,field5,field6,text\r\n";
    for (const VehicleTrack& track : tracks) {
        for (const DayTrack& day : track.days) {
            for (const Position* p : day.positions) {
                sink << p->vehicle << ',' << isoTime(p->arrival) << ',' << isoDay(p->day) << ','
                     << csvField(p->station) << ',';
                if (p->hasValidPosition())
                    sink << coordinateText(p->lat) << ',' << coordinateText(p->lon) << ',';
                else
                    sink << ",,";
                sink << p->field2 << ',' << csvField(p->field5) << ',' << csvField(p->field6) << ','
                     << csvField(p->text) << "\r\n";
            }
        }
    }
}

} // namespace fleet::detail
