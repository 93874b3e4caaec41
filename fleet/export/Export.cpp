/*
 * Writes positions as GPX, KML, GeoJSON or CSV, and works out the time span an export covers. A
 * list in memory goes through writeExport, a long result in batches through ExportStream; both
 * drive the same format writers in the same order: head, each vehicle's days followed by its end,
 * then the tail. The stream holds just one day at a time, so its input must already be ordered by
 * vehicle and day.
 */
#include "fleet/export/Export.h"

#include "fleet/export/ExportWriters.h"

#include <QBuffer>

namespace fleet {

std::optional<ExportFormat> exportFormatFromName(QStringView name)
{
    // A new format must be added to this list too, or its name is not recognised.
    for (const ExportFormat format :
         {ExportFormat::Gpx, ExportFormat::Kml, ExportFormat::GeoJson, ExportFormat::Csv}) {
        if (name.compare(exportFormatName(format), Qt::CaseInsensitive) == 0)
            return format;
    }
    return std::nullopt;
}

QString exportFormatName(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Gpx:
        return QStringLiteral("gpx");
    case ExportFormat::Kml:
        return QStringLiteral("kml");
    case ExportFormat::GeoJson:
        return QStringLiteral("geojson");
    case ExportFormat::Csv:
        return QStringLiteral("csv");
    }
    return {};
}

QString exportMimeType(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Gpx:
        return QStringLiteral("application/gpx+xml");
    case ExportFormat::Kml:
        return QStringLiteral("application/vnd.google-earth.kml+xml");
    case ExportFormat::GeoJson:
        return QStringLiteral("application/geo+json");
    case ExportFormat::Csv:
        // CSV's default character set is US-ASCII, so UTF-8 must be named.
        return QStringLiteral("text/csv; charset=utf-8");
    }
    return {};
}

QString exportFileExtension(ExportFormat format)
{
    // The name doubles as the extension, without a dot, so renaming a format also renames the
    // exported files.
    return exportFormatName(format);
}

namespace detail {

std::unique_ptr<FormatWriter> makeFormatWriter(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Gpx:
        return makeGpxWriter();
    case ExportFormat::Kml:
        return makeKmlWriter();
    case ExportFormat::GeoJson:
        return makeGeoJsonWriter();
    case ExportFormat::Csv:
        break;
    }
    // CSV and any value without a case of its own end here.
    return makeCsvWriter();
}

} // namespace detail

// The tracks are walked whole even if the device fails on the way; the result of finish() at the
// end is what tells the caller.
bool writeExport(ExportFormat format, const QList<Position>& positions, QIODevice& out)
{
    detail::ExportSink sink(out);
    const std::unique_ptr<detail::FormatWriter> writer = detail::makeFormatWriter(format);
    writer->head(sink);
    for (const detail::VehicleTrack& track : detail::groupTracks(positions)) {
        for (const detail::DayTrack& day : track.days)
            writer->day(sink, day, track.vehicle);
        writer->endVehicle(sink, track.vehicle);
    }
    writer->tail(sink);
    return sink.finish();
}

QByteArray exportToBytes(ExportFormat format, const QList<Position>& positions)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    writeExport(format, positions, buffer);
    buffer.close();
    return bytes;
}

ExportStream::ExportStream(ExportFormat format, QIODevice& out)
    : m_sink(std::make_unique<detail::ExportSink>(out)), m_writer(detail::makeFormatWriter(format))
{
}

// Does not call finish(), so without that call the day still held and the tail are missing from
// the output.
ExportStream::~ExportStream() = default;

// Batches may be cut anywhere, even inside a day, since an unfinished day waits in m_day for the
// next call. If a vehicle came back after another one, it would be written as a second track.
bool ExportStream::write(const QList<Position>& positions)
{
    // Also done for an empty batch, which finish() relies on.
    if (!m_started) {
        m_writer->head(*m_sink);
        m_started = true;
    }
    for (const Position& p : positions) {
        // The day goes out before the vehicle is ended, because writeDay() sets the m_vehicle and
        // m_inVehicle tested next. For vehicle 7 on days 1 and 2 and then vehicle 9, the second
        // position writes day 1, and the third writes day 2 and then ends vehicle 7.
        if (!m_day.isEmpty() && (p.vehicle != m_day.front().vehicle || p.day != m_day.front().day))
            writeDay();
        if (m_inVehicle && p.vehicle != m_vehicle) {
            m_writer->endVehicle(*m_sink, m_vehicle);
            m_inVehicle = false;
        }
        m_day.append(p);
        m_day.back().raw.reset(); // no format writes the received line
    }
    m_count += positions.size();
    // One failure sticks: later batches cannot turn the result true again.
    m_ok = m_sink->ok() && m_ok;
    return m_ok;
}

// Needs at least one position in m_day, all of one vehicle and day.
void ExportStream::writeDay()
{
    detail::DayTrack day;
    day.day = m_day.front().day;
    day.positions.reserve(m_day.size());
    for (const Position& p : std::as_const(m_day))
        day.positions.append(&p);
    m_vehicle = m_day.front().vehicle;
    m_inVehicle = true;
    m_writer->day(*m_sink, day, m_vehicle);
    // Only now, as the track handed to the writer points into this list.
    m_day.clear();
}

// Call it once, after the last batch: each call writes a tail.
bool ExportStream::finish()
{
    // Writes the head when there was no batch at all, so an empty export is still a whole
    // document.
    write({});
    if (!m_day.isEmpty())
        writeDay();
    if (m_inVehicle)
        m_writer->endVehicle(*m_sink, m_vehicle);
    m_inVehicle = false;
    m_writer->tail(*m_sink);
    // The sink is finished first in the expression, so that it happens even when an earlier write
    // failed.
    m_ok = m_sink->finish() && m_ok;
    return m_ok;
}

// Both ends belong to the window, hence the millisecond taken off or added. With no ends given it
// is the local day of now, 00:00 to 23:59:59.999; with only a start of 08:00 it runs to
// 07:59:59.999 the next day, and a lone end reaches back likewise. Days are added in local time,
// so the clock time holds across a daylight saving change, and the results are in UTC.
Result<ExportWindow> exportWindow(std::optional<QDateTime> from, std::optional<QDateTime> to,
                                  int maxDays, const QDateTime& now)
{
    auto refused = [](const QString& text) {
        return Failure{ErrorCode::InvalidPropertyValue, text};
    };
    ExportWindow window;
    if (!from && !to) {
        const QDateTime start(now.toLocalTime().date(), QTime(0, 0), Qt::LocalTime);
        window.from = start.toUTC();
        window.to = start.addDays(1).addMSecs(-1).toUTC();
    } else if (!to) {
        window.from = from->toUTC();
        window.to = from->toLocalTime().addDays(1).addMSecs(-1).toUTC();
    } else if (!from) {
        window.to = to->toUTC();
        window.from = to->toLocalTime().addDays(-1).addMSecs(1).toUTC();
    } else {
        window.from = from->toUTC();
        window.to = to->toUTC();
    }
    // Equal ends pass, as a window of a single instant.
    if (window.to < window.from)
        return refused(QStringLiteral("the export's end (%1) comes before its start (%2)")
                           .arg(window.to.toString(Qt::ISODateWithMs),
                                window.from.toString(Qt::ISODateWithMs)));
    // Counted in local days, so that a day of 23 or 25 hours is one day.
    if (window.to > window.from.toLocalTime().addDays(maxDays))
        return refused(QStringLiteral("an export covers at most %1 days (--export-max-days); "
                                      "%2 to %3 is longer: export it in parts")
                           .arg(maxDays)
                           .arg(window.from.toString(Qt::ISODateWithMs),
                                window.to.toString(Qt::ISODateWithMs)));
    return window;
}

} // namespace fleet
