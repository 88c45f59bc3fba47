// Hostile tiles and files, each kept as the fault it once showed: a GeoTIFF whose DEFLATE
// stream runs past its strip, a WebP whose header hides its alpha, a PNG whose image data goes
// on past its rows, 16-bit PNG samples, descriptors and tiles that are named pipes, a locked
// MBTiles archive, and the bound of tile bytes in flight across threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "faketilesource.h"
#include "localsources.h"
#include "scratch_dir.h"
#include "tile_writers.h"
#include "tiledecoder.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;
using ws::Encoding;

namespace {

ws::DecodeSettings Settings(Encoding e, uint32_t size, int32_t pixelType = kpxm::PT_F32) {
    ws::DecodeSettings s;
    s.encoding = e;
    s.tileSize = size;
    s.pixelType = pixelType;
    return s;
}

std::string DecodeError(const ws::DecodeSettings& s, const std::vector<uint8_t>& bytes) {
    try {
        ws::DecodeTile(s, bytes.data(), bytes.size());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

/// The rows of an 8-bit RGBA image as PNG image data before compression (filter 0 each row).
std::vector<uint8_t> FilteredRows(const std::vector<uint8_t>& rgba, uint32_t width,
                                  uint32_t height) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
    }
    return rows;
}

/// The same, interlaced: the rows of the seven Adam7 passes of a one-colour image.
std::vector<uint8_t> InterlacedRows(const std::vector<uint8_t>& pixel, uint32_t n) {
    const uint32_t pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::vector<uint8_t> rows;
    for (const auto& p : pass) {
        uint32_t width = n > p[0] ? (n - p[0] + p[2] - 1) / p[2] : 0;
        uint32_t height = n > p[1] ? (n - p[1] + p[3] - 1) / p[3] : 0;
        if (width == 0) continue;
        for (uint32_t y = 0; y < height; ++y) {
            rows.push_back(0);
            for (uint32_t x = 0; x < width; ++x)
                rows.insert(rows.end(), pixel.begin(), pixel.end());
        }
    }
    return rows;
}

TEST(HostileTiles, GeoTiffDeflateStreamLongerThanItsStripGivesTheStreamsSamples) {
    // 16 x 16 int16 samples and one sample more in the stream than the strip holds: libtiff's
    // libdeflate path answered the full strip but left it unwritten.
    const uint32_t n = 16;
    std::vector<int16_t> samples(n * n + 1);
    std::mt19937 random(1);
    for (int16_t& v : samples) v = static_cast<int16_t>(random() % 30000);
    samples[n * n - 1] = 24111;
    std::vector<uint8_t> raw(samples.size() * 2);
    std::memcpy(raw.data(), samples.data(), raw.size());
    auto tiff = zts_test::AssembleTiff(n, n, 16, SAMPLEFORMAT_INT, COMPRESSION_ADOBE_DEFLATE,
                                       zts_test::Deflate(raw));
    auto tile =
        ws::DecodeTile(Settings(Encoding::GeoTIFF, n, kpxm::PT_S16), tiff.data(), tiff.size());
    std::vector<int16_t> got(n * n);
    std::memcpy(got.data(), tile->Values().data(), got.size() * 2);
    EXPECT_EQ(got, std::vector<int16_t>(samples.begin(), samples.begin() + n * n));
    EXPECT_EQ(got.back(), 24111);

    // A stream that ends before the strip is full is refused.
    raw.resize(n * n);
    tiff = zts_test::AssembleTiff(n, n, 16, SAMPLEFORMAT_INT, COMPRESSION_ADOBE_DEFLATE,
                                  zts_test::Deflate(raw));
    std::string error = DecodeError(Settings(Encoding::GeoTIFF, n, kpxm::PT_S16), tiff);
    EXPECT_EQ(error.rfind("corrupt TIFF data: ", 0), 0u) << error;
}

TEST(HostileTiles, WebPWhoseHeaderSaysNoAlphaIsStillMaskedByItsAlpha) {
    std::vector<uint8_t> rgba = zts_test::Repeat({128, 0, 0, 255}, 16);
    rgba[4 * 5 + 3] = 0;  // pixel 5 transparent
    auto webp = zts_test::EncodeWebP(rgba, 4, 4, 4);
    // Lossless: "VP8L" at 12, signature byte at 20, then 14 + 14 bits of size and the alpha
    // flag in bit 4 of byte 24.
    ASSERT_EQ(std::memcmp(webp.data() + 12, "VP8L", 4), 0);
    webp[24] &= static_cast<uint8_t>(~0x10);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(webp.data(), webp.size(), &features), VP8_STATUS_OK);
    ASSERT_FALSE(features.has_alpha);  // the fixture shows the fault

    auto tile = ws::DecodeTile(Settings(Encoding::Terrarium, 4), webp.data(), webp.size());
    std::vector<uint8_t> mask(16, 1);
    mask[5] = 0;
    EXPECT_EQ(tile->Mask(), mask);
}

TEST(HostileTiles, PngImageDataPastTheLastRowIsRefused) {
    // 64 x 64 RGBA followed, in the same stream, by 16 MB of zeros (about 70 KB compressed):
    // libpng inflated all of it after the image was complete.
    const uint32_t n = 64;
    const std::vector<uint8_t> rows = FilteredRows(zts_test::Repeat({128, 0, 0, 255}, n * n), n, n);
    for (int interlace : {0, 1}) {
        SCOPED_TRACE(interlace ? "interlaced" : "not interlaced");
        std::vector<uint8_t> bomb = interlace ? InterlacedRows({128, 0, 0, 255}, n) : rows;
        bomb.resize(bomb.size() + (size_t{16} << 20), 0);
        auto png = zts_test::AssemblePng(n, n, 8, 6, interlace, zts_test::Deflate(bomb, 1));
        EXPECT_LT(png.size(), size_t{256} << 10);
        EXPECT_EQ(DecodeError(Settings(Encoding::Terrarium, n), png),
                  "corrupt PNG data: the image data goes on past the last row");
    }
    // The same image without the excess, its stream's end in an image-data chunk of its own.
    auto stream = zts_test::Deflate(rows);
    auto png = zts_test::AssemblePng(n, n, 8, 6, 0, stream, stream.size() - 4);
    auto tile = ws::DecodeTile(Settings(Encoding::Terrarium, n), png.data(), png.size());
    EXPECT_EQ(tile->Mask(), std::vector<uint8_t>(n * n, 1));
}

TEST(HostileTiles, SixteenBitPngIsRefusedNotStripped) {
    // Heights in the low bytes of 16-bit samples would have been dropped without a word.
    for (int color : {2, 6, 0}) {  // RGB, RGBA, gray
        SCOPED_TRACE(color);
        const int channels = color == 2 ? 3 : color == 6 ? 4 : 1;
        std::vector<uint8_t> rows;
        for (int y = 0; y < 2; ++y) {
            rows.push_back(0);
            for (int k = 0; k < 2 * channels * 2; ++k) rows.push_back(static_cast<uint8_t>(k + 1));
        }
        auto png = zts_test::AssemblePng(2, 2, 16, color, 0, zts_test::Deflate(rows));
        EXPECT_EQ(DecodeError(Settings(Encoding::Terrarium, 2), png),
                  "PNG image has 16-bit samples; elevation tiles of RGB encodings have 8");
    }
}

#if !defined(_WIN32)
// Named pipes in the file system (FIFOs) are POSIX's; Windows has none.
TEST(HostileFiles, NamedPipesAreRefusedWithoutWaitingForAWriter) {
    zts_test::ScratchDir dir;
    const std::string pipe = dir.Str() + "/pipe.zts";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(ws::Service::LoadFromFile(zts_test::Wide(pipe)));
    EXPECT_EQ(ws::Service::GetLastLoadError(), pipe + ": is a named pipe, not a descriptor file");

    // A tile that is a pipe fails that tile, with where it is.
    ASSERT_EQ(mkfifo((dir.Str() + "/0.png").c_str(), 0600), 0);
    auto source = ws::MakeFolderSource(dir.Str() + "/{z}.png", false, 1 << 20);
    try {
        source->Fetch(ws::TileKey());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "is a named pipe, not a file");
    }
}
#endif

class LockedArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.Str() + "/a.mbtiles";
        zts_test::WriteMbtiles(path_, {{0, 0, 0, {1, 2, 3}}});
        ASSERT_EQ(sqlite3_open(path_.c_str(), &writer_), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(writer_); }
    void Lock() { ASSERT_EQ(sqlite3_exec(writer_, "BEGIN EXCLUSIVE", 0, 0, 0), SQLITE_OK); }
    void Unlock() { ASSERT_EQ(sqlite3_exec(writer_, "ROLLBACK", 0, 0, 0), SQLITE_OK); }

    static std::string FetchError(ws::TileSource& source) {
        try {
            source.Fetch(ws::TileKey());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }

    zts_test::ScratchDir dir_;
    std::string path_;
    sqlite3* writer_ = nullptr;
};

const int kWaitMs = 300;

TEST_F(LockedArchive, IsSaidToBeLockedWhenOpened) {
    Lock();
    try {
        ws::MakeMbtilesSource(path_, 1 << 20, kWaitMs);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the MBTiles archive " + path_ +
                                             " is locked by another program: database is locked");
    }
}

TEST_F(LockedArchive, IsWaitedForOnceNotOnEveryRead) {
    auto source = ws::MakeMbtilesSource(path_, 1 << 20, kWaitMs);
    Lock();
    const std::string locked = "is locked by another program: database is locked";
    EXPECT_EQ(FetchError(*source), locked);  // waits once
    // While it stays locked, reads fail at once: twenty reads take less than half of the
    // twenty waits that waiting again on each read takes (under Wine on a loaded machine the
    // twenty failing reads alone take about three waits).
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 20; ++k) EXPECT_EQ(FetchError(*source), locked);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(10 * kWaitMs));
    Unlock();
    EXPECT_EQ(FetchError(*source), "(no error)");
}

TEST(TileLimits, AStoredPngOfTheTileSizeIsNotTooLarge) {
    // The per-tile bound follows the tile size closely and still admits an uncompressed image.
    for (uint32_t n : {1u, 256u, 512u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> rgba(size_t{n} * n * 4);
        std::mt19937 random(n);
        for (uint8_t& b : rgba) b = static_cast<uint8_t>(random());
        auto png = zts_test::AssemblePng(n, n, 8, 6, 0,
                                         zts_test::Deflate(FilteredRows(rgba, n, n), 0), 1024);
        ws::DecodeSettings s = Settings(Encoding::Mapbox, n);
        EXPECT_LE(png.size(), s.MaxEncodedBytes());
        EXPECT_LE(s.MaxEncodedBytes(), png.size() + (size_t{1} << 20) + size_t{n} * n / 8);
    }
}

TEST(TileLimits, TileBytesInFlightStayWithinTheBoundAcrossThreads) {
    // Tiles of 64 x 64 reserve about 16 KB encoded and 36 KB decoding; a bound of three tiles
    // lets three reads be in flight at once, never more.
    const uint32_t n = 64;
    ws::DecodeSettings s = Settings(Encoding::Terrarium, n);
    const size_t perTile = s.MaxEncodedBytes() + s.MaxDecodeBytes();
    const size_t before = ws::GetTileBytesInFlightLimit();
    ws::SetTileBytesInFlightLimit(3 * perTile);
    ws::ClearTileCache();

    const auto png = zts_test::EncodePng(zts_test::Repeat({128, 0, 0}, n * n), n, n, 3);
    std::atomic<size_t> peak{0};
    std::atomic<int> inside{0}, most{0};
    auto fake = std::make_shared<ws::FakeTileSource>([&](const ws::TileKey&) {
        int now = ++inside;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        size_t bytes = ws::GetTileBytesInFlight();
        for (size_t p = peak.load(); bytes > p && !peak.compare_exchange_weak(p, bytes);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        return ws::FakeTileSource::BytesTile(png);
    });
    ws::ScopedTileScheme scheme("inflight", fake);
    zts_test::ScratchDir dir;
    std::string path = dir.Write("a.zts", R"({"tiles": ["inflight://x/{z}/{x}/{y}"],
        "minzoom": 0, "maxzoom": 3, "tileSize": 64, "encoding": "terrarium"})");
    auto coverage =
        ws::ZTSCoverage::CreateCoverage(ws::Service::LoadFromFile(zts_test::Wide(path)));
    ASSERT_TRUE(coverage);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t k = 0; k < 16; ++k) {
                auto tile = coverage->GetTileInPixelBlock(0, (k + t) % 8, k % 8);
                if (!tile || tile->GetWidth() != 64) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    ws::SetTileBytesInFlightLimit(before);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(most.load(), 2);  // reads did overlap
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(peak.load(), 3 * perTile);
    EXPECT_EQ(ws::GetTileBytesInFlight(), 0u);
}

}  // namespace
