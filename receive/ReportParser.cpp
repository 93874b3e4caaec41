#include "common/Convert.h"
#include "receive/ReportParser.h"

namespace {

constexpr QChar kBar(u'|');

// Field 6's second character as one hexadecimal digit; exact, so lower-case letters give 0.
qint16 hexDigit(const QString& field6)
{
    if (field6.size() < 2)
        return 0;
    const char16_t c = field6[1].unicode();
    if (c >= u'0' && c <= u'9')
        return qint16(c - u'0');
    if (c >= u'A' && c <= u'F')
        return qint16(c - u'A' + 10);
    return 0;
}

// A numeric field keeps its previous value when its text does not convert.
void setInt16(qint16& field, QStringView text)
{
    const Result<double> value = LeadingNumberValue(text);
    if (!value)
        return;
    const Result<qint16> whole = ToInt16(value.value());
    if (whole)
        field = whole.value();
}

void setCoordinate(double& field, QStringView text)
{
    const Result<double> value = LeadingNumberValue(text);
    if (value)
        field = value.value() * 0.00001;
}

} // namespace

bool IsPositionReport(const QString& line)
{
    return line.count(kBar) == 6;
}

void ParsePositionReport(const QString& line, PositionReport& report)
{
    QStringView rest(line);
    auto afterBar = [](QStringView text) { return text.mid(text.indexOf(kBar) + 1); };
    auto upToBar = [](QStringView text) { return text.left(text.indexOf(kBar)); };

    // A leading-number value ends at the next "|" at the latest, so reading it from the field
    // alone gives the same value as reading it from the rest of the line.
    setInt16(report.VehicleNumber, upToBar(rest));
    rest = afterBar(rest);
    setInt16(report.Field2, upToBar(rest));
    rest = afterBar(rest);
    setCoordinate(report.Coord1, upToBar(rest));
    rest = afterBar(rest);
    setCoordinate(report.Coord2, upToBar(rest));
    rest = afterBar(rest);
    // Assigned into the fields' own buffers: a steady stream of reports allocates none.
    auto assign = [](QString& field, QStringView text) {
        field.resize(0);
        field.append(text);
    };
    assign(report.Field5, upToBar(rest));
    rest = afterBar(rest);
    assign(report.Field6, upToBar(rest));
    assign(report.Field7Tail, rest.mid(rest.indexOf(kBar)));
    report.Field6Digit = hexDigit(report.Field6);
}
