/*
 * Makes what the fleet tests start from: an opened store, where the two kinds differ only in how
 * the database argument is made before it is parsed and opened alike, and a position filled with
 * fixed sample values.
 */
#include "tests/fleet/support/FleetTestSupport.h"

#include "tests/fleet/support/PgCluster.h"
#include "fleet/core/DatabaseLocation.h"

std::unique_ptr<TestStore> makeTestStore(StoreKind kind)
{
    auto t = std::make_unique<TestStore>();
    if (kind == StoreKind::Sqlite) {
        t->dbArgument = t->dir.filePath(QStringLiteral("fleet.sqlite"));
    } else {
        PgCluster* cluster = PgCluster::shared();
        if (!cluster) {
            // A missing server fails the test here; the caller gets null and must check for it.
            ADD_FAILURE() << "no PostgreSQL server: " << PgCluster::why().toStdString();
            return nullptr;
        }
        t->dbArgument = cluster->createDatabase();
    }
    const auto location = fleet::parseDatabaseLocation(t->dbArgument);
    EXPECT_TRUE(location.ok());
    if (!location)
        return nullptr;
    auto store = fleet::Store::open(location.value());
    EXPECT_TRUE(store.ok()) << (store ? "" : store.failure().description.toStdString());
    if (!store)
        return nullptr;
    t->store = std::move(const_cast<std::unique_ptr<fleet::Store>&>(store.value()));
    return t;
}

fleet::Position makePosition(int vehicle, const QDateTime& arrivalUtc, double lat, double lon,
                             const QString& station)
{
    fleet::Position p;
    p.arrival = arrivalUtc;
    // The day is the local date of the arrival: 23:30 UTC falls on the next day in a zone one hour
    // ahead.
    p.day = arrivalUtc.toLocalTime().date();
    p.station = station;
    p.vehicle = vehicle;
    p.lat = lat;
    p.lon = lon;
    p.field2 = 5;
    p.field5 = QStringLiteral("A");
    p.field6 = QStringLiteral("x3");
    p.text = QStringLiteral("hello");
    p.raw = QByteArray("raw\r\n");
    return p;
}
