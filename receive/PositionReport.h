#pragma once
// PositionReport: the fields of the last position report a vehicle sent, as the parser leaves them
// (ReportParser.h) and the outputs write them (ReportOutputs.h).

#include <QString>

struct PositionReport
{
    qint16 VehicleNumber = 0;
    qint16 Field2 = 0;
    double Coord1 = 0.0;
    double Coord2 = 0.0;
    QString Field5;
    QString Field6;
    QString Field7Tail;
    qint16 Field6Digit = 0;
};
