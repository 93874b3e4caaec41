#pragma once
// A report as a file: plain text for a person at a terminal, CSV (RFC 4180, with the exports'
// guard against formulas in texts), an OpenDocument spreadsheet (.ods, a ZIP we write ourselves
// with zlib) and JSON for the page and other programs.
//
// CSV and JSON give times as ISO 8601 UTC ("2026-12-23T10:40:00.000Z"), distances in metres and
// durations in seconds; text and the spreadsheet, which people read, give local times
// ("2026-12-23 10:40:00"), kilometres and minutes. docs/fleet.md shows each one's columns.

#include "fleet/export/Export.h"
#include "fleet/report/Report.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace fleet {

enum class ReportFormat { Text, Csv, Ods, Json };

// "text", "csv", "ods", "json" (ASCII case ignored); empty for any other name.
std::optional<ReportFormat> reportFormatFromName(QStringView name);
QString reportFormatName(ReportFormat format);
// Media type for an HTTP Content-Type header.
QString reportMimeType(ReportFormat format);
// File name extension without the dot ("txt" for text).
QString reportFileExtension(ReportFormat format);

// False when a write to the device failed.
bool writeReport(ReportFormat format, const Report& report, QIODevice& out);
QByteArray reportToBytes(ReportFormat format, const Report& report);

// The ZIP of an OpenDocument spreadsheet: "mimetype" first and stored, then META-INF/manifest.xml
// and content.xml, deflated. `content` writes content.xml to a device that deflates it as it
// comes, so that only its compressed bytes are held. False when a write to `out` failed.
bool writeOdsPackage(QIODevice& out, const std::function<void(QIODevice& contentXml)>& content);

// A report written from a selection's positions as they come: the positions go into a
// ReportBuilder, and the file is written at finish().
class ReportStream final : public PositionSink
{
public:
    ReportStream(ReportFormat format, ReportBuilder builder, QHash<int, QString> names,
                 QIODevice& out);
    bool write(const QList<Position>& positions) override;
    bool finish() override;

private:
    ReportFormat m_format;
    ReportBuilder m_builder;
    QHash<int, QString> m_names;
    QIODevice& m_out;
};

} // namespace fleet
