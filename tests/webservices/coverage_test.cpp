// The coverage over an in-process source: level arithmetic, what each kind of answer becomes,
// the memory cache and the messages of failures.
#include <cstring>

#include <gtest/gtest.h>

#include "faketilesource.h"
#include "open_coverage.h"
#include "scratch_dir.h"
#include "tilecache.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;
using ws::FakeTileSource;
using ws::TileKey;

namespace {

// Each test gets its own scratch directory and fake source, and scheme_ ties the test scheme to
// that source, so a descriptor written by Open leads to fake_. Tests steer the answers through
// fake_ and read back what it was asked. fake_ must be declared before scheme_, whose initializer
// takes it.
class CoverageTest : public ::testing::Test {
  protected:
    // The tile cache outlives a test, so it is emptied first: a tile left by an earlier test would
    // be a hit and upset the request counts.
    void SetUp() override { ws::ClearTileCache(); }

    // The extra text lands right after the tileSize member, so it must bring its own leading
    // comma. Each call writes fake.zts under the same name and opens a separate coverage over the
    // same fake_.
    boost::shared_ptr<ws::ZTSCoverage> Open(const std::string& extra = "") {
        std::string path = dir_.Write(
            "fake.zts", R"({"tilejson": "3.0.0", "tiles": ["test://anything/{z}/{x}/{y}"],
                           "minzoom": 1, "maxzoom": 3, "tileSize": 4)" +
                            extra + "}");
        return zts_test::OpenCoverage(path);
    }

    zts_test::ScratchDir dir_;
    std::shared_ptr<FakeTileSource> fake_ = std::make_shared<FakeTileSource>();
    ws::ScopedTileScheme scheme_{"test", fake_};
};

// The block takes raw bytes, hence 4 bytes for each of the 16 pixels and the memcpy; a mask of 1
// marks a pixel valid.
boost::shared_ptr<kpxm::IPixelBlock> Block4x4(float value) {
    std::vector<uint8_t> values(16 * 4), mask(16, 1);
    for (int k = 0; k < 16; ++k) std::memcpy(&values[k * 4], &value, 4);
    return boost::shared_ptr<kpxm::IPixelBlock>(
        new kpxm::MemoryPixelBlock(4, 4, kpxm::PT_F32, values, mask));
}

TEST_F(CoverageTest, LevelsAndTheKeysTheSourceIsAskedFor) {
    auto coverage = Open();
    ASSERT_TRUE(coverage);
    // Level 0 is the finest: the zoom is maxzoom minus the level, so zooms 1 to 3 become levels 2
    // to 0.
    EXPECT_EQ(coverage->GetNumLevels(), 3u);
    EXPECT_EQ(coverage->GetWidth(0), 32u);  // zoom 3: 8 tiles of 4
    EXPECT_EQ(coverage->GetHeight(0), 32u);
    EXPECT_EQ(coverage->GetWidth(2), 8u);  // zoom 1
    EXPECT_EQ(coverage->GetBlockWidth(), 4u);
    EXPECT_EQ(coverage->GetPixelType(), kpxm::PT_F32);
    ASSERT_EQ(fake_->Entries().size(), 1u);
    EXPECT_EQ(fake_->Entries()[0].first, "test://anything/{z}/{x}/{y}");
    EXPECT_EQ(fake_->Entries()[0].second, dir_.Str());

    coverage->GetTileInPixelBlock(0, 5, 2);
    coverage->GetTileInPixelBlock(2, 1, 0);
    auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].zoom, 3u);
    EXPECT_EQ(requests[0].column, 5u);
    EXPECT_EQ(requests[0].row, 2u);
    EXPECT_EQ(requests[1].zoom, 1u);
    EXPECT_EQ(requests[1].column, 1u);
    EXPECT_EQ(requests[1].row, 0u);

    // Outside the grid: nothing, and the source is not asked.
    EXPECT_FALSE(coverage->GetTileInPixelBlock(0, 8, 0));
    // Level 2 is zoom 1, a grid of 2 x 2 tiles, so row 2 is the first outside it; level 3 would be
    // zoom 0, below minzoom.
    EXPECT_FALSE(coverage->GetTileInPixelBlock(2, 0, 2));
    EXPECT_FALSE(coverage->GetTileInPixelBlock(3, 0, 0));
    EXPECT_EQ(fake_->RequestCount(), 2u);
}

TEST_F(CoverageTest, KindsOfAnswer) {
    auto chosen = Block4x4(12.5f);
    fake_->SetHandler([&](const TileKey& k) {
        if (k.column == 0) return FakeTileSource::BlockTile(chosen);
        if (k.column == 1) return FakeTileSource::NoTile();
        return FakeTileSource::MissingTile();
    });
    auto coverage = Open(R"(, "nodata": -9999)");
    ASSERT_TRUE(coverage);
    // Comparing the pointers shows that the source's own block is handed on, not a copy of it.
    EXPECT_EQ(coverage->GetTileInPixelBlock(0, 0, 0), chosen);  // as it is
    EXPECT_FALSE(coverage->GetTileInPixelBlock(0, 1, 0));       // empty
    auto missing = coverage->GetTileInPixelBlock(0, 2, 0);      // masked no-data
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->GetWidth(), 4);
    EXPECT_EQ(missing->GetPixelType(), kpxm::PT_F32);
    const float* v = static_cast<const float*>(missing->GetBandData(0, true)->GetData(0));
    const uint8_t* m = static_cast<const uint8_t*>(missing->GetBandMask(0, true)->GetData(0));
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(v[k], -9999.0f);
        EXPECT_EQ(m[k], 0);
    }
}

TEST_F(CoverageTest, CacheableSourcesAreAskedOnceAndHandOutTheSameBlock) {
    // A new block is made for every request, so equal pointers can only come from the cache.
    fake_->SetHandler([](const TileKey&) { return FakeTileSource::BlockTile(Block4x4(1.0f)); });
    auto coverage = Open();
    ASSERT_TRUE(coverage);
    auto first = coverage->GetTileInPixelBlock(0, 1, 1);
    auto second = coverage->GetTileInPixelBlock(0, 1, 1);
    EXPECT_NE(first, second);  // not cacheable: asked twice, two blocks
    EXPECT_EQ(fake_->RequestCount(), 2u);

    fake_->SetCacheable(true);
    auto cached = Open();
    // The count starts again here, so that it covers the two reads below and not those of the
    // first coverage.
    fake_->ClearRequests();
    auto a = cached->GetTileInPixelBlock(0, 1, 1);
    auto b = cached->GetTileInPixelBlock(0, 1, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fake_->RequestCount(), 1u);
}

TEST_F(CoverageTest, FailuresNameTheTileAndAreNotCached) {
    fake_->SetCacheable(true);
    // The return type is spelled out because a body that only throws would be deduced as void.
    fake_->SetHandler([](const TileKey&) -> ws::TileFetch { throw std::runtime_error("boom"); });
    auto coverage = Open();
    ASSERT_TRUE(coverage);
    try {
        coverage->GetTileInPixelBlock(1, 3, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Level 1 is zoom 2 (3 - 1), so the message gives both the caller's numbering and the
        // source's; the cause follows the last colon.
        EXPECT_STREQ(e.what(),
                     "tile at level 1, column 3, row 2 (zoom 2, x 3, y 2) from test source "
                     "(zoom 2, x 3, y 2): boom");
    }
    // This time the fetch succeeds and the decoding fails. The descriptor names no encoding, and
    // the message shows that mapbox is then used.
    fake_->SetHandler([](const TileKey&) { return FakeTileSource::BytesTile({1, 2, 3}); });
    try {
        coverage->GetTileInPixelBlock(1, 3, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "tile at level 1, column 3, row 2 (zoom 2, x 3, y 2) from test source "
                     "(zoom 2, x 3, y 2): not a PNG or WebP image (the mapbox encoding needs one)");
    }
    // Both reads were for the same tile of a cacheable source, so a second request proves that the
    // first failure was not kept.
    EXPECT_EQ(fake_->RequestCount(), 2u);
}

TEST_F(CoverageTest, GridBoundaryOverride) {
    auto own = Open();
    ASSERT_TRUE(own->GetGridBoundary());
    EXPECT_EQ(own->GetGridBoundary()->GetWidth(), 32u);
    // An empty boundary set on the source counts as an answer: the coverage then has none, instead
    // of falling back to its own of 32 pixels.
    fake_->SetGridBoundary({});
    EXPECT_FALSE(Open()->GetGridBoundary());
}

}  // namespace
