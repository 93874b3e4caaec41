// CSV (RFC 4180): a header, then one row per position in track order, CR LF after every row.
// Positions outside the globe keep their row with empty coordinates.

#include "fleet/export/ExportWriters.h"

namespace fleet::detail {

namespace {

class CsvWriter final : public FormatWriter
{
public:
    void head(ExportSink& sink) override
    {
        sink << "vehicle,time,day,station,lat,lon,field2,field5,field6,text\r\n";
    }

    void day(ExportSink& sink, const DayTrack& day, int) override
    {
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

    void endVehicle(ExportSink&, int) override {}
    void tail(ExportSink&) override {}
};

} // namespace

std::unique_ptr<FormatWriter> makeCsvWriter()
{
    return std::make_unique<CsvWriter>();
}

} // namespace fleet::detail
