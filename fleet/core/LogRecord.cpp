/*
 * Reads the station's daily logs back: takes the date from a log's name, cuts the file's bytes
 * into records at each CR and turns a record into a Position, or nothing when its shape or numbers
 * do not fit. It also builds a record's dedupe key from hashes of the file's first record and of
 * the record itself. Nothing but the compiled patterns is kept between calls, so a caller that
 * follows a growing file must carry its offset on by the consumed count.
 */
#include "fleet/core/LogRecord.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <limits>

namespace fleet {

namespace {

// A number item: its sign character and its digits (no blanks inside).
std::optional<double> numberItem(QStringView sign, QStringView magnitude)
{
    // A decimal comma is read as a point, so 2,56 gives 2.56; a second separator, as in 1,234.5,
    // makes the conversion fail.
    QString digits = magnitude.toString();
    digits.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double value = digits.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return sign == u'-' ? -value : value;
}

std::optional<int> int16Item(QStringView sign, QStringView magnitude)
{
    bool ok = false;
    const int value = magnitude.toInt(&ok);
    if (!ok)
        return std::nullopt;
    // The range is checked with the sign applied because it is lopsided: -32768 passes, 32768 does
    // not.
    const int signedValue = sign == u'-' ? -value : value;
    if (signedValue < std::numeric_limits<qint16>::min() ||
        signedValue > std::numeric_limits<qint16>::max())
        return std::nullopt;
    return signedValue;
}

// Keeps 64 of the hash's 160 bits. The result is part of the dedupe keys, so another hash or
// length would make records already stored look new.
QByteArray shortHash(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16);
}

} // namespace

std::optional<QDate> dailyLogDate(const QString& fileName)
{
    static const QRegularExpression name(QStringLiteral("^(\\d\\d)-(\\d\\d)-(\\d\\d\\d\\d)$"));
    const QRegularExpressionMatch match = name.match(fileName);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(3).toInt(), match.captured(1).toInt(),
                     match.captured(2).toInt());
    // The pattern alone would let a 30 February through.
    if (!date.isValid())
        return std::nullopt;
    return date;
}

std::optional<Position> parseLogRecord(QByteArrayView record)
{
    static const QRegularExpression grammar(
        QStringLiteral(
            "^([ -])(\\S+) ,([ -])(\\S+) ,([ -])(\\S+) ,([ -])(\\S+) ,([^|]*), 0 ,\\|(.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QString line = QString::fromLatin1(record);
    const QRegularExpressionMatch m = grammar.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    const auto vehicle = int16Item(m.capturedView(1), m.capturedView(2));
    const auto lat = numberItem(m.capturedView(3), m.capturedView(4));
    const auto lon = numberItem(m.capturedView(5), m.capturedView(6));
    const auto field2 = int16Item(m.capturedView(7), m.capturedView(8));
    // Cannot hold a bar, so a second ", 0 ,|" inside the text does not move the split. For the
    // header's sample record this is "A,x3".
    const QStringView fields56 = m.capturedView(9);
    const qsizetype comma = fields56.indexOf(u',');
    if (!vehicle || !lat || !lon || !field2 || comma < 0)
        return std::nullopt;

    Position p;
    p.vehicle = *vehicle;
    p.lat = loggedCoordinate(*lat);
    p.lon = loggedCoordinate(*lon);
    p.field2 = *field2;
    p.field5 = fields56.left(comma).toString();
    p.field6 = fields56.mid(comma + 1).toString();
    p.text = m.captured(10);
    return p;
}

RecordCut cutRecords(QByteArrayView data, qint64 base, bool takeUnended)
{
    RecordCut cut;
    qsizetype pos = 0;
    const qsizetype size = data.size();
    while (pos < size) {
        qsizetype start = pos;
        while (start < size && data[start] == '\n')
            ++start;
        if (start == size) {
            pos = size;
            break;
        }
        const qsizetype cr = data.indexOf('\r', start);
        if (cr < 0) {
            // Left for a later call, which must see these bytes again together with the rest of
            // the record.
            if (!takeUnended)
                break;
            cut.records.append({base + start, data.sliced(start).toByteArray(), false});
            pos = size;
            break;
        }
        qsizetype end = cr + 1;
        if (end < size && data[end] == '\n')
            ++end;
        // With base 100, the bytes a CR LF b CR give records at 100 (three bytes) and 103 (two
        // bytes), and consumed is 5.
        cut.records.append({base + start, data.sliced(start, end - start).toByteArray(), true});
        pos = end;
    }
    // An unended piece that is not taken stays unconsumed, with the LFs in front of it.
    cut.consumed = pos;
    return cut;
}

QString logRecordOrigin(const QString& fileName, QByteArrayView firstRecord, qint64 offset,
                        QByteArrayView record, qint64 generation)
{
    // Generation 0 keeps the four-field key that stores written before generations know.
    const QString origin =
        QStringLiteral("%1:%2:%3:%4")
            .arg(fileName, QString::fromLatin1(shortHash(firstRecord)), QString::number(offset),
                 QString::fromLatin1(shortHash(record)));
    return generation == 0 ? origin : origin + QStringLiteral(":g") + QString::number(generation);
}

// Stops at the CR and leaves out its LF, so the result is the same whether or not the LF has been
// written yet. Before the first CR is there, it grows with the file, and a key made from it would
// change. The view points into contents.
QByteArrayView firstRecordOf(QByteArrayView contents)
{
    qsizetype start = 0;
    while (start < contents.size() && contents[start] == '\n')
        ++start;
    const qsizetype cr = contents.indexOf('\r', start);
    return cr < 0 ? contents.sliced(start) : contents.sliced(start, cr + 1 - start);
}

} // namespace fleet
