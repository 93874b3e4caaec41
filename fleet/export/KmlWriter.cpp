// KML 2.2: one Placemark per vehicle with its last valid position as a Point and, from two points
// on, its whole track (every day, in order) as a LineString, both in one MultiGeometry.
//
// Viewers render a description as HTML, so the text goes into <description> HTML-escaped, and a
// shared BalloonStyle shows only that description. The plain values are in <ExtendedData> for
// programs that read them.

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

} // namespace

void writeKml(const QList<VehicleTrack>& tracks, ExportSink& sink)
{
    sink << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
            "  <Document>\n"
            "    <name>ombrel-fleet</name>\n"
            "    <Style id=\"vehicle\"><BalloonStyle><text>$[description]</text></BalloonStyle>"
            "</Style>\n";
    for (const VehicleTrack& track : tracks) {
        QList<const Position*> points;
        for (const DayTrack& day : track.days)
            points += day.validPositions();
        if (points.isEmpty())
            continue;
        const Position& last = *points.back();
        const QString time = isoTime(last.arrival);

        sink << "    <Placemark>\n      <name>Vehicle " << track.vehicle << "</name>\n";
        sink << "      <description>";
        sink.xml(htmlEscaped(last.text)) << "</description>\n";
        if (!time.isEmpty())
            sink << "      <TimeStamp><when>" << time << "</when></TimeStamp>\n";
        sink << "      <styleUrl>#vehicle</styleUrl>\n      <ExtendedData>\n";
        writeData(sink, "vehicle", QString::number(track.vehicle));
        writeData(sink, "time", time);
        writeData(sink, "day", isoDay(last.day));
        writeData(sink, "station", last.station);
        writeData(sink, "field2", QString::number(last.field2));
        writeData(sink, "field5", last.field5);
        writeData(sink, "field6", last.field6);
        writeData(sink, "text", last.text);
        sink << "      </ExtendedData>\n";

        if (points.size() == 1) {
            sink << "      <Point><coordinates>";
            writeCoordinates(sink, last);
            sink << "</coordinates></Point>\n";
        } else {
            sink << "      <MultiGeometry>\n        <Point><coordinates>";
            writeCoordinates(sink, last);
            sink << "</coordinates></Point>\n"
                    "        <LineString><tessellate>1</tessellate><coordinates>";
            for (qsizetype i = 0; i < points.size(); ++i) {
                if (i > 0)
                    sink << ' ';
                writeCoordinates(sink, *points[i]);
            }
            sink << "</coordinates></LineString>\n      </MultiGeometry>\n";
        }
        sink << "    </Placemark>\n";
    }
    sink << "  </Document>\n</kml>\n";
}

} // namespace fleet::detail
