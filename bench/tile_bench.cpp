// Tile micro-benchmarks on the real Terrarium tiles of the example service (zoom 3, 64 tiles of
// 256 x 256) and on the same heights in every other encoding (LERC against Terrarium too):
//   - bare libpng and bare libspng decoding the Terrarium bytes to RGB, the floor to beat;
//   - our decoder giving elevations and mask, for each encoding;
//   - a block read through ztsLayerRasterRead that the memory cache serves, against a bare
//     memcpy of one block.
// The ratios to bare libpng and to memcpy are printed at the end, from the same run.
//
// Run: build/bin/zts_bench (or cmake --build build --target bench). Each iteration handles
// one tile, taking the 64 in turn.
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>
#include <tiffio.h>

#ifdef ZTS_HAVE_LERC
#include <Lerc_c_api.h>
#endif

#include "bare_libpng.h"
#include "krf_loader.h"
#include "rowkernels.h"
#include "tile_writers.h"
#include "tiledecoder.h"

namespace ws = kaldo::webserviceslib;

namespace {

const char* const kExample = ZTS_SOURCE_DIR "/examples/world.zts";
const uint32_t kSide = 256;
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> LoadTiles() {
    std::vector<Bytes> tiles;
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

const std::vector<Bytes>& Tiles() {
    static const std::vector<Bytes> tiles = LoadTiles();
    return tiles;
}

ws::DecodeSettings Settings(ws::Encoding e) {
    ws::DecodeSettings s;
    s.encoding = e;
    s.tileSize = kSide;
    if (e == ws::Encoding::Int16LE) s.pixelType = kpxm::PT_S16;
    if (e == ws::Encoding::Custom) {  // Mapbox's factors, spelt out
        s.redFactor = 6553.6;
        s.greenFactor = 25.6;
        s.blueFactor = 0.1;
        s.baseShift = 10000.0;
    }
    return s;
}

/// The heights of each example tile, in metres.
std::vector<std::vector<float>> Heights() {
    std::vector<std::vector<float>> all;
    for (const Bytes& tile : Tiles()) {
        auto block = ws::DecodeTile(Settings(ws::Encoding::Terrarium), tile.data(), tile.size());
        std::vector<float> h(kSide * kSide);
        std::memcpy(h.data(), block->Values().data(), h.size() * 4);
        all.push_back(std::move(h));
    }
    return all;
}

/// The example tiles' heights in one encoding, as a service would serve them.
std::vector<Bytes> Encode(const std::string& name) {
    if (name == "terrarium") return Tiles();
    std::vector<Bytes> out;
    for (const std::vector<float>& h : Heights()) {
        Bytes rgb, raw;
        for (float v : h) {
            const uint32_t m = static_cast<uint32_t>(std::lround((v + 10000.0) * 10.0));
            rgb.insert(rgb.end(), {static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 8),
                                   static_cast<uint8_t>(m)});
            const int16_t i = static_cast<int16_t>(std::lround(v));
            const uint8_t* p = name == "float32le" || name == "geotiff"
                                   ? reinterpret_cast<const uint8_t*>(&v)
                                   : reinterpret_cast<const uint8_t*>(&i);
            raw.insert(raw.end(), p, p + (name == "int16le" ? 2 : 4));
        }
        if (name == "lerc" || name == "lerc-lossless") {
#ifdef ZTS_HAVE_LERC
            // Whole metres within half a metre, as services compress them; lossless, the
            // library's lossless float coding (byte planes of Huffman codes, which the decoder
            // checks before the library reads them).
            const double maxError = name == "lerc" ? 0.5 : 0.0;
            std::vector<uint8_t> blob(h.size() * 4 + 4096);
            unsigned written = 0;
            if (lerc_encode(h.data(), 6, 1, kSide, kSide, 1, 0, nullptr, maxError, blob.data(),
                            static_cast<unsigned>(blob.size()), &written) != 0) {
                throw std::runtime_error("lerc_encode failed");
            }
            blob.resize(written);
            out.push_back(blob);
#endif
        } else if (name == "mapbox" || name == "custom") {
            out.push_back(zts_test::EncodePng(rgb, kSide, kSide, 3));
        } else if (name == "mapbox-webp") {
            out.push_back(zts_test::EncodeWebP(rgb, kSide, kSide, 3));
        } else if (name == "geotiff") {
            out.push_back(zts_test::EncodeTiff(raw, kSide, kSide, 32, SAMPLEFORMAT_IEEEFP, 256));
        } else {
            out.push_back(raw);
        }
    }
    return out;
}

using zts_bench::BareLibpng;

bool BareLibspng(const Bytes& tile, Bytes& rgb) {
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
    Bytes rgb;
    size_t k = 0;
    for (auto _ : state) {
        if (!BareLibpng(tiles[k++ % tiles.size()], rgb)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareLibspng(benchmark::State& state) {
    const auto& tiles = Tiles();
    Bytes rgb;
    size_t k = 0;
    for (auto _ : state) {
        if (!BareLibspng(tiles[k++ % tiles.size()], rgb)) state.SkipWithError("libspng failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
}

/// Our decoder: the tiles of one encoding to values and a mask, in a new pixel block each.
void BM_Decode(benchmark::State& state, const std::string& name, ws::Encoding encoding,
               ws::SimdLevel level) {
    const std::vector<Bytes> tiles = Encode(name);
    const ws::DecodeSettings settings = Settings(encoding);
    ws::LimitSimdLevel(level);
    size_t k = 0;
    for (auto _ : state) {
        const Bytes& tile = tiles[k++ % tiles.size()];
        auto block = ws::DecodeTile(settings, tile.data(), tile.size());
        benchmark::DoNotOptimize(block.get());
    }
    ws::LimitSimdLevel(ws::SimdLevel::Avx2);
    state.SetItemsProcessed(state.iterations());
}

/// The example file opened through the module's exports, as the host opens it.
struct Plugin {
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    const krf::FormatFunctions& fn = module->Fn();
    KrfFileHandle file = nullptr;
    KrfLayerHandle layer = nullptr;
    Plugin() {
        const std::u16string path(kExample, kExample + std::strlen(kExample));
        file = fn.FileOpen(path.c_str(), u"r");
        int32_t type = 0;
        uint32_t w = 0, h = 0, reserved = 0, bw = 0, bh = 0;
        if (file == nullptr ||
            fn.LayerOpen(file, u"Elevation", &type, &w, &h, &reserved, &bw, &bh, &layer) != 0 ||
            layer == nullptr) {
            throw std::runtime_error("the example does not open through the module");
        }
    }
    ~Plugin() {
        if (layer != nullptr) fn.LayerClose(layer);
        if (file != nullptr) fn.FileClose(file);
    }
};

/// Blocks of level 0 read in turn, so that each read misses the file handle's one-tile cache
/// and is served by the memory cache: the lookup and one copy into the host's buffer.
void BM_CacheHitRasterRead(benchmark::State& state) {
    std::unique_ptr<Plugin> p;
    try {
        p.reset(new Plugin);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<float> buffer(kSide * kSide);
    void* out = buffer.data();
    // Three passes: the second request of a tile protects it, the third finds every one.
    for (int pass = 0; pass < 3; ++pass) {
        for (int n = 0; n < 64; ++n) p->fn.LayerRasterRead(p->layer, n / 8, n % 8, &out);
    }
    size_t k = 0;
    for (auto _ : state) {
        const int n = static_cast<int>(k++ % 64);
        if (p->fn.LayerRasterRead(p->layer, n / 8, n % 8, &out) != 0) {
            state.SkipWithError("ztsLayerRasterRead failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
}

/// The floor of a block read: one block copied from one of 64 tiles into the host's buffer.
void BM_BareMemcpyBlock(benchmark::State& state) {
    std::vector<std::vector<float>> tiles(64, std::vector<float>(kSide * kSide, 1.0f));
    std::vector<float> buffer(kSide * kSide);
    size_t k = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), tiles[k++ % 64].data(), buffer.size() * sizeof(float));
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

/// The console report, and each benchmark's processor time against its floor at the end
/// (processor time, not wall time: the benchmarks are single-threaded, and on a shared
/// machine wall time also counts the other processes' turns).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratios = [this](const std::string& floor, const std::vector<std::string>& prefixes) {
            auto base = times_.find(floor);
            if (base == times_.end()) return;
            std::printf("\nProcessor time against %s:\n", floor.c_str());
            for (const auto& t : times_) {
                bool listed = false;
                for (const std::string& p : prefixes)
                    listed |= t.first.compare(0, p.size(), p) == 0;
                if (listed) {
                    std::printf("  %-40s %6.2f\n", t.first.c_str(), t.second / base->second);
                }
            }
        };
        ratios("BM_BareLibpng", {"BM_BareLibspng", "BM_Decode/"});
        ratios("BM_BareMemcpyBlock", {"BM_CacheHit"});
        ratios("BM_Decode/terrarium", {"BM_Decode/lerc"});
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_BareLibpng", BM_BareLibpng)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_BareLibspng", BM_BareLibspng)->Unit(benchmark::kMicrosecond);
    const struct {
        const char* name;
        ws::Encoding encoding;
    } encodings[] = {
        {"terrarium", ws::Encoding::Terrarium}, {"mapbox", ws::Encoding::Mapbox},
        {"mapbox-webp", ws::Encoding::Mapbox},  {"custom", ws::Encoding::Custom},
        {"int16le", ws::Encoding::Int16LE},     {"float32le", ws::Encoding::Float32LE},
        {"geotiff", ws::Encoding::GeoTIFF},
#ifdef ZTS_HAVE_LERC
        {"lerc", ws::Encoding::Lerc},           {"lerc-lossless", ws::Encoding::Lerc},
#endif
    };
    for (const auto& e : encodings) {
        const std::string name = e.name;
        const ws::Encoding encoding = e.encoding;
        benchmark::RegisterBenchmark(("BM_Decode/" + name).c_str(), [name, encoding](
                                                                        benchmark::State& s) {
            BM_Decode(s, name, encoding, ws::SimdLevel::Avx2);
        })->Unit(benchmark::kMicrosecond);
    }
    // The Terrarium decode at each vector level this processor runs.
    for (int k = 0; k < static_cast<int>(ws::DetectedSimdLevel()); ++k) {
        const ws::SimdLevel level = static_cast<ws::SimdLevel>(k);
        benchmark::RegisterBenchmark(
            (std::string("BM_Decode/terrarium/") + ws::SimdLevelName(level)).c_str(),
            [level](benchmark::State& s) {
                BM_Decode(s, "terrarium", ws::Encoding::Terrarium, level);
            })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_CacheHitRasterRead", BM_CacheHitRasterRead)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_BareMemcpyBlock", BM_BareMemcpyBlock)
        ->Unit(benchmark::kMicrosecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
