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

// The vehicle field must hold a number: blanks, a sign, then a digit (or a point and a digit).
// The station's leading-number reading gives 0 for a field with none ("a", "", "NaN").
bool startsWithNumber(QStringView field)
{
    qsizetype i = 0;
    while (i < field.size() && (field[i] == u' ' || field[i] == u'\t'))
        ++i;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-'))
        ++i;
    if (i < field.size() && field[i] == u'.')
        ++i;
    return i < field.size() && field[i].isDigit() && field[i].unicode() < 128;
}

} // namespace

PositionReport& ReportSources::stateOf(const QString& sender, int vehicle)
{
    const Key key{sender, vehicle};
    auto it = m_current.find(key);
    if (it != m_current.end())
        return it.value();
    PositionReport state;
    if (auto old = m_previous.find(key); old != m_previous.end()) {
        state = old.value();
        m_previous.erase(old);
    }
    if (m_current.size() >= m_maxStates / 2) {
        m_previous = std::move(m_current);
        m_current = {};
    }
    return m_current.insert(key, state).value();
}

std::optional<Position> ReportSources::parse(const QString& sender, QByteArrayView datagram)
{
    if (datagram.size() > kMaxLineLength) {
        datagram = datagram.first(kMaxLineLength);
        ++m_cut;
    }
    const QString line = QString::fromLatin1(datagram);
    if (!IsPositionReport(line))
        return std::nullopt;
    const QStringView vehicleField = QStringView(line).left(line.indexOf(QLatin1Char('|')));
    if (!startsWithNumber(vehicleField)) {
        ++m_badVehicle;
        return std::nullopt;
    }
    const Result<double> first = LeadingNumberValue(vehicleField.toString());
    const Result<qint16> vehicle = first ? ToInt16(first.value()) : Result<qint16>(first.failure());
    if (!vehicle) {
        ++m_badVehicle;
        return std::nullopt;
    }

    PositionReport& report = stateOf(sender, vehicle.value());
    ParsePositionReport(line, report);

    Position p;
    p.vehicle = report.VehicleNumber;
    p.lat = loggedCoordinate(report.Coord1);
    p.lon = loggedCoordinate(report.Coord2);
    p.field2 = report.Field2;
    p.field5 = std::move(report.Field5);
    p.field6 = std::move(report.Field6);
    p.text = textOfTail(report.Field7Tail);
    // Only the numbers can fall back on their previous values: the texts are not kept.
    report.Field5.clear();
    report.Field6.clear();
    report.Field7Tail.clear();
    p.raw = datagram.toByteArray();
    return p;
}

} // namespace fleet
