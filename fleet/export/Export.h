#pragma once
// Export of stored positions as files other programs read: GPX 1.1, KML 2.2, GeoJSON (RFC 7946)
// and CSV (RFC 4180), all written as UTF-8.
//
// The positions come ordered by vehicle, then in arrival/store order. writeExport() groups them by
// vehicle (ascending) and, within a vehicle, by day (ascending), keeping the given order inside a
// day. ExportStream takes them already in that order, as the store's cursor reads them, a batch
// at a time, and writes the same bytes without holding them all. Positions outside the globe
// (Position::hasValidPosition() false) are never written as points; CSV keeps their row with empty
// coordinates.
//
// Texts from the radio are untrusted and are escaped for each format; docs/fleet-export.md gives
// the rules, including what XML does with control characters it cannot hold.

#include "common/Failure.h"
#include "fleet/core/Position.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace fleet {

enum class ExportFormat { Gpx, Kml, GeoJson, Csv };

// "gpx", "kml", "geojson", "csv" (ASCII case ignored); empty for any other name.
std::optional<ExportFormat> exportFormatFromName(QStringView name);
// The lower-case name exportFormatFromName() takes.
QString exportFormatName(ExportFormat format);
// Media type for an HTTP Content-Type header.
QString exportMimeType(ExportFormat format);
// File name extension without the dot: "gpx", "kml", "geojson", "csv".
QString exportFileExtension(ExportFormat format);

// Writes the whole export to an open, writable device. False when the device is not writable or a
// write fails (what was written before stays on the device).
bool writeExport(ExportFormat format, const QList<Position>& positions, QIODevice& out);
QByteArray exportToBytes(ExportFormat format, const QList<Position>& positions);

namespace detail {
class ExportSink;
class FormatWriter;
} // namespace detail

// What takes a selection's positions a batch at a time and writes a file of them to a device: an
// export, or a report (fleet/report). The download of the dashboard and the command line drive
// one the same way.
class PositionSink
{
public:
    virtual ~PositionSink() = default;
    // False once a write to the device failed.
    virtual bool write(const QList<Position>& positions) = 0;
    // Writes what is left; false when any write failed.
    virtual bool finish() = 0;
};

// An export written as its positions come: the head at the first write(), each vehicle's day once
// the positions of the next one arrive, the tail at finish(). The positions must come ordered by
// vehicle, then day (a null day first), then as Store::track() orders a day: the order in which
// writeExport() groups them, so both write the same bytes. What it holds is one vehicle's day (and
// for KML the coordinates of the vehicle's track, which follows its last position), never the
// whole export. Text goes to the device as UTF-8 in pieces of about 64 KiB.
class ExportStream final : public PositionSink
{
public:
    ExportStream(ExportFormat format, QIODevice& out);
    ~ExportStream() override;
    ExportStream(const ExportStream&) = delete;
    ExportStream& operator=(const ExportStream&) = delete;

    // False once a write to the device failed.
    bool write(const QList<Position>& positions) override;
    // Writes the last day and the tail; false when any write failed.
    bool finish() override;
    qint64 positionCount() const { return m_count; }

private:
    void writeDay();

    std::unique_ptr<detail::ExportSink> m_sink;
    std::unique_ptr<detail::FormatWriter> m_writer;
    QList<Position> m_day; // the positions of the vehicle's day being read
    bool m_started = false;
    bool m_inVehicle = false; // a day of m_vehicle was written: its end is still to come
    int m_vehicle = 0;
    qint64 m_count = 0;
    bool m_ok = true;
};

// The time window of an export. Without from and to, the local day of `now`; with one of them, the
// day that follows from or leads to it. A window longer than maxDays local days, or one whose end
// comes before its start, is refused with a description fit to show a person.
struct ExportWindow
{
    QDateTime from; // UTC, inclusive
    QDateTime to;   // UTC, inclusive
};
constexpr int kDefaultExportMaxDays = 31;
Result<ExportWindow> exportWindow(std::optional<QDateTime> from, std::optional<QDateTime> to,
                                  int maxDays, const QDateTime& now);

} // namespace fleet
