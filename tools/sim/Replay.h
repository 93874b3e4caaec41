#pragma once
// A day's log written by the station, turned back into the report lines that produced it.
//
// The station appends one record per report, with nothing after it:
//   " 12 , 2.56 ,-1.28 , 5 ,A,x3, 0 ,|hello" CR
// that is vehicle, latitude, longitude and field 2 as numbers (a blank or "-" in front, a blank
// behind), field 5, field 6, the constant 0, and then field 7 with its "|" in front and the CR that
// ended the received line (plus whatever followed that CR in the same read, usually its LF).
// The coordinates are the received values times 1e-5, so the line is rebuilt as
//   12|5|256000|-128000|A|x3|hello CR LF
// Records are cut at each CR; LFs at the start of a record are what followed the previous CR and
// are dropped. Numbers may use "." or "," as the decimal separator. Fields 5 and 6 are split at
// the first comma between them, so a comma inside field 5 is not recovered. A record that does not
// have this shape is skipped and counted.

#include <QByteArray>
#include <QList>

#include <optional>

namespace sim {

// One record without its CR; leading LFs are allowed.
std::optional<QByteArray> reportLineFromLogRecord(const QByteArray& record);

struct ReplayLog
{
    QList<QByteArray> lines; // report lines, CR LF included
    int skipped = 0;         // records that were not reports
};

ReplayLog parseDailyLog(const QByteArray& contents);

} // namespace sim
