// Memory of large tiles read by many threads at once: the peak resident memory above the
// process's baseline while THREADS threads each read TILES distinct 4096 x 4096 tiles (stored,
// uncompressed RGBA PNGs of noise from an in-process source, 64 MB each; the memory cache off),
// with the library's bound of tile bytes in flight (LIMIT_MB, default the library's; 0: no
// bound, as before the bound existed).
//
//   zts_memory_bench [THREADS [TILES [LIMIT_MB]]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faketilesource.h"
#include "ktxt.h"
#include "tile_writers.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

const uint32_t kSide = 4096;

double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

/// A stored (level 0) RGBA PNG of noise, kSide x kSide.
std::vector<uint8_t> NoisePng() {
    std::vector<uint8_t> rows;
    rows.reserve(static_cast<size_t>(kSide) * (kSide * 4 + 1));
    std::mt19937 random(1);
    for (uint32_t y = 0; y < kSide; ++y) {
        rows.push_back(0);
        for (uint32_t x = 0; x < kSide; ++x) {
            uint32_t v = random();
            rows.insert(rows.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                     static_cast<uint8_t>(v >> 16), 255});
        }
    }
    return zts_test::AssemblePng(kSide, kSide, 8, 6, 0, zts_test::Deflate(rows, 0), 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int tiles = argc > 2 ? std::atoi(argv[2]) : 3;
    const long limitMb = argc > 3 ? std::atol(argv[3]) : -1;
    if (limitMb == 0) ws::SetTileBytesInFlightLimit(std::numeric_limits<size_t>::max());
    if (limitMb > 0) ws::SetTileBytesInFlightLimit(static_cast<size_t>(limitMb) << 20);
    ws::SetTileCacheLimit(0);

    const std::vector<uint8_t> png = NoisePng();
    auto source = std::make_shared<ws::FakeTileSource>(
        [&png](const ws::TileKey&) { return ws::FakeTileSource::BytesTile(png); });
    ws::ScopedTileScheme scheme("membench", source);
    const std::string path =
        (std::filesystem::temp_directory_path() / "zts-memory-bench.zts").string();
    std::ofstream(path) << R"({"tiles": ["membench://x/{z}/{x}/{y}"], "minzoom": 0,
        "maxzoom": 4, "tileSize": 4096, "encoding": "terrarium"})";
    auto coverage = ws::ZTSCoverage::CreateCoverage(ws::Service::LoadFromFile(ktxt::twiden(path)));
    std::filesystem::remove(path);
    if (!coverage) {
        std::fprintf(stderr, "%s\n", ws::Service::GetLastLoadError().c_str());
        return 1;
    }

    const double baseline = ResidentMb();
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    double peak = baseline;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, ResidentMb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; k < tiles; ++k) {
                try {
                    // Distinct tiles of the 16 x 16 grid of zoom 4.
                    const uint32_t n = static_cast<uint32_t>(t * tiles + k) % 256;
                    auto tile = coverage->GetTileInPixelBlock(0, n % 16, n / 16);
                    if (!tile) ++failures;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    sampler.join();
    std::printf(
        "threads %d, tiles %d each, bound of tile bytes in flight %s: peak resident "
        "%.0f MB above the baseline of %.0f MB%s\n",
        threads, tiles,
        limitMb == 0 ? "none"
                     : (std::to_string(ws::GetTileBytesInFlightLimit() >> 20) + " MB").c_str(),
        peak - baseline, baseline, failures.load() ? " (failures!)" : "");
    return failures.load() == 0 ? 0 : 1;
}
