// The service end to end: a descriptor file, its coverage, and tiles of every level, fetched
// from an in-process source that answers valid tiles of the descriptor's encoding, missing
// tiles, empty answers and damaged bytes. A tile must come back of the block size and pixel
// type the coverage states, or its read must fail with a message; nothing else may happen.
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "descriptor.h"
#include "descriptorload.h"
#include "faketilesource.h"
#include "fuzz_support.h"
#include "ktxt.h"
#include "webserviceslib.h"

namespace ws = kaldo::webserviceslib;

namespace {

/// Descriptors with larger tiles are refused by the target, to keep each input quick.
const uint32_t kLargestSide = 64;

/// A tile of the encoding: raw grids of their exact size, for images a damaged header.
std::vector<uint8_t> TileBytes(const ws::ServiceDescriptor& d, const ws::TileKey& key) {
    const size_t pixels = static_cast<size_t>(d.tileSize) * d.tileSize;
    switch ((key.column + key.row + key.zoom) % 4) {
        case 0:
            return {};
        case 1: {
            std::vector<uint8_t> bytes(pixels * kpxm::BytesPerPixel(d.pixelType));
            for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7 + 1);
            return bytes;
        }
        case 2:
            return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
        default:
            return {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zts_fuzz::SilenceHostLog();
    static std::shared_ptr<ws::FakeTileSource> source = std::make_shared<ws::FakeTileSource>();
    static ws::ScopedTileScheme scheme("fuzz", source);
    ws::SetTileCacheLimit(0);

    const std::string text(reinterpret_cast<const char*>(data), size);
    // Only in-process tiles: the target reads no file but its descriptor.
    try {
        ws::ServiceDescriptor d = ws::ParseDescriptor(text, "/fuzz/service.zts");
        if (d.tileSize > kLargestSide) return 0;
        for (const std::string& entry : d.tiles) {
            if (entry.rfind("fuzz://", 0) != 0) return 0;
        }
        source->SetHandler([d](const ws::TileKey& key) {
            if ((key.column + key.row) % 5 == 4) return ws::FakeTileSource::MissingTile();
            if ((key.column + key.row) % 7 == 6) throw std::runtime_error("store failure");
            return ws::FakeTileSource::BytesTile(TileBytes(d, key));
        });
    } catch (const ws::DescriptorError&) {
        return 0;
    }

    const std::string path = zts_fuzz::ScratchFolder() + "/service.zts";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto service = ws::Service::LoadFromFile(ktxt::twiden(path));
    if (!service) {
        if (ws::Service::GetLastLoadError().empty()) zts_fuzz::Finding("a load failed silently");
        return 0;
    }
    auto coverage = ws::ZTSCoverage::CreateCoverage(service);
    if (!coverage) return 0;
    const uint32_t bw = coverage->GetBlockWidth(), bh = coverage->GetBlockHeight();
    for (uint32_t level = 0; level < coverage->GetNumLevels(); ++level) {
        const uint32_t columns = (coverage->GetWidth(level) + bw - 1) / bw;
        const uint32_t rows = (coverage->GetHeight(level) + bh - 1) / bh;
        // The corners, the middle and one block beyond the grid.
        const uint32_t places[][2] = {
            {0, 0}, {columns - 1, rows - 1}, {columns / 2, rows / 2}, {columns, 0}};
        for (const auto& p : places) {
            try {
                auto tile = coverage->GetTileInPixelBlock(level, p[0], p[1]);
                if (!tile) continue;
                if (static_cast<int64_t>(tile->GetWidth()) * tile->GetHeight() >
                        static_cast<int64_t>(bw) * bh ||
                    tile->GetPixelType() != coverage->GetPixelType()) {
                    zts_fuzz::Finding("a tile that does not fit the coverage's blocks");
                }
            } catch (const std::runtime_error& e) {
                if (std::strlen(e.what()) == 0) zts_fuzz::Finding("a tile failed silently");
            }
        }
    }
    return 0;
}
