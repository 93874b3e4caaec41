#pragma once
// Reading stored positions, for Store's queries and the exports' cursor alike: track's SQL and its
// parameters, and the one mapping of a row to a Position for each way a row is read (Qt SQL's
// QSqlQuery, SQLite's own statement, libpq's result in binary form).
//
// Every reader selects the position's columns in one order (positionColumns()), first in its row;
// a query's own columns (a raw line, a count) follow them. Internal to fleet_store.

#include "fleet/core/Position.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <cstring>
#include <initializer_list>
#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>
#include <type_traits>

class QSqlQuery;

namespace fleet::detail {

// The position's columns, "id, arrival_ms, day, station, vehicle, lat, lon, field2, field5, field6,
// report_text", each with prefix before it ("l." in a join) and the first named id (the latest
// table's is position_id).
constexpr int kPositionColumnCount = 11;
QByteArray positionColumns(QByteArrayView prefix = {}, QByteArrayView id = "id");

// A day as the store keeps it, "YYYY-MM-DD" ("" for an invalid day).
QString dayText(const QDate& day);

// "YYYY-MM-DD" as dayText writes it; any other text as QDate reads an ISO date ("" for
// a position without a day gives an invalid one).
QDate dayFrom(QByteArrayView text);

// Texts of consecutive rows are often the same (one station, the same status): those share one
// string instead of each decoding and allocating its own.
class SharedText
{
public:
    const QString& take(const char* data, qsizetype size)
    {
        if (size != m_bytes.size() || std::memcmp(data, m_bytes.constData(), size_t(size)) != 0) {
            m_bytes = QByteArray(data, size);
            m_text = QString::fromUtf8(m_bytes);
        }
        return m_text;
    }

private:
    QByteArray m_bytes;
    QString m_text;
};

// A reader's shared texts, one per text column of a position.
struct PositionTexts
{
    SharedText station, field5, field6, text;
};

// The position's columns of the current row, from the first column on (raw is left as it is).
void readPosition(const QSqlQuery& query, Position& p);
void readPosition(sqlite3_stmt* statement, Position& p, PositionTexts& texts);
// A result in binary form that hasPositionColumns() accepted.
void readPosition(const PGresult* result, int row, Position& p, PositionTexts& texts);

// True when the result is in binary form with the position's columns as this code reads them, and
// no other.
bool hasPositionColumns(const PGresult* result);
// True when the result is in binary form with one column of each width (0: text of any length).
bool hasBinaryColumns(const PGresult* result, std::initializer_list<int> widths);

// A binary column's value, big-endian on the wire.
template <typename T> T binaryValue(const PGresult* result, int row, int column)
{
    using Bits = std::conditional_t<sizeof(T) == 8, quint64, quint32>;
    Bits bits = 0;
    const auto* bytes = reinterpret_cast<const uchar*>(PQgetvalue(result, row, column));
    for (size_t i = 0; i < sizeof(T); ++i)
        bits = Bits(bits << 8) | bytes[i];
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Track's query, for Store::track (through Qt SQL) and the cursor (on the driver's own handle).
struct TrackSelect
{
    bool oneVehicle = false;
    bool postgresql = false; // SQLite's form keeps the untimed branch off the arrival index
    bool numbered = false;   // "$1", "$2" (libpq) instead of "?"
    bool raw = true;         // the raw line, after the position's columns
    // Only the days after a vehicle's day: three more parameters (vehicle, vehicle, day), for a
    // statement that starts again where one left off.
    bool afterDay = false;
};
QByteArray trackSql(const TrackSelect& select);

// The values of trackSql's parameters, in order (not those of afterDay): the vehicle (an int) when
// there is one, then two days (QString), two times (ms, qint64) and two days.
QVariantList trackParameters(std::optional<int> vehicle, std::optional<QDateTime> from,
                             std::optional<QDateTime> to);

} // namespace fleet::detail
