// Level and grid arithmetic of both tile matrix sets, whole-world and partial bounds, the
// level-0 grid boundary, the 32-bit limit and the TMS row flip of templates.
#include <gtest/gtest.h>

#include "tilematrixset.h"
#include "urltemplate.h"

namespace ws = kaldo::webserviceslib;

namespace {

ws::TileMatrixSet Matrix(const char* id) {
    ws::TileMatrixSet tms;
    EXPECT_TRUE(ws::TileMatrixSet::Find(id, tms));
    return tms;
}

struct GridCase {
    const char* name;
    const char* matrixSet;
    double bounds[4];
    uint32_t minzoom, maxzoom, tileSize;
    uint32_t width0, height0;  // level 0 in pixels
    uint32_t topLevelColumns;  // tiles across the coarsest level
    ws::TileKey firstTile;     // block (0, 0) of level 0
    double geo[6];             // level-0 grid in the matrix set's CRS
};

const double kHalf = 20037508.342789244;
const double kWorld = 40075016.685578488;

const GridCase kGrids[] = {
    {"Web Mercator world, zooms 0-3",
     "WebMercatorQuad",
     {-180, -85.051128779806604, 180, 85.051128779806604},
     0,
     3,
     256,
     2048,
     2048,
     1,
     {3, 0, 0},
     {-kHalf, 156543.03392804097 / 8, 0, kHalf, 0, -156543.03392804097 / 8}},
    {"Web Mercator world at zoom 0 only",
     "WebMercatorQuad",
     {-180, -90, 180, 90},
     0,
     0,
     256,
     256,
     256,
     1,
     {0, 0, 0},
     {-kHalf, 156543.03392804097, 0, kHalf, 0, -156543.03392804097}},
    {"Web Mercator Alps from zoom 5: 2 x 1 tiles of zoom 5",
     "WebMercatorQuad",
     {5, 44, 16, 48},
     5,
     8,
     256,
     2 * 8 * 256,
     1 * 8 * 256,
     2,
     {8, 128, 88},
     {0.0, kWorld / 256 / 256, 0, kHalf - 11 * (kWorld / 32), 0, -kWorld / 256 / 256}},
    {"Web Mercator Alps from zoom 0: aligned to the world tile",
     "WebMercatorQuad",
     {5, 44, 16, 48},
     0,
     2,
     512,
     4 * 512,
     4 * 512,
     1,
     {2, 0, 0},
     {-kHalf, kWorld / 4 / 512, 0, kHalf, 0, -kWorld / 4 / 512}},
    {"CRS84 world, zooms 0-2",
     "WorldCRS84Quad",
     {-180, -90, 180, 90},
     0,
     2,
     256,
     2048,
     1024,
     2,
     {2, 0, 0},
     {-180, 0.17578125, 0, 90, 0, -0.17578125}},
    {"CRS84 Europe from zoom 2: 2 x 2 tiles of 45 degrees",
     "WorldCRS84Quad",
     {-10, 35, 30, 60},
     2,
     4,
     256,
     2 * 4 * 256,
     2 * 4 * 256,
     2,
     {4, 12, 0},
     {-45, 45.0 / 1024, 0, 90, 0, -45.0 / 1024}},
    {"CRS84 bounds on tile edges take no neighbour",
     "WorldCRS84Quad",
     {0, 0, 90, 45},
     1,
     1,
     16,
     16,
     16,
     1,
     {1, 2, 0},
     {0, 90.0 / 16, 0, 90, 0, -90.0 / 16}},
};

TEST(CoverageGrid, LevelsSizesKeysAndGeoTransform) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE(c.name);
        ws::CoverageGrid grid(Matrix(c.matrixSet), c.bounds, c.minzoom, c.maxzoom, c.tileSize);
        uint32_t levels = c.maxzoom - c.minzoom + 1;
        ASSERT_EQ(grid.NumLevels(), levels);
        EXPECT_EQ(grid.Width(0), c.width0);
        EXPECT_EQ(grid.Height(0), c.height0);
        for (uint32_t k = 0; k < levels; ++k) {
            // Every level shares the origin: width(k) · 2^k = width(0).
            EXPECT_EQ(uint64_t{grid.Width(k)} << k, c.width0) << "level " << k;
            EXPECT_EQ(uint64_t{grid.Height(k)} << k, c.height0) << "level " << k;
            EXPECT_EQ(grid.ZoomOf(k), c.maxzoom - k);
        }
        EXPECT_EQ(grid.Columns(levels - 1), c.topLevelColumns);
        EXPECT_EQ(grid.Width(levels), 0u);

        ws::TileKey key;
        ASSERT_TRUE(grid.KeyOf(0, 0, 0, key));
        EXPECT_EQ(key.zoom, c.firstTile.zoom);
        EXPECT_EQ(key.column, c.firstTile.column);
        EXPECT_EQ(key.row, c.firstTile.row);
        // The last block of a level is the first one's neighbour by (columns − 1, rows − 1).
        uint32_t top = levels - 1;
        ASSERT_TRUE(grid.KeyOf(top, grid.Columns(top) - 1, grid.Rows(top) - 1, key));
        EXPECT_EQ(key.zoom, c.minzoom);
        EXPECT_FALSE(grid.KeyOf(top, grid.Columns(top), 0, key));
        EXPECT_FALSE(grid.KeyOf(top, 0, grid.Rows(top), key));
        EXPECT_FALSE(grid.KeyOf(levels, 0, 0, key));

        double geo[6];
        grid.GeoTransform(geo);
        for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(geo[k], c.geo[k]) << "coefficient " << k;
    }
}

TEST(CoverageGrid, WebMercatorCellSizeIsExact) {
    const double world[4] = {-180, -85.051128779806604, 180, 85.051128779806604};
    double geo[6];
    ws::CoverageGrid(Matrix("WebMercatorQuad"), world, 0, 0, 256).GeoTransform(geo);
    EXPECT_EQ(geo[0], -20037508.342789244);
    EXPECT_EQ(geo[3], 20037508.342789244);
    EXPECT_EQ(geo[1], 156543.03392804097);
    ws::CoverageGrid(Matrix("WebMercatorQuad"), world, 0, 5, 256).GeoTransform(geo);
    EXPECT_EQ(geo[1], 156543.03392804097 / 32);
}

TEST(CoverageGrid, GridBoundaryIsAGridOverTheMatrixSetsCrs) {
    const double world[4] = {-180, -90, 180, 90};
    auto boundary = ws::CoverageGrid(Matrix("WorldCRS84Quad"), world, 0, 1, 256).MakeGridBoundary();
    EXPECT_EQ(boundary->GetWidth(), 1024u);
    EXPECT_EQ(boundary->GetHeight(), 512u);
    auto grid = boost::dynamic_pointer_cast<kaldo::raster::GridCRS>(
        boundary->GetCoordinateReferenceSystem());
    ASSERT_TRUE(grid);
    auto base = boost::dynamic_pointer_cast<iso::referencing::crs::DefinedCRS>(grid->GetBaseCRS());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->GetDefinition(), "OGC:CRS84");
    const double* c = grid->GetCoordinateOperation()->GetCoefficients();
    EXPECT_EQ(c[0], -180.0);
    EXPECT_EQ(c[1], 180.0 / 512);
    EXPECT_EQ(c[5], -180.0 / 512);
}

TEST(CoverageGrid, LevelZeroMustFit32Bits) {
    const double world[4] = {-180, -85, 180, 85};
    const auto tms = Matrix("WebMercatorQuad");
    EXPECT_NO_THROW(ws::CoverageGrid(tms, world, 0, 23, 256));  // 2^31 pixels
    EXPECT_THROW(ws::CoverageGrid(tms, world, 0, 24, 256), std::runtime_error);
    EXPECT_THROW(ws::CoverageGrid(tms, world, 0, 23, 512), std::runtime_error);
    // A small area at high zooms fits when minzoom is high enough to narrow the grid.
    const double town[4] = {7.40, 43.72, 7.44, 43.75};
    ws::CoverageGrid fine(tms, town, 20, 30, 512);
    EXPECT_LE(fine.Width(0), 0xFFFFFFFFu);
    EXPECT_GT(fine.Width(0), 0u);
    try {
        ws::CoverageGrid(tms, world, 0, 24, 256);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "the full-resolution level (maxzoom 24, tileSize 256) would be 4294967296 x "
                     "4294967296 pixels, more than the 4294967295 a side can have; lower maxzoom, "
                     "or narrow bounds and raise minzoom");
    }
}

TEST(TileTemplates, PlaceholdersAndTheTmsRowFlip) {
    ws::TileKey key;
    key.zoom = 3;
    key.column = 5;
    key.row = 1;
    EXPECT_EQ(ws::ExpandTileTemplate("t/{z}/{x}/{y}.png", key, false), "t/3/5/1.png");
    EXPECT_EQ(ws::ExpandTileTemplate("t/{z}/{x}/{y}.png", key, true), "t/3/5/6.png");
    EXPECT_EQ(ws::ExpandTileTemplate("{z}-{x}-{-y}{q}", key, false), "3-5-6{q}");
    key.zoom = 0;
    key.row = 0;
    EXPECT_EQ(ws::ExpandTileTemplate("{y}", key, true), "0");
    EXPECT_EQ(ws::TemplatePrefix("/srv/t/z{z}/{x}/{y}"), "/srv/t/z");
}

}  // namespace
