/*
 * Turns untrusted texts, coordinates, times and days into the forms the export formats accept,
 * groups positions into tracks, and buffers the result on its way to a device. The functions that
 * return a QString wrap their append counterparts, which ExportSink calls straight on its buffer.
 * The three text escapers scan first and copy a text whole when nothing in it needs changing;
 * otherwise they rewrite it unit by unit through forEachSanitizedUnit(). The sink remembers the
 * first failed write and has no destructor that writes, so finish() must be called or the last
 * piece is lost.
 */
#include "fleet/export/ExportText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace fleet::detail {

namespace {

constexpr char16_t ReplacementCharacter = 0xFFFD;
constexpr char16_t ControlPictureBase = 0x2400;
// Counted in UTF-16 units, not bytes: 65536 units can become up to 196608 bytes of UTF-8.
constexpr qsizetype SinkChunk = 64 * 1024;

const char* const HexDigits = "0123456789ABCDEF";

// Calls `onUnit(unit)` for each UTF-16 unit of text, with lone surrogates replaced by U+FFFD;
// the two units of a well-formed pair are passed through as they are.
template <typename OnUnit> void forEachSanitizedUnit(QStringView text, OnUnit onUnit)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        // The bounds test comes before the read of text[i + 1]. A high surrogate at the very end
        // fails it and is replaced in the next branch.
        if (QChar::isHighSurrogate(c) && i + 1 < size &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            onUnit(c);
            onUnit(text[i + 1].unicode());
            // Skips the low half just passed on; visited again, it would look like a lone
            // surrogate and become U+FFFD.
            ++i;
        } else if (QChar::isSurrogate(c)) {
            onUnit(ReplacementCharacter);
        } else {
            onUnit(c);
        }
    }
}

// Holds two hex digits, so `c` must be below 0x100. The callers pass TAB, LF and 0x7F to 0x9F:
// 0x85 gives "&#x85;".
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

// Neither a control, nor part of a surrogate pair, nor a non-character: written as it is by every
// format unless it is one of the format's own special characters.
bool isPlain(char16_t c)
{
    return !isControl(c) && !QChar::isSurrogate(c) && c < 0xFFFE;
}

// Writes `value` as `width` decimal digits at text[at].
void putDigits(char* text, int at, int value, int width)
{
    // Fills from the right, so short values get leading zeros: 7 with width 3 gives "007". Digits
    // beyond the width are dropped, and a negative value would give characters that are not
    // digits.
    for (int i = width - 1; i >= 0; --i, value /= 10)
        text[at + i] = char('0' + value % 10);
}

} // namespace

QString xmlEscaped(QStringView text, bool inAttribute)
{
    QString out;
    appendXmlEscaped(out, text, inAttribute);
    return out;
}

void appendXmlEscaped(QString& out, QStringView text, bool inAttribute)
{
    // This test must fail for each unit the switch below changes; a case added there but not here
    // would be skipped for texts that are otherwise plain. TAB and LF count as controls, so they
    // take the slow path even in element content, where they are kept.
    const bool plain = std::all_of(text.begin(), text.end(), [&](QChar ch) {
        const char16_t c = ch.unicode();
        return isPlain(c) && c != u'<' && c != u'>' && c != u'&' && c != u'"' && c != u'\'';
    });
    if (plain) {
        out += text;
        return;
    }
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
        // These two are not surrogates, so forEachSanitizedUnit() lets them through and they have
        // to be replaced here.
        case 0xFFFE:
        case 0xFFFF:
            out += QChar(ReplacementCharacter);
            return;
        default:
            break;
        }
        // TAB, LF and CR have returned above, so this catches just the C0 controls XML cannot
        // hold: ESC, 0x1B, becomes U+241B.
        if (c < 0x20)
            out += QChar(char16_t(ControlPictureBase + c));
        else if (c >= 0x7F && c <= 0x9F)
            appendHexReference(out, c);
        else
            out += QChar(c);
    });
}

QString jsonString(QStringView text)
{
    QString out;
    appendJsonString(out, text);
    return out;
}

void appendJsonString(QString& out, QStringView text)
{
    out += QLatin1Char('"');
    // As in appendXmlEscaped(), this must fail for whatever the switch below escapes. U+FFFE and
    // U+FFFF fail it too, but the slow path writes them unchanged.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar ch) {
        const char16_t c = ch.unicode();
        return isPlain(c) && c != u'"' && c != u'\\' && c != u'<' && c != u'>' && c != u'&';
    });
    if (plain) {
        out += text;
        out += QLatin1Char('"');
        return;
    }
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
}

QString csvField(QStringView text)
{
    QString out;
    appendCsvField(out, text);
    return out;
}

void appendCsvField(QString& out, QStringView text)
{
    // A spreadsheet runs a cell that starts with one of these as a formula: anyone who can send a
    // datagram could plant one that runs when a dispatcher opens the export. A leading "'" makes
    // it text (the rule OWASP gives); the numbers we write ourselves never come through here.
    const bool formula = !text.isEmpty() && (text.front() == u'=' || text.front() == u'+' ||
                                             text.front() == u'-' || text.front() == u'@' ||
                                             text.front() == u'\t' || text.front() == u'\r');
    if (formula) {
        // The second call cannot recurse again, since the text now starts with "'". It still
        // applies the quoting rules: =1,2 becomes '=1,2 and, for its comma, is written as "'=1,2".
        const QString guarded = QLatin1Char('\'') + text.toString();
        appendCsvField(out, guarded);
        return;
    }
    bool quote = !text.isEmpty() && (text.front() == u' ' || text.back() == u' ');
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u',' || c == u'"' || isControl(c)) {
            quote = true;
            break;
        }
    }
    // Any surrogate sends the text through the loop below, as only that tells pairs from lone
    // halves. A well-formed pair comes out unchanged and does not cause quoting. NUL is a control,
    // so it has already set `quote`.
    if (!quote && std::none_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); })) {
        out += text;
        return;
    }
    if (quote)
        out += QLatin1Char('"');
    forEachSanitizedUnit(text, [&](char16_t c) {
        // Writes the extra quote before the unit itself: a"b becomes "a""b". A text holding a
        // quote has always set `quote`, so the doubled form never stands in an unquoted field.
        if (c == u'"')
            out += QLatin1Char('"');
        // NUL ends the text in readers written in C and makes others refuse the line.
        out += QChar(c == 0 ? ControlPictureBase : c);
    });
    if (quote)
        out += QLatin1Char('"');
}

QString coordinateText(double value)
{
    QString out;
    appendCoordinate(out, value);
    return out;
}

void appendCoordinate(QString& out, double value)
{
    // Negative zero equals 0.0 and so loses its sign here. Infinities and NaN, for which JSON has
    // no number, also come out as 0.
    if (value == 0.0 || !std::isfinite(value)) {
        out += QLatin1Char('0');
        return;
    }
    // Fixed notation with the fewest digits that read back as the same double.
    char digits[400];
    // The result is used without an error check because the buffer fits every finite double: the
    // tiniest need roughly 330 characters in fixed notation.
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    out += QLatin1StringView(digits, result.ptr - digits);
}

QString isoTime(const std::optional<QDateTime>& time)
{
    QString out;
    appendIsoTime(out, time);
    return out;
}

void appendIsoTime(QString& out, const std::optional<QDateTime>& time)
{
    if (!time || !time->isValid())
        return;
    constexpr qint64 MsPerDay = 86400000;
    // Counted from the epoch in UTC whatever time zone the QDateTime carries, so no conversion is
    // needed before the "Z".
    const qint64 ms = time->toMSecsSinceEpoch();
    // Rounds down, where plain division would round towards zero. For ms = -1 it gives day -1 and,
    // below, msOfDay = 86399999, which is 1969-12-31T23:59:59.999Z.
    const qint64 days = ms >= 0 ? ms / MsPerDay : -((-ms + MsPerDay - 1) / MsPerDay);
    const qint64 msOfDay = ms - days * MsPerDay;
    const QDate date = QDate(1970, 1, 1).addDays(days);
    // putDigits() has four places for the year and cannot write a sign, so other years are left to
    // Qt.
    if (date.year() < 0 || date.year() > 9999) {
        out += time->toUTC().toString(Qt::ISODateWithMs);
        return;
    }
    // Supplies the length and the separators; the offsets below must match its runs of letters.
    // With msOfDay = 38400000 the time reads 10:40:00.000.
    char text[] = "YYYY-MM-DDThh:mm:ss.sssZ";
    putDigits(text, 0, date.year(), 4);
    putDigits(text, 5, date.month(), 2);
    putDigits(text, 8, date.day(), 2);
    putDigits(text, 11, int(msOfDay / 3600000), 2);
    putDigits(text, 14, int(msOfDay / 60000 % 60), 2);
    putDigits(text, 17, int(msOfDay / 1000 % 60), 2);
    putDigits(text, 20, int(msOfDay % 1000), 3);
    // sizeof counts the terminating NUL, which must not reach the output.
    out += QLatin1StringView(text, sizeof text - 1);
}

QString isoDay(const QDate& day)
{
    QString out;
    appendIsoDay(out, day);
    return out;
}

void appendIsoDay(QString& out, const QDate& day)
{
    if (!day.isValid())
        return;
    if (day.year() < 0 || day.year() > 9999) {
        out += day.toString(Qt::ISODate);
        return;
    }
    char text[] = "YYYY-MM-DD";
    putDigits(text, 0, day.year(), 4);
    putDigits(text, 5, day.month(), 2);
    putDigits(text, 8, day.day(), 2);
    out += QLatin1StringView(text, sizeof text - 1);
}

// The returned pointers are those of `positions`, so they live only as long as the list that was
// grouped.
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
    // Sorts indexes, so no Position is copied or moved and the caller's list stays as it is.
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
        // After the sort equal vehicles are adjacent, so comparing with the last track is enough.
        // Vehicles 7, 5, 7 on one day give track 5, then track 7 with its two positions in the
        // given order.
        if (tracks.isEmpty() || tracks.back().vehicle != p.vehicle)
            tracks.append(VehicleTrack{p.vehicle, {}});
        QList<DayTrack>& days = tracks.back().days;
        if (days.isEmpty() || days.back().day != p.day)
            days.append(DayTrack{p.day, {}});
        // Points into the caller's list, which must neither change nor go away while the tracks
        // are in use.
        days.back().positions.append(&p);
    }
    return tracks;
}

ExportSink::ExportSink(QIODevice& out) : m_out(out)
{
    m_buffer.reserve(SinkChunk + 4096);
    // A device that is not writable counts as failed from the start: flush() then never writes to
    // it and finish() returns false.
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

// Like the int, coordinate, time and day forms, this leaves the size check to the next text
// written, so the buffer can run somewhat past SinkChunk.
ExportSink& ExportSink::operator<<(char c)
{
    m_buffer += QLatin1Char(c);
    return *this;
}

ExportSink& ExportSink::operator<<(int value)
{
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    m_buffer += QLatin1StringView(digits, result.ptr - digits);
    return *this;
}

ExportSink& ExportSink::xml(QStringView text, bool inAttribute)
{
    appendXmlEscaped(m_buffer, text, inAttribute);
    flushIfFull();
    return *this;
}

ExportSink& ExportSink::json(QStringView text)
{
    appendJsonString(m_buffer, text);
    flushIfFull();
    return *this;
}

ExportSink& ExportSink::csv(QStringView text)
{
    appendCsvField(m_buffer, text);
    flushIfFull();
    return *this;
}

ExportSink& ExportSink::coordinate(double value)
{
    appendCoordinate(m_buffer, value);
    return *this;
}

ExportSink& ExportSink::time(const std::optional<QDateTime>& time)
{
    appendIsoTime(m_buffer, time);
    return *this;
}

ExportSink& ExportSink::day(const QDate& day)
{
    appendIsoDay(m_buffer, day);
    return *this;
}

// Called only after a whole text is appended, so a surrogate pair within that text is never split
// between two UTF-8 conversions.
void ExportSink::flushIfFull()
{
    if (m_buffer.size() >= SinkChunk)
        flush();
}

void ExportSink::flush()
{
    if (m_ok && !m_buffer.isEmpty()) {
        const QByteArray bytes = m_buffer.toUtf8();
        // A short write counts as a failure, just as -1 does; the rest is not tried again.
        m_ok = m_out.write(bytes) == bytes.size();
    }
    // Cleared after a failure as well, so a caller that keeps writing does not make the buffer
    // grow without end.
    m_buffer.clear();
}

// A second call finds the buffer empty and returns the same answer. The device is neither closed
// nor flushed here.
bool ExportSink::finish()
{
    flush();
    return m_ok;
}

} // namespace fleet::detail
