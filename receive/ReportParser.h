#pragma once
// The report parser: which completed lines are position reports, and their fields.
//
// A line is a report when it holds exactly six "|". Parsing fills the record field by field; a
// numeric field whose text does not convert keeps the value the record held before (the previous
// report's).

#include "receive/PositionReport.h"

#include <QString>

bool IsPositionReport(const QString& line);
void ParsePositionReport(const QString& line, PositionReport& report);
