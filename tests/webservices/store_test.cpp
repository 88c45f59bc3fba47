// Local tile stores behind a descriptor: folder trees (XYZ and TMS rows), MBTiles archives,
// missing and corrupt tiles, and the shipped example service.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include "descriptor.h"
#include "localfile.h"
#include "pmtiles_writer.h"
#include "runtime.h"
#include "tilecache.h"
#include "open_coverage.h"
#include "scratch_dir.h"
#include "small_tiles.h"
#include "tile_writers.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

using zts_test::FirstMask;
using zts_test::FirstValue;
using zts_test::TerrariumTile;

// Writes tiny elevation tiles of known height into a scratch folder, puts them behind a descriptor
// and reads them back through the coverage, so that a height tells which tile was read. StoreTest
// covers addressing, gaps, errors, metadata and mirrors; DecodeAheadTest counts tiles decoded
// before they are asked for. Tiles are addressed by level, column and row, where level 0 is the
// highest zoom of the service. The tile cache and the runtime are shared by the whole process, so
// the fixtures clear the cache first and the tests compare counters with an earlier reading.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ws::ClearTileCache(); }

    // Answers a coverage of zooms 0 and 1, so level 0 is zoom 1 and level 1 is zoom 0. `tiles`
    // goes between the quotes of a JSON list unescaped, which lets a caller close the quote and
    // add a second template; `extra` has to start with a comma. The descriptor is s.zts in each
    // call, so a later one replaces the file of an earlier one.
    boost::shared_ptr<ws::ZTSCoverage> Open(const std::string& tiles,
                                            const std::string& extra = "") {
        std::string path = dir_.Write("s.zts", R"({"tiles": [")" + tiles +
                                                   R"("], "minzoom": 0, "maxzoom": 1,
                                                   "tileSize": 2, "encoding": "terrarium")" +
                                                   extra + "}");
        return zts_test::OpenCoverage(path);
    }

    zts_test::ScratchDir dir_;
};

TEST_F(StoreTest, FolderTreeInXyzAndTmsOrder) {
    // Zoom 1 has rows 0 (north) and 1; the value says which file was read.
    dir_.Write("xyz/1/1/0.png", TerrariumTile(100));
    dir_.Write("xyz/1/1/1.png", TerrariumTile(200));
    auto xyz = Open("xyz/{z}/{x}/{y}.png");
    EXPECT_EQ(FirstValue(xyz->GetTileInPixelBlock(0, 1, 0)), 100.0f);
    EXPECT_EQ(FirstValue(xyz->GetTileInPixelBlock(0, 1, 1)), 200.0f);

    // TMS counts rows from the south: at zoom 1, row 0 becomes 2 - 1 - 0 = 1, which is the file
    // with 200. The read has the same level, column and row as the first one of `xyz`, so an
    // answer of 100 would mean a missed flip or a tile mixed up between the services.
    auto tms = Open("xyz/{z}/{x}/{y}.png", R"(, "scheme": "tms")");
    EXPECT_EQ(FirstValue(tms->GetTileInPixelBlock(0, 1, 0)), 200.0f);
    auto flipped = Open("xyz/{z}/{x}/{-y}.png");
    EXPECT_EQ(FirstValue(flipped->GetTileInPixelBlock(0, 1, 0)), 200.0f);
}

TEST_F(StoreTest, MissingFilesAreMaskedAndCorruptOnesNamed) {
    dir_.Write("t/1/0/0.png", TerrariumTile(5));
    // The 8 bytes of the PNG signature and 10 bytes of text make 18: enough to be taken for a PNG,
    // and then to fail in decoding.
    dir_.Write("t/1/1/0.png", std::string("\x89PNG\r\n\x1a\n truncated", 18));
    auto coverage = Open("t/{z}/{x}/{y}.png");
    auto missing = coverage->GetTileInPixelBlock(0, 0, 1);
    ASSERT_TRUE(missing);
    EXPECT_EQ(FirstMask(missing), 0);
    // A masked pixel still holds a value: -32768 is what Terrarium gives for the colour 0, 0, 0.
    EXPECT_EQ(FirstValue(missing), -32768.0f);
    EXPECT_EQ(FirstMask(coverage->GetTileInPixelBlock(0, 0, 0)), 1);
    try {
        coverage->GetTileInPixelBlock(0, 1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        std::string expected = "tile at level 0, column 1, row 0 (zoom 1, x 1, y 0) from file " +
                               dir_.PathOf("t/1/1/0.png") + ": corrupt PNG data: ";
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
    }
    // A tile too large for the service is refused before it is read.
    dir_.Write("t/0/0/0.png", std::string(2 * 2 * 4 + (1 << 20) + 1, 'x'));
    // The file is one byte over the limit: 2 x 2 pixels of 4 bytes are 16, and with 1 MiB on top
    // the limit is 1048592 against 1048593. Its bytes are no image, so a message about the format
    // would show that the size was checked too late.
    try {
        coverage->GetTileInPixelBlock(1, 0, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "tile at level 1, column 0, row 0 (zoom 0, x 0, y 0) from file " +
                      dir_.PathOf("t/0/0/0.png") +
                      ": is 1048593 bytes long, more than a tile of this service "
                      "can have (1048592)");
    }
}

// At zoom 1, tile_row 1 is y 0 and tile_row 0 is y 1, so the tile of height 100 is the northern
// one, and the three bytes that are no image sit at x 0, y 1.
TEST_F(StoreTest, MbtilesRowsCountFromTheBottom) {
    zts_test::WriteMbtiles(
        dir_.Str() + "/a.mbtiles",
        {{1, 1, 1, TerrariumTile(100)}, {1, 1, 0, TerrariumTile(200)}, {1, 0, 0, {1, 2, 3}}});
    auto coverage = Open("a.mbtiles");
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 0)), 100.0f);
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 1, 1)), 200.0f);
    EXPECT_EQ(FirstMask(coverage->GetTileInPixelBlock(0, 0, 0)), 0);  // no row: missing
    try {
        coverage->GetTileInPixelBlock(0, 0, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "tile at level 0, column 0, row 1 (zoom 1, x 0, y 1) from MBTiles archive " +
                      dir_.PathOf("a.mbtiles") +
                      " (zoom_level 1, tile_column 0, tile_row 0): not a PNG or WebP "
                      "image (the terrarium encoding needs one)");
    }
}

// Checks the order of precedence: a key of the descriptor beats a row of the metadata table, which
// in turn beats the same entry in its json row.
TEST_F(StoreTest, MbtilesMetadataSaysWhatTheDescriptorDoesNot) {
    const std::string archive = dir_.PathOf("m.mbtiles");
    // The only tile is at zoom 1, yet the metadata claims zooms 1 to 2; the expected ranges show
    // that the metadata is believed.
    zts_test::WriteMbtiles(archive, {{1, 0, 0, TerrariumTile(5)}},
                           {{"name", "Relief"},
                            {"attribution", "NOAA"},
                            {"format", "png"},
                            {"bounds", "-180.0000001,-20,10,85.06"},
                            {"minzoom", "1"},
                            {"maxzoom", "2"}});
    struct Case {
        std::string keys;  // of the descriptor besides "tiles"
        uint32_t minzoom, maxzoom;
        std::string name;
    };
    const Case cases[] = {
        {"", 1, 2, "Relief"},
        {R"(, "maxzoom": 1, "name": "Mine")", 1, 1, "Mine"},
        {R"(, "minzoom": 0)", 0, 2, "Relief"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        std::string path = dir_.Write("m.zts", R"({"tiles": ["m.mbtiles"], "tileSize": 2,
                                                   "encoding": "terrarium")" +
                                                   c.keys + "}");
        auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
        ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
        const ws::ServiceDescriptor& d = service->GetDescriptor();
        EXPECT_EQ(d.minzoom, c.minzoom);
        EXPECT_EQ(d.maxzoom, c.maxzoom);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.attribution, "NOAA");
        EXPECT_EQ(d.bounds[0], -180.0);  // a hair beyond the world is its edge
        EXPECT_EQ(d.bounds[1], -20.0);
        EXPECT_EQ(d.bounds[3], 85.06);
        EXPECT_EQ(ws::ZTSCoverage::CreateCoverage(service)->GetNumLevels(),
                  c.maxzoom - c.minzoom + 1);
    }
    // These are the notes of the last case, whose descriptor gives minzoom; that is why the text
    // lists maxzoom but not minzoom.
    const std::vector<ws::ServiceNote> notes = ws::Service::GetLastLoadNotes();
    ASSERT_GE(notes.size(), 1u);
    EXPECT_EQ(notes[0].label, "archive metadata");
    EXPECT_EQ(notes[0].text,
              "name, attribution, bounds, maxzoom 2, from the MBTiles archive " + archive);

    // The json row says what the rows do not.
    zts_test::WriteMbtiles(
        archive, {},
        {{"maxzoom", "2"},
         {"json", R"({"minzoom": 1, "maxzoom": 9, "bounds": [-10, -5, 10, 5]})"}});
    // maxzoom stands both in its own row, as 2, and in the json row, as 9: the row of its own
    // wins. minzoom and bounds are found in the json alone.
    std::string json = dir_.Write("j.zts", R"({"tiles": ["m.mbtiles"], "tileSize": 2})");
    auto fromJson = ws::Service::LoadFromFile(zts_test::Wide(json));
    ASSERT_TRUE(fromJson) << ws::Service::GetLastLoadError();
    EXPECT_EQ(fromJson->GetDescriptor().minzoom, 1u);
    EXPECT_EQ(fromJson->GetDescriptor().maxzoom, 2u);
    EXPECT_EQ(fromJson->GetDescriptor().bounds[0], -10.0);
    EXPECT_EQ(fromJson->GetDescriptor().bounds[3], 5.0);
    fromJson.reset();  // closes the archive, which Windows would not let the next one replace

    // Metadata that cannot be used is refused, naming the archive and the entry.
    struct Bad {
        std::vector<std::pair<std::string, std::string>> metadata;
        std::string keys;
        std::string reason;
    };
    // No tiles are written for these, so the refusal rests on the metadata alone. The last entry
    // nests a million lists, far past the limit of 64, and must end in a message instead of using
    // up the stack.
    const Bad bad[] = {
        {{{"maxzoom", "z3"}},
         "",
         "has the metadata maxzoom \"z3\", not a whole number from 0 to 30"},
        {{{"bounds", "1,2,3"}},
         "",
         "has the metadata bounds \"1,2,3\", not \"west,south,east,north\" in degrees"},
        {{{"format", "jpg"}, {"maxzoom", "3"}},
         "",
         "has the metadata format \"jpg\", tiles that the terrarium encoding cannot read: "
         "elevations need PNG or WebP images"},
        {{{"json", R"({"bounds": )" + std::string(1000000, '[') + std::string(1000000, ']') + "}"}},
         "",
         "has a metadata json that nests lists and objects more than 64 deep, deeper than "
         "archive metadata goes"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.reason);
        // Each round replaces the archive, so a refused load must have closed it: WriteMbtiles
        // throws if the old file cannot be removed.
        zts_test::WriteMbtiles(archive, {}, c.metadata);
        std::string path =
            dir_.Write("m.zts", R"({"tiles": ["m.mbtiles"], "encoding": "terrarium"})");
        EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
        EXPECT_EQ(ws::Service::GetLastLoadError(),
                  path + ": key \"tiles[0]\": the MBTiles archive " + archive + " " + c.reason);
    }
    // The two ends of the range come from different places, 5 from the archive and 3 from the
    // descriptor, so the message says where the one not in the descriptor was found.
    zts_test::WriteMbtiles(archive, {}, {{"minzoom", "5"}});
    std::string path = dir_.Write("m.zts", R"({"tiles": ["m.mbtiles"], "maxzoom": 3})");
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(path)));
    EXPECT_EQ(ws::Service::GetLastLoadError(),
              path +
                  ": key \"maxzoom\": 3 is less than minzoom 5 (the minzoom of the metadata of "
                  "the MBTiles archive " +
                  archive + ")");
}

// With no zoom in the descriptor or the metadata, the range is taken from the zoom levels of the
// tiles, here 3 and 4. Each end is filled in on its own: a maxzoom of 3 in the metadata is kept,
// although the archive has a tile at zoom 4, and only minzoom is looked up.
TEST_F(StoreTest, MbtilesZoomsTheMetadataDoesNotSayComeFromItsTiles) {
    const std::string archive = dir_.PathOf("z.mbtiles");
    const std::string path =
        dir_.Write("z.zts", R"({"tiles": ["z.mbtiles"], "encoding": "terrarium"})");
    struct Case {
        std::vector<std::pair<std::string, std::string>> metadata;
        uint32_t minzoom, maxzoom;
        std::string note;  // the "zoom range" note
    };
    const Case cases[] = {
        {{{"format", "png"}}, 3, 4, "minzoom 3, maxzoom 4"},
        {{{"maxzoom", "3"}}, 3, 3, "minzoom 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // At zoom 3 there are 8 rows, so tile_row 3 is y 8 - 1 - 3 = 4, the address that the last
        // note reports.
        zts_test::WriteMbtiles(archive, {{3, 4, 3, TerrariumTile(5)}, {4, 9, 6, TerrariumTile(6)}},
                               c.metadata);
        auto service = ws::Service::LoadFromFile(zts_test::Wide(path));
        ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
        EXPECT_EQ(service->GetDescriptor().minzoom, c.minzoom);
        EXPECT_EQ(service->GetDescriptor().maxzoom, c.maxzoom);
        const auto& notes = service->GetNotes();
        auto note = std::find_if(notes.begin(), notes.end(),
                                 [](const ws::ServiceNote& n) { return n.label == "zoom range"; });
        ASSERT_NE(note, notes.end());
        EXPECT_EQ(note->text, c.note + ", from the tiles of the MBTiles archive " + archive);
        // The probe looks first at the middle of the bounds, beyond the first 16 of 64 tiles.
        EXPECT_EQ(notes.back().text,
                  "2, taken from the tile at zoom 3, x 4, y 4 from MBTiles archive " + archive +
                      " (zoom_level 3, tile_column 4, tile_row 3)");
    }
}

TEST_F(StoreTest, MirrorsStandInForAFailingStore) {
    dir_.Write("good/1/0/0.png", TerrariumTile(7));
    dir_.Write("bad/1/0/0.png/placeholder", "");  // a folder where the tile should be
    // The text closes the first string and opens another, so Open writes a list of two templates.
    // The first one fails, and the height 7 can only come from the second.
    auto coverage = Open(R"(bad/{z}/{x}/{y}.png", "good/{z}/{x}/{y}.png)");
    EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, 0, 0)), 7.0f);
}

/// The zoom 3 level (8 x 8 tiles of `size` pixels, tile n = j * 8 + i of height n) of a
/// folder, an MBTiles archive and a PMTiles archive, each behind its own descriptor.
class DecodeAheadTest : public ::testing::Test {
  protected:
    // `make` writes the 64 tiles of one kind of store at the given tile size into the fixture's
    // folder. It takes the fixture as an argument because the list is built in a static function,
    // which has no `this`.
    struct Store {
        const char* name;
        std::function<std::string(DecodeAheadTest&, uint32_t)> make;  // answers the descriptor
    };
    static constexpr uint32_t kSide = 8;

    void SetUp() override { ws::ClearTileCache(); }
    // The limit belongs to the whole process; a test that lowers it must not leave it to the next
    // one.
    void TearDown() override { ws::SetTileCacheLimit(limit_); }

    // Red holds the high byte and green the low byte of n + 32768: tile 5 gives 32773, stored as
    // 128 and 5, and reads back as 128 * 256 + 5 - 32768 = 5.
    static std::vector<uint8_t> Tile(uint32_t n, uint32_t size) {
        const int v = static_cast<int>(n) + 32768;
        return zts_test::EncodePng(
            zts_test::Repeat({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 255), 0},
                             size * size),
            size, size, 3);
    }

    std::string Descriptor(const std::string& name, const std::string& tiles, uint32_t size) {
        return dir_.Write(name + ".zts", R"({"tiles": [")" + tiles +
                                             R"("], "minzoom": 3, "maxzoom": 3, "tileSize": )" +
                                             std::to_string(size) +
                                             R"(, "encoding": "terrarium"})");
    }

    static std::vector<Store> Stores() {
        return {
            {"folder",
             [](DecodeAheadTest& t, uint32_t size) {
                 // Column n % 8 and row n / 8 are XYZ: tile 13 goes to x 5, y 1. The size is part
                 // of the folder name, so stores of different sizes stay apart.
                 for (uint32_t n = 0; n < kSide * kSide; ++n) {
                     t.dir_.Write("f" + std::to_string(size) + "/3/" + std::to_string(n % kSide) +
                                      "/" + std::to_string(n / kSide) + ".png",
                                  Tile(n, size));
                 }
                 return t.Descriptor("folder", "f" + std::to_string(size) + "/{z}/{x}/{y}.png",
                                     size);
             }},
            {"MBTiles",
             [](DecodeAheadTest& t, uint32_t size) {
                 std::vector<zts_test::MbtilesRow> rows;
                 for (uint32_t n = 0; n < kSide * kSide; ++n) {
                     // MBTiles rows count from the south: tile 13, in XYZ row 1, is stored at
                     // tile_row 8 - 1 - 1 = 6.
                     rows.push_back({3, n % kSide, kSide - 1 - n / kSide, Tile(n, size)});
                 }
                 const std::string name = "m" + std::to_string(size) + ".mbtiles";
                 zts_test::WriteMbtiles(t.dir_.Str() + "/" + name, rows);
                 return t.Descriptor("mbtiles", name, size);
             }},
            {"PMTiles",
             [](DecodeAheadTest& t, uint32_t size) {
                 std::vector<zts_test::PmtilesTile> tiles;
                 for (uint32_t n = 0; n < kSide * kSide; ++n) {
                     tiles.push_back({3, n % kSide, n / kSide, Tile(n, size)});
                 }
                 const std::string name = "p" + std::to_string(size) + ".pmtiles";
                 t.dir_.Write(name, zts_test::BuildPmtiles(tiles, zts_test::PmtilesLayout()));
                 return t.Descriptor("pmtiles", name, size);
             }},
        };
    }

    static boost::shared_ptr<ws::ZTSCoverage> Coverage(const std::string& path) {
        return zts_test::OpenCoverage(path);
    }

    zts_test::ScratchDir dir_;
    // Read while the fixture is constructed, before a test can change the limit, so that TearDown
    // can put it back.
    size_t limit_ = ws::GetTileCacheLimit();
};

TEST_F(DecodeAheadTest, RowReadsDecodeAheadAndRandomReadsDoNot) {
    const bool cores = ws::UsableCores() > 1;
    for (const Store& store : Stores()) {
        SCOPED_TRACE(store.name);
        ws::ClearTileCache();
        auto coverage = Coverage(store.make(*this, 2));
        ASSERT_TRUE(coverage);
        ws::Runtime& runtime = ws::Runtime::Get();

        // Row by row: the second read starts the line, every tile after it is decoded ahead
        // (by a decoding thread or by the read that came first), each once, each the right one.
        uint64_t before = runtime.DecodedAhead();
        for (uint32_t n = 0; n < kSide * kSide; ++n) {
            auto tile = coverage->GetTileInPixelBlock(0, n % kSide, n / kSide);
            ASSERT_TRUE(tile);
            EXPECT_EQ(FirstValue(tile), static_cast<float>(n));
        }
        // Of 64 tiles the first is read alone and the second reveals the direction, which leaves
        // 62. The counter runs on from store to store, so the difference is checked. With a single
        // usable core the count stays 0.
        EXPECT_EQ(runtime.DecodedAhead() - before, cores ? kSide * kSide - 2 : 0);
        EXPECT_LE(runtime.DecodingThreadCount(), ws::UsableCores());

        // In an order with no two neighbours in turn: nothing but the tiles read.
        ws::ClearTileCache();
        before = runtime.DecodedAhead();
        for (uint32_t k = 0; k < kSide * kSide; ++k) {
            // 37 is odd, so k * 37 modulo 64 meets each tile once: 0, 37, 10, 47 and so on. A step
            // moves the column by 5 or by -3, never to a neighbour.
            const uint32_t n = (k * 37) % (kSide * kSide);
            EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % kSide, n / kSide)),
                      static_cast<float>(n));
        }
        EXPECT_EQ(runtime.DecodedAhead(), before);
    }
}

// Each Reading object counts as one reader while it lives, so no other threads are needed. With 8
// cores there are 4 of them, and this thread makes 5, more than half; with 3 cores it is 1 and 1,
// and 2 is more than 1.5.
TEST_F(DecodeAheadTest, NothingIsDecodedAheadWhileMoreThanHalfTheCoresRead) {
    const unsigned cores = ws::UsableCores();
    if (cores < 2) GTEST_SKIP() << "one core: nothing is decoded ahead";
    ws::ClearTileCache();
    auto coverage = Coverage(Stores().front().make(*this, 2));
    ASSERT_TRUE(coverage);
    ws::Runtime& runtime = ws::Runtime::Get();
    // Other threads reading: with this one, more readers than half the cores.
    std::vector<std::unique_ptr<ws::Runtime::Reading>> others;
    while (others.size() < cores / 2) others.emplace_back(new ws::Runtime::Reading(runtime));
    const uint64_t before = runtime.DecodedAhead();
    for (uint32_t n = 0; n < kSide * kSide; ++n) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % kSide, n / kSide)),
                  static_cast<float>(n));
    }
    runtime.Settle();
    EXPECT_EQ(runtime.DecodedAhead(), before);

    // Once they are done, the same row read decodes ahead again.
    others.clear();
    // Without this the tiles would come from the cache and there would be nothing to decode ahead.
    ws::ClearTileCache();
    const uint64_t alone = runtime.DecodedAhead();
    for (uint32_t n = 0; n < kSide * kSide; ++n) {
        ASSERT_TRUE(coverage->GetTileInPixelBlock(0, n % kSide, n / kSide));
    }
    EXPECT_EQ(runtime.DecodedAhead() - alone, kSide * kSide - 2);
}

// Covers the time between asking for a tile ahead and decoding it: the number of readers has to be
// looked at again when a decoding thread takes the tile from the queue.
TEST_F(DecodeAheadTest, TilesAskedAheadBeforeTheReadersCameAreLeftToThem) {
    const unsigned cores = ws::UsableCores();
    if (cores < 2) GTEST_SKIP() << "one core: nothing is decoded ahead";
    ws::ClearTileCache();
    auto coverage = Coverage(Stores().front().make(*this, 2));
    ASSERT_TRUE(coverage);
    ws::Runtime& runtime = ws::Runtime::Get();
    // Every decoding thread busy, so that the tiles asked ahead wait in the queue.
    runtime.RunInBackground([] {});
    runtime.Settle();
    const size_t decoders = runtime.DecodingThreadCount();
    // The decoding threads wait on this promise. If an assertion ends the test early, the promise
    // is destroyed unset, which also makes the future ready, so the threads do not hang.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<size_t> busy{0};
    for (size_t k = 0; k < decoders; ++k) {
        // Each job raises `busy` before it waits, so once the count reaches `decoders` no thread
        // is left to take a tile from the queue.
        runtime.RunInBackground([gate, &busy] {
            ++busy;
            gate.wait();
        });
    }
    while (busy.load() < decoders) std::this_thread::yield();

    // One reader alone starts a line: the rest of the row is asked ahead. Then as many threads
    // read as there are cores before a decoding thread is free: none decodes ahead.
    const uint64_t before = runtime.DecodedAhead();
    ASSERT_TRUE(coverage->GetTileInPixelBlock(0, 0, 0));
    ASSERT_TRUE(coverage->GetTileInPixelBlock(0, 1, 0));
    std::vector<std::unique_ptr<ws::Runtime::Reading>> others;
    while (others.size() < cores) others.emplace_back(new ws::Runtime::Reading(runtime));
    // The readers must be counted before the gate opens; otherwise a freed thread could decode a
    // queued tile while too few readers are known.
    open.set_value();
    runtime.Settle();
    EXPECT_EQ(runtime.DecodedAhead(), before);
    // The tiles given up read right, each by its reader.
    for (uint32_t n = 2; n < kSide * kSide; ++n) {
        EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % kSide, n / kSide)),
                  static_cast<float>(n));
    }
    EXPECT_EQ(runtime.DecodedAhead(), before);
}

TEST_F(DecodeAheadTest, TilesDecodedAheadStayWithinTheCachesShare) {
    if (ws::UsableCores() < 2) GTEST_SKIP() << "one core: nothing is decoded ahead";
    // 256-pixel tiles hold 256 KiB of values each; an 8 MiB cache gives tiles read ahead an
    // eighth of it: at most 4 tiles at once, where the window alone would take 62.
    ws::SetTileCacheLimit(size_t{8} << 20);
    for (const Store& store : Stores()) {
        SCOPED_TRACE(store.name);
        ws::ClearTileCache();
        auto coverage = Coverage(store.make(*this, 256));
        ASSERT_TRUE(coverage);
        ws::Runtime& runtime = ws::Runtime::Get();
        const uint64_t before = runtime.DecodedAhead();
        ASSERT_TRUE(coverage->GetTileInPixelBlock(0, 0, 0));
        ASSERT_TRUE(coverage->GetTileInPixelBlock(0, 1, 0));
        runtime.Settle();
        const uint64_t ahead = runtime.DecodedAhead() - before;
        // At least one, or the upper bound would hold with nothing decoded ahead at all.
        EXPECT_GE(ahead, 1u);
        EXPECT_LE(ahead, 4u);
        // The rest of the row reads right, and the cache stays within its bound.
        for (uint32_t n = 2; n < kSide * kSide; ++n) {
            EXPECT_EQ(FirstValue(coverage->GetTileInPixelBlock(0, n % kSide, n / kSide)),
                      static_cast<float>(n));
        }
        // The 64 tiles hold 16 MiB of values, twice the limit, so some had to be dropped on the
        // way.
        EXPECT_LE(runtime.Cache().GetBytes(), size_t{8} << 20);
    }
}

TEST(DecodingThreads, NeverMoreThanTheAffinityMaskAllows) {
    for (unsigned cores : {1u, 2u, 3u, 8u, 64u}) {
        EXPECT_GE(ws::DecodingThreadsFor(cores), 1u);
        EXPECT_LE(ws::DecodingThreadsFor(cores), cores);
    }
#ifdef __linux__
    // The cores counted are the mask's, not the machine's.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core in the mask";
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the two lowest cores that are in the mask, not simply 0 and 1, as those may be closed
    // to this process: a mask of 2, 3 and 5 gives 2 and 3.
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &two);
            ++taken;
        }
    }
    // Pid 0 means the calling thread. UsableCores has to read the mask afresh to answer 2 here and
    // the full count again below.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    // An EXPECT, since an ASSERT that failed would return before the mask is put back.
    EXPECT_EQ(ws::UsableCores(), 2u);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(ws::UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
#endif
}

TEST(ExampleService, WorldOpensWithRealElevations) {
    ws::ClearTileCache();
    auto service = ws::Service::LoadFromFile(zts_test::Wide(ZTS_SOURCE_DIR "/examples/world.zts"));
    ASSERT_TRUE(service) << ws::Service::GetLastLoadError();
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    ASSERT_EQ(coverage->GetNumLevels(), 4u);
    // Each level halves the one before: 2048 pixels at level 0 become 2048 / 2^3 = 256 at level 3,
    // a single tile.
    EXPECT_EQ(coverage->GetWidth(0), 2048u);
    EXPECT_EQ(coverage->GetHeight(3), 256u);
    EXPECT_EQ(coverage->GetBlockWidth(), 256u);
    EXPECT_EQ(coverage->GetPixelType(), kpxm::PT_F32);
    auto tile = coverage->GetTileInPixelBlock(3, 0, 0);
    ASSERT_TRUE(tile);
    const float* v = static_cast<const float*>(tile->GetBandData(0, true)->GetData(0));
    const uint8_t* m = static_cast<const uint8_t*>(tile->GetBandMask(0, true)->GetData(0));
    float low = 1e9f, high = -1e9f;
    for (int k = 0; k < 256 * 256; ++k) {
        ASSERT_EQ(m[k], 1);
        low = std::min(low, v[k]);
        high = std::max(high, v[k]);
    }
    EXPECT_LT(low, -5000.0f);  // ocean floors
    EXPECT_GT(high, 4000.0f);  // the Himalaya, averaged over the world tile
    // No average can rise above the highest summit, so a larger value would point to wrong
    // decoding.
    EXPECT_LT(high, 8849.0f);
}

}  // namespace
