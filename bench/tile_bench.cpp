// Tile benchmarks on the real Terrarium tiles of the example service (zoom 3, 64 tiles of
// 256 x 256): bare libpng and bare libspng decoding the same bytes, our decoder giving
// elevations and mask, and a tile served from the memory cache.
//
// Run: build/bin/zts_bench (or cmake --build build --target bench). Each iteration handles
// one tile, taking the 64 in turn.
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>

#include "tiledecoder.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

const char* const kExample = ZTS_SOURCE_DIR "/examples/world.zts";

std::vector<std::vector<uint8_t>> LoadTiles() {
    std::vector<std::vector<uint8_t>> tiles;
    for (int x = 0; x < 8; ++x) {
        for (int y = 0; y < 8; ++y) {
            std::string path = std::string(ZTS_SOURCE_DIR "/examples/world/3/") +
                               std::to_string(x) + "/" + std::to_string(y) + ".png";
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + path);
            tiles.emplace_back((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        }
    }
    return tiles;
}

const std::vector<std::vector<uint8_t>>& Tiles() {
    static const std::vector<std::vector<uint8_t>> tiles = LoadTiles();
    return tiles;
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    Reader* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (n > r->size - r->offset) png_error(png, "truncated");
    std::memcpy(out, r->data + r->offset, n);
    r->offset += n;
}

/// libpng alone: the tile's RGB rows into one buffer, the fastest plain use of the library.
bool BareLibpng(const std::vector<uint8_t>& tile, std::vector<uint8_t>& rgb) {
    Reader reader{tile.data(), tile.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    rgb.resize(rowBytes * h);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, rgb.data() + y * rowBytes, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool BareLibspng(const std::vector<uint8_t>& tile, std::vector<uint8_t>& rgb) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, tile.data(), tile.size());
    size_t size = 0;
    bool ok = spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
    if (ok) {
        rgb.resize(size);
        ok = spng_decode_image(ctx, rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
    }
    spng_ctx_free(ctx);
    return ok;
}

void BM_BareLibpng(benchmark::State& state) {
    const auto& tiles = Tiles();
    std::vector<uint8_t> rgb;
    size_t k = 0;
    for (auto _ : state) {
        if (!BareLibpng(tiles[k++ % tiles.size()], rgb)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareLibspng(benchmark::State& state) {
    const auto& tiles = Tiles();
    std::vector<uint8_t> rgb;
    size_t k = 0;
    for (auto _ : state) {
        if (!BareLibspng(tiles[k++ % tiles.size()], rgb)) state.SkipWithError("libspng failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
}

/// Our decoder: the same bytes to float32 metres and a mask, in a new pixel block.
void BM_DecodeTerrariumTile(benchmark::State& state) {
    const auto& tiles = Tiles();
    ws::DecodeSettings settings;
    settings.encoding = ws::Encoding::Terrarium;
    settings.tileSize = 256;
    size_t k = 0;
    for (auto _ : state) {
        const auto& tile = tiles[k++ % tiles.size()];
        auto block = ws::DecodeTile(settings, tile.data(), tile.size());
        benchmark::DoNotOptimize(block.get());
    }
    state.SetItemsProcessed(state.iterations());
}

/// A tile the memory cache holds: no request, no decode, no copy of the pixels.
void BM_CacheHitTile(benchmark::State& state) {
    auto service =
        ws::Service::LoadFromFile(std::u16string(kExample, kExample + std::strlen(kExample)));
    if (!service) {
        state.SkipWithError(ws::Service::GetLastLoadError().c_str());
        return;
    }
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) coverage->GetTileInPixelBlock(0, i, j);
    }
    size_t k = 0;
    for (auto _ : state) {
        uint32_t n = static_cast<uint32_t>(k++ % 64);
        auto tile = coverage->GetTileInPixelBlock(0, n / 8, n % 8);
        benchmark::DoNotOptimize(tile->GetBandData(0, true)->GetData(0));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BareLibpng)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibspng)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeTerrariumTile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheHitTile)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
