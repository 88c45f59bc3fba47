// Reads every block of level 0 of a descriptor through the plug-in's exported functions, with
// one thread, block by block in row order, as a host does, and prints the seconds it took.
//
//   zts_read_level DESCRIPTOR.zts
//
// The HTTP benchmark (bench/http_bench.sh) runs it against a local folder and against nginx.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "krf_loader.h"
#include "ktxt.h"

// Standard output carries just the seconds, and only when every block was read; messages go to
// standard error. The exit code is 2 for a wrong argument count and 1 for any failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zts_read_level DESCRIPTOR.zts\n");
        return 2;
    }
    try {
        std::shared_ptr<krf::FormatModule> module = krf::FormatModule::Load("zts");
        const krf::FormatFunctions& fn = module->Fn();
        const std::u16string path = ktxt::twiden(argv[1]);
        const std::u16string mode = u"r";
        const std::u16string layerName = u"Elevation";

        // The clock starts after the module is loaded, so loading is not counted, but opening the
        // file and the layer is.
        auto start = std::chrono::steady_clock::now();
        KrfFileHandle file = fn.FileOpen(path.c_str(), mode.c_str());
        if (file == nullptr) {
            std::fprintf(stderr, "%s does not open\n", argv[1]);
            return 1;
        }
        int32_t pixelType = 0;
        uint32_t width = 0, height = 0, reserved = 0, blockWidth = 0, blockHeight = 0;
        KrfLayerHandle layer = nullptr;
        if (fn.LayerOpen(file, layerName.c_str(), &pixelType, &width, &height, &reserved,
                         &blockWidth, &blockHeight, &layer) != 0 ||
            layer == nullptr) {
            std::fprintf(stderr, "%s: the layer does not open\n", argv[1]);
            return 1;
        }
        // Eight bytes per pixel hold a block of samples up to 64 bits wide, whatever pixelType
        // says: 256 x 256 pixels take 524288 bytes. Widening to size_t first keeps the product out
        // of 32-bit arithmetic.
        std::vector<uint8_t> buffer(static_cast<size_t>(blockWidth) * blockHeight * 8);
        void* data = buffer.data();
        // Rounds up so that a partial last block counts: a height of 1000 with blocks of 256 gives
        // 1255 / 256 = 4 rows.
        const uint32_t rows = (height + blockHeight - 1) / blockHeight;
        const uint32_t columns = (width + blockWidth - 1) / blockWidth;
        size_t failed = 0;
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t column = 0; column < columns; ++column) {
                // Each read reuses the one buffer, as the values are not looked at. A failure is
                // counted and the loop goes on, so the message below can give the total.
                if (fn.LayerRasterRead(layer, static_cast<int32_t>(row),
                                       static_cast<int32_t>(column), &data) != 0) {
                    ++failed;
                }
            }
        }
        // The layer is closed before the file it came from, and both closes fall within the
        // measured time.
        fn.LayerClose(layer);
        fn.FileClose(file);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failed != 0) {
            std::fprintf(stderr, "%s: %zu of %u blocks failed\n", argv[1], failed, rows * columns);
            return 1;
        }
        std::printf("%.4f\n", seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
