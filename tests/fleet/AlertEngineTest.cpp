/*
 * Checks fence geometry first and then the alert engine, in memory and without real clocks. Places
 * are given in metres from a reference point and turned into degrees, so that distances and
 * margins can be read straight from the numbers. A Harness feeds an engine one report at a time,
 * or lets it tick, and turns the events raised into short texts that are compared as whole lists,
 * so an extra event fails a test just as a missing one does. Fences are set before the reports
 * that should be measured against them.
 */
#include "fleet/alerts/AlertEngine.h"

#include "fleet/alerts/Geofence.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace fleet;

namespace {

// Metres to degrees near Bergen (latitude 60.39): a degree of latitude is 111,320 m, one of
// longitude half of that.
constexpr double kLat0 = 60.39, kLon0 = 5.32;
constexpr double kDegLat = 1.0 / 111'320.0;
// The cosine of 60.39 degrees is about 0.494, so a degree of longitude is some 55,000 m here and
// 1000 m east is about 0.018 degrees.
const double kDegLon = kDegLat / std::cos(kLat0 * M_PI / 180);

// A point x metres east and y metres north of the reference.
QPointF at(double x, double y)
{
    // Longitude is x and latitude is y, so callers that need latitude first pass at(...).y()
    // before at(...).x().
    return QPointF(kLon0 + x * kDegLon, kLat0 + y * kDegLat);
}

// (x0, y0) is the south-west corner. The outline is the first ring and the holes follow it; the
// first corner is not repeated at the end.
Fence square(qint64 id, const QString& name, double x0, double y0, double side,
             QList<QList<QPointF>> holes = {})
{
    Fence f;
    f.id = id;
    f.name = name;
    f.rings = {{at(x0, y0), at(x0 + side, y0), at(x0 + side, y0 + side), at(x0, y0 + side)}};
    f.rings.append(holes);
    return f;
}

Fence circle(qint64 id, const QString& name, double x, double y, double radius)
{
    Fence f;
    f.id = id;
    f.name = name;
    f.shape = Fence::Shape::Circle;
    f.centre = at(x, y);
    f.radiusM = radius;
    return f;
}

// The engine's clocks are lambdas over this object's own fields, so a Harness must stay where it
// was built: in a copy, the engine would go on reading the first object's clocks. Time stands
// still until a test moves mono or wall, and the two move independently. Both are declared before
// the engine so that they hold their values when it is constructed.
struct Harness
{
    qint64 mono = 1'000'000;
    qint64 wall = 1'798'000'000'000;
    qint64 nextId = 1;
    AlertEngine engine;

    // The default bound is far above what these tests need, so states are dropped only where a
    // test passes a small one.
    explicit Harness(AlertRules rules = {}, qsizetype maxStates = 100'000)
        : engine(
              std::move(rules), maxStates, [this] { return mono; }, [this] { return wall; })
    {
    }

    // One report of vehicle at (x, y) metres from the reference; the kinds and details raised.
    QStringList report(int vehicle, double x, double y, int field2 = 0, const QString& f5 = {},
                       const QString& f6 = {})
    {
        Position p;
        p.id = nextId++;
        p.vehicle = vehicle;
        const QPointF where = at(x, y);
        p.lat = where.y();
        p.lon = where.x();
        p.field2 = field2;
        p.field5 = f5;
        p.field6 = f6;
        p.station = QStringLiteral("desk");
        // The arrival time follows the wall clock, while silence is measured on mono, as the stale
        // and offline test shows.
        p.arrival = QDateTime::fromMSecsSinceEpoch(wall, Qt::UTC);
        QList<AlertEvent> events;
        engine.take({p}, &events);
        return describe(events);
    }
    QStringList tick()
    {
        QList<AlertEvent> events;
        engine.tick(&events);
        return describe(events);
    }
    static QStringList describe(const QList<AlertEvent>& events)
    {
        QStringList out;
        // An event without a detail gives its kind alone, such as "stale"; others read
        // "geofence-enter Depot".
        for (const AlertEvent& e : events)
            out.append(e.detail.isEmpty() ? e.kind : e.kind + QLatin1Char(' ') + e.detail);
        return out;
    }
};

} // namespace

TEST(Geofence, refusesOutlinesItCannotUseWithAReason)
{
    struct Case
    {
        const char* what;
        const char* geometry;
        const char* reason; // a part of the refusal; null: accepted
    };
    // The first square repeats its first corner at the end and the second does not; both forms are
    // accepted. "Two corners" has three positions, but the last one closes the ring. "Corners on a
    // line" is refused as folding back because its closing edge runs over the others. The circle
    // near the antimeridian is caught by its radius: at latitude 60, 5000 m is about 0.09 degrees,
    // which takes 179.99 past 180.
    const Case cases[] = {
        {"a square",
         R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.1,60.1],[5,60.1],[5,60]]]})",
         nullptr},
        {"a square with a hole",
         R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.1,60.1],[5,60.1]],[[5.02,60.02],[5.05,60.02],[5.05,60.05]]]})",
         nullptr},
        {"a bow tie", R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60.1],[5.1,60],[5,60.1]]]})",
         "crosses itself"},
        {"an outline that folds back",
         R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.05,60],[5.05,60.1]]]})",
         "folds back"},
        {"a hole across the outline",
         R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.1,60.1],[5,60.1]],[[5.05,60.05],[5.2,60.05],[5.2,60.06]]]})",
         "hole 1 crosses the outline"},
        {"a hole outside",
         R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.1,60.1],[5,60.1]],[[6,61],[6.1,61],[6.1,61.1]]]})",
         "outside the outline"},
        {"two corners", R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5,60]]]})",
         "fewer than three"},
        {"corners on a line", R"({"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.2,60]]]})",
         "folds back"},
        {"across the antimeridian",
         R"({"type":"Polygon","coordinates":[[[179.9,60],[-179.9,60],[-179.9,60.1],[179.9,60.1]]]})",
         "antimeridian"},
        {"a circle across the antimeridian",
         R"({"type":"Point","coordinates":[179.99,60],"radius_m":5000})", "antimeridian"},
        {"a circle", R"({"type":"Point","coordinates":[5.3,60.4],"radius_m":500})", nullptr},
        {"a circle without radius", R"({"type":"Point","coordinates":[5.3,60.4]})", "radius_m"},
        {"a line", R"({"type":"LineString","coordinates":[[5,60],[5.1,60]]})", "not LineString"},
    };
    for (const Case& c : cases) {
        const QJsonObject geometry = QJsonDocument::fromJson(c.geometry).object();
        const Result<Fence> fence = fenceFromGeometry(geometry, QStringLiteral("F"), QString());
        if (!c.reason) {
            // The streamed text is evaluated only when the check fails, so failure() is not called
            // on an accepted fence.
            EXPECT_TRUE(fence.ok()) << c.what << ": " << fence.failure().description.toStdString();
            continue;
        }
        ASSERT_FALSE(fence.ok()) << c.what;
        EXPECT_TRUE(fence.failure().description.contains(QLatin1String(c.reason)))
            << c.what << ": " << fence.failure().description.toStdString();
    }
    // The geometry is the square accepted above, so these two refusals come from the blank name
    // and from a colour that is not usable.
    EXPECT_FALSE(fenceFromGeometry(QJsonDocument::fromJson(cases[0].geometry).object(),
                                   QStringLiteral(" "), QString())
                     .ok());
    EXPECT_FALSE(fenceFromGeometry(QJsonDocument::fromJson(cases[0].geometry).object(),
                                   QStringLiteral("F"), QStringLiteral("red"))
                     .ok());
}

TEST(Geofence, aFeatureGoesOutAsItCameIn)
{
    // The outline is closed and carries an id and a colour, all of which must come back.
    // QJsonObject comparison does not depend on the order of the keys.
    const QByteArray text =
        R"({"type":"Feature","id":7,"properties":{"name":"Depot","colour":"#aa3300"},)"
        R"("geometry":{"type":"Polygon","coordinates":[[[5,60],[5.1,60],[5.1,60.1],[5,60.1],[5,60]]]}})";
    const Result<Fence> fence = fenceFromGeoJson(QJsonDocument::fromJson(text).object());
    ASSERT_TRUE(fence.ok()) << fence.failure().description.toStdString();
    EXPECT_EQ(fence.value().id, 7);
    EXPECT_EQ(fence.value().toGeoJson(), QJsonDocument::fromJson(text).object());
    // No id and no colour are given, and the output must not invent them. The radius sits in the
    // properties here, whereas fenceFromGeometry takes it from the geometry object.
    const QByteArray round = R"({"type":"Feature","properties":{"name":"Yard","radius_m":250},)"
                             R"("geometry":{"type":"Point","coordinates":[5.3,60.4]}})";
    const Result<Fence> c = fenceFromGeoJson(QJsonDocument::fromJson(round).object());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value().radiusM, 250);
    EXPECT_EQ(c.value().toGeoJson(), QJsonDocument::fromJson(round).object());
}

TEST(Geofence, signedDistanceIsMetresToTheEdgeInsidePositive)
{
    // The nearest edge decides, holes included: (200, 500) is 200 m from both the west edge and
    // the hole, while (500, 500) is 100 m from the hole's edges and counts as outside. For the
    // circle of 300 m, a point 100 m from the centre gives 200 and one at 350 m gives -50.
    const FenceShape sq(
        square(1, "S", 0, 0, 1000, {{at(400, 400), at(600, 400), at(600, 600), at(400, 600)}}));
    EXPECT_NEAR(sq.signedDistanceM(at(200, 500).y(), at(200, 500).x()), 200, 0.5);
    EXPECT_NEAR(sq.signedDistanceM(at(-30, 500).y(), at(-30, 500).x()), -30, 0.5);
    EXPECT_NEAR(sq.signedDistanceM(at(500, 500).y(), at(500, 500).x()), -100, 0.5) << "in the hole";
    const FenceShape round(circle(2, "C", 0, 0, 300));
    EXPECT_NEAR(round.signedDistanceM(at(100, 0).y(), at(100, 0).x()), 200, 0.5);
    EXPECT_NEAR(round.signedDistanceM(at(0, -350).y(), at(0, -350).x()), -50, 0.5);
}

// A vehicle has to be 10 m past an edge before its membership changes. A first report at 12 m
// inside enters; -5, 5 and -9 m then leave it inside, since none is 10 m out. Swinging 8 m to
// either side never gets far enough to enter. In the circle of 100 m, the point (2000, 520) is 20
// m from the centre and so 80 m inside, and the points at 150 m are 50 m outside.
TEST(AlertEngine, tracksAgainstFencesRaiseEnterAndExitOnlyPastTheMargin)
{
    struct Case
    {
        const char* what;
        QList<QPointF> track; // metres from the reference
        QStringList expected;
    };
    // The square is 0..1000 m both ways with a hole at 400..600; the circle has 100 m around
    // (2000, 500). The margin is 10 m.
    const QList<Case> cases = {
        {"across the west edge and back",
         {{-50, 500}, {50, 500}, {-50, 500}},
         {"geofence-enter Square", "geofence-exit Square"}},
        {"along the west edge, 8 m either side",
         {{-8, 100}, {8, 200}, {-8, 300}, {8, 400}, {-8, 500}},
         {}},
        {"in by 12 m, then along the edge",
         {{12, 100}, {-5, 200}, {5, 300}, {-9, 400}},
         {"geofence-enter Square"}},
        {"into the hole and out of it",
         {{300, 500}, {500, 500}, {300, 500}},
         {"geofence-enter Square", "geofence-exit Square", "geofence-enter Square"}},
        {"through the circle",
         {{1850, 500}, {2000, 520}, {2150, 500}},
         {"geofence-enter Yard", "geofence-exit Yard"}},
        {"a jump from inside to far away",
         {{100, 100}, {50'000, 50'000}},
         {"geofence-enter Square", "geofence-exit Square"}},
    };
    AlertRules rules;
    rules.fenceMarginM = 10;
    for (const Case& c : cases) {
        // A new engine for each case, so that vehicle 5 starts without a membership left by the
        // case before.
        Harness h(rules);
        h.engine.setFences({square(1, "Square", 0, 0, 1000,
                                   {{at(400, 400), at(600, 400), at(600, 600), at(400, 600)}}),
                            circle(2, "Yard", 2000, 500, 100)});
        QStringList got;
        for (const QPointF& p : c.track)
            got += h.report(5, p.x(), p.y());
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// The fence keeps id 1 throughout, so the engine can relate the old membership to the new shape.
// Changing the fences raises nothing by itself; the events come with the next report.
TEST(AlertEngine, aFenceChangedWhileInsideIsMeasuredAnewAtTheNextReport)
{
    Harness h;
    h.engine.setFences({square(1, "Depot", 0, 0, 1000)});
    EXPECT_EQ(h.report(3, 500, 500), QStringList{"geofence-enter Depot"});
    h.engine.setFences({square(1, "Depot", 0, 0, 2000)}); // larger: still inside
    EXPECT_EQ(h.report(3, 600, 600), QStringList{});
    h.engine.setFences({square(1, "Depot", 5000, 5000, 1000)}); // moved away
    // The vehicle has not moved since the last report: the exit comes from the fence having moved.
    EXPECT_EQ(h.report(3, 600, 600), QStringList{"geofence-exit Depot"});
    h.engine.setFences({square(1, "Depot", 0, 0, 1000)});
    EXPECT_EQ(h.report(3, 600, 600), QStringList{"geofence-enter Depot"});
    h.engine.setFences({}); // deleted: no longer inside, and no event for it
    EXPECT_EQ(h.report(3, 600, 600), QStringList{});
    EXPECT_TRUE(h.engine.state(3)->inside.isEmpty());
}

// The first engine's changed state is handed to a second one, as happens across a restart. What
// was already raised stays quiet, yet its end is still reported, which shows that the state was
// really taken over.
TEST(AlertEngine, aRestoredStateRaisesNothingAgain)
{
    AlertRules rules;
    rules.status6 = {{QStringLiteral("SB"), QStringLiteral("Alarm"), QStringLiteral("#ff0000")}};
    Harness first(rules);
    first.engine.setFences({square(1, "Depot", 0, 0, 1000)});
    // For one report, status events come before fence events.
    EXPECT_EQ(first.report(3, 500, 500, 0, {}, QStringLiteral("SB")),
              (QStringList{"status Alarm (Status 2 SB)", "geofence-enter Depot"}));
    const AlertEngine::Changes changes = first.engine.takeChanges();
    ASSERT_EQ(changes.states.size(), 1);

    Harness second(rules);
    // The second Harness starts its monotonic clock at the same value as the first, so only the
    // wall clock shows that time has passed.
    second.wall = first.wall + 10'000; // ten seconds later
    second.engine.setFences({square(1, "Depot", 0, 0, 1000)});
    second.engine.restore(changes.states);
    EXPECT_EQ(second.report(3, 510, 500, 0, {}, QStringLiteral("SB")), QStringList{});
    // Field 6 is empty here, so the status ends. The detail names the value that had matched, SB,
    // and not the present one.
    EXPECT_EQ(second.report(3, -500, 500),
              (QStringList{"status-end Alarm (Status 2 SB)", "geofence-exit Depot"}));
}

// Values are matched with surrounding spaces removed but with case respected: " SB " continues the
// alarm, while "p" and "sd" end theirs. When one matching value replaces another, the end of the
// old comes before the start of the new. Field 5 has no name in these rules and appears as "Status
// 1".
TEST(AlertEngine, statusValuesRaiseAnEventWhenTheyStartAndStopMatching)
{
    AlertRules rules;
    rules.fields.field6Name = QStringLiteral("Mode");
    rules.status6 = {{QStringLiteral("SB"), QStringLiteral("Alarm"), {}},
                     {QStringLiteral("SD"), QStringLiteral("SD"), {}}};
    rules.status5 = {{QStringLiteral("P"), QStringLiteral("Panic"), {}}};
    Harness h(rules);
    const QList<std::pair<QStringList, QStringList>> steps = {
        {{"A", "x"}, {}},
        {{"A", "SB"}, {"status Alarm (Mode SB)"}},
        {{"A", " SB "}, {}},
        {{"A", "SD"}, {"status-end Alarm (Mode SB)", "status SD (Mode SD)"}},
        {{"P", "SD"}, {"status Panic (Status 1 P)"}},
        {{"p", "sd"}, {"status-end Panic (Status 1 P)", "status-end SD (Mode SD)"}},
    };
    for (const auto& [fields, expected] : steps)
        EXPECT_EQ(h.report(9, 0, 0, 0, fields[0], fields[1]), expected)
            << fields.join(',').toStdString();
}

// The two thresholds keep a speed near the limit from raising events over and over. An event
// starts above 80, so 80 itself does not count, and ends below 90 % of it, 72, so 75 and 72 do not
// end it but 71 does. After that 79 is still quiet and 90 starts a new one.
TEST(AlertEngine, speedStartsAboveTheLimitAndEndsBelowItsShare)
{
    AlertRules rules;
    rules.fields.field2IsSpeed = true;
    rules.fields.field2Unit = QStringLiteral("km/h");
    rules.speedLimit = 80;
    rules.speedEndPercent = 90;
    Harness h(rules);
    const QList<std::pair<int, QStringList>> steps = {
        {70, {}},
        {80, {}},
        {81, {"speed 81 km/h (limit 80 km/h)"}},
        {95, {}},
        {75, {}},
        {72, {}},
        {71, {"speed-end 71 km/h (limit 80 km/h)"}},
        {79, {}},
        {90, {"speed 90 km/h (limit 80 km/h)"}},
    };
    for (const auto& [speed, expected] : steps)
        EXPECT_EQ(h.report(4, 0, 0, speed), expected) << speed;

    // The first Harness holds its own copy of the rules, so this change affects just the engine
    // built next.
    rules.fields.field2IsSpeed = false; // field 2 is something else: no speed events
    Harness other(rules);
    EXPECT_EQ(other.report(4, 0, 0, 500), QStringList{});
}

TEST(AlertEngine, aSilentVehicleGoesStaleThenOfflineOnceAndLiveWhenItReports)
{
    AlertRules rules;
    rules.staleMinutes = 1;
    rules.offlineMinutes = 3;
    Harness h(rules);
    EXPECT_EQ(h.report(2, 0, 0), QStringList{});
    QList<AlertEvent> events;
    // tick returns the milliseconds until the next change is due, here the full stale time of one
    // minute.
    EXPECT_EQ(h.engine.tick(&events), 60'000);
    h.mono += 59'999;
    h.wall += 3'600'000; // the wall clock stepped an hour: nothing follows from it
    EXPECT_EQ(h.tick(), QStringList{});
    h.mono += 1;
    EXPECT_EQ(h.tick(), QStringList{"stale"});
    EXPECT_EQ(h.tick(), QStringList{});
    // 60,000 ms have passed already, so this makes 180,000 ms, exactly the three minutes for
    // offline.
    h.mono += 120'000;
    EXPECT_EQ(h.tick(), QStringList{"offline"});
    h.mono += 600'000;
    EXPECT_EQ(h.tick(), QStringList{});
    EXPECT_EQ(h.report(2, 0, 0), QStringList{"live"});
    EXPECT_EQ(h.report(2, 0, 0), QStringList{});
    // Straight to offline when the silence passed both at once (a service that was stopped).
    h.mono += 10 * 60'000;
    EXPECT_EQ(h.tick(), QStringList{"offline"});
}

TEST(AlertEngine, theStatesAreBoundedForgettingTheVehicleHeardLeastLately)
{
    // The bound of 4 counts vehicles and fence memberships together: vehicle 1 takes two, vehicles
    // 2 and 3 one each. Vehicle 4 would make five, so vehicle 1 goes along with its membership.
    // stateCount counts vehicles alone, hence 3.
    Harness h({}, 4);
    h.engine.setFences({square(1, "Depot", 0, 0, 1000)});
    h.report(1, 500, 500); // a state and a membership
    // Each report needs a later time than the one before, or there would be no vehicle heard least
    // lately.
    h.mono += 1;
    h.report(2, 5000, 5000);
    h.mono += 1;
    h.report(3, 5000, 5000); // 1 + 1 + 1 + 1 membership: full
    EXPECT_EQ(h.engine.stateCount(), 3);
    h.mono += 1;
    h.report(4, 5000, 5000);
    EXPECT_FALSE(h.engine.state(1).has_value()) << "the one heard least lately goes";
    EXPECT_EQ(h.engine.takeChanges().forgotten, QList<int>{1});
    EXPECT_EQ(h.report(1, 500, 500), QStringList{"geofence-enter Depot"})
        << "a forgotten vehicle starts anew";
}
