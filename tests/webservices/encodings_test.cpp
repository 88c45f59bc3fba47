// The same world relief in every encoding and store, made by the tile generator: each must
// give the heights of the Terrarium pyramid (within what the encoding keeps), in the same
// places, rows flipped where the store counts them from the bottom.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "descriptor.h"
#include "open_coverage.h"
#include "scratch_dir.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

// The folder comes from a macro that the build has to define; the fixtures are generated, not
// written by these tests.
const std::string kDir = ZTS_ENCODING_FIXTURES;

// May give null, which the tests assert on before use. The check is left to them because a fatal
// assertion cannot stand in a function that returns a value.
boost::shared_ptr<ws::ZTSCoverage> Open(const std::string& name) {
    return zts_test::OpenCoverage(kDir + "/" + name + ".zts");
}

/// The tile's heights as doubles, and whether every pixel is valid.
std::vector<double> Heights(const boost::shared_ptr<ws::ZTSCoverage>& c, uint32_t level, uint32_t i,
                            uint32_t j, bool& allValid) {
    auto tile = c->GetTileInPixelBlock(level, i, j);
    size_t n = static_cast<size_t>(tile->GetWidth()) * tile->GetHeight();
    const uint8_t* data = static_cast<const uint8_t*>(tile->GetBandData(0, true)->GetData(0));
    const uint8_t* mask = static_cast<const uint8_t*>(tile->GetBandMask(0, true)->GetData(0));
    std::vector<double> h(n);
    allValid = true;
    for (size_t k = 0; k < n; ++k) {
        // Two sample types are told apart: 16-bit integers, and anything else as 32-bit floats. A
        // coverage of another type would be misread here, so extend this before adding one. The
        // bytes are copied out because the buffer is addressed as bytes.
        if (tile->GetPixelType() == kpxm::PT_S16) {
            int16_t v;
            std::memcpy(&v, data + 2 * k, 2);
            h[k] = v;
        } else {
            float v;
            std::memcpy(&v, data + 4 * k, 4);
            h[k] = v;
        }
        // Once a pixel is masked out the flag stays false for the whole tile.
        allValid = allValid && mask[k] == 1;
    }
    return h;
}

// An empty list gives 0/0, which is not a number.
double Mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

class Encodings : public ::testing::Test {
  protected:
    void SetUp() override {
        // The marker "complete" stands for a finished set of fixtures. Skipping in SetUp also
        // keeps the test body from running, so a missing set does not show as failures.
        if (!std::filesystem::exists(kDir + "/complete")) {
            GTEST_SKIP() << "the encoding fixtures are made by the test fixture make_encodings";
        }
        // Keeps a test from leaning on tiles that an earlier one left in the cache.
        ws::ClearTileCache();
    }
};

TEST_F(Encodings, SameSizeTilesGiveTheTerrariumHeights) {
    auto reference = Open("terrarium");
    ASSERT_TRUE(reference);
    struct Case {
        const char* name;
        int32_t pixelType;
        double tolerance;  // the reference holds whole metres
    };
    // Mapbox heights come in steps of 0.1, so rounding is off by up to 0.05, with a little room
    // for float arithmetic. The floats keep fractions that the whole-metre reference rounds away,
    // at most 0.5. The 16-bit integers must match exactly.
    for (const Case& c : {Case{"mapbox-webp", kpxm::PT_F32, 0.051},
                          Case{"f32be", kpxm::PT_F32, 0.5}, Case{"i16", kpxm::PT_S16, 0.0}}) {
        SCOPED_TRACE(c.name);
        auto coverage = Open(c.name);
        ASSERT_TRUE(coverage);
        EXPECT_EQ(coverage->GetPixelType(), c.pixelType);
        ASSERT_EQ(coverage->GetNumLevels(), 2u);
        for (uint32_t level = 0; level < 2; ++level) {
            // Level 0 is the finest, with 2 x 2 tiles; the shift leaves one tile at level 1.
            for (uint32_t i = 0; i < (2u >> level); ++i) {
                for (uint32_t j = 0; j < (2u >> level); ++j) {
                    bool refValid = false, valid = false;
                    auto want = Heights(reference, level, i, j, refValid);
                    auto got = Heights(coverage, level, i, j, valid);
                    // Validity comes first, since the height of a masked pixel means nothing in
                    // the comparison.
                    ASSERT_TRUE(refValid);
                    ASSERT_TRUE(valid);
                    double worst = 0;
                    for (size_t k = 0; k < want.size(); ++k) {
                        worst = std::max(worst, std::fabs(got[k] - want[k]));
                    }
                    EXPECT_LE(worst, c.tolerance) << "level " << level << " tile " << i << "," << j;
                }
            }
        }
    }
}

// Tiles of 512 pixels cover the same ground as the reference's 256, with four times the pixels, so
// they cannot be compared one by one. The means of matching tiles are compared instead, within 25
// metres.
TEST_F(Encodings, GeoTiffTilesOfTwiceTheSizeCoverTheSamePlaces) {
    auto reference = Open("terrarium");
    auto geotiff = Open("geotiff");
    ASSERT_TRUE(reference && geotiff);
    EXPECT_EQ(geotiff->GetPixelType(), kpxm::PT_S16);
    EXPECT_EQ(geotiff->GetBlockWidth(), 512u);
    EXPECT_EQ(geotiff->GetWidth(0), 2 * reference->GetWidth(0));
    for (uint32_t i = 0; i < 2; ++i) {
        for (uint32_t j = 0; j < 2; ++j) {
            bool a = false, b = false;
            double want = Mean(Heights(reference, 0, i, j, a));
            double got = Mean(Heights(geotiff, 0, i, j, b));
            EXPECT_TRUE(a && b);
            EXPECT_NEAR(got, want, 25.0) << "tile " << i << "," << j;
        }
    }
}

TEST_F(Encodings, WorldCrs84PyramidIsTwoTilesWide) {
    auto coverage = Open("crs84");
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->GetWidth(0), 1024u);
    EXPECT_EQ(coverage->GetHeight(0), 512u);
    // Zoom 1 has tiles of 90 degrees: Tibet (88 E, 32 N) lies in tile (2, 0), the East
    // Antarctic ice sheet (45 E, 80 S) in tile (2, 1).
    bool valid = false;
    auto north = Heights(coverage, 0, 2, 0, valid);
    EXPECT_TRUE(valid);
    auto south = Heights(coverage, 0, 2, 1, valid);
    EXPECT_TRUE(valid);
    // The index is row * 256 + column, at 256/90 pixels a degree. Tibet lies 58 degrees below the
    // tile's top edge at 90 N, which gives row 165, and 88 degrees from its left edge, column 250.
    // The point in Antarctica is 80 degrees below the equator, row 227, and 45 degrees across,
    // column 128. Rows stored in the wrong order would miss both.
    EXPECT_GT(north[165 * 256 + 250], 4000.0);
    EXPECT_GT(south[227 * 256 + 128], 2500.0);
}

/// An archive written by GDAL's MBTiles driver, described with neither zooms nor tile size:
/// both come from the archive (its metadata and its first tile), and every pixel is exact.
TEST_F(Encodings, GdalWrittenMbtilesOpensWithTheZoomsOfItsMetadata) {
    zts_test::ScratchDir dir;
    // The descriptor is written to the scratch folder, so a relative path to the archive would be
    // looked for there.
    const std::string archive = zts_test::AbsoluteForDescriptor(kDir + "/gdal.mbtiles");
    const std::string path =
        dir.Write("gdal.zts", R"({"tiles": [")" + archive + R"("], "encoding": "terrarium"})");
    auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    EXPECT_EQ(service->GetDescriptor().minzoom, 0u);
    // The default would be 30; 1 can come from the archive alone.
    EXPECT_EQ(service->GetDescriptor().maxzoom, 1u);
    ASSERT_EQ(service->GetNotes().size(), 2u);
    EXPECT_EQ(service->GetNotes()[0].label, "archive metadata");
    EXPECT_NE(service->GetNotes()[0].text.find("maxzoom 1"), std::string::npos);
    EXPECT_EQ(service->GetNotes()[1].text,
              "256, taken from the tile at zoom 0, x 0, y 0 from MBTiles archive " +
                  zts_test::Native(archive) + " (zoom_level 0, tile_column 0, tile_row 0)");
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    ASSERT_EQ(coverage->GetNumLevels(), 2u);
    EXPECT_EQ(coverage->GetBlockWidth(), 256u);
    EXPECT_EQ(coverage->GetWidth(0), 512u);
    // At zoom 1 a pixel's height is its column across the world.
    for (uint32_t i = 0; i < 2; ++i) {
        for (uint32_t j = 0; j < 2; ++j) {
            bool valid = false;
            std::vector<double> h = Heights(coverage, 0, i, j, valid);
            ASSERT_TRUE(valid);
            for (size_t k = 0; k < h.size(); ++k) {
                // The row has no part in the value: in tile column 1, pixel 300 is column 44 of
                // its row, so its height is 256 + 44 = 300. A fatal check stops at the first wrong
                // pixel instead of reporting thousands.
                ASSERT_EQ(h[k], static_cast<double>(256 * i + k % 256))
                    << i << "," << j << " " << k;
            }
        }
    }
    bool valid = false;
    std::vector<double> overview = Heights(coverage, 1, 0, 0, valid);
    EXPECT_TRUE(valid);
    // The last pixel of the first row covers columns 510 and 511 of the finer zoom, whose mean is
    // 510.5; the tolerance also admits either of the two.
    EXPECT_NEAR(overview[255], 510.5, 0.5);
}

}  // namespace
