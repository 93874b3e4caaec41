// A vehicle's age since its last arrival: from the monotonic clock for vehicles heard since the
// start, whatever the time stamps say; from the wall clock for the others.
#include "fleet/http/ArrivalAges.h"

#include <QDateTime>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

QJsonObject vehicle(int number, const QDateTime& lastSeen)
{
    return QJsonObject{{QStringLiteral("vehicle"), number},
                       {QStringLiteral("last_seen"),
                        lastSeen.isValid() ? QJsonValue(lastSeen.toUTC().toString(Qt::ISODateWithMs))
                                           : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("state"), QStringLiteral("offline")}};
}

TEST(ArrivalAges, aVehicleHeardNowIsLiveWhateverItsTimeStampSays)
{
    ArrivalAges ages;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Position heard;
    heard.vehicle = 7;
    heard.arrival = now.addSecs(-3 * 3600); // the clock was stepped back three hours
    Position untimed;
    untimed.vehicle = 9; // from an old log: no time, says nothing of now
    ages.seen({heard, untimed});

    QJsonArray vehicles{vehicle(7, *heard.arrival), vehicle(8, now.addSecs(-10 * 60)),
                        vehicle(9, QDateTime()), vehicle(10, now.addSecs(-2 * 3600))};
    ages.apply(vehicles, 5, 60);
    auto field = [&](int i, const char* key) { return vehicles[i].toObject().value(QLatin1String(key)); };
    EXPECT_EQ(field(0, "state").toString(), QStringLiteral("live"));
    EXPECT_LT(field(0, "age_ms").toDouble(), 60'000);
    EXPECT_EQ(field(1, "state").toString(), QStringLiteral("stale")); // from the wall clock
    EXPECT_NEAR(field(1, "age_ms").toDouble(), 600'000, 60'000);
    EXPECT_TRUE(field(2, "age_ms").isNull());
    EXPECT_EQ(field(2, "state").toString(), QStringLiteral("offline"));
    EXPECT_EQ(field(3, "state").toString(), QStringLiteral("offline"));
}

} // namespace
