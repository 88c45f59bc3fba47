// Block reads through ztsLayerRasterRead: the one-tile cache, the copy into the host's buffer,
// and the frame's reports.
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kaldolog.h"
#include "ktxt.h"
#include "plugin_support.h"
#include "report_capture.h"
#include "webserviceslib.h"

namespace zts_plugin_test {
namespace {

using kaldo::webserviceslib::TileFetch;
using kaldo::webserviceslib::TileKey;

// The fill pattern shows writes by difference only: a write of this same byte value would go
// unnoticed.
const uint8_t kUntouched = 0xAB;

/// A block-sized host buffer of f32 values with a guard behind it, all kUntouched.
struct HostBuffer {
    // Inside the initializers, bytes means the parameter, not the member. The extra 64 bytes are
    // the guard; size keeps the length without it.
    explicit HostBuffer(size_t bytes) : size(bytes), bytes(bytes + 64, kUntouched) {}
    // The read call takes a pointer to the buffer pointer. Setting data again on each call lets
    // one buffer serve several reads.
    void** Out() {
        data = bytes.data();
        return &data;
    }
    // Scans from the given offset through the end of the guard. With 0 it proves that nothing was
    // written; with the expected byte count it proves that nothing was written past it.
    bool Untouched(size_t from = 0) const {
        for (size_t i = from; i < bytes.size(); ++i) {
            if (bytes[i] != kUntouched) return false;
        }
        return true;
    }
    size_t size;
    std::vector<uint8_t> bytes;
    void* data = nullptr;
};

// first is the block's row and second its column, the host's order and the reverse of the column
// and row in a TileKey.
int32_t Read(KrfLayerHandle layer, int32_t first, int32_t second, HostBuffer& buffer) {
    return Zts().LayerRasterRead(layer, first, second, buffer.Out());
}

bool SameKey(const TileKey& a, const TileKey& b) {
    return a.zoom == b.zoom && a.column == b.column && a.row == b.row;
}

std::string KeyText(const TileKey& k) {
    return std::to_string(k.zoom) + "/" + std::to_string(k.column) + "/" + std::to_string(k.row);
}

/// A file of six levels (zoom 5 down to 0) over a fake store of 256-pixel f32 tiles.
class SixLevelFile : public ::testing::Test {
  protected:
    // The members are initialized before this body runs, so the store already exists. minzoom
    // keeps its default of 0, which makes zoom 0 to 5 six levels, with level 0 at zoom 5.
    SixLevelFile() {
        DescriptorFields fields;
        fields.tiles = store->TilesEntry();
        fields.maxzoom = 5;
        path = WriteDescriptor(fields);
    }
    // Compares the whole history in order, so callers clear it when earlier requests should not
    // count. A failed ASSERT leaves only this helper; the calling test goes on.
    void ExpectRequests(const std::vector<TileKey>& expected) {
        const std::vector<TileKey> requests = store->Requests();
        ASSERT_EQ(requests.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(SameKey(requests[i], expected[i]))
                << "request " << i << ": " << KeyText(requests[i]) << ", expected "
                << KeyText(expected[i]);
        }
    }

    std::shared_ptr<FakeStore> store = FakeStore::Make();
    std::u16string path;
    const size_t blockBytes = 256 * 256 * 4;
};

// Opening a layer needs a tile to learn the pixel type, and that tile is block (0, 0) of the
// finest level, key 5/0/0. The file then holds it, so the mask and reduced layers open without a
// request of their own, and the first block's data and mask are both read from it.
TEST_F(SixLevelFile, OneRequestServesThePixelTypeAndBothReadsOfABlock) {
    OpenFile file(path);
    ASSERT_TRUE(file);
    // Opening the file alone fetches nothing; the first request comes with the first layer.
    EXPECT_EQ(store->RequestCount(), 0u);
    OpenedLayer full(file.get(), u"Elevation");
    OpenedLayer mask(file.get(), u"Elevation:Mask");
    OpenedLayer reduced(file.get(), u"Elevation:_ss_4_");
    ASSERT_NE(full.layer, nullptr);
    ASSERT_NE(mask.layer, nullptr);
    ASSERT_NE(reduced.layer, nullptr);
    ExpectRequests({{5, 0, 0}});

    // The mask's buffer is deliberately as large as the one for values: a mask read that copied 4
    // bytes per pixel would fit, and the check from byte 65536 on would reveal it.
    HostBuffer data(blockBytes), validity(blockBytes);
    EXPECT_EQ(Read(full.layer, 0, 0, data), 0);
    EXPECT_EQ(Read(mask.layer, 0, 0, validity), 0);
    ExpectRequests({{5, 0, 0}});

    // A data read copies width x height x 4 bytes, a mask read width x height bytes.
    const auto tile = FakeStore::DefaultTile({5, 0, 0}, 256);
    EXPECT_EQ(std::memcmp(data.bytes.data(), tile->Values().data(), blockBytes), 0);
    EXPECT_TRUE(data.Untouched(blockBytes));
    EXPECT_EQ(std::memcmp(validity.bytes.data(), tile->Mask().data(), 256 * 256), 0);
    EXPECT_TRUE(validity.Untouched(256 * 256));
}

TEST_F(SixLevelFile, TheCoverageGetsTheHostsIndicesInReverseOrder) {
    OpenFile file(path);
    OpenedLayer level2(file.get(), u"Elevation:_ss_4_");
    OpenedLayer level2Mask(file.get(), u"Elevation:_ss_4_:Mask");
    OpenedLayer level1(file.get(), u"Elevation:_ss_2_");
    OpenedLayer level0(file.get(), u"Elevation");
    // Drops the 5/0/0 request that opening the layers caused, so that only block reads are
    // compared below.
    store->ClearRequests();

    HostBuffer buffer(blockBytes);
    EXPECT_EQ(Read(level2.layer, 3, 5, buffer), 0);
    ExpectRequests({{3, 5, 3}});  // zoom 5 - 2, column = second index, row = first
    EXPECT_EQ(std::memcmp(buffer.bytes.data(),
                          FakeStore::DefaultTile({3, 5, 3}, 256)->Values().data(), blockBytes),
              0);
    // The held tile belongs to the file and not to one layer, so the mask layer finds the tile
    // that the data layer fetched.
    EXPECT_EQ(Read(level2.layer, 3, 5, buffer), 0);
    EXPECT_EQ(Read(level2Mask.layer, 3, 5, buffer), 0);
    EXPECT_EQ(store->RequestCount(), 1u) << "the same block again, as data or mask";

    // Another level with the same indices, then back and forth between two blocks.
    store->ClearRequests();
    // The same indices on another level name another tile (4/5/3 against 5/5/3), so the level must
    // take part in the comparison with the held tile. The last read returns to a block seen two
    // reads before and asks for it again, because only one tile is held.
    EXPECT_EQ(Read(level1.layer, 3, 5, buffer), 0);
    EXPECT_EQ(Read(level0.layer, 3, 5, buffer), 0);
    EXPECT_EQ(Read(level0.layer, 5, 3, buffer), 0);
    EXPECT_EQ(Read(level0.layer, 3, 5, buffer), 0);
    ExpectRequests({{4, 5, 3}, {5, 5, 3}, {5, 3, 5}, {5, 5, 3}});
}

// A missing tile is no error: the read returns 0, reports nothing and writes nothing, so the
// host's bytes stay as they were. Nothing is held for it either, which is why three reads of the
// block, as data or as mask, make three requests.
TEST_F(SixLevelFile, AnEmptyTileLeavesTheBufferAndIsAskedForAgain) {
    OpenFile file(path);
    OpenedLayer full(file.get(), u"Elevation");
    OpenedLayer mask(file.get(), u"Elevation:Mask");
    // Only column 1 is empty. The layers were opened before, with a real tile for the pixel type.
    store->SetAnswer([](const TileKey& key) {
        return key.column == 1 ? NoTile() : BlockFetch(FakeStore::DefaultTile(key, 256));
    });
    store->ClearRequests();
    HostBuffer buffer(blockBytes);
    zts_test::ReportCapture reports;
    EXPECT_EQ(Read(full.layer, 0, 1, buffer), 0);
    EXPECT_EQ(Read(mask.layer, 0, 1, buffer), 0);
    EXPECT_EQ(Read(full.layer, 0, 1, buffer), 0);
    EXPECT_TRUE(buffer.Untouched());
    EXPECT_EQ(store->RequestCount(), 3u);
    EXPECT_EQ(reports.Count(), 0u);
}

// The tile fetched by the open, 5/0/0, must survive a failed fetch of another block. If the held
// tile were dropped or its key changed before the fetch succeeded, the last read would make a
// request or copy the wrong tile.
TEST_F(SixLevelFile, AFetchThatFailsKeepsTheTileHeldBefore) {
    OpenFile file(path);
    OpenedLayer full(file.get(), u"Elevation");
    store->SetAnswer([](const TileKey& key) -> TileFetch {
        if (key.column == 2) throw std::runtime_error("store is down");
        return BlockFetch(FakeStore::DefaultTile(key, 256));
    });
    HostBuffer buffer(blockBytes);
    zts_test::ReportCapture reports;
    EXPECT_EQ(Read(full.layer, 0, 2, buffer), -1);
    ASSERT_EQ(reports.Count(), 1u);
    EXPECT_NE(reports.Reports()[0].message.find("store is down"), std::string::npos);
    EXPECT_TRUE(buffer.Untouched());
    // Forgets the requests of the open and of the failed read, so the zero below speaks of the
    // last read alone.
    store->ClearRequests();
    EXPECT_EQ(Read(full.layer, 0, 0, buffer), 0);
    EXPECT_EQ(store->RequestCount(), 0u) << "block (0, 0) is still the tile held";
}

// A failed open returns -1, sets the handle to null in place of its sentinel, and reports once.
// The failure must not stick: once the store gives tiles, the same file handle opens the layer.
TEST_F(SixLevelFile, NoTileToTakeThePixelTypeFromFailsTheOpen) {
    OpenFile file(path);
    store->SetAnswer([](const TileKey&) { return NoTile(); });
    zts_test::ReportCapture reports;
    {
        OpenedLayer layer(file.get(), u"Elevation");
        EXPECT_EQ(layer.result, -1);
        EXPECT_EQ(layer.layer, nullptr);
        ASSERT_EQ(reports.Count(), 1u);
        EXPECT_EQ(reports.Reports()[0].message,
                  "the service gives no tile at level 0, block (0, 0), so the pixel type of its "
                  "values is unknown");
    }
    store->SetAnswer(
        [](const TileKey& key) { return BlockFetch(FakeStore::DefaultTile(key, 256)); });
    OpenedLayer layer(file.get(), u"Elevation");
    EXPECT_EQ(layer.result, 0);
    EXPECT_EQ(layer.pixelType, 9);
    // One request belongs to the failed open and one to the open that succeeded.
    EXPECT_EQ(store->RequestCount(), 2u) << "an empty tile is asked for again";
}

/// A buffer over bytes that reports the size it is told.
class SpanBuffer : public kpxm::IPixelBuffer {
  public:
    // The size is only a claim, separate from the memory behind data. A test can thus announce a
    // buffer that is too short or impossibly large without allocating it. The bytes are not owned
    // and must outlive this object.
    SpanBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
    void* GetData(uint32_t index) override { return data_ + index; }
    size_t GetSize() const override { return size_; }

  private:
    uint8_t* data_;
    size_t size_;
};

/// A tile with the dimensions, bytes per pixel and buffers a test chooses, whose buffers may
/// also throw.
class OddTile : public kpxm::IPixelBlock {
  public:
    // The defaults describe a tile that fits the block exactly: 256 x 256 pixels of 4 bytes, with
    // buffers of 262144 and 65536 bytes. A test changes just the fields its case is about.
    int32_t width = 256, height = 256, bytesPerPixel = 4;
    size_t valuesSize = 256 * 256 * 4, maskSize = 256 * 256;
    bool noValues = false, noMask = false;
    // Runs before a values or mask buffer is handed out, so an exception from it surfaces while
    // the plug-in is copying, after the fetch itself has succeeded.
    std::function<void()> onBuffer;
    // The real storage, used for both values and mask. It keeps its 262144 bytes whatever sizes
    // the fields above claim, and its 7s differ from kUntouched, so copied bytes stand out.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(256 * 256 * 4, 7);

    int32_t GetWidth() const override { return width; }
    int32_t GetHeight() const override { return height; }
    int32_t GetPixelType() const override { return kpxm::PT_F32; }
    int32_t GetBytesPerPixel() const override { return bytesPerPixel; }
    int32_t GetBandCount() const override { return 1; }
    boost::shared_ptr<kpxm::IPixelBuffer> GetBandData(int32_t, bool) override {
        if (onBuffer) onBuffer();
        if (noValues) return {};
        // The buffer points into this tile without owning it, so the tile must stay alive while
        // the buffer is used.
        return boost::shared_ptr<kpxm::IPixelBuffer>(new SpanBuffer(bytes.data(), valuesSize));
    }
    boost::shared_ptr<kpxm::IPixelBuffer> GetBandMask(int32_t, bool) override {
        if (onBuffer) onBuffer();
        if (noMask) return {};
        return boost::shared_ptr<kpxm::IPixelBuffer>(new SpanBuffer(bytes.data(), maskSize));
    }
};

// One way to break a tile: mask chooses the layer that reads it, make spoils a well-formed tile,
// and message is the report's text after the level and block that the test puts in front.
struct FaultCase {
    const char* what;
    bool mask;
    std::function<void(OddTile&)> make;
    const char* message;
};

// Each fault must be found before the first byte is copied: the read returns -1, the buffer and
// its guard stay untouched, and exactly one report names the level, the block and the fault.
TEST_F(SixLevelFile, ATileThatDoesNotFitTheBufferFailsWithoutWritingPastIt) {
    const FaultCase cases[] = {
        {"wider than the block", false, [](OddTile& t) { t.width = 512; },
         "the tile of 512 x 256 pixels is larger than the block of 256 x 256"},
        {"taller than the block, read as mask", true, [](OddTile& t) { t.height = 257; },
         "the tile of 256 x 257 pixels is larger than the block of 256 x 256"},
        {"values buffer short", false, [](OddTile& t) { t.valuesSize = 1000; },
         "the tile's values buffer holds 1000 bytes, fewer than the 262144 of its 256 x 256 "
         "pixels"},
        {"mask buffer short", true, [](OddTile& t) { t.maskSize = 65535; },
         "the tile's mask buffer holds 65535 bytes, fewer than the 65536 of its 256 x 256 pixels"},
        {"no values buffer", false, [](OddTile& t) { t.noValues = true; },
         "the tile has no values for band 0"},
        {"no mask buffer", true, [](OddTile& t) { t.noMask = true; },
         "the tile has no mask for band 0"},
        {"byte count past 32 bits", false,
         [](OddTile& t) {
             // 256 x 256 x 32768 is 2147483648, one more than a signed 32-bit integer can hold.
             t.bytesPerPixel = 32768;
             // With the largest possible claim, the check for a short buffer cannot be what fails
             // this case.
             t.valuesSize = SIZE_MAX;
         },
         "the byte count of 256 x 256 pixels of 32768 bytes overflows 32 bits"},
        {"negative width", false, [](OddTile& t) { t.width = -256; },
         "the tile has -256 x 256 pixels of 4 bytes"},
    };
    OpenFile file(path);
    OpenedLayer full(file.get(), u"Elevation");
    OpenedLayer mask(file.get(), u"Elevation:Mask");
    uint32_t column = 0;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Counting starts at 1 because block (0, 0) is held since the layers were opened; reading
        // it would reach neither the store nor the spoiled tile.
        ++column;  // a block of its own for every case
        boost::shared_ptr<OddTile> tile(new OddTile);
        c.make(*tile);
        // The tile is captured by shared pointer, so it lives as long as the store keeps this
        // answer.
        store->SetAnswer([tile, column](const TileKey& key) {
            return key.column == column ? BlockFetch(tile)
                                        : BlockFetch(FakeStore::DefaultTile(key, 256));
        });
        // A mask buffer has one byte per pixel, so its guard begins right at 65536. The 257-row
        // mask would need 65792 bytes and run into it.
        HostBuffer buffer(c.mask ? 256 * 256 : blockBytes);
        zts_test::ReportCapture reports;
        EXPECT_EQ(Read(c.mask ? mask.layer : full.layer, 0, static_cast<int32_t>(column), buffer),
                  -1);
        EXPECT_TRUE(buffer.Untouched());
        ASSERT_EQ(reports.Count(), 1u);
        EXPECT_EQ(reports.Reports()[0].message,
                  "level 0, block (0, " + std::to_string(column) + "): " + c.message);
    }
}

// Smaller than the block is allowed. The 100 x 50 pixels are copied as one packed run of 20000
// bytes, not spread over the block's 256-pixel rows, and everything from byte 20000 on keeps what
// the host had there.
TEST_F(SixLevelFile, ATileSmallerThanTheBlockFillsOnlyItsOwnBytes) {
    OpenFile file(path);
    OpenedLayer full(file.get(), u"Elevation");
    boost::shared_ptr<OddTile> tile(new OddTile);
    tile->width = 100;
    tile->height = 50;
    store->SetAnswer([tile](const TileKey&) { return BlockFetch(tile); });
    HostBuffer buffer(blockBytes);
    EXPECT_EQ(Read(full.layer, 0, 1, buffer), 0);
    EXPECT_EQ(std::memcmp(buffer.bytes.data(), tile->bytes.data(), 100 * 50 * 4), 0);
    EXPECT_TRUE(buffer.Untouched(100 * 50 * 4));
}

// raise throws one kind of failure, and message is the text the report must carry. A thrown value
// that is no exception has no text of its own and comes out as "unknown failure".
struct ThrowCase {
    const char* what;
    std::function<void()> raise;
    const char* message;
};

// Raised by the tile's buffers, the failure reaches the frame as it is; raised by the store,
// it comes through the coverage, which may add where the tile came from.
TEST_F(SixLevelFile, TheFrameReportsEveryKindOfFailureOnce) {
    const ThrowCase cases[] = {
        {"host exception", [] { throw KaldoLog::Exception("the host failed"); }, "the host failed"},
        {"standard exception", [] { throw std::runtime_error("the standard failed"); },
         "the standard failed"},
        {"anything else", [] { throw 7; }, "unknown failure"},
    };
    OpenFile file(path);
    OpenedLayer full(file.get(), u"Elevation");
    ASSERT_NE(full.layer, nullptr);
    // Takes the line of the first report; the other five, from either origin, must show the same
    // one.
    int32_t line = 0;
    int32_t column = 0;
    // The column goes on counting across both rounds, so the six reads use columns 1 to 6 and none
    // is served from a tile already held.
    for (const bool fromStore : {false, true}) {
        for (const ThrowCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fromStore ? " from the store" : " from the tile"));
            ++column;  // a block of its own for every case
            // The failure leaves a rounding mode behind that the frame resets before it reports.
            auto raise = [&c] {
                std::fesetround(FE_UPWARD);
                c.raise();
            };
            boost::shared_ptr<OddTile> tile(new OddTile);
            tile->onBuffer = raise;
            // In the second round the store throws before it returns the tile, so the tile's own
            // hook is not reached.
            store->SetAnswer([tile, raise, fromStore](const TileKey&) {
                if (fromStore) raise();
                return BlockFetch(tile);
            });
            bool roundingReset = false;
            // The mode is sampled inside the callback, at the moment of the report. Looking only
            // after the read would not show whether the reset came before the report or after it.
            zts_test::ReportCapture reports([&](const KaldoLog::Report&) {
                roundingReset = std::fegetround() == FE_TONEAREST;
            });
            HostBuffer buffer(blockBytes);
            EXPECT_EQ(Read(full.layer, 0, column, buffer), -1);
            // Puts the mode back whatever the read left behind, so the checks and later tests do
            // not run with upward rounding.
            std::fesetround(FE_TONEAREST);
            EXPECT_TRUE(buffer.Untouched());
            ASSERT_EQ(reports.Count(), 1u);
            const KaldoLog::Report report = reports.Reports()[0];
            if (fromStore) {
                EXPECT_NE(report.message.find(c.message), std::string::npos) << report.message;
            } else {
                EXPECT_EQ(report.message, c.message);
            }
            EXPECT_EQ(report.function, "ztsLayerRasterRead");
            // The source file as the error context records it, without the build machine's folders.
            EXPECT_EQ(report.file, "rf_zts/layermethods.cpp");
            EXPECT_TRUE(roundingReset);
            if (line == 0) line = report.line;
            EXPECT_EQ(report.line, line) << "the three clauses report one line";
            EXPECT_GT(report.line, 0);
        }
    }
}

/// Writes a local tile tree of int16 grids (tileSize 8, zoom 0 and 1, one tile missing) and its
/// descriptor; answers the descriptor's path.
std::string WriteLocalTileTree() {
    // Must agree with the tileSize written into the descriptor below. A file is then 8 x 8 x 2 =
    // 128 bytes.
    const uint32_t tileSize = 8;
    auto writeTile = [&](uint32_t z, uint32_t x, uint32_t y) {
        std::string bytes(tileSize * tileSize * 2, '\0');
        for (uint32_t i = 0; i < tileSize * tileSize; ++i) {
            // The sum is unsigned and wraps, and the cast takes its low 16 bits, which gives the
            // intended negative value. Tile 1/1/0 runs from -1900 at i = 0 to 431 at i = 63, well
            // inside int16.
            const int16_t v = static_cast<int16_t>(-3000 + 1000 * z + 100 * x + 10 * y + i * 37);
            // Low byte first, as the "int16le" encoding of the descriptor says, whatever the byte
            // order of the machine. For example, -1900 is 0xF894 and is stored as 0x94, 0xF8.
            bytes[2 * i] = static_cast<char>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
        WriteScratchFile("local/tiles/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
                             std::to_string(y) + ".bin",
                         bytes);
    };
    writeTile(0, 0, 0);
    writeTile(1, 0, 0);
    writeTile(1, 1, 0);
    writeTile(1, 0, 1);  // tile 1/1/1 is missing: a masked tile of no-data values
    // The tiles entry is relative, and the descriptor lies in "local" beside the "tiles" folder
    // that the files above were written to.
    return WriteScratchFile(
        "local/local.zts",
        "{\"tilejson\": \"3.0.0\", \"tiles\": [\"tiles/{z}/{x}/{y}.bin\"], \"minzoom\": 0, "
        "\"maxzoom\": 1, \"tileSize\": 8, \"encoding\": \"int16le\", \"nodata\": -32768}\n");
}

/// Compares every block of every level and its mask, as the plug-in copies them, with the
/// tiles that the library gives for them.
void ExpectBlocksAreTheLibrarysTiles(const std::string& descriptor, uint32_t maxBlocksPerAxis) {
    const std::u16string path = ktxt::twiden(descriptor);
    // Loads the same descriptor a second time, directly through the library, so the expected tiles
    // do not pass through the plug-in's file, cache or copy.
    auto service = kaldo::webserviceslib::Service::LoadFromFile(path);
    ASSERT_TRUE(service) << kaldo::webserviceslib::Service::GetLastLoadError();
    auto coverage = kaldo::webserviceslib::ZTSCoverage::CreateCoverage(service);
    ASSERT_TRUE(coverage);

    OpenFile file(path);
    ASSERT_TRUE(file);
    const uint32_t bw = coverage->GetBlockWidth(), bh = coverage->GetBlockHeight();
    for (uint32_t level = 0; level < coverage->GetNumLevels(); ++level) {
        std::u16string name = u"Elevation";
        // The name carries the reduction factor, not the level: level 2 is "Elevation:_ss_4_", and
        // level 0 has no such part.
        if (level > 0) name += u":_ss_" + ktxt::twiden(std::to_string(1u << level)) + u"_";
        OpenedLayer values(file.get(), name);
        OpenedLayer mask(file.get(), name + u":Mask");
        ASSERT_NE(values.layer, nullptr);
        ASSERT_NE(mask.layer, nullptr);
        // Rounds up so that a partly filled last block counts: a height of 10 in blocks of 8 gives
        // (10 + 7) / 8 = 2 rows. The cap bounds the work on large pyramids.
        const uint32_t rows =
            std::min((coverage->GetHeight(level) + bh - 1) / bh, maxBlocksPerAxis);
        const uint32_t columns =
            std::min((coverage->GetWidth(level) + bw - 1) / bw, maxBlocksPerAxis);
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t column = 0; column < columns; ++column) {
                SCOPED_TRACE("level " + std::to_string(level) + ", row " + std::to_string(row) +
                             ", column " + std::to_string(column));
                // The library takes column before row, while the reads below pass row before
                // column; swapping either would compare different blocks.
                auto tile = coverage->GetTileInPixelBlock(level, column, row);
                ASSERT_TRUE(tile);
                // Widening the first factor makes the whole product size_t instead of 32-bit
                // arithmetic.
                const size_t valueBytes = static_cast<size_t>(tile->GetWidth()) *
                                          tile->GetHeight() * tile->GetBytesPerPixel();
                const size_t maskBytes = static_cast<size_t>(tile->GetWidth()) * tile->GetHeight();
                EXPECT_EQ(tile->GetPixelType(), values.pixelType);

                // Sized for a full block, as the host would provide, even if the tile turns out
                // smaller; only the tile's own bytes are compared.
                HostBuffer got(static_cast<size_t>(bw) * bh * tile->GetBytesPerPixel());
                ASSERT_EQ(Read(values.layer, static_cast<int32_t>(row),
                               static_cast<int32_t>(column), got),
                          0);
                EXPECT_EQ(std::memcmp(got.bytes.data(), tile->GetBandData(0, true)->GetData(0),
                                      valueBytes),
                          0);
                HostBuffer gotMask(static_cast<size_t>(bw) * bh);
                ASSERT_EQ(Read(mask.layer, static_cast<int32_t>(row), static_cast<int32_t>(column),
                               gotMask),
                          0);
                EXPECT_EQ(std::memcmp(gotMask.bytes.data(), tile->GetBandMask(0, true)->GetData(0),
                                      maskBytes),
                          0);
                EXPECT_TRUE(gotMask.Untouched(maskBytes));
            }
        }
    }
}

// Comparing with the library shows that the plug-in copies faithfully, but an error shared by both
// would pass. The second part therefore checks one block against the formula the files were
// written with.
TEST(RealTiles, BlocksOfALocalTileTreeAreItsTilesByteForByte) {
    const std::string descriptor = WriteLocalTileTree();
    // The limit of 16 blocks per axis applies to both levels of this small tree.
    ExpectBlocksAreTheLibrarysTiles(descriptor, 16);

    // And the values are the file's own bytes: block (row 0, column 1) of level 0 is 1/1/0.
    OpenFile file(ktxt::twiden(descriptor));
    OpenedLayer values(file.get(), u"Elevation");
    ASSERT_EQ(values.pixelType, kpxm::PT_S16);
    HostBuffer got(8 * 8 * 2);
    ASSERT_EQ(Read(values.layer, 0, 1, got), 0);
    for (uint32_t i = 0; i < 64; ++i) {
        int16_t v;
        std::memcpy(&v, &got.bytes[2 * i], 2);
        // The formula of the writer for z = 1, x = 1, y = 0: -1900 for the first pixel and 37 more
        // for each one after it.
        ASSERT_EQ(v, static_cast<int16_t>(-3000 + 1000 + 100 + i * 37)) << i;
    }
}

TEST(RealTiles, BlocksOfTheShippedExampleAreItsTiles) {
    const std::string example = std::string(ZTS_EXAMPLES_DIR) + "/world.zts";
    // Without the example file the test is skipped and does not fail.
    if (!std::filesystem::exists(example)) GTEST_SKIP() << example << " is not there yet";
    // At most 3 x 3 blocks of each level are compared, which keeps the run short however large the
    // example is.
    ExpectBlocksAreTheLibrarysTiles(example, 3);
}

}  // namespace
}  // namespace zts_plugin_test
