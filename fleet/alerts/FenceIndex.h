#pragma once
// The fences near a point, without testing them all: a grid over the fences' bounding boxes (each
// widened by the margin). A report looks up its own cell and tests only the fences listed there;
// a fence too large for the grid's cells is kept apart and tested by its box. The cell size
// follows the fences' own sizes, so a thousand depots of a few hundred metres and a handful of
// districts of tens of kilometres both stay a few tests per report.

#include "fleet/alerts/Geofence.h"

#include <QHash>
#include <QList>

#include <vector>

namespace fleet {

class FenceIndex
{
public:
    FenceIndex() = default;
    FenceIndex(const QList<Fence>& fences, double marginM);

    struct Entry
    {
        Fence fence;
        FenceShape shape;
        QRectF box; // the bounds widened by the margin
    };
    // The entries whose widened box holds the point, each once.
    void near(double lat, double lon, std::vector<const Entry*>* out) const;
    const Entry* byId(qint64 id) const;
    const std::vector<Entry>& entries() const { return m_entries; }
    double cellDegrees() const { return m_cell; }

private:
    qint64 cellKey(qint64 x, qint64 y) const { return (x << 32) ^ (y & 0xffffffff); }

    std::vector<Entry> m_entries;
    QHash<qint64, std::vector<int>> m_cells;
    std::vector<int> m_wide;
    QHash<qint64, int> m_byId;
    double m_cell = 0.01;
};

} // namespace fleet
