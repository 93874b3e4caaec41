#include "fleet/export/Export.h"

#include "fleet/export/ExportWriters.h"

#include <QBuffer>

namespace fleet {

std::optional<ExportFormat> exportFormatFromName(QStringView name)
{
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
    return exportFormatName(format);
}

bool writeExport(ExportFormat format, const QList<Position>& positions, QIODevice& out)
{
    detail::ExportSink sink(out);
    const QList<detail::VehicleTrack> tracks = detail::groupTracks(positions);
    switch (format) {
    case ExportFormat::Gpx:
        detail::writeGpx(tracks, sink);
        break;
    case ExportFormat::Kml:
        detail::writeKml(tracks, sink);
        break;
    case ExportFormat::GeoJson:
        detail::writeGeoJson(tracks, sink);
        break;
    case ExportFormat::Csv:
        detail::writeCsv(tracks, sink);
        break;
    }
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

} // namespace fleet
