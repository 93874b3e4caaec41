#pragma once
// One position report as the fleet service keeps it: the report's fields, where it came from and
// when it arrived (when that is known).

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

#include <charconv>
#include <cmath>
#include <optional>

namespace fleet {

struct Position
{
    qint64 id = 0;                    // the store's row id; 0 before it is stored
    std::optional<QDateTime> arrival; // UTC, millisecond resolution; empty: time of day unknown
    QDate day;       // local date of the report (of its arrival, or the log's name)
    QString station; // sender "address:port", its name from [Stations], or the log
    int vehicle = 0;
    double lat = 0.0; // coordinate 1, degrees
    double lon = 0.0; // coordinate 2, degrees
    int field2 = 0;
    QString field5;
    QString field6;
    QString text; // field 7, without its leading '|' and the line's CR and LF
    std::optional<QByteArray>
        raw; // the line as received (Latin-1); empty for a record without CR LF

    // Positions outside the globe are kept, but neither drawn nor exported as points.
    bool hasValidPosition() const
    {
        return lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
    }
};

// A coordinate as the station's daily log prints it: rounded to 15 significant digits (and 0 for
// zero or no number, as the log writes " 0 "). The station's coordinate is its integer times
// 0.00001, so 6000000 gives 60.00000000000001; both the datagram and the followed record of one
// report are stored as the number the log shows, 60, and so as one and the same double.
inline double loggedCoordinate(double value)
{
    if (value == 0.0 || std::isnan(value))
        return 0.0;
    if (!std::isfinite(value))
        return value;
    char text[32];
    const auto printed =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
    double rounded = value;
    std::from_chars(text, printed.ptr, rounded);
    return rounded;
}

} // namespace fleet
