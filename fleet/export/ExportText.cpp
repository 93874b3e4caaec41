#include "fleet/export/ExportText.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace fleet::detail {

namespace {

constexpr char16_t ReplacementCharacter = 0xFFFD;
constexpr char16_t ControlPictureBase = 0x2400;
constexpr qsizetype SinkChunk = 64 * 1024;

const char* const HexDigits = "0123456789ABCDEF";

// Calls `onUnit(unit)` for each UTF-16 unit of text, with lone surrogates replaced by U+FFFD;
// the two units of a well-formed pair are passed through as they are.
template <typename OnUnit> void forEachSanitizedUnit(QStringView text, OnUnit onUnit)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < size &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            onUnit(c);
            onUnit(text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            onUnit(ReplacementCharacter);
        } else {
            onUnit(c);
        }
    }
}

void appendHexReference(QString& out, char16_t c)
{
    out += QLatin1StringView("&#x");
    out += QLatin1Char(HexDigits[(c >> 4) & 0xF]);
    out += QLatin1Char(HexDigits[c & 0xF]);
    out += QLatin1Char(';');
}

void appendJsonUnicodeEscape(QString& out, char16_t c)
{
    out += QLatin1StringView("\\u00");
    out += QLatin1Char(HexDigits[(c >> 4) & 0xF]);
    out += QLatin1Char(HexDigits[c & 0xF]);
}

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

QString xmlEscaped(QStringView text, bool inAttribute)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    forEachSanitizedUnit(text, [&](char16_t c) {
        switch (c) {
        case u'<':
            out += QLatin1StringView("&lt;");
            return;
        case u'>':
            out += QLatin1StringView("&gt;");
            return;
        case u'&':
            out += QLatin1StringView("&amp;");
            return;
        case u'"':
            out += QLatin1StringView("&quot;");
            return;
        case u'\'':
            out += QLatin1StringView("&apos;");
            return;
        case u'\r':
            // A literal CR is turned into LF by every XML parser.
            out += QLatin1StringView("&#13;");
            return;
        case u'\t':
        case u'\n':
            // Attribute values have their TAB and LF normalised to spaces unless referenced.
            if (inAttribute)
                appendHexReference(out, c);
            else
                out += QChar(c);
            return;
        case 0xFFFE:
        case 0xFFFF:
            out += QChar(ReplacementCharacter);
            return;
        default:
            break;
        }
        if (c < 0x20)
            out += QChar(char16_t(ControlPictureBase + c));
        else if (c >= 0x7F && c <= 0x9F)
            appendHexReference(out, c);
        else
            out += QChar(c);
    });
    return out;
}

QString jsonString(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2 + text.size() / 8);
    out += QLatin1Char('"');
    forEachSanitizedUnit(text, [&](char16_t c) {
        switch (c) {
        case u'"':
            out += QLatin1StringView("\\\"");
            return;
        case u'\\':
            out += QLatin1StringView("\\\\");
            return;
        case u'\b':
            out += QLatin1StringView("\\b");
            return;
        case u'\f':
            out += QLatin1StringView("\\f");
            return;
        case u'\n':
            out += QLatin1StringView("\\n");
            return;
        case u'\r':
            out += QLatin1StringView("\\r");
            return;
        case u'\t':
            out += QLatin1StringView("\\t");
            return;
        case u'<':
        case u'>':
        case u'&':
            appendJsonUnicodeEscape(out, c);
            return;
        default:
            break;
        }
        if (isControl(c))
            appendJsonUnicodeEscape(out, c);
        else
            out += QChar(c);
    });
    out += QLatin1Char('"');
    return out;
}

QString csvField(QStringView text)
{
    bool quote = !text.isEmpty() && (text.front() == u' ' || text.back() == u' ');
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u',' || c == u'"' || isControl(c)) {
            quote = true;
            break;
        }
    }
    QString out;
    out.reserve(text.size() + (quote ? 2 + text.size() / 8 : 0));
    if (quote)
        out += QLatin1Char('"');
    forEachSanitizedUnit(text, [&](char16_t c) {
        if (c == u'"')
            out += QLatin1Char('"');
        // NUL ends the text in readers written in C and makes others refuse the line.
        out += QChar(c == 0 ? ControlPictureBase : c);
    });
    if (quote)
        out += QLatin1Char('"');
    return out;
}

QString coordinateText(double value)
{
    if (value == 0.0 || !std::isfinite(value))
        return QStringLiteral("0");
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

QString isoTime(const std::optional<QDateTime>& time)
{
    if (!time || !time->isValid())
        return {};
    return time->toUTC().toString(Qt::ISODateWithMs);
}

QString isoDay(const QDate& day)
{
    return day.isValid() ? day.toString(Qt::ISODate) : QString();
}

QList<const Position*> DayTrack::validPositions() const
{
    QList<const Position*> valid;
    valid.reserve(positions.size());
    for (const Position* p : positions) {
        if (p->hasValidPosition())
            valid.append(p);
    }
    return valid;
}

QList<VehicleTrack> groupTracks(const QList<Position>& positions)
{
    std::vector<qsizetype> order(positions.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    // A null day's Julian day is the smallest, so undated positions come first.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        const Position& pa = positions[a];
        const Position& pb = positions[b];
        if (pa.vehicle != pb.vehicle)
            return pa.vehicle < pb.vehicle;
        return pa.day.toJulianDay() < pb.day.toJulianDay();
    });

    QList<VehicleTrack> tracks;
    for (const qsizetype index : order) {
        const Position& p = positions[index];
        if (tracks.isEmpty() || tracks.back().vehicle != p.vehicle)
            tracks.append(VehicleTrack{p.vehicle, {}});
        QList<DayTrack>& days = tracks.back().days;
        if (days.isEmpty() || days.back().day != p.day)
            days.append(DayTrack{p.day, {}});
        days.back().positions.append(&p);
    }
    return tracks;
}

ExportSink::ExportSink(QIODevice& out) : m_out(out)
{
    m_buffer.reserve(SinkChunk + 4096);
    m_ok = m_out.isWritable();
}

ExportSink& ExportSink::operator<<(QStringView text)
{
    m_buffer += text;
    flushIfFull();
    return *this;
}

ExportSink& ExportSink::operator<<(QLatin1StringView text)
{
    m_buffer += text;
    flushIfFull();
    return *this;
}

ExportSink& ExportSink::operator<<(char c)
{
    m_buffer += QLatin1Char(c);
    return *this;
}

ExportSink& ExportSink::operator<<(int value)
{
    m_buffer += QString::number(value);
    return *this;
}

void ExportSink::flushIfFull()
{
    if (m_buffer.size() >= SinkChunk)
        flush();
}

void ExportSink::flush()
{
    if (m_ok && !m_buffer.isEmpty()) {
        const QByteArray bytes = m_buffer.toUtf8();
        m_ok = m_out.write(bytes) == bytes.size();
    }
    m_buffer.clear();
}

bool ExportSink::finish()
{
    flush();
    return m_ok;
}

} // namespace fleet::detail
