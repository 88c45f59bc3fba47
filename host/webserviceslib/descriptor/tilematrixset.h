// Tile matrix sets and the coverage grid: which tiles of which zoom a level's block (i, j) is,
// how large every level is, and where the level-0 grid lies in the tile matrix set's CRS.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "gridboundary.h"
#include "tilekey.h"

namespace kaldo {
namespace webserviceslib {

/// A quad-tree tile matrix set: zoom z has matrixWidth0 · 2^z by matrixHeight0 · 2^z tiles over
/// one fixed extent, row 0 at the top.
struct TileMatrixSet {
    std::string id;             ///< "WebMercatorQuad"
    std::string crsDefinition;  ///< for PROJ: "EPSG:3857"
    std::string crsName;        ///< "WGS 84 / Pseudo-Mercator"
    double originX = 0.0;       ///< upper-left corner of tile (0, 0), in CRS units
    double originY = 0.0;
    double extentX = 0.0;  ///< width and height of the whole matrix set, in CRS units
    double extentY = 0.0;
    uint32_t matrixWidth0 = 1;  ///< tiles across and down at zoom 0
    uint32_t matrixHeight0 = 1;
    bool mercator = false;  ///< rows are spaced in Mercator northing rather than latitude

    /// The known tile matrix set of that id, or false.
    static bool Find(const std::string& id, TileMatrixSet& out);

    /// Tiles across and down at zoom z.
    uint64_t MatrixWidth(uint32_t zoom) const { return uint64_t{matrixWidth0} << zoom; }
    uint64_t MatrixHeight(uint32_t zoom) const { return uint64_t{matrixHeight0} << zoom; }

    /// Fractional tile column and row of a WGS 84 point at zoom z (row 0 at the top).
    double ColumnOf(double longitude, uint32_t zoom) const;
    double RowOf(double latitude, uint32_t zoom) const;
};

/// The tiles of one zoom that a coverage spans: columns [column0, column0 + columns), rows
/// [row0, row0 + rows).
struct TileRange {
    uint64_t column0 = 0;
    uint64_t row0 = 0;
    uint64_t columns = 0;
    uint64_t rows = 0;
};

/// The smallest range of tiles at zoom z that covers the WGS 84 box [west, south, east, north].
TileRange TilesCovering(const TileMatrixSet& tms, const double bounds[4], uint32_t zoom);

/// The coverage grid: levels 0 (maxzoom) .. maxzoom − minzoom, every level aligned to the tiles
/// of minzoom that cover the bounds, so that all levels share one origin.
class CoverageGrid {
  public:
    /// Throws std::runtime_error when the level-0 grid is wider or taller than 32 bits allow.
    CoverageGrid(const TileMatrixSet& tms, const double bounds[4], uint32_t minzoom,
                 uint32_t maxzoom, uint32_t tileSize);

    uint32_t NumLevels() const { return maxzoom_ - minzoom_ + 1; }
    uint32_t Width(uint32_t level) const;
    uint32_t Height(uint32_t level) const;
    uint32_t TileSize() const { return tileSize_; }
    /// Tiles across and down a level.
    uint32_t Columns(uint32_t level) const;
    uint32_t Rows(uint32_t level) const;
    /// The zoom of a level.
    uint32_t ZoomOf(uint32_t level) const { return maxzoom_ - level; }

    /// The service's tile of block (i: column, j: row) of a level; false outside the grid.
    bool KeyOf(uint32_t level, uint32_t i, uint32_t j, TileKey& key) const;

    /// GDAL's six coefficients of the level-0 grid in the tile matrix set's CRS.
    void GeoTransform(double coefficients[6]) const;
    /// The level-0 grid boundary: a GridCRS over the tile matrix set's CRS.
    boost::shared_ptr<kaldo::raster::GridBoundary> MakeGridBoundary() const;

    const TileMatrixSet& Matrix() const { return tms_; }
    const TileRange& Range() const { return range_; }  ///< at minzoom

  private:
    TileMatrixSet tms_;
    TileRange range_;
    uint32_t minzoom_;
    uint32_t maxzoom_;
    uint32_t tileSize_;
};

}  // namespace webserviceslib
}  // namespace kaldo
