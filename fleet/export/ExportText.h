#pragma once
// What the export writers share: escaping untrusted text for XML, JSON and CSV, numbers and
// times in the forms the formats want, the grouping of positions into tracks, and a buffered sink
// that writes UTF-8 to a device.

#include "fleet/core/Position.h"

#include <QDate>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace fleet::detail {

// Text for XML 1.0 element content or a quoted attribute value. `<`, `>`, `&`, `"` and `'` become
// entity references, CR, and TAB and LF where `inAttribute`, character references (so that parsers
// keep them). The C0 controls XML 1.0 cannot hold at all, not even as references, become the
// matching Control Picture (U+0000 -> U+2400 ... U+001F -> U+241F); DEL and U+0080..U+009F become
// character references. Lone surrogates and U+FFFE/U+FFFF become U+FFFD.
QString xmlEscaped(QStringView text, bool inAttribute = false);
void appendXmlEscaped(QString& out, QStringView text, bool inAttribute = false);

// A JSON string literal with its quotes. `"` and `\` are escaped, controls as \b \f \n \r \t or
// \u00XX, DEL and U+0080..U+009F as \u00XX, and `<`, `>`, `&` as \u003C, \u003E, \u0026 so that
// the JSON can sit inside an HTML page. Lone surrogates become U+FFFD.
QString jsonString(QStringView text);
void appendJsonString(QString& out, QStringView text);

// One CSV field (RFC 4180) of a text (never of the numbers we write): quoted, with quotes doubled,
// when it holds a comma, a quote, a control character (CR and LF included) or a leading or
// trailing space; otherwise as it is. Every character is kept except NUL, which becomes U+2400 as
// in XML; lone surrogates become U+FFFD. A text that starts with "=", "+", "-", "@", TAB or CR,
// which a spreadsheet would run as a formula, gets a leading "'".
QString csvField(QStringView text);
void appendCsvField(QString& out, QStringView text);

// A coordinate in plain decimal notation (no exponent, which GPX's xsd:decimal forbids), the
// shortest digits that read back as the same double; zero without a sign.
QString coordinateText(double value);
void appendCoordinate(QString& out, double value);

// ISO 8601 UTC with milliseconds and "Z" ("2026-12-23T10:40:00.000Z"); empty when the time of day
// is unknown.
QString isoTime(const std::optional<QDateTime>& time);
void appendIsoTime(QString& out, const std::optional<QDateTime>& time);
// "2026-12-23"; empty for a null day.
QString isoDay(const QDate& day);
void appendIsoDay(QString& out, const QDate& day);

// One vehicle's positions of one day, in the given order, valid or not.
struct DayTrack
{
    QDate day;
    QList<const Position*> positions;
    // The positions that may be written as points.
    QList<const Position*> validPositions() const;
};

struct VehicleTrack
{
    int vehicle = 0;
    QList<DayTrack> days; // ascending day; a null day first
};

// Groups by vehicle (ascending) and day (ascending), keeping the given order inside a day. The
// result points into `positions`.
QList<VehicleTrack> groupTracks(const QList<Position>& positions);

// Collects text and writes it to the device as UTF-8 in large pieces.
class ExportSink
{
public:
    explicit ExportSink(QIODevice& out);
    ExportSink(const ExportSink&) = delete;
    ExportSink& operator=(const ExportSink&) = delete;

    ExportSink& operator<<(QStringView text);
    ExportSink& operator<<(QLatin1StringView text);
    ExportSink& operator<<(const QString& text) { return *this << QStringView(text); }
    ExportSink& operator<<(const char* text) { return *this << QLatin1StringView(text); }
    ExportSink& operator<<(char c);
    ExportSink& operator<<(int value);
    // The forms of the functions above, written straight into the buffer.
    ExportSink& xml(QStringView text, bool inAttribute = false);
    ExportSink& json(QStringView text);
    ExportSink& csv(QStringView text);
    ExportSink& coordinate(double value);
    ExportSink& time(const std::optional<QDateTime>& time);
    ExportSink& day(const QDate& day);

    // Writes what is left; false when any write failed.
    bool finish();
    // False once a write failed.
    bool ok() const { return m_ok; }

private:
    void flushIfFull();
    void flush();

    QIODevice& m_out;
    QString m_buffer;
    bool m_ok = true;
};

} // namespace fleet::detail
