/*
 * Reads, checks and writes fences as GeoJSON, and measures how far a point lies inside or outside
 * one. JSON goes through fenceFromGeoJson or fenceFromGeometry, which strip the closing corner of
 * each ring and return a fence only once validFence has accepted it. FenceShape then projects the
 * fence onto a flat plane in metres around its middle, where signedDistanceM measures. Points hold
 * longitude in x and latitude in y throughout, and the first ring is the outline, with the others
 * as holes.
 */
#include "fleet/alerts/Geofence.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace fleet {

namespace {

// Taken for a degree of latitude everywhere; longitude is scaled by the cosine of the latitude.
// FenceIndex.cpp has its own copy, which must stay equal, or its widened boxes would no longer fit
// the distances measured here.
constexpr double kMetresPerDegree = 111'320.0;
// Beyond these the flat measure is too far from the globe's for a margin of metres.
constexpr double kMaxSpanDegrees = 20.0;
constexpr double kMaxRadiusM = 1'000'000.0;
// Keeps the cosine of the latitude at 0.087 or more, so the divisions by the longitude scale do
// not blow up near a pole.
constexpr double kMaxLatitude = 85.0;
// A fence is tested against every report near it: its corners are bounded.
constexpr qsizetype kMaxCorners = 2'000;
constexpr qsizetype kMaxNameLength = 200;

Failure refused(const QString& why)
{
    return Failure{ErrorCode::InvalidPropertyValue, why};
}

// Above zero when b lies to the left of the line from o to a, below zero to its right, zero when
// the three are in line. For o (0,0), a (1,0), b (0,1) it is 1.
double cross(const QPointF& o, const QPointF& a, const QPointF& b)
{
    return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

int sign(double v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// p lies on the segment a-b (collinear with it and within its box).
bool onSegment(const QPointF& a, const QPointF& b, const QPointF& p)
{
    return cross(a, b, p) == 0 && std::min(a.x(), b.x()) <= p.x() &&
           p.x() <= std::max(a.x(), b.x()) && std::min(a.y(), b.y()) <= p.y() &&
           p.y() <= std::max(a.y(), b.y());
}

// True also when the segments only touch. They cross when each has its ends on opposite sides of
// the other: for (0,0)-(2,2) and (0,2)-(2,0) the signs are 1, -1 and -1, 1. A zero sign means that
// an end lies on the other's line, and onSegment then decides whether it is within the segment.
bool segmentsMeet(const QPointF& a, const QPointF& b, const QPointF& c, const QPointF& d)
{
    const int d1 = sign(cross(a, b, c)), d2 = sign(cross(a, b, d));
    const int d3 = sign(cross(c, d, a)), d4 = sign(cross(c, d, b));
    if (d1 != d2 && d3 != d4 && d1 != 0 && d2 != 0 && d3 != 0 && d4 != 0)
        return true;
    return onSegment(a, b, c) || onSegment(a, b, d) || onSegment(c, d, a) || onSegment(c, d, b);
}

// Counts the edges met by a ray from p towards larger x; an odd count is inside, whichever way
// round the ring runs. In the square (0,0) to (4,4), the point (1,2) meets only the edge at x = 4
// and is inside, while (5,2) meets none.
bool insideRing(const QList<QPointF>& ring, const QPointF& p)
{
    bool inside = false;
    for (qsizetype i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const QPointF& a = ring[i];
        const QPointF& b = ring[j];
        // An end at exactly p's height counts as below, so a corner on the ray is not counted
        // twice. Level edges fail this test, which also keeps the division from having a zero
        // divisor.
        if ((a.y() > p.y()) != (b.y() > p.y()) &&
            p.x() < (b.x() - a.x()) * (p.y() - a.y()) / (b.y() - a.y()) + a.x())
            inside = !inside;
    }
    return inside;
}

double segmentDistance(const QPointF& p, const QPointF& a, const QPointF& b)
{
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double length2 = dx * dx + dy * dy;
    // t is the place along a-b nearest to p, 0 at a and 1 at b. For a (0,0), b (4,0), p (6,3) it
    // is 24/16 = 1.5, clamped to 1, so the distance is taken to b: about 3.6. An edge without
    // length is measured from a.
    double t = length2 > 0 ? ((p.x() - a.x()) * dx + (p.y() - a.y()) * dy) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double x = a.x() + t * dx - p.x(), y = a.y() + t * dy - p.y();
    return std::sqrt(x * x + y * y);
}

// A ring's corners without the closing repeat of the first and without repeats in a row.
QList<QPointF> openRing(const QList<QPointF>& ring)
{
    QList<QPointF> out;
    for (const QPointF& p : ring)
        if (out.isEmpty() || out.last() != p)
            out.append(p);
    // The other functions join the last corner to the first themselves. A closing repeat left in
    // would make an edge without length, which validFence would refuse as a fold.
    while (out.size() > 1 && out.first() == out.last())
        out.removeLast();
    return out;
}

std::optional<QList<QPointF>> ringFromJson(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    QList<QPointF> ring;
    for (const QJsonValue& corner : value.toArray()) {
        const QJsonArray pair = corner.toArray();
        // A corner that is not an array becomes an empty one and is refused here. Further numbers,
        // such as a height, are ignored.
        if (pair.size() < 2 || !pair[0].isDouble() || !pair[1].isDouble())
            return std::nullopt;
        ring.append(QPointF(pair[0].toDouble(), pair[1].toDouble()));
    }
    return ring;
}

QJsonArray ringJson(const QList<QPointF>& ring)
{
    QJsonArray out;
    for (const QPointF& p : ring)
        out.append(QJsonArray{p.x(), p.y()});
    if (!ring.isEmpty())
        out.append(QJsonArray{ring.first().x(), ring.first().y()}); // GeoJSON rings are closed
    return out;
}

} // namespace

// The form fenceFromGeometry reads back, with a circle's radius_m inside the geometry itself;
// toGeoJson moves it out.
QJsonObject Fence::geometryJson() const
{
    if (shape == Shape::Circle)
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("Point")},
                           {QStringLiteral("coordinates"), QJsonArray{centre.x(), centre.y()}},
                           {QStringLiteral("radius_m"), radiusM}};
    QJsonArray coordinates;
    for (const QList<QPointF>& ring : rings)
        coordinates.append(ringJson(ring));
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("Polygon")},
                       {QStringLiteral("coordinates"), coordinates}};
}

QJsonObject Fence::toGeoJson() const
{
    QJsonObject geometry = geometryJson();
    QJsonObject properties{{QStringLiteral("name"), name}};
    if (!colour.isEmpty())
        properties.insert(QStringLiteral("colour"), colour);
    // A GeoJSON Point has no radius of its own, so it travels in the properties, from where
    // fenceFromGeoJson puts it back.
    if (shape == Shape::Circle) {
        properties.insert(QStringLiteral("radius_m"), radiusM);
        geometry.remove(QStringLiteral("radius_m"));
    }
    QJsonObject feature{{QStringLiteral("type"), QStringLiteral("Feature")},
                        {QStringLiteral("properties"), properties},
                        {QStringLiteral("geometry"), geometry}};
    // Only ids from 1 up are written, matching what fenceFromGeoJson accepts.
    if (id > 0)
        feature.insert(QStringLiteral("id"), double(id));
    return feature;
}

Result<Fence> fenceFromGeometry(const QJsonObject& geometry, const QString& name,
                                const QString& colour)
{
    Fence fence;
    fence.name = name.trimmed();
    fence.colour = colour.trimmed();
    const QString type = geometry.value(QStringLiteral("type")).toString();
    // Coordinates that are missing or not an array read as an empty array: a circle is then
    // refused for its centre, a polygon by validFence for having no outline.
    const QJsonValue coordinates = geometry.value(QStringLiteral("coordinates"));
    if (type == QLatin1String("Point")) {
        const QJsonArray c = coordinates.toArray();
        const QJsonValue radius = geometry.value(QStringLiteral("radius_m"));
        if (c.size() < 2 || !c[0].isDouble() || !c[1].isDouble())
            return refused(QStringLiteral("a circle's centre wants [longitude, latitude]"));
        // A radius written as text, such as "500", is refused too.
        if (!radius.isDouble())
            return refused(QStringLiteral("a circle wants radius_m, its radius in metres"));
        fence.shape = Fence::Shape::Circle;
        fence.centre = QPointF(c[0].toDouble(), c[1].toDouble());
        fence.radiusM = radius.toDouble();
    } else if (type == QLatin1String("Polygon")) {
        fence.shape = Fence::Shape::Polygon;
        for (const QJsonValue& ringValue : coordinates.toArray()) {
            const std::optional<QList<QPointF>> ring = ringFromJson(ringValue);
            if (!ring)
                return refused(QStringLiteral("a polygon's rings want [longitude, latitude] "
                                              "pairs"));
            fence.rings.append(openRing(*ring));
        }
    } else {
        return refused(QStringLiteral("a fence is a Polygon or a Point with radius_m (a circle), "
                                      "not %1")
                           .arg(type.isEmpty() ? QStringLiteral("nothing") : type.left(40)));
    }
    if (MaybeFailure f = validFence(fence))
        return *f;
    return fence;
}

Result<Fence> fenceFromGeoJson(const QJsonObject& feature)
{
    const QJsonObject properties = feature.value(QStringLiteral("properties")).toObject();
    QJsonObject geometry = feature.value(QStringLiteral("geometry")).toObject();
    // A radius in the properties replaces one in the geometry.
    if (properties.contains(QStringLiteral("radius_m")))
        geometry.insert(QStringLiteral("radius_m"), properties.value(QStringLiteral("radius_m")));
    Result<Fence> fence =
        fenceFromGeometry(geometry, properties.value(QStringLiteral("name")).toString(),
                          properties.value(QStringLiteral("colour")).toString());
    if (!fence)
        return fence;
    Fence out = fence.value();
    const QJsonValue id = feature.value(QStringLiteral("id"));
    // Only whole numbers from 1 are taken: 7 is, while 7.5, 0 and the text "7" leave the fence's
    // id as it was, without a failure.
    if (id.isDouble() && id.toDouble() >= 1 && id.toDouble() == std::floor(id.toDouble()))
        out.id = qint64(id.toDouble());
    return out;
}

// Returns the first fault found, or nothing for a fence that may be used. The cheap checks come
// first, and the bound on corners must come before the comparison of every pair of edges: 2,000
// corners already make about two million pairs.
MaybeFailure validFence(const Fence& fence)
{
    if (fence.name.trimmed().isEmpty())
        return refused(QStringLiteral("a fence needs a name"));
    if (fence.name.size() > kMaxNameLength)
        return refused(
            QStringLiteral("a fence's name has at most %1 characters").arg(kMaxNameLength));
    static const QRegularExpression colour(QStringLiteral("^#[0-9a-fA-F]{6}$"));
    if (!fence.colour.isEmpty() && !colour.match(fence.colour).hasMatch())
        return refused(
            QStringLiteral("a colour is written #rrggbb, not %1").arg(fence.colour.left(20)));
    auto validCorner = [](const QPointF& p) {
        return std::isfinite(p.x()) && std::isfinite(p.y()) && p.x() >= -180 && p.x() <= 180 &&
               p.y() >= -kMaxLatitude && p.y() <= kMaxLatitude;
    };
    if (fence.shape == Fence::Shape::Circle) {
        if (!validCorner(fence.centre))
            return refused(QStringLiteral("a circle's centre must lie between latitudes -85 and "
                                          "85 and longitudes -180 and 180"));
        // Written as a negation so that a NaN radius is refused as well.
        if (!(fence.radiusM > 0) || fence.radiusM > kMaxRadiusM)
            return refused(QStringLiteral("a circle's radius is more than 0 and at most %1 m")
                               .arg(kMaxRadiusM, 0, 'f', 0));
        // Half the circle's width in degrees of longitude. At latitude 60 a radius of 111,320 m
        // gives 2 degrees, so a centre at longitude 179 would reach 181 and is refused.
        const double halfWidth =
            fence.radiusM / (kMetresPerDegree * std::cos(fence.centre.y() * M_PI / 180));
        if (fence.centre.x() - halfWidth < -180 || fence.centre.x() + halfWidth > 180)
            return refused(QStringLiteral("the circle crosses the antimeridian (longitude 180): "
                                          "draw it as two fences, one either side"));
        return std::nullopt;
    }
    if (fence.rings.isEmpty())
        return refused(QStringLiteral("a polygon needs an outline"));
    qsizetype corners = 0;
    for (qsizetype r = 0; r < fence.rings.size(); ++r) {
        const QList<QPointF>& ring = fence.rings[r];
        const QString which =
            r == 0 ? QStringLiteral("the outline") : QStringLiteral("hole %1").arg(r);
        if (ring.size() < 3)
            return refused(QStringLiteral("%1 has fewer than three corners").arg(which));
        corners += ring.size();
        for (qsizetype i = 0; i < ring.size(); ++i) {
            if (!validCorner(ring[i]))
                return refused(QStringLiteral("%1 has a corner outside latitudes -85 to 85 or "
                                              "longitudes -180 to 180")
                                   .arg(which));
            // An edge from 179 to -179 differs by 358 degrees: it is meant to go the short way,
            // over the antimeridian, which flat coordinates cannot show. The modulo includes the
            // edge that closes the ring.
            if (std::abs(ring[(i + 1) % ring.size()].x() - ring[i].x()) > 180)
                return refused(QStringLiteral("%1 crosses the antimeridian (longitude 180): draw "
                                              "it as two fences, one either side")
                                   .arg(which));
        }
    }
    if (corners > kMaxCorners)
        return refused(
            QStringLiteral("a fence has at most %1 corners, not %2").arg(kMaxCorners).arg(corners));
    QRectF box;
    for (const QPointF& p : fence.rings.first())
        box = box.isNull() ? QRectF(p, QSizeF(0, 0)) : box.united(QRectF(p, QSizeF(0, 0)));
    if (box.width() > kMaxSpanDegrees || box.height() > kMaxSpanDegrees)
        return refused(
            QStringLiteral("a fence spans at most %1 degrees either way").arg(kMaxSpanDegrees));

    // Every edge against every other: an outline crossing itself, or a hole crossing the
    // outline or another hole.
    struct Edge
    {
        qsizetype ring, index;
        QPointF a, b;
    };
    QList<Edge> edges;
    for (qsizetype r = 0; r < fence.rings.size(); ++r) {
        const QList<QPointF>& ring = fence.rings[r];
        for (qsizetype i = 0; i < ring.size(); ++i)
            edges.append({r, i, ring[i], ring[(i + 1) % ring.size()]});
    }
    // Each pair comes up once, with e before f. Within a ring e.index is therefore the smaller,
    // and between rings f is the later one and so always a hole, as the messages below assume.
    for (qsizetype i = 0; i < edges.size(); ++i) {
        for (qsizetype j = i + 1; j < edges.size(); ++j) {
            const Edge& e = edges[i];
            const Edge& f = edges[j];
            const QString which =
                e.ring == 0 ? QStringLiteral("the outline") : QStringLiteral("hole %1").arg(e.ring);
            if (e.ring == f.ring) {
                const qsizetype n = fence.rings[e.ring].size();
                // Neighbours follow each other or meet where the ring closes, at its first corner.
                // In a triangle all three pairs are neighbours.
                const bool next = f.index == e.index + 1;
                const bool wrap = e.index == 0 && f.index == n - 1;
                if (next || wrap) {
                    // Neighbours share a corner; folding back along each other is a crossing.
                    const QPointF& farE = next ? e.a : e.b;
                    const QPointF& farF = next ? f.b : f.a;
                    // The far ends are those the two edges do not share. With corners (0,0),
                    // (4,0), (2,0) the third lies on the first edge, so the ring folds at corner
                    // 2; with (4,0) and (2,0) swapped it runs straight on and passes. Both ways
                    // are tested, as either edge may be the longer.
                    if (onSegment(e.a, e.b, farF) || onSegment(f.a, f.b, farE))
                        return refused(QStringLiteral("%1 folds back on itself at corner %2")
                                           .arg(which)
                                           .arg((next ? f.index : e.index) + 1));
                    // Neighbours touch at their shared corner, which segmentsMeet would report as
                    // a crossing.
                    continue;
                }
                // The corners (0,0), (4,4), (4,0), (0,4) are refused here, as edges 1 and 3 cross
                // at (2,2). A corner that merely touches a distant edge is refused too.
                if (segmentsMeet(e.a, e.b, f.a, f.b))
                    return refused(QStringLiteral("%1 crosses itself (edges %2 and %3)")
                                       .arg(which)
                                       .arg(e.index + 1)
                                       .arg(f.index + 1));
            } else if (segmentsMeet(e.a, e.b, f.a, f.b)) {
                return refused(QStringLiteral("hole %1 crosses %2")
                                   .arg(f.ring)
                                   .arg(e.ring == 0 ? QStringLiteral("the outline")
                                                    : QStringLiteral("hole %1").arg(e.ring)));
            }
        }
    }
    // One corner stands for the whole hole only because the loop above has shown that no two rings
    // meet; this must stay after it. Each hole is tested against each other one, so the order in
    // which they are listed does not matter.
    for (qsizetype r = 1; r < fence.rings.size(); ++r) {
        if (!insideRing(fence.rings.first(), fence.rings[r].first()))
            return refused(QStringLiteral("hole %1 lies outside the outline").arg(r));
        for (qsizetype s = 1; s < fence.rings.size(); ++s)
            if (s != r && insideRing(fence.rings[s], fence.rings[r].first()))
                return refused(QStringLiteral("hole %1 lies inside hole %2").arg(r).arg(s));
    }
    return std::nullopt;
}

// Does no checking of its own and counts on a fence that validFence accepts: a polygon needs an
// outline, and a circle's longitude scale must not be zero.
FenceShape::FenceShape(const Fence& fence) : m_shape(fence.shape)
{
    if (fence.shape == Fence::Shape::Circle) {
        m_lat0 = fence.centre.y();
        m_lon0 = fence.centre.x();
        m_scaleX = std::cos(m_lat0 * M_PI / 180) * kMetresPerDegree;
        m_radius = fence.radiusM;
        // The bounds are in degrees, not metres, because FenceIndex lays its grid in degrees.
        const double dLat = m_radius / kMetresPerDegree, dLon = m_radius / m_scaleX;
        m_bounds =
            QRectF(QPointF(m_lon0 - dLon, m_lat0 - dLat), QPointF(m_lon0 + dLon, m_lat0 + dLat));
        return;
    }
    // The extremes start reversed, so the first corner replaces all four. The outline alone is
    // enough, since holes lie within it.
    double minX = std::numeric_limits<double>::max(), minY = minX, maxX = -minX, maxY = -minX;
    for (const QPointF& p : fence.rings.value(0)) {
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    m_bounds = QRectF(QPointF(minX, minY), QPointF(maxX, maxY));
    // The middle and the scale must be set before the rings are projected below, as project() uses
    // all three.
    m_lat0 = (minY + maxY) / 2;
    m_lon0 = (minX + maxX) / 2;
    m_scaleX = std::cos(m_lat0 * M_PI / 180) * kMetresPerDegree;
    for (const QList<QPointF>& ring : fence.rings) {
        QList<QPointF> projected;
        projected.reserve(ring.size());
        for (const QPointF& p : ring)
            projected.append(project(p.y(), p.x()));
        m_rings.append(projected);
    }
}

// Metres east and north of the fence's middle. Around latitude 60 one degree of longitude is
// 55,660 m and one of latitude 111,320 m. Corners and tested points must both pass through here to
// be comparable.
QPointF FenceShape::project(double lat, double lon) const
{
    return QPointF((lon - m_lon0) * m_scaleX, (lat - m_lat0) * kMetresPerDegree);
}

// Metres to the nearest edge, above zero inside and below zero outside, so a caller can compare it
// with a margin on either side. In a circle of 500 m, a point 300 m from the centre gives 200 and
// one at 600 m gives -100.
double FenceShape::signedDistanceM(double lat, double lon) const
{
    const QPointF p = project(lat, lon);
    if (m_shape == Fence::Shape::Circle)
        return m_radius - std::hypot(p.x(), p.y());
    bool inside = false;
    double nearest = std::numeric_limits<double>::max();
    for (const QList<QPointF>& ring : m_rings) {
        // Each ring around the point flips the answer: the outline alone leaves it inside, the
        // outline and a hole leave it outside.
        if (insideRing(ring, p))
            inside = !inside;
        // The edges of holes count as well, so a point in a hole gets its distance to the hole's
        // edge, below zero. Starting j at the last corner includes the closing edge.
        for (qsizetype i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
            nearest = std::min(nearest, segmentDistance(p, ring[j], ring[i]));
    }
    return inside ? nearest : -nearest;
}

} // namespace fleet
