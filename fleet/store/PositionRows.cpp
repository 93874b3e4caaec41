/*
 * Builds the SQL and the parameter values of a track selection, and turns the rows that come back
 * into Positions. Columns are matched by number alone: the order positionColumns writes is the one
 * that the three readPosition overloads and the widths in hasPositionColumns count on, so a change
 * to one must be made in all. In the same way trackParameters must list its values in the order in
 * which trackSql places its markers.
 */
#include "fleet/store/PositionRows.h"

#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace fleet::detail {

namespace {

const char* const kPositionColumnNames[kPositionColumnCount] = {
    "id",  "arrival_ms", "day",    "station", "vehicle",    "lat",
    "lon", "field2",     "field5", "field6",  "report_text"};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

QByteArray positionColumns(QByteArrayView prefix, QByteArrayView id)
{
    QByteArray columns;
    for (int i = 0; i < kPositionColumnCount; ++i) {
        if (i)
            columns += ", ";
        columns += prefix;
        // Only the first name can be replaced: prefix "l." with id "position_id" gives
        // "l.position_id, l.arrival_ms, l.day" and so on.
        columns += i == 0 ? id : QByteArrayView(kPositionColumnNames[i]);
    }
    return columns;
}

QString dayText(const QDate& day)
{
    // The rows of a batch nearly always share their day: its text is made once.
    thread_local QDate lastDay;
    // Each thread has its own pair, so no lock is needed. The null text makes a thread's first
    // call fill it even when day equals the default, invalid lastDay.
    thread_local QString lastText;
    if (day != lastDay || lastText.isNull()) {
        lastText = day.toString(Qt::ISODate);
        lastDay = day;
    }
    return lastText;
}

QDate dayFrom(QByteArrayView text)
{
    // The size is tested first, which keeps the indexes after it in range. Only the shape is
    // checked: "2023-02-30" passes, and the QDate built from it is invalid.
    const bool written = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                         isDigit(text[0]) && isDigit(text[1]) && isDigit(text[2]) &&
                         isDigit(text[3]) && isDigit(text[5]) && isDigit(text[6]) &&
                         isDigit(text[8]) && isDigit(text[9]);
    if (!written)
        return text.isEmpty() ? QDate() : QDate::fromString(QString::fromUtf8(text), Qt::ISODate);
    auto number = [&](qsizetype from, qsizetype n) {
        int value = 0;
        for (qsizetype i = from; i < from + n; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    return QDate(number(0, 4), number(5, 2), number(8, 2));
}

void readPosition(const QSqlQuery& query, Position& p)
{
    p.id = query.value(0).toLongLong();
    // A NULL arrival leaves p.arrival untouched, so a Position used again would keep the time of
    // the row before.
    const QVariant arrival = query.value(1);
    if (!arrival.isNull())
        p.arrival = QDateTime::fromMSecsSinceEpoch(arrival.toLongLong(), Qt::UTC);
    p.day = dayFrom(query.value(2).toString().toUtf8());
    p.station = query.value(3).toString();
    p.vehicle = query.value(4).toInt();
    p.lat = query.value(5).toDouble();
    p.lon = query.value(6).toDouble();
    p.field2 = query.value(7).toInt();
    p.field5 = query.value(8).toString();
    p.field6 = query.value(9).toString();
    p.text = query.value(10).toString();
}

void readPosition(sqlite3_stmt* statement, Position& p, PositionTexts& texts)
{
    auto bytes = [&](int column) {
        // The view points into SQLite's own memory, which lasts only until the statement moves on;
        // dayFrom parses it at once and SharedText copies what it keeps.
        return QByteArrayView(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                              sqlite3_column_bytes(statement, column));
    };
    auto shared = [&](SharedText& text, int column) -> const QString& {
        const QByteArrayView b = bytes(column);
        return text.take(b.data(), b.size());
    };
    p.id = sqlite3_column_int64(statement, 0);
    // SQLite gives a NULL as the integer 0, which would become an arrival in 1970, so the type is
    // asked first.
    if (sqlite3_column_type(statement, 1) != SQLITE_NULL)
        p.arrival = QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(statement, 1), Qt::UTC);
    p.day = dayFrom(bytes(2));
    p.station = shared(texts.station, 3);
    p.vehicle = sqlite3_column_int(statement, 4);
    p.lat = sqlite3_column_double(statement, 5);
    p.lon = sqlite3_column_double(statement, 6);
    p.field2 = sqlite3_column_int(statement, 7);
    p.field5 = shared(texts.field5, 8);
    p.field6 = shared(texts.field6, 9);
    p.text = shared(texts.text, 10);
}

void readPosition(const PGresult* result, int row, Position& p, PositionTexts& texts)
{
    auto shared = [&](SharedText& text, int column) -> const QString& {
        return text.take(PQgetvalue(result, row, column), PQgetlength(result, row, column));
    };
    p.id = binaryValue<qint64>(result, row, 0);
    // Of the columns read here, the schema lets only arrival_ms be NULL. A NULL value has no
    // bytes, yet binaryValue would still read eight.
    if (!PQgetisnull(result, row, 1))
        p.arrival = QDateTime::fromMSecsSinceEpoch(binaryValue<qint64>(result, row, 1), Qt::UTC);
    p.day = dayFrom(QByteArrayView(PQgetvalue(result, row, 2), PQgetlength(result, row, 2)));
    p.station = shared(texts.station, 3);
    p.vehicle = binaryValue<qint32>(result, row, 4);
    p.lat = binaryValue<double>(result, row, 5);
    p.lon = binaryValue<double>(result, row, 6);
    p.field2 = binaryValue<qint32>(result, row, 7);
    p.field5 = shared(texts.field5, 8);
    p.field6 = shared(texts.field6, 9);
    p.text = shared(texts.text, 10);
}

bool hasBinaryColumns(const PGresult* result, std::initializer_list<int> widths)
{
    if (!result || PQnfields(result) != int(widths.size()))
        return false;
    int column = 0;
    for (const int width : widths) {
        // Format 1 is libpq's binary form. A text column has no fixed size to compare, so width 0
        // skips that test.
        if (PQfformat(result, column) != 1 || (width > 0 && PQfsize(result, column) != width))
            return false;
        ++column;
    }
    return true;
}

bool hasPositionColumns(const PGresult* result)
{
    // 8 stands for BIGINT and DOUBLE PRECISION, 4 for INTEGER, 0 for the texts. binaryValue reads
    // as many bytes as its type has without asking the length, so these widths must match the
    // types readPosition names.
    return hasBinaryColumns(result, {8, 8, 0, 0, 4, 8, 8, 4, 0, 0, 0});
}

// Bounded by day first, so that the index on (vehicle, day, arrival_ms) (or the one on day, for all
// vehicles) serves it. A report's day is the local date of its arrival, except for a live record
// read from the end of yesterday's log just after midnight (yesterday's day, today's arrival): the
// outer bound is a day wider on each side for those. SQLite would otherwise read the untimed branch
// through the arrival index, every untimed row of every day ("+" keeps it from that index).
QByteArray trackSql(const TrackSelect& select)
{
    int n = 0;
    // Numbers follow the order of the calls, so each statement below calls it once: operands of
    // one + expression may be evaluated in any order. With one vehicle, that is $1, the outer days
    // $2 and $3, the times $4 and $5, the inner days $6 and $7.
    auto next = [&] { return select.numbered ? '$' + QByteArray::number(++n) : QByteArray("?"); };
    QByteArray sql = "SELECT " + positionColumns();
    if (select.raw)
        sql += ", raw";
    sql += " FROM positions WHERE ";
    if (select.oneVehicle)
        sql += "vehicle = " + next() + " AND ";
    sql += "day >= " + next();
    sql += " AND day <= " + next();
    sql += " AND ((arrival_ms >= " + next();
    sql += " AND arrival_ms <= " + next();
    sql += QByteArray(") OR (") + (select.postgresql ? "" : "+") +
           "arrival_ms IS NULL AND day >= " + next();
    sql += " AND day <= " + next();
    sql += "))";
    // This is "(vehicle, day) after the given pair" written out, and it fits only because the rows
    // are sorted by vehicle and day first. After vehicle 7 on 2024-05-03 come vehicle 7 on
    // 2024-05-04 and vehicle 8 on any selected day.
    if (select.afterDay) {
        sql += " AND (vehicle > " + next();
        sql += " OR (vehicle = " + next();
        sql += " AND day > " + next();
        sql += "))";
    }
    sql += " ORDER BY vehicle, day, id";
    return sql;
}

QVariantList trackParameters(std::optional<int> vehicle, std::optional<QDateTime> from,
                             std::optional<QDateTime> to)
{
    const std::optional<QDate> fromDay =
        from ? std::optional<QDate>(from->toLocalTime().date()) : std::nullopt;
    const std::optional<QDate> toDay =
        to ? std::optional<QDate>(to->toLocalTime().date()) : std::nullopt;
    // Days are compared as text, so these two stand for an open end: they sort before and after
    // every four-digit-year date, though neither is a date.
    const QString first = QStringLiteral("0000-00-00");
    const QString last = QStringLiteral("9999-99-99");
    QVariantList values;
    if (vehicle)
        values.append(*vehicle);
    // From 2024-05-03 to 2024-05-04 (local days), the outer bounds are 2024-05-02 and 2024-05-05,
    // while the untimed rows below get the two days themselves.
    values.append(fromDay ? fromDay->addDays(-1).toString(Qt::ISODate) : first);
    values.append(toDay ? toDay->addDays(1).toString(Qt::ISODate) : last);
    values.append(from ? from->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
    values.append(to ? to->toMSecsSinceEpoch() : std::numeric_limits<qint64>::max());
    values.append(fromDay ? fromDay->toString(Qt::ISODate) : first);
    values.append(toDay ? toDay->toString(Qt::ISODate) : last);
    return values;
}

} // namespace fleet::detail
