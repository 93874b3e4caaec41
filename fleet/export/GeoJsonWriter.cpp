// GeoJSON (RFC 7946): a FeatureCollection with one Feature per vehicle and day. Two or more points
// make a LineString; a single point makes a Point, since a LineString needs two positions. The
// properties hold the vehicle and the day, and the per-point fields as arrays aligned with the
// coordinates ("time" null where the time of day is unknown).

#include "fleet/export/ExportWriters.h"

namespace fleet::detail {

namespace {

template <typename Value>
void writeArray(ExportSink& sink, const char* key, const QList<const Position*>& points,
                Value value)
{
    sink << ",\"" << key << "\":[";
    for (qsizetype i = 0; i < points.size(); ++i) {
        if (i > 0)
            sink << ',';
        value(*points[i]);
    }
    sink << ']';
}

class GeoJsonWriter final : public FormatWriter
{
public:
    void head(ExportSink& sink) override
    {
        sink << "{\"type\":\"FeatureCollection\",\"features\":[";
    }

    void day(ExportSink& sink, const DayTrack& day, int vehicle) override
    {
        const QList<const Position*> points = day.validPositions();
        if (points.isEmpty())
            return;
        sink << (m_first ? "\n" : ",\n");
        m_first = false;

        sink << "{\"type\":\"Feature\",\"geometry\":{\"type\":";
        if (points.size() == 1) {
            sink << "\"Point\",\"coordinates\":[";
            sink.coordinate(points[0]->lon) << ',';
            sink.coordinate(points[0]->lat) << ']';
        } else {
            sink << "\"LineString\",\"coordinates\":[";
            for (qsizetype i = 0; i < points.size(); ++i) {
                sink << (i > 0 ? ",[" : "[");
                sink.coordinate(points[i]->lon) << ',';
                sink.coordinate(points[i]->lat) << ']';
            }
            sink << ']';
        }
        sink << "},\"properties\":{\"vehicle\":" << vehicle << ",\"day\":";
        if (day.day.isValid())
            sink.json(isoDay(day.day));
        else
            sink << "null";
        writeArray(sink, "time", points, [&](const Position& p) {
            if (p.arrival && p.arrival->isValid()) {
                sink << '"';
                sink.time(p.arrival) << '"';
            } else {
                sink << "null";
            }
        });
        writeArray(sink, "station", points, [&](const Position& p) { sink.json(p.station); });
        writeArray(sink, "field2", points, [&](const Position& p) { sink << p.field2; });
        writeArray(sink, "field5", points, [&](const Position& p) { sink.json(p.field5); });
        writeArray(sink, "field6", points, [&](const Position& p) { sink.json(p.field6); });
        writeArray(sink, "text", points, [&](const Position& p) { sink.json(p.text); });
        sink << "}}";
    }

    void endVehicle(ExportSink&, int) override {}
    void tail(ExportSink& sink) override { sink << "\n]}\n"; }

private:
    bool m_first = true; // no feature written yet
};

} // namespace

std::unique_ptr<FormatWriter> makeGeoJsonWriter()
{
    return std::make_unique<GeoJsonWriter>();
}

} // namespace fleet::detail
