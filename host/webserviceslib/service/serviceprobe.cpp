// The look at the coarsest level when a service is opened: the first tile found gives the tile
// size when the descriptor does not, must agree with the descriptor when it does, and a level
// without any tile is noted for the user (the layers still open).
#include <string>
#include <vector>

#include "heightcheck.h"
#include "runtime.h"
#include "serviceimpl.h"
#include "tilebudget.h"

namespace kaldo {
namespace webserviceslib {

namespace {

std::string TileName(const TileKey& key) {
    return "zoom " + std::to_string(key.zoom) + ", x " + std::to_string(key.column) + ", y " +
           std::to_string(key.row);
}

std::string Size(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

/// A tile one of the sources has, with where it came from.
struct FoundTile {
    TileKey key;
    std::string where;  // "the tile at zoom 0, x 0, y 0 from file ..."
    TileFetch fetch;
};

}  // namespace

std::string ServiceImpl::TileSizeMessage(const std::string& where, uint32_t width,
                                         uint32_t height) const {
    const ServiceDescriptor& d = descriptor;
    if (d.tileSizeGiven) {
        return d.path + ": key \"tileSize\": " + std::to_string(d.tileSize) + ", but " + where +
               " is " + Size(width, height);
    }
    if (tileSizeFrom.empty()) {
        // The size nobody wrote: the key is named as the fix, not as the fault.
        return d.path + ": " + where + " is " + Size(width, height) +
               ", but the service's tiles are " + Size(d.tileSize, d.tileSize) + " by default (" +
               tileSizeDefault + "); give \"tileSize\": " + std::to_string(width);
    }
    return d.path + ": " + where + " is " + Size(width, height) + ", but the service's tiles are " +
           Size(d.tileSize, d.tileSize) + " (the size of " + tileSizeFrom + ")";
}

namespace {

/// The tiles of a zoom that cover the bounds, the one at the middle of the bounds first (a
/// regional store may lack those at its edges), then row by row; at most `most`.
std::vector<TileKey> TilesToProbe(const TileMatrixSet& tms, const double bounds[4], uint32_t zoom,
                                  uint32_t most, uint64_t& count) {
    const TileRange r = TilesCovering(tms, bounds, zoom);
    count = r.columns * r.rows;
    std::vector<TileKey> keys;
    const uint64_t middle = (r.rows / 2) * r.columns + r.columns / 2;
    for (uint64_t n = 0; n < count && keys.size() < most; ++n) {
        const uint64_t k = n == 0 ? middle : (n <= middle ? n - 1 : n);
        TileKey key;
        key.zoom = zoom;
        key.column = static_cast<uint32_t>(r.column0 + k % r.columns);
        key.row = static_cast<uint32_t>(r.row0 + k / r.columns);
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

bool ServiceImpl::ProbeCoarsestLevel() {
    ServiceDescriptor& d = descriptor;
    const uint32_t coarsest = grid->ZoomOf(grid->NumLevels() - 1);
    bool found = false;
    bool probed = false;
    FoundTile tile;
    uint32_t tried = 0;
    uint64_t count = 0;
    std::string firstFailure;
    auto probe = [&](uint32_t zoom) {
        tried = 0;
        for (const TileKey& key :
             TilesToProbe(grid->Matrix(), d.bounds, zoom, kProbedTiles, count)) {
            if (found) break;
            ++tried;
            // Mirrors in the coverage's order; a failing one gives way to the next.
            const size_t first = (static_cast<size_t>(key.column) + key.row) % sources.size();
            for (size_t m = 0; m < sources.size(); ++m) {
                TileSource& source = *sources[(first + m) % sources.size()];
                // A store where every tile costs a round trip is asked only when the tile size
                // must come from it.
                if (!source.ProbedAtOpen() || (d.tileSizeGiven && source.WantsReadAhead())) {
                    continue;
                }
                probed = true;
                try {
                    // The fetch's bytes count among those in flight, as a read's do.
                    TileBudget::Ticket ticket = Runtime::Get().Budget().Reserve(sourceMaxBytes);
                    TileFetch fetch = source.Fetch(key);
                    if (fetch.kind == TileFetch::Kind::Bytes ||
                        fetch.kind == TileFetch::Kind::Block) {
                        tile.key = key;
                        tile.where =
                            "the tile at " + TileName(key) + " from " + source.Describe(key);
                        tile.fetch = std::move(fetch);
                        found = true;
                    }
                    break;
                } catch (const std::exception& e) {
                    if (firstFailure.empty()) firstFailure = e.what();
                }
            }
            if (!probed) return;  // sources that are not to be asked before they are read
        }
    };
    uint32_t zoom = coarsest;
    probe(zoom);
    if (!probed) return false;
    // A store that tells its zooms is looked at again where its tiles begin.
    uint32_t storeLow = 0, storeHigh = 0;
    std::string storeFrom;
    if (!found && StoreZooms(storeLow, storeHigh, storeFrom) && storeLow > coarsest &&
        storeLow <= grid->ZoomOf(0)) {
        zoom = storeLow;
        probe(zoom);
    }

    uint32_t width = 0, height = 0;
    bool sized = false;
    if (found && tile.fetch.kind == TileFetch::Kind::Bytes) {
        const char* format = nullptr;
        sized = EncodedTileSize(settings, tile.fetch.bytes.data(), tile.fetch.bytes.size(), width,
                                height, format);
    } else if (found && tile.fetch.block) {
        sized = tile.fetch.block->GetWidth() > 0 && tile.fetch.block->GetHeight() > 0;
        width = static_cast<uint32_t>(tile.fetch.block->GetWidth());
        height = static_cast<uint32_t>(tile.fetch.block->GetHeight());
    }

    if (d.tileSizeGiven) {
        if (sized && (width != d.tileSize || height != d.tileSize)) {
            throw DescriptorError(TileSizeMessage(tile.where, width, height));
        }
        notes.push_back({"tile size", std::to_string(d.tileSize) + ", from the descriptor"});
    } else if (sized) {
        if (width != height) {
            throw DescriptorError(d.path + ": " + tile.where + " is " + Size(width, height) +
                                  "; the tiles of a service must be square");
        }
        if (width < 1 || width > kMaxTileSize) {
            throw DescriptorError(d.path + ": " + tile.where + " is " + Size(width, height) +
                                  ", more than a tile can have (" + std::to_string(kMaxTileSize) +
                                  " a side)");
        }
        d.tileSize = width;
        tileSizeFrom = tile.where;
        notes.push_back({"tile size", std::to_string(width) + ", taken from " + tile.where});
    } else {
        tileSizeDefault =
            found ? tile.where + " does not tell its size" : "no tile was found to take it from";
        notes.push_back(
            {"tile size", std::to_string(d.tileSize) + ", the default: " + tileSizeDefault});
    }

    if (!found) {
        std::string text = "no tile of zoom " + std::to_string(zoom) + " was found (" +
                           std::to_string(tried) + " of " + std::to_string(count) +
                           " tried); the layer opens, but its blocks may have no data";
        if (!firstFailure.empty()) text += "; the first failure: " + firstFailure;
        notes.push_back({"coarsest level", text});
    } else if (zoom != coarsest) {
        notes.push_back({"coarsest level", "zoom " + std::to_string(coarsest) +
                                               " has no tiles: those of the store begin at zoom " +
                                               std::to_string(zoom) + ", as " + storeFrom +
                                               " tell; the coarser levels have no data"});
    }
    if (found) {
        probedWhere_ = tile.where;
        probed_ = std::move(tile.fetch);
        probed_.decoded = nullptr;  // the probe's tile is no read: its source keeps nothing
    }
    return true;
}

const std::vector<ServiceNote>& ServiceImpl::Notes() {
    std::call_once(heightsLooked_, [this] {
        if (probed_.kind == TileFetch::Kind::Bytes || probed_.block) {
            NoteImplausibleHeights(probedWhere_, probed_);
        }
        probed_ = TileFetch();
    });
    return notes;
}

void ServiceImpl::NoteImplausibleHeights(const std::string& where, TileFetch& fetch) {
    // Looked at once more only when the tile decodes; a tile that does not is told when read.
    try {
        boost::shared_ptr<kpxm::IPixelBlock> block = fetch.block;
        if (fetch.kind == TileFetch::Kind::Bytes) {
            DecodeSettings decode = DecodeSettings::FromDescriptor(descriptor);
            block = DecodeTile(decode, fetch.bytes.data(), fetch.bytes.size());
        }
        double low = 0, high = 0;
        if (!block || !TileHeightRange(*block, low, high)) return;
        const std::string text = ImplausibleHeights(descriptor, low, high);
        if (!text.empty()) notes.push_back({"heights", where + " has " + text});
    } catch (const std::exception&) {
    }
}

}  // namespace webserviceslib
}  // namespace kaldo
