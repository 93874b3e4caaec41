#pragma once
// Geofences: named circles and polygons (with holes), and how far a point lies inside or outside
// one. A fence is kept as its GeoJSON geometry (a Polygon, or a Point with a radius for a circle)
// so that what comes in through the API or a file goes back out the same.
//
// Distances are metres on a local flat projection around the fence (longitudes scaled by the
// cosine of its middle latitude): a fence of a few tens of kilometres is measured to well under
// a metre's error, which is what the margin rule needs. A fence is refused, with a reason, when
// its outline crosses itself, a hole crosses or lies outside the outline, it has fewer than three
// corners, or it crosses the antimeridian (longitude 180): such a fence would need two pieces, one
// either side.

#include "common/Failure.h"

#include <QJsonObject>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

namespace fleet {

struct Fence
{
    enum class Shape { Circle, Polygon };
    qint64 id = 0; // the store's; 0 before it is stored
    QString name;
    QString colour; // "#rrggbb", or empty for the page's own
    Shape shape = Shape::Polygon;
    QPointF centre;              // circle: x longitude, y latitude (degrees)
    double radiusM = 0;          // circle
    QList<QList<QPointF>> rings; // polygon: the outline first, then its holes; x lon, y lat

    // A GeoJSON Feature: {"type":"Feature","id":..,"properties":{"name":..,"colour":..
    // [,"radius_m":..]},"geometry":{"type":"Polygon"|"Point","coordinates":..}}.
    QJsonObject toGeoJson() const;
    // The geometry alone, as the store keeps it (with "radius_m" beside a Point's coordinates).
    QJsonObject geometryJson() const;
};

// A fence from a GeoJSON Feature (or a bare geometry with name and colour given apart), checked:
// a name, a colour of the form #rrggbb when there is one, and a shape that passes validFence().
Result<Fence> fenceFromGeoJson(const QJsonObject& feature);
Result<Fence> fenceFromGeometry(const QJsonObject& geometry, const QString& name,
                                const QString& colour);

// Nothing when the fence can be used; otherwise why not, in words for the person who drew it.
MaybeFailure validFence(const Fence& fence);

// A fence ready for tests: projected once, with its bounding box in degrees.
class FenceShape
{
public:
    explicit FenceShape(const Fence& fence);

    // Metres from the point to the fence's edge: positive inside, negative outside.
    double signedDistanceM(double lat, double lon) const;
    // The fence's extent in degrees (x longitude, y latitude).
    const QRectF& bounds() const { return m_bounds; }

private:
    QPointF project(double lat, double lon) const;

    Fence::Shape m_shape;
    double m_lat0 = 0, m_lon0 = 0, m_scaleX = 0;
    QPointF m_centre; // circle, projected (0, 0)
    double m_radius = 0;
    QList<QList<QPointF>> m_rings; // projected, each closed implicitly
    QRectF m_bounds;
};

} // namespace fleet
