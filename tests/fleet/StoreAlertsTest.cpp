// The alerts' tables, run against SQLite and PostgreSQL alike: events once per report, kind and
// detail, acknowledgement, fences, and the vehicles' alert states across a reopening.

#include "fleet/core/DatabaseLocation.h"
#include "tests/fleet/support/FleetTestSupport.h"

#include <QJsonDocument>

using namespace fleet;

namespace {

// A fixed UTC instant that the events' times are offset from, so expected times compare exactly
// whatever the machine's clock or time zone.
const QDateTime kNoon(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);

// Builds an event at kNoon plus the given minutes; a negative number lies before it. The report
// number, kind and detail decide whether two events count as the same one, so tests vary these to
// get separate rows.
AlertEvent event(qint64 report, const QString& kind, const QString& detail, int minute = 0,
                 int vehicle = 7)
{
    AlertEvent e;
    e.time = kNoon.addSecs(minute * 60);
    e.vehicle = vehicle;
    e.station = QStringLiteral("desk");
    e.kind = kind;
    e.detail = detail;
    e.lat = 60.39;
    e.lon = 5.32;
    e.report = report;
    return e;
}

// GeoJSON puts longitude first and closes a ring by repeating its first point, so this is the area
// from 5 to 5.1 east and 60 to 60.1 north.
Fence square(const QString& name)
{
    return fenceFromGeometry(
               QJsonDocument::fromJson(R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],)"
                                       R"([5.1,60.1],[5,60.1],[5,60]]]})")
                   .object(),
               name, QStringLiteral("#112233"))
        .value();
}

// Each test body runs once per database kind, on the store made in SetUp. The helpers go through
// store(), which dereferences t->store, so they can't be used once a test has reset that pointer.
class StoreAlerts : public testing::TestWithParam<StoreKind>
{
protected:
    void SetUp() override
    {
        t = makeTestStore(GetParam());
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise
        // dereference the null pointer.
        ASSERT_TRUE(t);
    }
    Store& store() { return *t->store; }
    // Returns the events with their ids, in the order they were passed in. A failed write is
    // recorded without stopping the test, and the caller then gets an empty list.
    QList<AlertEvent> write(const QList<AlertEvent>& events,
                            const QList<VehicleAlertState>& states = {},
                            const QList<int>& forgotten = {})
    {
        const auto r = store().writeAlerts(events, states, forgotten);
        EXPECT_TRUE(r.ok()) << r.failure().description.toStdString();
        return r.valueOr({});
    }
    // Keeps the order of the query, so comparing the result checks sorting as well as content. An
    // event without detail shows as its kind and a bare colon, such as "offline:".
    QStringList kindsOf(const EventQuery& q)
    {
        QStringList out;
        for (const AlertEvent& e : store().events(q).valueOr({}))
            out.append(e.kind + QLatin1Char(':') + e.detail);
        return out;
    }

    std::unique_ptr<TestStore> t;
};

TEST_P(StoreAlerts, anEventIsStoredOncePerReportKindAndDetailAndReadNewestFirst)
{
    // The first two events share report 10 and differ in kind, so both are stored.
    const QList<AlertEvent> first =
        write({event(10, "geofence-enter", "Depot", 0), event(10, "status", "Alarm", 0),
               event(11, "geofence-exit", "Depot", 5), event(12, "offline", "", 9)});
    ASSERT_EQ(first.size(), 4);
    EXPECT_GT(first[0].id, 0);
    EXPECT_LT(first[0].id, first[2].id);
    // The same events again (a second service, a restart): the ids of the stored ones.
    const QList<AlertEvent> again =
        write({event(10, "geofence-enter", "Depot", 0), event(10, "geofence-enter", "Yard", 0)});
    // Depot matches a stored event in report, kind and detail and gets its old id back; Yard
    // differs in the detail alone and becomes a new row.
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again[0].id, first[0].id);
    EXPECT_NE(again[1].id, first[0].id);
    // Three events share minute 0, and among those the one stored last comes first: Yard, then the
    // status, then Depot.
    EXPECT_EQ(kindsOf({}), (QStringList{"offline:", "geofence-exit:Depot", "geofence-enter:Yard",
                                        "status:Alarm", "geofence-enter:Depot"}));

    struct Case
    {
        const char* what;
        EventQuery query;
        QStringList expected;
    };
    EventQuery window;
    // The window runs from 12:01 to 12:05. The exit at minute 5 lies exactly on its upper end and
    // is included; the events at minute 0 and minute 9 fall outside.
    window.from = kNoon.addSecs(60);
    window.to = kNoon.addSecs(5 * 60);
    EventQuery kinds;
    kinds.kinds = {QStringLiteral("geofence-enter"), QStringLiteral("offline")};
    EventQuery limited;
    limited.limit = 2;
    const Case cases[] = {
        {"a window, both ends inclusive", window, {"geofence-exit:Depot"}},
        {"two kinds", kinds, {"offline:", "geofence-enter:Yard", "geofence-enter:Depot"}},
        {"the newest two", limited, {"offline:", "geofence-exit:Depot"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kindsOf(c.query), c.expected) << c.what;
}

TEST_P(StoreAlerts, acknowledgingRecordsWhoAndWhenOnceOneOrAllUpToAnEvent)
{
    // The four events differ in their report numbers, without which they would be stored as one.
    const QList<AlertEvent> e = write({event(1, "offline", "", 0), event(2, "offline", "", 1),
                                       event(3, "offline", "", 2), event(4, "offline", "", 3)});
    const QDateTime at = kNoon.addSecs(3600);
    // With false the call concerns this one event. The result is the number of events newly
    // acknowledged, hence 0 for the second attempt.
    EXPECT_EQ(store().acknowledge(e[1].id, false, QStringLiteral("north"), at).value(), 1);
    EXPECT_EQ(store().acknowledge(e[1].id, false, QStringLiteral("south"), at.addSecs(1)).value(),
              0)
        << "an acknowledged event keeps who acknowledged it first";
    // With true it covers the events up to and including this one. The second is already
    // acknowledged, so the first and third are counted, and the fourth stays open.
    EXPECT_EQ(store().acknowledge(e[2].id, true, QStringLiteral("south"), at.addSecs(2)).value(),
              2);
    EXPECT_EQ(store().unacknowledgedCount().value(), 1);
    // Events are read newest first while e is in writing order, so they are looked up by id.
    QHash<qint64, AlertEvent> byId;
    const QList<AlertEvent> all = store().events({}).valueOr({});
    for (const AlertEvent& x : all)
        byId.insert(x.id, x);
    EXPECT_EQ(byId[e[1].id].ackedBy, QStringLiteral("north"));
    EXPECT_EQ(byId[e[1].id].ackedAt, at);
    EXPECT_EQ(byId[e[0].id].ackedBy, QStringLiteral("south"));
    EXPECT_EQ(byId[e[2].id].ackedAt, at.addSecs(2));
    EXPECT_FALSE(byId[e[3].id].ackedAt.has_value());
    EventQuery open;
    open.unacknowledgedOnly = true;
    EXPECT_EQ(kindsOf(open), QStringList{"offline:"});
}

TEST_P(StoreAlerts, alertStatesComeBackWithTheLastPositionAfterReopening)
{
    // The state written below sets no last report, arrival or coordinates; the ones checked at the
    // end come from this stored position.
    ASSERT_TRUE(store().write({{makePosition(7, kNoon, 60.5, 5.5), {}}}, {}).ok());
    VehicleAlertState s;
    s.vehicle = 7;
    s.inside = {3, 12};
    s.status6 = QStringLiteral("SB");
    s.speeding = true;
    s.liveness = Liveness::Stale;
    VehicleAlertState gone;
    gone.vehicle = 8;
    write({}, {s, gone});
    // Vehicle 8's state is stored by one write and forgotten by the next, so just vehicle 7 may
    // come back.
    write({}, {}, {8});
    const auto location = parseDatabaseLocation(t->dbArgument).value();
    // Closes the first store before the second opens, so the states must come from the database
    // and not from memory.
    t->store.reset();
    auto reopened = Store::open(location);
    ASSERT_TRUE(reopened.ok());
    const auto states = reopened.value()->alertStates(1000);
    ASSERT_TRUE(states.ok()) << states.failure().description.toStdString();
    ASSERT_EQ(states.value().size(), 1);
    const VehicleAlertState& back = states.value()[0];
    EXPECT_EQ(back.inside, (QList<qint64>{3, 12}));
    EXPECT_EQ(back.status6, QStringLiteral("SB"));
    EXPECT_TRUE(back.speeding);
    EXPECT_EQ(back.liveness, Liveness::Stale);
    EXPECT_GT(back.lastReport, 0);
    EXPECT_EQ(back.lastArrivalMs, kNoon.toMSecsSinceEpoch());
    EXPECT_EQ(back.lat, 60.5);
}

TEST_P(StoreAlerts, fencesAreAddedChangedAndDeletedAndEachChangeIsCounted)
{
    // The starting version is read instead of assumed, and the later checks count from it.
    const qint64 v0 = store().fencesVersion().value();
    const Result<Fence> added = store().saveFence(square(QStringLiteral("Depot")));
    ASSERT_TRUE(added.ok()) << added.failure().description.toStdString();
    EXPECT_GT(added.value().id, 0);
    // The copy carries the id the store gave out, which makes the next save change that fence
    // instead of adding another.
    Fence changed = added.value();
    changed.name = QStringLiteral("Depot north");
    changed.colour.clear();
    ASSERT_TRUE(store().saveFence(changed).ok());
    const Result<Fence> circle = store().saveFence(
        fenceFromGeometry(
            QJsonDocument::fromJson(R"({"type":"Point","coordinates":[5.3,60.4],"radius_m":250})")
                .object(),
            QStringLiteral("Yard"), {})
            .value());
    ASSERT_TRUE(circle.ok());
    const QList<Fence> fences = store().fences().valueOr({});
    ASSERT_EQ(fences.size(), 2);
    EXPECT_EQ(fences[0].name, QStringLiteral("Depot north"));
    EXPECT_EQ(fences[0].toGeoJson().value("geometry"), changed.toGeoJson().value("geometry"));
    EXPECT_EQ(fences[1].radiusM, 250);
    // Three saves succeeded: Depot added, Depot renamed, Yard added.
    EXPECT_EQ(store().fencesVersion().value(), v0 + 3);

    Fence unknown = changed;
    // An id that is set but not in the store is refused, not taken as a new fence.
    unknown.id = 999;
    const Result<Fence> refused = store().saveFence(unknown);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().code, kRecordsRefused);
    Fence crossing = changed;
    // The corners are out of order, so the ring crosses itself: the edge from (5, 60) to (5.1,
    // 60.1) meets the one from (5.1, 60) to (5, 60.1) in the middle.
    crossing.rings = {{QPointF(5, 60), QPointF(5.1, 60.1), QPointF(5.1, 60), QPointF(5, 60.1)}};
    EXPECT_EQ(store().saveFence(crossing).failure().code, kRecordsRefused);

    EXPECT_TRUE(store().deleteFence(circle.value().id).value());
    // Deleting a fence that is already gone succeeds with false.
    EXPECT_FALSE(store().deleteFence(circle.value().id).value());
    EXPECT_EQ(store().fences().value().size(), 1);
    // One more than before: neither the two refused saves nor the second deletion counts as a
    // change.
    EXPECT_EQ(store().fencesVersion().value(), v0 + 4);
}

TEST_P(StoreAlerts, twoServicesWritingTheSameEventStoreItOnce)
{
    const auto location = parseDatabaseLocation(t->dbArgument).value();
    // A second store on the same database stands in for another service, while the fixture's own
    // store stays open.
    auto other = Store::open(location);
    ASSERT_TRUE(other.ok());
    const QList<AlertEvent> mine = write({event(5, "stale", "")});
    const auto theirs = other.value()->writeAlerts({event(5, "stale", "")}, {}, {});
    ASSERT_TRUE(theirs.ok()) << theirs.failure().description.toStdString();
    // The later writer gets the id of the event already stored, not an error.
    EXPECT_EQ(theirs.value()[0].id, mine[0].id);
    EXPECT_EQ(store().events({}).value().size(), 1);
}

TEST_P(StoreAlerts, oldEventsGoInSteps)
{
    // The offsets are minutes, so the events lie three days before kNoon, two days before it, and
    // at kNoon itself.
    write({event(1, "stale", "", -3 * 24 * 60), event(2, "stale", "", -2 * 24 * 60),
           event(3, "stale", "", 0)});
    // The cutoff is one day before kNoon and the second argument limits a call to one event. Two
    // old events therefore take two calls, and a result of 0 tells the caller that nothing is left
    // to delete.
    EXPECT_EQ(store().deleteEventsBefore(kNoon.addDays(-1), 1).value(), 1);
    EXPECT_EQ(store().deleteEventsBefore(kNoon.addDays(-1), 1).value(), 1);
    EXPECT_EQ(store().deleteEventsBefore(kNoon.addDays(-1), 1).value(), 0);
    EXPECT_EQ(store().events({}).value().size(), 1);
}

// Runs the whole suite against both databases, with storeKindName supplying the suffix that tells
// the runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreAlerts,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgresql), storeKindName);

} // namespace
