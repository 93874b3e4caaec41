/*
 * Holds two ways of writing vehicle rows as JSON to the same bytes. vehicle() gives a complete
 * row, the test bends single fields of seven such rows towards the edges of text and number
 * formatting, and each list then goes through both writers with the same names.
 */
#include "fleet/store/VehiclesOutput.h"

#include <QJsonDocument>

#include <gtest/gtest.h>
#include <limits>

using namespace fleet;

namespace {

VehicleNow vehicle(int number, const QString& text)
{
    VehicleNow v;
    v.last.vehicle = number;
    v.last.arrival = QDateTime(QDate(2026, 12, 23), QTime(10, 40, 0, 123), Qt::UTC);
    v.last.day = QDate(2026, 12, 23);
    v.last.station = QStringLiteral("127.0.0.1:40000");
    v.last.lat = 60.39;
    v.last.lon = 5.32;
    v.last.field2 = 5;
    v.last.field5 = QStringLiteral("A");
    v.last.field6 = QStringLiteral("x3");
    v.last.text = text;
    v.state = VehicleState::Live;
    v.reportsToday = 42;
    return v;
}

// The text written straight from the rows is what the JSON document of vehiclesJson() writes, for
// every kind of text a radio report or a setting can hold and every number a row can hold.
TEST(VehiclesOutput, jsonTextIsTheDocumentsIndentedFormByteForByte)
{
    QString everyControl;
    // Takes in U+0000 to U+001F, NUL included, which JSON allows in a string only when escaped;
    // 0x7f, added after the loop, needs no escape.
    for (ushort c = 0; c < 0x20; ++c)
        everyControl += QChar(c);
    everyControl += QChar(0x7f);
    // Indexes run one behind the vehicle numbers here: vehicles[3] is vehicle 4, whose \U0001F69A
    // takes two QChars.
    QList<VehicleNow> vehicles = {
        vehicle(1, QStringLiteral("plain")),
        vehicle(2, QStringLiteral("quote \" backslash \\ slash /")),
        vehicle(3, everyControl),
        vehicle(4, QStringLiteral("æøå é 中文 \U0001F69A \u00A0\u2028")),
        vehicle(5, QString()),
        vehicle(-32768, QStringLiteral("lowest")),
        vehicle(32767, QStringLiteral("highest")),
    };
    vehicles[1].last.arrival.reset(); // time of day unknown
    vehicles[1].state = VehicleState::Offline;
    vehicles[2].state = VehicleState::Stale;
    vehicles[2].last.lat = -0.0;
    vehicles[2].last.lon = 1e-7;
    vehicles[3].last.lat = 1e300;
    vehicles[3].last.lon = -179.99999;
    vehicles[4].last.lat = 90;
    // The sum is not exactly 0.3: it needs all the digits of 0.30000000000000004 to read back
    // unchanged.
    vehicles[4].last.lon = 0.1 + 0.2;
    vehicles[5].reportsToday = 0;
    // 2^40 is 1099511627776, too large for 32 bits yet exact in a double.
    vehicles[6].reportsToday = qint64(1) << 40;
    vehicles[0].last.station = QStringLiteral("north \"mast\"");
    vehicles[0].last.field5 = everyControl;
    const QHash<int, QString> names = {{1, QStringLiteral("Ambulance \"1\"")},
                                       {4, QStringLiteral("Båt\n4")}};

    // Seven rows, none and one: the separators between rows and the form of an empty array are
    // compared too.
    for (const auto& list : {vehicles, QList<VehicleNow>{}, vehicles.mid(0, 1)}) {
        const QByteArray expected =
            QJsonDocument(vehiclesJson(list, names)).toJson(QJsonDocument::Indented);
        EXPECT_EQ(vehiclesJsonText(list, names).toStdString(), expected.toStdString());
    }
}

} // namespace
