// Tile matrix sets (WebMercatorQuad, WorldCRS84Quad) and the level arithmetic of a coverage.
#include "tilematrixset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kaldo {
namespace webserviceslib {

namespace {

// Turns a WGS 84 box and a zoom range into the tile arithmetic of a multi-level grid. Find
// describes a matrix set, ColumnOf and RowOf place a point in it as fractional tiles, and
// TilesCovering rounds a box out to whole tiles. The CoverageGrid constructor stores that range
// once, at minzoom, and sizes, keys and georeferencing are derived from it by doubling per zoom
// step. Levels run against zooms: level 0 is maxzoom, the finest.
const double kPi = 3.14159265358979323846;
/// Half the width of the Web Mercator world (π · 6378137 m), as WebMercatorQuad defines it.
const double kMercatorHalf = 20037508.342789244;
/// The latitude at which the Web Mercator square ends.
const double kMercatorMaxLatitude = 85.051128779806604;
/// Fraction of a tile within which a bound counts as lying on the tile's edge.
const double kEdgeSlack = 1e-9;

}  // namespace

bool TileMatrixSet::Find(const std::string& id, TileMatrixSet& out) {
    if (id == "WebMercatorQuad") {
        out.id = id;
        out.crsDefinition = "EPSG:3857";
        out.crsName = "WGS 84 / Pseudo-Mercator";
        out.originX = -kMercatorHalf;
        out.originY = kMercatorHalf;
        out.extentX = 2.0 * kMercatorHalf;
        out.extentY = 2.0 * kMercatorHalf;
        out.matrixWidth0 = 1;
        out.matrixHeight0 = 1;
        out.mercator = true;
        return true;
    }
    if (id == "WorldCRS84Quad") {
        out.id = id;
        out.crsDefinition = "OGC:CRS84";
        out.crsName = "WGS 84 (CRS84)";
        out.originX = -180.0;
        out.originY = 90.0;
        out.extentX = 360.0;
        out.extentY = 180.0;
        out.matrixWidth0 = 2;
        out.matrixHeight0 = 1;
        out.mercator = false;
        return true;
    }
    // An unknown id leaves out untouched. Ids are compared exactly, case included.
    return false;
}

double TileMatrixSet::ColumnOf(double longitude, uint32_t zoom) const {
    return (longitude + 180.0) / 360.0 * static_cast<double>(MatrixWidth(zoom));
}

double TileMatrixSet::RowOf(double latitude, uint32_t zoom) const {
    double n = static_cast<double>(MatrixHeight(zoom));
    if (!mercator) return (90.0 - latitude) / 180.0 * n;
    // The clamp keeps tan and 1/cos finite at the poles and the row within the square: latitude 90
    // lands on the top edge, row 0.
    double lat = std::max(-kMercatorMaxLatitude, std::min(kMercatorMaxLatitude, latitude));
    double phi = lat * kPi / 180.0;
    // The logarithm is the Mercator northing in radians, which runs from π at the top to -π at the
    // bottom. At the equator it is 0, so the row is n / 2.
    return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / kPi) / 2.0 * n;
}

namespace {

/// [first, last] of the tiles between two fractional edges (low < high) in [0, count).
void Span(double low, double high, uint64_t count, uint64_t& first, uint64_t& n) {
    // The slack absorbs rounding in the projected bounds. An edge computed as 2.9999999999 counts
    // as 3, so the box does not pick up a column it only touches.
    double f = std::floor(low + kEdgeSlack);
    // The high edge is exclusive: edges 1.0 and 3.0 give first 1 and last 2, thus two tiles.
    double l = std::ceil(high - kEdgeSlack) - 1.0;
    double maxIndex = static_cast<double>(count - 1);
    // Clamping happens while the values are still doubles, because converting a negative one to
    // uint64_t would be undefined.
    f = std::max(0.0, std::min(maxIndex, f));
    // Taking at least f keeps one tile even for a box of no width: edges 1.0 and 1.0 give last 0,
    // raised to 1. A box outside the matrix likewise gets the nearest edge tile.
    l = std::max(f, std::min(maxIndex, l));
    first = static_cast<uint64_t>(f);
    n = static_cast<uint64_t>(l) - first + 1;
}

}  // namespace

TileRange TilesCovering(const TileMatrixSet& tms, const double bounds[4], uint32_t zoom) {
    TileRange r;
    Span(tms.ColumnOf(bounds[0], zoom), tms.ColumnOf(bounds[2], zoom), tms.MatrixWidth(zoom),
         r.column0, r.columns);
    // North has the smaller row.
    Span(tms.RowOf(bounds[3], zoom), tms.RowOf(bounds[1], zoom), tms.MatrixHeight(zoom), r.row0,
         r.rows);
    return r;
}

CoverageGrid::CoverageGrid(const TileMatrixSet& tms, const double bounds[4], uint32_t minzoom,
                           uint32_t maxzoom, uint32_t tileSize)
    : tms_(tms), minzoom_(minzoom), maxzoom_(maxzoom), tileSize_(tileSize) {
    // This check has to come before the shifts below: a maxzoom under minzoom would wrap the
    // unsigned difference.
    if (maxzoom < minzoom || maxzoom > 30 || tileSize == 0) {
        throw std::invalid_argument("coverage grid: bad zoom range or tile size");
    }
    range_ = TilesCovering(tms, bounds, minzoom);
    uint64_t scale = uint64_t{1} << (maxzoom - minzoom);
    // The product is taken in 64 bits so that it can be compared with the limit. At zoom 30 there
    // are at most 2^31 columns, and a 32-bit tile size keeps the result under 2^63.
    uint64_t width = range_.columns * scale * tileSize;
    uint64_t height = range_.rows * scale * tileSize;
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    if (width > limit || height > limit) {
        throw std::runtime_error(
            "the full-resolution level (maxzoom " + std::to_string(maxzoom) + ", tileSize " +
            std::to_string(tileSize) + ") would be " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels, more than the " + std::to_string(limit) +
            " a side can have; lower maxzoom, or narrow bounds and raise minzoom");
    }
}

uint32_t CoverageGrid::Columns(uint32_t level) const {
    if (level >= NumLevels()) return 0;
    // Each zoom step doubles the count: 3 columns at minzoom 2 are 12 at zoom 4. The constructor's
    // limit on level 0 makes the narrowing lossless, as coarser levels are smaller.
    return static_cast<uint32_t>(range_.columns << (ZoomOf(level) - minzoom_));
}

uint32_t CoverageGrid::Rows(uint32_t level) const {
    if (level >= NumLevels()) return 0;
    return static_cast<uint32_t>(range_.rows << (ZoomOf(level) - minzoom_));
}

uint32_t CoverageGrid::Width(uint32_t level) const {
    return static_cast<uint32_t>(uint64_t{Columns(level)} * tileSize_);
}

uint32_t CoverageGrid::Height(uint32_t level) const {
    return static_cast<uint32_t>(uint64_t{Rows(level)} * tileSize_);
}

bool CoverageGrid::KeyOf(uint32_t level, uint32_t i, uint32_t j, TileKey& key) const {
    if (level >= NumLevels() || i >= Columns(level) || j >= Rows(level)) return false;
    uint32_t shift = ZoomOf(level) - minzoom_;
    key.zoom = ZoomOf(level);
    // The first tile of the range is scaled to the level's zoom, then the block index is added.
    // With column0 3 and a shift of 2, block 1 is column 13.
    key.column = static_cast<uint32_t>((range_.column0 << shift) + i);
    key.row = static_cast<uint32_t>((range_.row0 << shift) + j);
    return true;
}

void CoverageGrid::GeoTransform(double c[6]) const {
    double tileX0 = tms_.extentX / static_cast<double>(tms_.MatrixWidth(minzoom_));
    double tileY0 = tms_.extentY / static_cast<double>(tms_.MatrixHeight(minzoom_));
    // Cell size comes from maxzoom, while the corner comes from the minzoom range; both describe
    // level 0 because the levels share that corner.
    double cellX = tms_.extentX / static_cast<double>(tms_.MatrixWidth(maxzoom_)) / tileSize_;
    double cellY = tms_.extentY / static_cast<double>(tms_.MatrixHeight(maxzoom_)) / tileSize_;
    c[0] = tms_.originX + static_cast<double>(range_.column0) * tileX0;
    c[1] = cellX;
    c[2] = 0.0;
    c[3] = tms_.originY - static_cast<double>(range_.row0) * tileY0;
    c[4] = 0.0;
    // Negative because rows run downwards while the CRS's y grows upwards.
    c[5] = -cellY;
}

boost::shared_ptr<kaldo::raster::GridBoundary> CoverageGrid::MakeGridBoundary() const {
    namespace crs = iso::referencing::crs;
    namespace op = iso::referencing::operation;
    double c[6];
    GeoTransform(c);
    boost::shared_ptr<crs::CoordinateReferenceSystem> base(
        new crs::DefinedCRS(tms_.crsDefinition, tms_.crsName));
    boost::shared_ptr<op::AffineConversion> toBase(new op::AffineConversion(c));
    boost::shared_ptr<crs::CoordinateReferenceSystem> grid(
        new kaldo::raster::GridCRS(base, toBase));
    return boost::shared_ptr<kaldo::raster::GridBoundary>(
        new kaldo::raster::GridBoundary(grid, Width(0), Height(0)));
}

}  // namespace webserviceslib
}  // namespace kaldo
