/*
 * Writes a finished report as text, CSV, JSON or an OpenDocument spreadsheet. writeReport() picks
 * the writer: the first three go through one ExportSink straight to the device, while the
 * spreadsheet's content.xml is written through a sink of its own into the package that
 * writeOdsPackage() builds. The writers format what the builder worked out, largely with the small
 * number and time helpers at the top, and look up vehicle names in the report itself. ReportStream
 * joins this to a ReportBuilder: write() feeds positions in, and nothing reaches the device until
 * finish().
 */
#include "fleet/report/ReportOutput.h"

#include "fleet/export/ExportText.h"

#include <QBuffer>

namespace fleet {

using detail::ExportSink;

// Compares with what reportFormatName() returns, so the two directions cannot drift apart: "CSV"
// and "csv" both give Csv. A new format has to be added to the list below as well, or its name is
// not recognised. The file extension "txt" is not a format name and gives nullopt, as does an
// empty name.
std::optional<ReportFormat> reportFormatFromName(QStringView name)
{
    for (const ReportFormat format :
         {ReportFormat::Text, ReportFormat::Csv, ReportFormat::Ods, ReportFormat::Json}) {
        if (name.compare(reportFormatName(format), Qt::CaseInsensitive) == 0)
            return format;
    }
    return std::nullopt;
}

// The names do double duty: reportFormatFromName() matches against them, and reportFileExtension()
// uses them as extensions for all but text. Renaming one changes both. The empty result after the
// switch is for a value outside the enum.
QString reportFormatName(ReportFormat format)
{
    switch (format) {
    case ReportFormat::Text:
        return QStringLiteral("text");
    case ReportFormat::Csv:
        return QStringLiteral("csv");
    case ReportFormat::Ods:
        return QStringLiteral("ods");
    case ReportFormat::Json:
        return QStringLiteral("json");
    }
    return {};
}

QString reportMimeType(ReportFormat format)
{
    switch (format) {
    case ReportFormat::Text:
        return QStringLiteral("text/plain; charset=utf-8");
    case ReportFormat::Csv:
        return QStringLiteral("text/csv; charset=utf-8");
    // Has to stay the same as the media type that writeOdsPackage() puts in the package's mimetype
    // entry and manifest.
    case ReportFormat::Ods:
        return QStringLiteral("application/vnd.oasis.opendocument.spreadsheet");
    case ReportFormat::Json:
        return QStringLiteral("application/json");
    }
    return {};
}

QString reportFileExtension(ReportFormat format)
{
    return format == ReportFormat::Text ? QStringLiteral("txt") : reportFormatName(format);
}

namespace {

// QString::number() uses a decimal point whatever the locale, so the value never brings a comma of
// its own into a CSV row or a JSON number.
QString metres(double value)
{
    return QString::number(value, 'f', 1);
}

// Three decimals keep whole metres: 12345.6 m gives "12.346".
QString kilometres(double metresValue)
{
    return QString::number(metresValue / 1000.0, 'f', 3);
}

QString seconds(qint64 ms)
{
    // Up to 15 significant digits without trailing zeros: 300000 ms gives "300" and 1500 ms gives
    // "1.5", so milliseconds are kept where there are some.
    return QString::number(double(ms) / 1000.0, 'g', 15);
}

QString tenths(double value)
{
    return QString::number(value, 'f', 1);
}

// Converts to the time zone of the machine that writes the report, without naming the zone. The
// text and spreadsheet outputs use it; CSV and JSON write their times with the sink's own time().
QString localTime(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// "1 h 05 min", "37 min 49 s", "45 s".
QString spoken(qint64 ms)
{
    // Rounded to the nearest second before it is split, so 59,500 ms becomes 60 s and reads "1 min
    // 00 s", never "60 s". From an hour on, the odd seconds are cut off, not rounded: 3,659 s
    // reads "1 h 00 min".
    const qint64 s = (ms + 500) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1 h %2 min")
            .arg(s / 3600)
            .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'));
    if (s >= 60)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(s);
}

QString place(double lat, double lon)
{
    // The fifth decimal of a degree is about 1.1 m of latitude.
    return QString::number(lat, 'f', 5) + QLatin1Char(',') + QString::number(lon, 'f', 5);
}

// The unit is added in brackets only when there is one, so an empty unit does not leave "()"
// behind the name.
QString field2Label(const ReportSettings& settings)
{
    const FieldSettings& f = settings.fields;
    return f.field2Unit.isEmpty() ? f.field2Name
                                  : f.field2Name + QStringLiteral(" (") + f.field2Unit + u')';
}

// --- text ---------------------------------------------------------------------------------------

void writeText(ExportSink& sink, const Report& report)
{
    const ReportSettings& s = report.settings;
    sink << "Report from " << localTime(report.from) << " to " << localTime(report.to)
         << " (local time)\n"
         << "A stop: within " << tenths(s.stopRadiusMeters) << " m for at least "
         << tenths(s.stopMinutes) << " min; faster than " << tenths(s.maxSpeedKmh)
         << " km/h is a jump\n";
    if (report.vehicles.isEmpty())
        sink << "\nNo positions in this window.\n";
    for (const VehicleReport& v : report.vehicles) {
        sink << "\nVehicle " << v.vehicle;
        // value() gives an empty string for a vehicle that has no entry, and the brackets are then
        // left out.
        const QString name = report.names.value(v.vehicle);
        if (!name.isEmpty())
            sink << " (" << name << ')';
        sink << "\n  distance " << kilometres(v.distanceMeters) << " km, driving "
             << spoken(v.drivingMs) << ", stopped " << spoken(v.stopMs) << '\n';
        // take() sets both times together, so testing the first one is enough to read the last.
        // Neither is set when all of the vehicle's positions were skipped or left out.
        if (v.firstReport)
            sink << "  first report " << localTime(*v.firstReport) << ", last "
                 << localTime(*v.lastReport) << '\n';
        sink << "  " << QString::number(v.positions) << " positions";
        // The breakdown appears as soon as one of the four counts is not zero, and then shows all
        // four.
        if (v.untimed || v.outsideGlobe || v.backwards || v.jumps)
            sink << ": skipped " << QString::number(v.untimed) << " without a time, "
                 << QString::number(v.outsideGlobe) << " outside the globe, "
                 << QString::number(v.backwards) << " back in time; " << QString::number(v.jumps)
                 << " jumps left out";
        sink << '\n';
        sink << "  trips: " << QString::number(v.trips.size()) << '\n';
        for (const Trip& t : v.trips) {
            sink << "    " << localTime(t.start.time) << " to " << localTime(t.end.time) << "  "
                 << spoken(t.durationMs()) << "  " << kilometres(t.distanceMeters) << " km  "
                 << place(t.start.lat, t.start.lon) << " to " << place(t.end.lat, t.end.lon);
            // endTrip() sets maximum and mean together, which is why the mean is read without a
            // test of its own.
            if (t.field2Max)
                sink << "  " << field2Label(s) << " max " << tenths(*t.field2Max) << " mean "
                     << tenths(*t.field2Mean);
            sink << '\n';
        }
        sink << "  stops: " << QString::number(v.stops.size()) << '\n';
        for (const Stop& st : v.stops)
            sink << "    " << localTime(st.arrival) << " to " << localTime(st.departure) << "  "
                 << spoken(st.durationMs()) << "  at " << place(st.lat, st.lon) << '\n';
    }
}

// --- CSV ----------------------------------------------------------------------------------------

// One table for all: a summary row per vehicle, then its stops and trips in time order. The
// columns a kind of row has no value for are empty.
void writeCsv(ExportSink& sink, const Report& report)
{
    // Twenty columns, so each row below must have 19 separators. The runs of commas in the
    // literals stand for the columns that a kind of row leaves empty; adding or moving a column
    // means recounting them in the summary, stop and trip rows alike.
    sink << "vehicle,name,kind,start,end,duration_s,distance_m,lat,lon,end_lat,end_lon,"
            "field2_max,field2_mean,driving_s,stop_s,positions,untimed,outside_globe,"
            "backwards,jumps\r\n";
    for (const VehicleReport& v : report.vehicles) {
        const QString name = report.names.value(v.vehicle);
        sink << v.vehicle << ',';
        sink.csv(name) << ",summary,";
        if (v.firstReport) {
            sink.time(*v.firstReport) << ',';
            // The summary's duration runs from the first to the last report taken. It can exceed
            // driving plus stop time, for instance where the track broke at a jump.
            sink.time(*v.lastReport) << ',' << seconds(v.firstReport->msecsTo(*v.lastReport));
        } else {
            // These two commas replace the ones written after the start and the end above, so the
            // distance stays in the seventh column.
            sink << ",,";
        }
        sink << ',' << metres(v.distanceMeters) << ",,,,,,," << seconds(v.drivingMs) << ','
             << seconds(v.stopMs) << ',' << QString::number(v.positions) << ','
             << QString::number(v.untimed) << ',' << QString::number(v.outsideGlobe) << ','
             << QString::number(v.backwards) << ',' << QString::number(v.jumps) << "\r\n";
        qsizetype ti = 0;
        qsizetype si = 0;
        // Merges two lists that are each in time order already. Stops at 08:00 and 08:40 with a
        // trip starting at 08:10 come out as stop, trip, stop.
        while (ti < v.trips.size() || si < v.stops.size()) {
            // The size tests come first so that neither list is read past its end. When this is
            // false the loop condition guarantees a trip is left, and on equal times the stop goes
            // first.
            const bool stopNext =
                si < v.stops.size() &&
                (ti >= v.trips.size() || v.stops[si].arrival <= v.trips[ti].start.time);
            sink << v.vehicle << ',';
            sink.csv(name) << ',';
            if (stopNext) {
                const Stop& st = v.stops[si++];
                sink << "stop,";
                sink.time(st.arrival) << ',';
                sink.time(st.departure) << ',' << seconds(st.durationMs()) << ",,";
                sink.coordinate(st.lat) << ',';
                // Seven commas lead from the longitude in column 9 to the positions in column 16,
                // and the last four leave the skip counts empty.
                sink.coordinate(st.lon) << ",,,,,,," << QString::number(st.positions) << ",,,,\r\n";
            } else {
                const Trip& t = v.trips[ti++];
                sink << "trip,";
                sink.time(t.start.time) << ',';
                sink.time(t.end.time)
                    << ',' << seconds(t.durationMs()) << ',' << metres(t.distanceMeters) << ',';
                sink.coordinate(t.start.lat) << ',';
                sink.coordinate(t.start.lon) << ',';
                sink.coordinate(t.end.lat) << ',';
                sink.coordinate(t.end.lon) << ',';
                // An absent value gives an empty field rather than 0, which would read as a
                // measured speed.
                sink << (t.field2Max ? tenths(*t.field2Max) : QString()) << ','
                     << (t.field2Mean ? tenths(*t.field2Mean) : QString()) << ",,,"
                     << QString::number(t.positions) << ",,,,\r\n";
            }
        }
    }
}

// --- JSON ---------------------------------------------------------------------------------------

void jsonTime(ExportSink& sink, const std::optional<QDateTime>& time)
{
    // null must stand without quotes, or a reader would get a string; for that reason the quotes
    // are written here and not by the callers. A plain QDateTime converts to the optional, so the
    // window's ends and a trip's times can be passed as they are.
    if (!time) {
        sink << "null";
        return;
    }
    sink << '"';
    sink.time(time) << '"';
}

void jsonOptional(ExportSink& sink, const std::optional<double>& value)
{
    if (value)
        sink << tenths(*value);
    else
        sink << "null";
}

// Built by hand as one stream, so each literal has to carry the commas, braces and quotes that its
// neighbours leave out. Unlike the text output, this one keeps all numbers in seconds and metres.
void writeJson(ExportSink& sink, const Report& report)
{
    const ReportSettings& s = report.settings;
    sink << "{\"from\":";
    jsonTime(sink, report.from);
    sink << ",\"to\":";
    jsonTime(sink, report.to);
    sink << ",\"settings\":{\"stop_radius_m\":" << QString::number(s.stopRadiusMeters, 'g', 15)
         << ",\"stop_minutes\":" << QString::number(s.stopMinutes, 'g', 15)
         << ",\"max_speed_kmh\":" << QString::number(s.maxSpeedKmh, 'g', 15)
         << ",\"field2_is_speed\":" << (s.fields.field2IsSpeed ? "true" : "false")
         << ",\"field2_name\":";
    // No quotes are written around these strings here, so json() has to supply them; the same goes
    // for the vehicle's name below.
    sink.json(s.fields.field2Name) << ",\"field2_unit\":";
    sink.json(s.fields.field2Unit) << "},\"vehicles\":[";
    bool firstVehicle = true;
    for (const VehicleReport& v : report.vehicles) {
        // The comma goes before every vehicle but the first, so none is left hanging after the
        // last, which JSON forbids. The trip and stop loops do the same with their index.
        sink << (firstVehicle ? "" : ",") << "\n{\"vehicle\":" << v.vehicle << ",\"name\":";
        firstVehicle = false;
        sink.json(report.names.value(v.vehicle))
            << ",\"distance_m\":" << metres(v.distanceMeters)
            << ",\"driving_s\":" << seconds(v.drivingMs) << ",\"stop_s\":" << seconds(v.stopMs)
            << ",\"first_report\":";
        jsonTime(sink, v.firstReport);
        sink << ",\"last_report\":";
        jsonTime(sink, v.lastReport);
        sink << ",\"positions\":" << QString::number(v.positions)
             << ",\"untimed\":" << QString::number(v.untimed)
             << ",\"outside_globe\":" << QString::number(v.outsideGlobe)
             << ",\"backwards\":" << QString::number(v.backwards)
             << ",\"jumps\":" << QString::number(v.jumps) << ",\"trips\":[";
        for (qsizetype i = 0; i < v.trips.size(); ++i) {
            const Trip& t = v.trips[i];
            sink << (i ? "," : "") << "{\"start\":";
            jsonTime(sink, t.start.time);
            sink << ",\"end\":";
            jsonTime(sink, t.end.time);
            sink << ",\"duration_s\":" << seconds(t.durationMs())
                 << ",\"distance_m\":" << metres(t.distanceMeters) << ",\"start_lat\":";
            sink.coordinate(t.start.lat) << ",\"start_lon\":";
            sink.coordinate(t.start.lon) << ",\"end_lat\":";
            sink.coordinate(t.end.lat) << ",\"end_lon\":";
            sink.coordinate(t.end.lon)
                << ",\"positions\":" << QString::number(t.positions) << ",\"field2_max\":";
            // null covers two cases: field 2 is not a speed, or the trip had no position outside a
            // stop. The field2_is_speed setting above tells them apart.
            jsonOptional(sink, t.field2Max);
            sink << ",\"field2_mean\":";
            jsonOptional(sink, t.field2Mean);
            sink << '}';
        }
        sink << "],\"stops\":[";
        for (qsizetype i = 0; i < v.stops.size(); ++i) {
            const Stop& st = v.stops[i];
            sink << (i ? "," : "") << "{\"arrival\":";
            jsonTime(sink, st.arrival);
            sink << ",\"departure\":";
            jsonTime(sink, st.departure);
            sink << ",\"duration_s\":" << seconds(st.durationMs()) << ",\"lat\":";
            sink.coordinate(st.lat) << ",\"lon\":";
            sink.coordinate(st.lon) << ",\"positions\":" << QString::number(st.positions) << '}';
        }
        sink << "]}";
    }
    // Closes the vehicles array and the outer object. With no vehicles the array is simply empty
    // and the document still complete.
    sink << "\n]}\n";
}

// --- OpenDocument spreadsheet -------------------------------------------------------------------

class Sheet
{
public:
    // Opens the table, and the destructor closes it, so the lifetime of a Sheet is the extent of
    // its table in the XML. Two sheets on one sink must not overlap, and the sink must outlive
    // both.
    Sheet(ExportSink& sink, const QString& name) : m_sink(sink)
    {
        m_sink << "<table:table table:name=\"";
        m_sink.xml(name, true) << "\">";
    }
    // Does not close an open row: end() has to be called before the Sheet goes out of scope, or
    // the XML is not well formed.
    ~Sheet() { m_sink << "</table:table>"; }
    void row()
    {
        // Starting a row closes the one before, so callers need end() only after the last one.
        m_open ? void(m_sink << "</table:table-row><table:table-row>")
               : void(m_sink << "<table:table-row>");
        m_open = true;
    }
    void end()
    {
        if (m_open)
            m_sink << "</table:table-row>";
        m_open = false;
    }
    void text(const QString& value)
    {
        // An empty string still takes up a cell; without it the values after it would move one
        // column to the left.
        if (value.isEmpty()) {
            empty();
            return;
        }
        m_sink << "<table:table-cell office:value-type=\"string\"><text:p>";
        m_sink.xml(value) << "</text:p></table:table-cell>";
    }
    // The value goes in twice: the attribute is what a spreadsheet calculates with, the paragraph
    // is the text of the cell. It is not escaped, so it must be plain number text with a decimal
    // point.
    void number(const QString& value)
    {
        m_sink << "<table:table-cell office:value-type=\"float\" office:value=\"" << value
               << "\"><text:p>" << value << "</text:p></table:table-cell>";
    }
    void number(double value, int decimals) { number(QString::number(value, 'f', decimals)); }
    void number(qint64 value) { number(QString::number(value)); }
    void coordinate(double value) { number(detail::coordinateText(value)); }
    void empty() { m_sink << "<table:table-cell/>"; }

private:
    ExportSink& m_sink;
    bool m_open = false;
};

// Writes three tables one after the other. Each stands in a block of its own so that its Sheet is
// destroyed, and the table closed, before the next one opens or the closing tags follow.
void writeOdsContent(const Report& report, QIODevice& out)
{
    ExportSink sink(out);
    sink << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<office:document-content "
            "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "office:version=\"1.2\"><office:body><office:spreadsheet>";
    const ReportSettings& s = report.settings;
    const bool speeds = s.fields.field2IsSpeed;
    {
        Sheet sheet(sink, QStringLiteral("Summary"));
        sheet.row();
        // The cells of a row carry no column names, so the order of these titles must match the
        // order of the calls in the loop below.
        for (const char* title :
             {"Vehicle", "Name", "Distance (km)", "Driving (min)", "Stopped (min)", "Trips",
              "Stops", "First report", "Last report", "Positions", "Without a time",
              "Outside the globe", "Back in time", "Jumps left out"})
            sheet.text(QString::fromUtf8(title));
        for (const VehicleReport& v : report.vehicles) {
            sheet.row();
            sheet.number(qint64(v.vehicle));
            sheet.text(report.names.value(v.vehicle));
            sheet.number(v.distanceMeters / 1000.0, 3);
            // Minutes as a decimal number, so that cells can be added up: 90,000 ms gives 1.50,
            // not 1 min 30 s.
            sheet.number(double(v.drivingMs) / 60'000.0, 2);
            sheet.number(double(v.stopMs) / 60'000.0, 2);
            sheet.number(qint64(v.trips.size()));
            sheet.number(qint64(v.stops.size()));
            sheet.text(v.firstReport ? localTime(*v.firstReport) : QString());
            sheet.text(v.lastReport ? localTime(*v.lastReport) : QString());
            sheet.number(v.positions);
            sheet.number(v.untimed);
            sheet.number(v.outsideGlobe);
            sheet.number(v.backwards);
            sheet.number(v.jumps);
        }
        sheet.end();
    }
    {
        Sheet sheet(sink, QStringLiteral("Trips"));
        sheet.row();
        for (const char* title :
             {"Vehicle", "Name", "Start", "End", "Duration (min)", "Distance (km)",
              "Start latitude", "Start longitude", "End latitude", "End longitude"})
            sheet.text(QString::fromUtf8(title));
        // The same flag decides on the titles here and the cells below, so header and rows keep
        // the same number of columns: ten, or twelve with a speed.
        if (speeds) {
            sheet.text(field2Label(s) + QStringLiteral(" max"));
            sheet.text(field2Label(s) + QStringLiteral(" mean"));
        }
        for (const VehicleReport& v : report.vehicles) {
            for (const Trip& t : v.trips) {
                sheet.row();
                sheet.number(qint64(v.vehicle));
                sheet.text(report.names.value(v.vehicle));
                sheet.text(localTime(t.start.time));
                sheet.text(localTime(t.end.time));
                sheet.number(double(t.durationMs()) / 60'000.0, 2);
                sheet.number(t.distanceMeters / 1000.0, 3);
                sheet.coordinate(t.start.lat);
                sheet.coordinate(t.start.lon);
                sheet.coordinate(t.end.lat);
                sheet.coordinate(t.end.lon);
                if (speeds) {
                    // An unknown value still gets its empty cell, to keep the mean under its own
                    // title.
                    t.field2Max ? sheet.number(*t.field2Max, 1) : sheet.empty();
                    t.field2Mean ? sheet.number(*t.field2Mean, 1) : sheet.empty();
                }
            }
        }
        sheet.end();
    }
    {
        Sheet sheet(sink, QStringLiteral("Stops"));
        sheet.row();
        for (const char* title :
             {"Vehicle", "Name", "Arrival", "Departure", "Duration (min)", "Latitude", "Longitude"})
            sheet.text(QString::fromUtf8(title));
        for (const VehicleReport& v : report.vehicles) {
            for (const Stop& st : v.stops) {
                sheet.row();
                sheet.number(qint64(v.vehicle));
                sheet.text(report.names.value(v.vehicle));
                sheet.text(localTime(st.arrival));
                sheet.text(localTime(st.departure));
                sheet.number(double(st.durationMs()) / 60'000.0, 2);
                sheet.coordinate(st.lat);
                sheet.coordinate(st.lon);
            }
        }
        sheet.end();
    }
    sink << "</office:spreadsheet></office:body></office:document-content>\n";
    // Has to happen before returning, because deflated() ends the compressed stream as soon as
    // this function is done.
    sink.finish();
}

} // namespace

bool writeReport(ReportFormat format, const Report& report, QIODevice& out)
{
    // Dealt with before a sink is made on the device: the ZIP container writes to out itself, and
    // the sheet's XML must go through the compressor instead. The lambda may hold references
    // because writeOdsPackage() calls it before it returns.
    if (format == ReportFormat::Ods)
        return writeOdsPackage(out, [&](QIODevice& content) { writeOdsContent(report, content); });
    ExportSink sink(out);
    switch (format) {
    case ReportFormat::Text:
        writeText(sink, report);
        break;
    case ReportFormat::Csv:
        writeCsv(sink, report);
        break;
    case ReportFormat::Json:
    // Ods has returned above and is listed only to make the switch complete.
    case ReportFormat::Ods:
        writeJson(sink, report);
        break;
    }
    return sink.finish();
}

QByteArray reportToBytes(ReportFormat format, const Report& report)
{
    QByteArray bytes;
    // The buffer writes into bytes, which is declared first and so outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    writeReport(format, report, buffer);
    buffer.close();
    return bytes;
}

// Takes over the builder and the names, but refers to the device, which must stay open and alive
// until finish() has run.
ReportStream::ReportStream(ReportFormat format, ReportBuilder builder, QHash<int, QString> names,
                           QIODevice& out)
    : m_format(format), m_builder(std::move(builder)), m_names(std::move(names)), m_out(out)
{
}

// Only adds to the builder, so there is no write that could fail and the result is always true.
// The positions must come in the order the builder needs, grouped by vehicle.
bool ReportStream::write(const QList<Position>& positions)
{
    m_builder.add(positions);
    return true;
}

bool ReportStream::finish()
{
    Report report = m_builder.finish();
    // The builder knows vehicle numbers only, so the names are added between building and writing.
    report.names = m_names;
    // The first and only point at which the device is written to, so its result is that of the
    // whole stream. The builder is empty by now: a second call would write a report without
    // vehicles.
    return writeReport(m_format, report, m_out);
}

} // namespace fleet
