#pragma once
// One position report as a vehicle sends it over the radio: seven fields joined by "|" and ended by
// CR LF. Field 1 is the vehicle number, field 2 its speed in km/h, fields 3 and 4 latitude and
// longitude in 1e-5 degrees, field 5 the fix status ("A" valid, "V" not), field 6 a status word
// whose second character is a hexadecimal digit, field 7 a free text. The simulator never puts a
// "|", CR or LF into a text field, so every line it builds holds exactly six bars.

#include <QByteArray>
#include <QtGlobal>

namespace sim {

struct Report
{
    int vehicle = 0;
    int speed = 0;
    qint64 latitude = 0;  // 1e-5 degrees
    qint64 longitude = 0; // 1e-5 degrees
    QByteArray fix;       // field 5
    QByteArray status;    // field 6
    QByteArray text;      // field 7
};

// The bytes on the line, CR LF included.
QByteArray reportLine(const Report& report);

// True for a line as a vehicle sends it: exactly six bars, one CR LF at the very end and none
// elsewhere, numeric fields 1 to 4, and a hexadecimal digit (0-9, A-F) as field 6's second
// character.
bool isWellFormedReportLine(const QByteArray& line);

} // namespace sim
