// PMTiles archives: tile IDs on the Hilbert curve, archives of the tests' own writer in every
// layout read block for block equal to the same tiles in a folder, the archive's description
// of itself, broken and hostile archives, and the writer checked by the format's JavaScript
// reader.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#ifdef ZTS_HAVE_BROTLI
#include <brotli/encode.h>
#endif
#ifdef ZTS_HAVE_ZSTD
#include <zstd.h>
#endif

#include "descriptor.h"
#include "pmtiles_writer.h"
#include "pmtilesformat.h"
#include "scratch_dir.h"
#include "small_tiles.h"
#include "tile_writers.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

using zts_test::PmtilesLayout;
using zts_test::PmtilesTile;
using zts_test::TerrariumTile;

// Pins ws::PmtilesTileId in three ways: against fixed IDs, against the writer's own HilbertTileId,
// and by turning the ID back into z, x and y with PmtilesTileZxy. Comparing the reader and the
// writer alone would miss an error they share, which is what the fixed table is for.
TEST(PmtilesFormat, TileIdsFollowTheHilbertCurve) {
    // The first IDs as the format's text lists them: zoom 0, then zoom 1 along the curve.
    struct Case {
        uint32_t z, x, y;
        uint64_t id;
    };
    // A zoom's IDs start after those of the coarser zooms, at (4^z - 1) / 3: 1 for zoom 1, 5 for
    // zoom 2, 21 for zoom 3. Tile 3/7/0 is the last of the 64 on its curve, so 21 + 63 = 84. Tile
    // 20/0/0 is the first of its zoom, (4^20 - 1) / 3 = 366503875925, which needs 64 bits.
    const Case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2},  {1, 1, 1, 3},
                          {1, 1, 0, 4}, {2, 0, 0, 5}, {3, 7, 0, 84}, {20, 0, 0, 366503875925}};
    for (const Case& c : cases) {
        EXPECT_EQ(ws::PmtilesTileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
    }
    // The fixed seed makes a failing tile come up again on the next run.
    std::mt19937 random(7);
    for (int k = 0; k < 2000; ++k) {
        // Zooms 0 to 30, so that 1u << z below stays within 32 bits.
        const uint32_t z = random() % 31;
        const uint32_t x = z == 0 ? 0 : random() % (1u << z), y = z == 0 ? 0 : random() % (1u << z);
        const uint64_t id = ws::PmtilesTileId(z, x, y);
        ASSERT_EQ(id, zts_test::HilbertTileId(z, x, y)) << z << "/" << x << "/" << y;
        uint32_t bz, bx, by;
        ws::PmtilesTileZxy(id, bz, bx, by);
        ASSERT_EQ(bz, z);
        ASSERT_EQ(bx, x);
        ASSERT_EQ(by, y);
    }
}

TEST(PmtilesFormat, BrokenHeadersAndDirectoriesAreRefusedWithTheirReason) {
    // A valid archive of one tile. Each header case below changes a single byte of a fresh copy,
    // so the reason it gets can come only from that byte.
    const std::vector<uint8_t> good =
        zts_test::BuildPmtiles({{0, 0, 0, TerrariumTile(1)}}, PmtilesLayout());
    const size_t tileLength = TerrariumTile(1).size();
    struct Bad {
        size_t at;
        uint8_t value;
        std::string reason;
    };
    // The byte at 8 is the lowest of the root directory's offset: 3 lies within the 127 bytes of
    // the header. The byte at 64 is the lowest of the tile data's length. Setting it to 255 makes
    // the length exactly 255 because the tile is shorter than 256 bytes, and the data then runs
    // past the file because it is the last section.
    const Bad headers[] = {
        {7, 2, "it is of version 2; only version 3 is read"},
        {97, 7, "its directories' compression is 7, not one of PMTiles' (0 to 4)"},
        {97, 0, "its directories' compression is unknown (0)"},
        {99, 9, "its tile type is 9, not one of PMTiles' (0 to 5)"},
        {101, 32, "its zooms run from 0 to 32; a tile ID addresses zooms 0 to 31"},
        {8, 3, "its root directory starts at byte 3, inside the header"},
        {64, 255,
         "its tile data (bytes " + std::to_string(good.size() - tileLength) + " to " +
             std::to_string(good.size() - tileLength + 255) + ") ends beyond the file (" +
             std::to_string(good.size()) + " bytes)"},
    };
    for (const Bad& b : headers) {
        std::vector<uint8_t> h = good;
        h[b.at] = b.value;
        try {
            // Only PmtilesError is caught: an exception of another type escapes the loop and fails
            // the test.
            ws::ParsePmtilesHeader(h.data(), h.size(), h.size());
            ADD_FAILURE() << "accepted: " << b.reason;
        } catch (const ws::PmtilesError& e) {
            EXPECT_EQ(std::string(e.what()), b.reason);
        }
    }
    // 100 bytes are fewer than the header's 127, so the parser has to refuse by the length it is
    // given, before it reads fields past the end.
    EXPECT_THROW(ws::ParsePmtilesHeader(good.data(), 100, 0), ws::PmtilesError);

    struct Directory {
        std::vector<uint8_t> bytes;
        std::string reason;
    };
    // A directory is a count, then four columns of variable-length numbers: tile IDs as
    // differences, run lengths, lengths, and offsets plus one, where 0 means "right after the
    // entry before". So {2, 1, 0, ...} gives ID 1 twice, and {1, 0, 1, 5, 0} has a first entry
    // that follows nothing. Seven bits count per byte: ten bytes exceed 64 bits, and FF FF FF FF
    // 1F is 2^33 - 1, above the 2^32 limit of a length. Two entries need at least eight bytes
    // more, which {2, 1, 1} lacks.
    const Directory directories[] = {
        {{}, "the directory is truncated"},
        {{2, 1, 1}, "the directory says it has 2 entries, more than its 3 bytes can hold"},
        {{2, 1, 0, 1, 1, 1, 1, 1, 1}, "the directory's tile IDs do not ascend (entry 1)"},
        {{1, 0, 1, 5, 0}, "the directory's first entry says it follows the one before it"},
        {{1, 0, 1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         "the directory has a number longer than 64 bits"},
        {{1, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 1},
         "the directory has an entry longer than 2^32 "
         "bytes"},
    };
    for (const Directory& d : directories) {
        try {
            // For the empty case data() may be null, so the size must be checked before the first
            // byte is read.
            ws::ParsePmtilesDirectory(d.bytes.data(), d.bytes.size());
            ADD_FAILURE() << "accepted: " << d.reason;
        } catch (const ws::PmtilesError& e) {
            EXPECT_EQ(std::string(e.what()), d.reason);
        }
    }
    // A gzip stream that would inflate beyond the bound stops at the bound.
    const std::vector<uint8_t> bomb = zts_test::Gzip(std::vector<uint8_t>(1 << 20, 0));
    EXPECT_THROW(
        ws::PmtilesDecompress(ws::PmtilesCompression::Gzip, bomb.data(), bomb.size(), 1000),
        ws::PmtilesError);
    // The bound is inclusive: an output of exactly 1 << 20 bytes still passes.
    EXPECT_EQ(ws::PmtilesDecompress(ws::PmtilesCompression::Gzip, bomb.data(), bomb.size(), 1 << 20)
                  .size(),
              size_t{1} << 20);
}

// Packs one plain buffer with the codecs compiled in, then unpacks it with a bound that fits
// exactly, with one a byte too small, and from half of the stream. Brotli and Zstd join only when
// their macros are defined, so PmtilesCanDecompress must be true for whatever is in the list.
TEST(PmtilesFormat, EveryCompressionOfTheBuildIsUndoneWithinItsBound) {
    std::vector<uint8_t> plain(100000);
    // Values from 0 to 250 that change from byte to byte, so misplaced or repeated output shows up
    // in the comparison.
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<uint8_t>(k * k % 251);
    struct Case {
        ws::PmtilesCompression compression;
        std::vector<uint8_t> packed;
    };
    std::vector<Case> cases = {{ws::PmtilesCompression::Gzip, zts_test::Gzip(plain)},
                               {ws::PmtilesCompression::None, plain}};
#ifdef ZTS_HAVE_BROTLI
    std::vector<uint8_t> brotli(BrotliEncoderMaxCompressedSize(plain.size()));
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
    // The vector is then cut to that number, or the unused tail would be taken for part of the
    // stream.
    size_t brotliSize = brotli.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                                      &brotliSize, brotli.data()));
    brotli.resize(brotliSize);
    cases.push_back({ws::PmtilesCompression::Brotli, brotli});
#endif
#ifdef ZTS_HAVE_ZSTD
    std::vector<uint8_t> zstd(ZSTD_compressBound(plain.size()));
    // The arguments are evaluated before the resize, so the compressor sees the full buffer;
    // shrinking to the size it returns keeps the bytes it wrote.
    zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), plain.data(), plain.size(), 3));
    cases.push_back({ws::PmtilesCompression::Zstd, zstd});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(ws::PmtilesCompressionName(c.compression));
        ASSERT_TRUE(ws::PmtilesCanDecompress(c.compression));
        EXPECT_EQ(
            ws::PmtilesDecompress(c.compression, c.packed.data(), c.packed.size(), plain.size()),
            plain);
        // One byte over the bound, and the stream cut short, are refused.
        EXPECT_THROW(ws::PmtilesDecompress(c.compression, c.packed.data(), c.packed.size(),
                                           plain.size() - 1),
                     ws::PmtilesError);
        // Uncompressed bytes have no end marker: half of them is a valid, shorter result, so only
        // the real codecs can notice the cut.
        if (c.compression != ws::PmtilesCompression::None) {
            EXPECT_THROW(ws::PmtilesDecompress(c.compression, c.packed.data(), c.packed.size() / 2,
                                               plain.size()),
                         ws::PmtilesError);
        }
    }
}

/// Zooms 0 to 3 of 2 x 2 Terrarium tiles, each height telling its tile, except: a block of
/// zoom 3 of one height (a run on the curve), tiles that repeat elsewhere (stored once), and
/// tiles left out.
std::vector<PmtilesTile> Pyramid() {
    std::vector<PmtilesTile> tiles;
    // 1 + 4 + 16 + 64 addresses, less the five left out, give 80 tiles.
    for (uint32_t z = 0; z <= 3; ++z) {
        for (uint32_t x = 0; x < (1u << z); ++x) {
            for (uint32_t y = 0; y < (1u << z); ++y) {
                // Leaves out 3/7/3 to 3/7/7, while 3/7/0 to 3/7/2 stay.
                if (z == 3 && x == 7 && y > 2) continue;  // missing
                // x and y stay below 10, so the heights differ from tile to tile before the
                // exceptions apply: 3/5/6 gets 3056.
                int metres = static_cast<int>(1000 * z + 10 * x + y);
                // The curve fills the quadrant at the origin first, so these 16 tiles have the IDs
                // 21 to 36.
                if (z == 3 && x < 4 && y < 4) metres = 7;  // a quadrant: 16 IDs in a row
                if (z == 2 && y == 3) metres = 1;          // apart on the curve, stored once
                tiles.push_back({z, x, y, TerrariumTile(metres)});
            }
        }
    }
    return tiles;
}

class PmtilesStore : public ::testing::Test {
  protected:
    // Empties the shared tile cache so that a test's reads are not answered by tiles an earlier
    // test left there.
    void SetUp() override { ws::ClearTileCache(); }

    // Writes the descriptor as s.zts into the scratch directory and loads it. Relative addresses
    // such as "a.pmtiles" resolve beside it, so archives have to be written to dir_ too. A failed
    // load records a test failure and returns null, and a later call overwrites the same file.
    boost::shared_ptr<ws::Service> Load(const std::string& descriptor) {
        auto service = ws::Service::LoadFromFile(zts_test::Wide(dir_.Write("s.zts", descriptor)));
        EXPECT_TRUE(service) << ws::Service::GetLastLoadError();
        return service;
    }

    /// The load error of a descriptor.
    std::string LoadError(const std::string& descriptor) {
        const std::string path = dir_.Write("bad.zts", descriptor);
        EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
        const std::string error = ws::Service::GetLastLoadError();
        // Drops the leading "path: " so that expected texts can start at the key. An error without
        // that prefix is returned whole, and the mismatch then shows it in full.
        return error.compare(0, path.size() + 2, path + ": ") == 0 ? error.substr(path.size() + 2)
                                                                   : error;
    }

    zts_test::ScratchDir dir_;
};

// Compares two coverages tile by tile, values and masks, as raw bytes. It assumes 2 x 2 tiles and
// a coarsest level of a single tile; its ASSERTs leave only this function, not the test that calls
// it.
void ExpectSameTiles(const boost::shared_ptr<ws::ZTSCoverage>& a,
                     const boost::shared_ptr<ws::ZTSCoverage>& b) {
    ASSERT_EQ(a->GetNumLevels(), b->GetNumLevels());
    for (uint32_t level = 0; level < a->GetNumLevels(); ++level) {
        // Level 0 is the finest. With four levels the side is 8 tiles at level 0 and 1 at level 3.
        const uint32_t side = 1u << (a->GetNumLevels() - 1 - level);
        for (uint32_t i = 0; i < side; ++i) {
            for (uint32_t j = 0; j < side; ++j) {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(i) + ", " +
                             std::to_string(j));
                auto ta = a->GetTileInPixelBlock(level, i, j);
                auto tb = b->GetTileInPixelBlock(level, i, j);
                // A tile left out of the source must still give a block, not null.
                ASSERT_TRUE(ta && tb);
                // 16 bytes are 2 x 2 floats of 4 bytes; the mask below has one byte per pixel,
                // hence 4. Values are compared under masked pixels as well, so both sources must
                // fill missing tiles alike.
                EXPECT_EQ(0, std::memcmp(ta->GetBandData(0, true)->GetData(0),
                                         tb->GetBandData(0, true)->GetData(0), 16));
                EXPECT_EQ(0, std::memcmp(ta->GetBandMask(0, true)->GetData(0),
                                         tb->GetBandMask(0, true)->GetData(0), 4));
            }
        }
    }
}

TEST_F(PmtilesStore, EveryLayoutReadsAsTheSameTilesFromAFolder) {
    const std::vector<PmtilesTile> tiles = Pyramid();
    // The same bytes go into the folder and the archives, so a difference can come only from how
    // the archive is read.
    for (const PmtilesTile& t : tiles) {
        dir_.Write("t/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" +
                       std::to_string(t.y) + ".png",
                   t.data);
    }
    // Starts with a comma and ends with the closing brace: it completes both the folder's
    // descriptor and the archive's, which keeps their settings identical.
    const std::string keys = R"(, "tileSize": 2, "encoding": "terrarium", "maxzoom": 3})";
    // Opened once and compared with each layout. The Load calls in the loop overwrite s.zts, so
    // this coverage has to work from what it has already loaded.
    auto folder =
        ws::ZTSCoverage::CreateCoverage(Load(R"({"tiles": ["t/{z}/{x}/{y}.png"])" + keys));

    struct Layout {
        const char* name;
        bool clustered, gzip, runs;
        size_t leafEntries;
    };
    // The Pyramid tiles make these switches matter: with runs one entry can cover the quadrant's
    // 16 IDs, without them an entry is needed for each ID. A leafEntries of 0 keeps everything in
    // the root; 5 and 1 force lookups through leaf directories.
    const Layout layouts[] = {
        {"clustered, gzip, runs, one root", true, true, true, 0},
        {"not clustered, uncompressed, no runs", false, false, false, 0},
        {"clustered, gzip, leaves of 5 entries", true, true, true, 5},
        {"not clustered, uncompressed, leaves of 1 entry", false, false, true, 1},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        PmtilesLayout layout;
        layout.clustered = l.clustered;
        layout.gzipDirectories = l.gzip;
        layout.runLengths = l.runs;
        layout.leafEntries = l.leafEntries;
        dir_.Write("a.pmtiles", zts_test::BuildPmtiles(tiles, layout));
        // The archive is rewritten under the same name, so tiles cached from the previous layout
        // could hide a layout that reads wrongly.
        ws::ClearTileCache();
        ExpectSameTiles(folder,
                        ws::ZTSCoverage::CreateCoverage(Load(R"({"tiles": ["a.pmtiles"])" + keys)));
    }
}

TEST_F(PmtilesStore, TheArchiveDescribesItselfAndTheDescriptorWins) {
    PmtilesLayout layout;
    layout.metadata = R"({"name": "Relief", "attribution": "Survey", "encoding": "terrarium"})";
    // Write returns the full path, which the note and the error text below must contain.
    const std::string archive = dir_.Write(
        "m.pmtiles",
        zts_test::BuildPmtiles({{1, 0, 0, TerrariumTile(5)}, {2, 1, 1, TerrariumTile(6)}}, layout));
    // One key: zooms and bounds from the header, name, attribution and encoding from the
    // metadata, the tile size from the coarsest tile.
    auto service = Load(R"({"tiles": ["m.pmtiles"]})");
    ASSERT_TRUE(service);
    const ws::ServiceDescriptor& d = service->GetDescriptor();
    EXPECT_EQ(d.encoding, ws::Encoding::Terrarium);
    EXPECT_EQ(d.minzoom, 1u);
    EXPECT_EQ(d.maxzoom, 2u);
    EXPECT_EQ(d.name, "Relief");
    EXPECT_EQ(d.attribution, "Survey");
    EXPECT_EQ(d.bounds[0], -180.0);
    // 85.0511287 degrees is where the Web Mercator square ends. The header stores degrees as
    // integers in units of 1e-7, hence the tolerance; -180 survives that exactly.
    EXPECT_NEAR(d.bounds[3], 85.0511287, 1e-7);
    EXPECT_EQ(ws::Service::GetLastLoadNotes()[0].text,
              "name, attribution, encoding terrarium, minzoom 1, maxzoom 2, bounds, from the "
              "PMTiles archive " +
                  archive);
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    // Zooms 1 and 2 give two levels counted from the finest: level 1 is zoom 1 and holds 5, level
    // 0 is zoom 2 and holds 6. Tile 2/0/0 was never written, and it comes back as a masked block
    // instead of an exception.
    EXPECT_EQ(zts_test::FirstValue(coverage->GetTileInPixelBlock(1, 0, 0)), 5.0f);
    EXPECT_EQ(zts_test::FirstValue(coverage->GetTileInPixelBlock(0, 1, 1)), 6.0f);
    EXPECT_EQ(zts_test::FirstMask(coverage->GetTileInPixelBlock(0, 0, 0)), 0);  // not addressed

    // Keys that contradict the archive: its metadata says terrarium and "Relief", its header zoom
    // 1. Only the descriptor is checked, because the pixels are Terrarium and would decode to
    // other heights as mapbox.
    auto mine = Load(R"({"tiles": ["m.pmtiles"], "encoding": "mapbox", "name": "Mine",
                        "minzoom": 2})");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->GetDescriptor().encoding, ws::Encoding::Mapbox);
    EXPECT_EQ(mine->GetDescriptor().name, "Mine");
    EXPECT_EQ(mine->GetDescriptor().minzoom, 2u);

    // The same file name with metadata the reader cannot accept. The descriptor gives no encoding
    // here, so the load has to fail instead of guessing one.
    layout.metadata = R"({"encoding": "custom"})";
    dir_.Write("m.pmtiles", zts_test::BuildPmtiles({{1, 0, 0, TerrariumTile(5)}}, layout));
    EXPECT_EQ(LoadError(R"({"tiles": ["m.pmtiles"]})"),
              "key \"tiles[0]\": the PMTiles archive " + archive +
                  " has the metadata encoding \"custom\", not an encoding an archive can name "
                  "(\"terrarium\", \"mapbox\" or \"lerc\"); give the descriptor's \"encoding\"");
}

TEST_F(PmtilesStore, BrokenAndHostileArchivesAreRefusedNamingTheArchive) {
    const std::string archive = dir_.PathOf("h.pmtiles");
    // Giving the tile size and encoding means the load need not look into a tile for them, so the
    // archives with broken directories further down can open and fail only at the read.
    const std::string descriptor = R"({"tiles": ["h.pmtiles"], "tileSize": 2,
                                      "encoding": "terrarium"})";
    const std::string prefix = "key \"tiles[0]\": the PMTiles archive " + archive + ": ";
    PmtilesLayout jpeg;
    jpeg.tileType = 3;
    // Three bytes that are no image are enough: the refusal rests on the tile type in the header.
    dir_.Write("h.pmtiles", zts_test::BuildPmtiles({{0, 0, 0, {1, 2, 3}}}, jpeg));
    EXPECT_EQ(LoadError(descriptor),
              prefix +
                  "it holds jpeg tiles, which no elevation encoding reads: elevations need "
                  "PNG or WebP images (or raw grids, GeoTIFF or LERC tiles)");

    std::vector<uint8_t> whole = zts_test::BuildPmtiles({{0, 0, 0, TerrariumTile(1)}}, {});
    // The tile data is the last section, so cutting 10 bytes leaves the header promising more than
    // the file holds.
    dir_.Write("h.pmtiles", std::vector<uint8_t>(whole.begin(), whole.end() - 10));
    // Only the first 16 characters after the prefix, "its tile data (b", are compared, because the
    // byte numbers that follow depend on the size of the PNG.
    EXPECT_EQ(LoadError(descriptor).substr(0, prefix.size() + 16), prefix + "its tile data (b");

    dir_.Write("h.pmtiles", std::string("not an archive"));
    EXPECT_EQ(LoadError(descriptor), prefix + "it does not start with \"PMTiles\"");
    EXPECT_EQ(
        LoadError(R"({"tiles": ["none.pmtiles"], "encoding": "terrarium", "maxzoom": 1})"),
        "key \"tiles[0]\": the PMTiles archive " + dir_.PathOf("none.pmtiles") + " does not exist");

    // A leaf directory that points to itself: the lookup stops at the depth bound. A leaf that
    // points beyond the leaf section and a tile beyond the tile data fail the one tile.
    PmtilesLayout leaves;
    // Uncompressed directories can be patched in place, and one entry per leaf gives even this
    // single tile a leaf directory.
    leaves.gzipDirectories = false;
    leaves.leafEntries = 1;
    whole = zts_test::BuildPmtiles({{0, 0, 0, TerrariumTile(1)}}, leaves);
    // The leaf is [1 entry, ID 0, run 0 (a leaf), length, offset 0 + 1]; it follows the
    // root ([1, 0, 0, length, 1]) and the metadata ("{}").
    const size_t leafAt = 127 + 5 + 2;
    // Kept to restore the entry later. One byte holds the whole number only while the tile is
    // shorter than 128 bytes; a longer one would shift the offsets used here.
    const uint8_t tileLength = whole[leafAt + 3];
    // Run 0 turns the tile's entry into a pointer to a leaf. With length 5 and the stored offset
    // 1, meaning byte 0, it points to the very leaf it stands in, and following it would never end
    // without the depth bound.
    whole[leafAt + 2] = 0;
    whole[leafAt + 3] = 5;
    dir_.Write("h.pmtiles", whole);
    auto service = Load(descriptor);
    // The load must succeed: the loop shows only once a tile is looked up.
    ASSERT_TRUE(service);
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    try {
        coverage->GetTileInPixelBlock(0, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "tile at level 0, column 0, row 0 (zoom 0, x 0, y 0) from PMTiles archive " +
                      archive +
                      " (zoom 0, x 0, y 0, tile ID 0): its directories nest deeper "
                      "than 4 levels");
    }
    // Puts the run and the length back, so that the offset is the only thing wrong. The tile then
    // starts at byte 49 and ends at 49 + tileLength, beyond a section of tileLength bytes whatever
    // that length is.
    whole[leafAt + 2] = 1;
    whole[leafAt + 3] = tileLength;
    whole[leafAt + 4] = 50;  // the tile at byte 49 of a tile data of tileLength bytes
    dir_.Write("h.pmtiles", whole);
    // Clears the cache and loads the descriptor again, so that nothing kept from the looping
    // archive answers for the rewritten one.
    ws::ClearTileCache();
    coverage = ws::ZTSCoverage::CreateCoverage(Load(descriptor));
    try {
        coverage->GetTileInPixelBlock(0, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The text is matched up to "49 to" because the end depends on the size of the PNG.
        EXPECT_NE(what.find("tile ID 0): its directory entry of tile ID 0 points beyond its "
                            "tile data (bytes 49 to "),
                  std::string::npos)
            << what;
    }
}

TEST_F(PmtilesStore, AnArchiveGivenAsADescriptorSaysHowToDescribeIt) {
    std::vector<uint8_t> archive = zts_test::BuildPmtiles({{0, 0, 0, TerrariumTile(1)}}, {});
    // The second size takes the file past the descriptor limit. The archive must then be
    // recognised before its size is complained about, or the user would get no advice on
    // describing it. The size_t{0} gives both elements of the list one type, which the loop needs.
    for (size_t padding : {size_t{0}, ws::kMaxDescriptorBytes}) {
        std::vector<uint8_t> bytes = archive;
        bytes.resize(bytes.size() + padding);  // larger than any descriptor
        const std::string path = dir_.Write("dem.pmtiles", bytes);
        EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
        EXPECT_EQ(ws::Service::GetLastLoadError(),
                  path +
                      ": is a PMTiles archive, not a descriptor; describe it in a \".zts\" file "
                      "beside it: {\"tiles\": [\"dem.pmtiles\"]} (with \"encoding\": "
                      "\"terrarium\" or the archive's encoding when its metadata names none)");
    }
}

#ifdef ZTS_PMTILES_JS
/// The tiles as the JavaScript checker reads its list: [z, x, y, hex bytes].
std::string TileList(const std::vector<PmtilesTile>& tiles, const std::string& metadata) {
    // The metadata is inserted as it stands, so it must already be valid JSON.
    std::string out = "{\"metadata\": " + metadata + ", \"tiles\": [";
    static const char digits[] = "0123456789abcdef";
    for (size_t k = 0; k < tiles.size(); ++k) {
        const PmtilesTile& t = tiles[k];
        std::string hex;
        for (uint8_t b : t.data) {
            // High half first: byte 167 becomes "a7".
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        // Empty data is written as null, which stands for an address where the archive must have
        // no tile.
        out += (k ? ", [" : "[") + std::to_string(t.z) + ", " + std::to_string(t.x) + ", " +
               std::to_string(t.y) + ", " + (t.data.empty() ? "null" : "\"" + hex + "\"") + "]";
    }
    return out + "]}";
}

TEST(PmtilesWriter, TheFormatsJavaScriptReaderReadsEveryLayout) {
    zts_test::ScratchDir dir;
    // Two lists: tiles goes into the archive, while expected adds addresses that must be found
    // empty. The copy is taken before the deep tiles are added, so those are appended to both.
    std::vector<PmtilesTile> tiles = Pyramid();
    std::vector<PmtilesTile> expected = tiles;
    expected.push_back({3, 7, 3, {}});  // left out: none
    expected.push_back({3, 7, 7, {}});
    // Deep tiles: leaf directories over tile IDs far apart.
    tiles.push_back({14, 8000, 9000, {1, 2, 3}});
    tiles.push_back({14, 8001, 9000, {1, 2, 3, 4}});
    expected.push_back(tiles[tiles.size() - 2]);
    expected.push_back(tiles.back());
    PmtilesLayout layout;
    layout.metadata = R"({"encoding":"terrarium","name":"Check"})";
    // Written once, before the layout varies: what the reader must find does not depend on how the
    // archive is arranged.
    const std::string list = dir.Write("tiles.json", TileList(expected, layout.metadata));
    for (int variant = 0; variant < 4; ++variant) {
        // Variant 0 is clustered, gzip, with runs and one root; 1 is unclustered, gzip, without
        // runs; 2 and 3 are uncompressed with leaves of 3 entries and runs, clustered and
        // unclustered in turn.
        layout.clustered = variant % 2 == 0;
        layout.gzipDirectories = variant < 2;
        layout.runLengths = variant != 1;
        layout.leafEntries = variant >= 2 ? 3 : 0;
        SCOPED_TRACE("variant " + std::to_string(variant));
        const std::string archive = dir.Write("a.pmtiles", zts_test::BuildPmtiles(tiles, layout));
        // Error output goes to the same file as normal output, so a crash of the script or a
        // missing node also appears in the failure message.
        const std::string command = std::string("node ") + ZTS_PMTILES_JS + " " + archive + " " +
                                    list + " > " + dir.PathOf("out.txt") + " 2>&1";
        // The exit status is the verdict; the output is read only after the command has returned,
        // and serves to explain a failure.
        const int status = std::system(command.c_str());
        std::ifstream out(dir.PathOf("out.txt"));
        std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << said;
    }
}
#endif

}  // namespace

namespace {

TEST(ExamplePmtiles, TheShippedArchiveOpensWithOneKeyAndHoldsTheShippedTiles) {
    // This test has no fixture, so it empties the cache itself.
    ws::ClearTileCache();
    const std::string examples = std::string(ZTS_SOURCE_DIR) + "/examples/";
    auto archive = ws::Service::LoadFromFile(zts_test::Wide(examples + "world-pmtiles.zts"));
    ASSERT_TRUE(archive) << ws::Service::GetLastLoadError();
    auto folder = ws::Service::LoadFromFile(zts_test::Wide(examples + "world.zts"));
    ASSERT_TRUE(folder) << ws::Service::GetLastLoadError();
    EXPECT_EQ(archive->GetDescriptor().tileSize, 256u);
    EXPECT_EQ(archive->GetDescriptor().encoding, ws::Encoding::Terrarium);
    auto a = ws::ZTSCoverage::CreateCoverage(archive), b = ws::ZTSCoverage::CreateCoverage(folder);
    ASSERT_EQ(a->GetNumLevels(), b->GetNumLevels());
    for (uint32_t level = 0; level < a->GetNumLevels(); ++level) {
        // Takes the coarsest level to be one tile, the side doubling with each finer level.
        const uint32_t side = 1u << (a->GetNumLevels() - 1 - level);
        for (uint32_t i = 0; i < side; ++i) {
            for (uint32_t j = 0; j < side; ++j) {
                auto ta = a->GetTileInPixelBlock(level, i, j);
                auto tb = b->GetTileInPixelBlock(level, i, j);
                // 256 x 256 floats of 4 bytes, 262144 bytes per tile. Masks are not compared here.
                ASSERT_EQ(0, std::memcmp(ta->GetBandData(0, true)->GetData(0),
                                         tb->GetBandData(0, true)->GetData(0), 256 * 256 * 4))
                    << level << ", " << i << ", " << j;
            }
        }
    }
}

}  // namespace
