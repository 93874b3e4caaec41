// KML 2.2: one Placemark per vehicle with its last valid position as a Point and, from two points
// on, its whole track (every day, in order) as a LineString, both in one MultiGeometry.
//
// Viewers render a description as HTML, so the text goes into <description> HTML-escaped, and a
// shared BalloonStyle shows only that description. The plain values are in <ExtendedData> for
// programs that read them.
//
// The last position comes before the track, so a vehicle's track is kept until its last day has
// passed: as the coordinates' text, not as positions.

#include "fleet/export/ExportWriters.h"

namespace fleet::detail {

namespace {

QString htmlEscaped(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'<':
            out += QLatin1StringView("&lt;");
            break;
        case u'>':
            out += QLatin1StringView("&gt;");
            break;
        case u'&':
            out += QLatin1StringView("&amp;");
            break;
        case u'"':
            out += QLatin1StringView("&quot;");
            break;
        case u'\'':
            out += QLatin1StringView("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

void writeData(ExportSink& sink, const char* name, QStringView value)
{
    sink << "        <Data name=\"" << name << "\"><value>";
    sink.xml(value) << "</value></Data>\n";
}

void writeCoordinates(ExportSink& sink, const Position& p)
{
    sink.coordinate(p.lon) << ',';
    sink.coordinate(p.lat);
}

class KmlWriter final : public FormatWriter
{
public:
    void head(ExportSink& sink) override
    {
        sink << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
                "  <Document>\n"
                "    <name>ombrel-fleet</name>\n"
                "    <Style id=\"vehicle\"><BalloonStyle><text>$[description]</text></BalloonStyle>"
                "</Style>\n";
    }

    void day(ExportSink&, const DayTrack& day, int) override
    {
        for (const Position* p : day.positions) {
            if (!p->hasValidPosition())
                continue;
            if (m_points > 0)
                m_track += QLatin1Char(' ');
            appendCoordinate(m_track, p->lon);
            m_track += QLatin1Char(',');
            appendCoordinate(m_track, p->lat);
            m_last = *p;
            m_last.raw.reset();
            ++m_points;
        }
    }

    void endVehicle(ExportSink& sink, int vehicle) override
    {
        if (m_points > 0)
            writePlacemark(sink, vehicle);
        m_track.clear();
        m_points = 0;
    }

    void tail(ExportSink& sink) override { sink << "  </Document>\n</kml>\n"; }

private:
    void writePlacemark(ExportSink& sink, int vehicle)
    {
        const Position& last = m_last;
        const QString time = isoTime(last.arrival);

        sink << "    <Placemark>\n      <name>Vehicle " << vehicle << "</name>\n";
        sink << "      <description>";
        sink.xml(htmlEscaped(last.text)) << "</description>\n";
        if (!time.isEmpty())
            sink << "      <TimeStamp><when>" << time << "</when></TimeStamp>\n";
        sink << "      <styleUrl>#vehicle</styleUrl>\n      <ExtendedData>\n";
        writeData(sink, "vehicle", QString::number(vehicle));
        writeData(sink, "time", time);
        writeData(sink, "day", isoDay(last.day));
        writeData(sink, "station", last.station);
        writeData(sink, "field2", QString::number(last.field2));
        writeData(sink, "field5", last.field5);
        writeData(sink, "field6", last.field6);
        writeData(sink, "text", last.text);
        sink << "      </ExtendedData>\n";

        if (m_points == 1) {
            sink << "      <Point><coordinates>";
            writeCoordinates(sink, last);
            sink << "</coordinates></Point>\n";
        } else {
            sink << "      <MultiGeometry>\n        <Point><coordinates>";
            writeCoordinates(sink, last);
            sink << "</coordinates></Point>\n"
                    "        <LineString><tessellate>1</tessellate><coordinates>";
            sink << m_track;
            sink << "</coordinates></LineString>\n      </MultiGeometry>\n";
        }
        sink << "    </Placemark>\n";
    }

    QString m_track; // "lon,lat lon,lat ..." of the vehicle's valid positions so far
    qsizetype m_points = 0;
    Position m_last; // the vehicle's last valid position
};

} // namespace

std::unique_ptr<FormatWriter> makeKmlWriter()
{
    return std::make_unique<KmlWriter>();
}

} // namespace fleet::detail
