#include "fleet/core/ReportSources.h"

#include "common/Convert.h"
#include "receive/ReceivePath.h"

namespace fleet {

namespace {

QString textOfTail(const QString& field7Tail)
{
    QString text = field7Tail.mid(1); // without its "|"
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    // The line ends at its CR; an LF that followed it in the same read is not text either.
    const qsizetype cr = text.indexOf(QLatin1Char('\r'));
    if (cr >= 0)
        text.truncate(cr);
    return text;
}

} // namespace

std::optional<Position> ReportSources::parse(const QString& sender, QByteArrayView datagram)
{
    const QString line = QString::fromLatin1(datagram);
    if (!IsPositionReport(line))
        return std::nullopt;
    const Result<double> first = LeadingNumberValue(line.left(line.indexOf(QLatin1Char('|'))));
    if (!first)
        return std::nullopt;
    const Result<qint16> vehicle = ToInt16(first.value());
    if (!vehicle)
        return std::nullopt;

    if (!m_states.contains(sender) && m_states.size() >= kMaxSenders)
        m_states.clear();
    PositionReport& report = m_states[sender][vehicle.value()];
    ParsePositionReport(line, report);

    Position p;
    p.vehicle = report.VehicleNumber;
    p.lat = loggedCoordinate(report.Coord1);
    p.lon = loggedCoordinate(report.Coord2);
    p.field2 = report.Field2;
    p.field5 = report.Field5;
    p.field6 = report.Field6;
    p.text = textOfTail(report.Field7Tail);
    p.raw = datagram.toByteArray();
    return p;
}

} // namespace fleet
