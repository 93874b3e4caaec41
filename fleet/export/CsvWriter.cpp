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
                sink << p->vehicle << ',';
                sink.time(p->arrival) << ',';
                sink.day(p->day) << ',';
                sink.csv(p->station) << ',';
                if (p->hasValidPosition()) {
                    sink.coordinate(p->lat) << ',';
                    sink.coordinate(p->lon) << ',';
                } else {
                    sink << ",,";
                }
                sink << p->field2 << ',';
                sink.csv(p->field5) << ',';
                sink.csv(p->field6) << ',';
                sink.csv(p->text) << "\r\n";
            }
        }
    }
}

} // namespace fleet::detail
