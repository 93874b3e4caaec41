/*
 * Builds a grid from the fences once and then answers point queries from it. The constructor
 * widens each fence's box, takes the cell size from the median box, and files the fence either
 * under the cells it touches or in the wide list, so near() reports it once. The pointers handed
 * out lead into m_entries and last only while the index is neither replaced nor destroyed.
 */
#include "fleet/alerts/FenceIndex.h"

#include <algorithm>
#include <cmath>

namespace fleet {

namespace {
constexpr double kMetresPerDegree = 111'320.0;
// A fence that would cover more cells than this goes to the list tested by box.
constexpr qint64 kMaxCellsPerFence = 64;
} // namespace

FenceIndex::FenceIndex(const QList<Fence>& fences, double marginM)
{
    m_entries.reserve(size_t(fences.size()));
    std::vector<double> extents;
    for (const Fence& fence : fences) {
        FenceShape shape(fence);
        const double dLat = marginM / kMetresPerDegree;
        // A degree of longitude shrinks towards the poles: at latitude 60 a margin of 10 m is
        // 0.00009 degrees of latitude but 0.00018 of longitude.
        const double cosLat = std::max(0.01, std::cos(shape.bounds().center().y() * M_PI / 180));
        const double dLon = dLat / cosLat;
        const QRectF box = shape.bounds().adjusted(-dLon, -dLat, dLon, dLat);
        extents.push_back(std::max(box.width(), box.height()));
        m_byId.insert(fence.id, int(m_entries.size()));
        m_entries.push_back(Entry{fence, shape, box});
    }
    if (!extents.empty()) {
        // With box sizes 0.003, 0.004 and 0.5 the median 0.004 becomes the cell, so one large
        // fence does not coarsen the grid.
        std::nth_element(extents.begin(), extents.begin() + extents.size() / 2, extents.end());
        m_cell = std::clamp(extents[extents.size() / 2], 0.001, 5.0);
    }
    for (int i = 0; i < int(m_entries.size()); ++i) {
        const QRectF& box = m_entries[size_t(i)].box;
        // Rounded down, not towards zero, so that cells west and south of zero are as large as the
        // others; near() must round the same way.
        const qint64 x0 = qint64(std::floor(box.left() / m_cell));
        const qint64 x1 = qint64(std::floor(box.right() / m_cell));
        const qint64 y0 = qint64(std::floor(box.top() / m_cell));
        const qint64 y1 = qint64(std::floor(box.bottom() / m_cell));
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerFence) {
            m_wide.push_back(i);
            continue;
        }
        for (qint64 x = x0; x <= x1; ++x)
            for (qint64 y = y0; y <= y1; ++y)
                m_cells[cellKey(x, y)].push_back(i);
    }
}

void FenceIndex::near(double lat, double lon, std::vector<const Entry*>* out) const
{
    out->clear();
    auto consider = [&](int i) {
        const Entry& e = m_entries[size_t(i)];
        if (lon >= e.box.left() && lon <= e.box.right() && lat >= e.box.top() &&
            lat <= e.box.bottom())
            out->push_back(&e);
    };
    if (!m_cells.isEmpty()) {
        const auto it = m_cells.constFind(
            cellKey(qint64(std::floor(lon / m_cell)), qint64(std::floor(lat / m_cell))));
        if (it != m_cells.cend())
            for (int i : it.value())
                consider(i);
    }
    for (int i : m_wide)
        consider(i);
}

const FenceIndex::Entry* FenceIndex::byId(qint64 id) const
{
    const auto it = m_byId.constFind(id);
    return it == m_byId.cend() ? nullptr : &m_entries[size_t(it.value())];
}

} // namespace fleet
