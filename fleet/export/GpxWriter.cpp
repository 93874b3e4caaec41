// GPX 1.1: one <trk> per vehicle, one <trkseg> per day, a <trkpt> per valid position with its
// <time> where known and the text as <desc>. The other fields go into <extensions> in the
// fleet's own namespace. A day with a single point is a segment with one point, which GPX allows.

#include "fleet/export/ExportWriters.h"

namespace fleet::detail {

namespace {

void writeElement(ExportSink& sink, const char* indent, const char* name, QStringView text)
{
    sink << indent << '<' << name << '>';
    sink.xml(text) << "</" << name << ">\n";
}

class GpxWriter final : public FormatWriter
{
public:
    void head(ExportSink& sink) override
    {
        sink << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<gpx version=\"1.1\" creator=\"ombrel-fleet\""
                " xmlns=\"http://www.topografix.com/GPX/1/1\""
                " xmlns:ombrel=\"urn:velmarin:ombrel-fleet:1\">\n";
    }

    void day(ExportSink& sink, const DayTrack& day, int vehicle) override
    {
        const QList<const Position*> points = day.validPositions();
        if (points.isEmpty())
            return;
        if (!m_open) {
            sink << "  <trk>\n    <name>Vehicle " << vehicle << "</name>\n";
            m_open = true;
        }
        sink << "    <trkseg>\n";
        for (const Position* p : points) {
            sink << "      <trkpt lat=\"";
            sink.coordinate(p->lat) << "\" lon=\"";
            sink.coordinate(p->lon) << "\">\n";
            if (p->arrival && p->arrival->isValid()) {
                sink << "        <time>";
                sink.time(p->arrival) << "</time>\n";
            }
            if (!p->text.isEmpty())
                writeElement(sink, "        ", "desc", p->text);
            sink << "        <extensions>\n";
            sink << "          <ombrel:day>";
            sink.day(p->day) << "</ombrel:day>\n";
            writeElement(sink, "          ", "ombrel:station", p->station);
            sink << "          <ombrel:field2>" << p->field2 << "</ombrel:field2>\n";
            writeElement(sink, "          ", "ombrel:field5", p->field5);
            writeElement(sink, "          ", "ombrel:field6", p->field6);
            sink << "        </extensions>\n      </trkpt>\n";
        }
        sink << "    </trkseg>\n";
    }

    void endVehicle(ExportSink& sink, int) override
    {
        if (m_open)
            sink << "  </trk>\n";
        m_open = false;
    }

    void tail(ExportSink& sink) override { sink << "</gpx>\n"; }

private:
    bool m_open = false; // the vehicle's <trk> is written
};

} // namespace

std::unique_ptr<FormatWriter> makeGpxWriter()
{
    return std::make_unique<GpxWriter>();
}

} // namespace fleet::detail
