// The host-like reader of the end-to-end benchmark, and its floor.
//
//   zts_hostread read FILE.zts [--threads N] [--mask] [--dump OUT]
//       Loads the module "zts" through the host's loader and reads every block of the layer
//       "Elevation" (level 0), as a host's worker threads do: each thread opens the file
//       itself (its own file handle), opens the layer and takes the next block to read until
//       none is left; with --mask it also reads each block's mask. --dump writes the level's
//       values as raw float32 rows (native order) for comparison with another reader.
//   zts_hostread libpng FOLDER ZOOM
//       Reads the PNG tiles FOLDER/ZOOM/x/y.png into memory, then decodes each with bare
//       libpng to RGB rows: the floor of a Terrarium read.
//
// Each prints "seconds <s>" (the reading or decoding alone) and "blocks <n>".
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "bare_libpng.h"
#include "krf_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string file;
    int threads = 1;
    bool mask = false;
    std::string dump;
};

struct Level {
    uint32_t width = 0, height = 0, blockWidth = 0, blockHeight = 0;
    int32_t pixelType = 0;
};

/// One thread's reading: its own file handle and layer, blocks taken from the shared counter.
void ReadBlocks(const krf::FormatFunctions& fn, const Options& o, std::atomic<uint32_t>& next,
                std::atomic<int>& failures, Level* level) {
    const std::u16string path(o.file.begin(), o.file.end());
    KrfFileHandle file = fn.FileOpen(path.c_str(), u"r");
    if (file == nullptr) {
        ++failures;
        return;
    }
    Level l;
    uint32_t reserved = 0;
    KrfLayerHandle data = nullptr, mask = nullptr;
    if (fn.LayerOpen(file, u"Elevation", &l.pixelType, &l.width, &l.height, &reserved,
                     &l.blockWidth, &l.blockHeight, &data) != 0 ||
        data == nullptr ||
        (o.mask && (fn.LayerOpen(file, u"Elevation:Mask", &l.pixelType, &l.width, &l.height,
                                 &reserved, &l.blockWidth, &l.blockHeight, &mask) != 0 ||
                    mask == nullptr))) {
        ++failures;
        fn.FileClose(file);
        return;
    }
    if (level != nullptr) *level = l;
    const uint32_t columns = (l.width + l.blockWidth - 1) / l.blockWidth;
    const uint32_t rows = (l.height + l.blockHeight - 1) / l.blockHeight;
    const size_t blockPixels = static_cast<size_t>(l.blockWidth) * l.blockHeight;
    std::vector<float> values(blockPixels);
    std::vector<uint8_t> valid(o.mask ? blockPixels * 4 : 0);
    void* v = values.data();
    void* m = valid.data();
    std::fstream out;
    if (!o.dump.empty()) out.open(o.dump, std::ios::in | std::ios::out | std::ios::binary);
    for (uint32_t k = next++; k < columns * rows; k = next++) {
        const int32_t row = static_cast<int32_t>(k / columns),
                      column = static_cast<int32_t>(k % columns);
        // The host's first block index is the block row, its second the block column.
        if (fn.LayerRasterRead(data, row, column, &v) != 0) ++failures;
        if (mask != nullptr && fn.LayerRasterRead(mask, row, column, &m) != 0) ++failures;
        if (out.is_open()) {
            for (uint32_t y = 0; y < l.blockHeight; ++y) {
                const uint64_t at = (static_cast<uint64_t>(row) * l.blockHeight + y) * l.width +
                                    static_cast<uint64_t>(column) * l.blockWidth;
                out.seekp(static_cast<std::streamoff>(at * 4));
                out.write(reinterpret_cast<const char*>(values.data() + y * l.blockWidth),
                          static_cast<std::streamsize>(l.blockWidth) * 4);
            }
        }
    }
    if (mask != nullptr) fn.LayerClose(mask);
    fn.LayerClose(data);
    fn.FileClose(file);
}

int Read(const Options& o) {
    std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
    const krf::FormatFunctions& fn = module->Fn();
    if (!o.dump.empty()) {
        // The level's size first, so that the threads can write into a file of its size.
        std::atomic<uint32_t> none{~0u};
        std::atomic<int> failures{0};
        Level l;
        ReadBlocks(fn, Options{o.file, 1, false, std::string()}, none, failures, &l);
        std::ofstream(o.dump, std::ios::binary | std::ios::trunc);
        std::filesystem::resize_file(o.dump, static_cast<uintmax_t>(l.width) * l.height * 4);
    }
    std::atomic<uint32_t> next{0};
    std::atomic<int> failures{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&] { ReadBlocks(fn, o, next, failures, nullptr); });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures.load() != 0) {
        std::fprintf(stderr, "zts_hostread: %d reads of %s failed\n", failures.load(),
                     o.file.c_str());
        return 1;
    }
    std::printf("seconds %.6f\nblocks %u\n", seconds,
                next.load() - static_cast<uint32_t>(o.threads));
    return 0;
}

using zts_bench::BareLibpng;

int Libpng(const std::string& folder, int zoom) {
    std::vector<std::vector<uint8_t>> tiles;
    const int n = 1 << zoom;
    for (int x = 0; x < n; ++x) {
        for (int y = 0; y < n; ++y) {
            const std::string path = folder + "/" + std::to_string(zoom) + "/" + std::to_string(x) +
                                     "/" + std::to_string(y) + ".png";
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + path);
            tiles.emplace_back((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        }
    }
    std::vector<uint8_t> rgb;
    const Clock::time_point start = Clock::now();
    for (const auto& tile : tiles) {
        if (!BareLibpng(tile, rgb)) throw std::runtime_error("libpng refused a tile of " + folder);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds %.6f\nblocks %zu\n", seconds, tiles.size());
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: zts_hostread read FILE.zts [--threads N] [--mask] [--dump OUT]\n"
                 "       zts_hostread libpng FOLDER ZOOM\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 4 && std::strcmp(argv[1], "libpng") == 0)
            return Libpng(argv[2], std::stoi(argv[3]));
        if (argc < 3 || std::strcmp(argv[1], "read") != 0) return Usage();
        Options o;
        o.file = argv[2];
        for (int k = 3; k < argc; ++k) {
            const std::string a = argv[k];
            if (a == "--threads" && k + 1 < argc) {
                o.threads = std::stoi(argv[++k]);
            } else if (a == "--mask") {
                o.mask = true;
            } else if (a == "--dump" && k + 1 < argc) {
                o.dump = argv[++k];
            } else {
                return Usage();
            }
        }
        if (o.threads < 1) return Usage();
        return Read(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zts_hostread: %s\n", e.what());
        return 1;
    }
}
