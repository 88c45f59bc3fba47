// The terrain coverage: a service's levels, its grid boundary, and its tiles, fetched from the
// sources (mirrors tried in turn), decoded, and shared through the memory cache.
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/weak_ptr.hpp>

#include "ktxt.h"
#include "serviceimpl.h"
#include "tilebudget.h"
#include "tilecache.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The fully masked tile of a decoding: one block per settings for the whole process, while
/// anyone holds it.
boost::shared_ptr<kpxm::MemoryPixelBlock> SharedMissingTile(const DecodeSettings& settings) {
    static std::mutex mutex;
    static std::map<std::string, boost::weak_ptr<kpxm::MemoryPixelBlock>> tiles;
    std::string signature = settings.Signature();
    std::lock_guard<std::mutex> lock(mutex);
    boost::shared_ptr<kpxm::MemoryPixelBlock> tile = tiles[signature].lock();
    if (!tile) {
        tile = MakeMissingTile(settings);
        tiles[signature] = tile;
    }
    return tile;
}

/// What a cache entry of a missing tile costs: the entry, not the block it shares.
const size_t kMissingEntryCost = 256;

}  // namespace

class CoverageImpl {
  public:
    boost::shared_ptr<Service> service;
    const ServiceImpl* s = nullptr;
    boost::shared_ptr<kaldo::raster::GridBoundary> boundary;

    static std::string Where(uint32_t level, uint32_t i, uint32_t j, const TileKey& key) {
        return "tile at level " + std::to_string(level) + ", column " + std::to_string(i) +
               ", row " + std::to_string(j) + " (zoom " + std::to_string(key.zoom) + ", x " +
               std::to_string(key.column) + ", y " + std::to_string(key.row) + ")";
    }

    /// The mirror a tile falls to: the tiles are spread over the mirrors.
    size_t FirstSource(const TileKey& key) const {
        return (static_cast<size_t>(key.column) + key.row) % s->sources.size();
    }

    /// Fetches from the mirror the tile falls to, then from the others while they fail;
    /// `used` is the source that answered. The texts of messages are made only on failure.
    TileFetch Fetch(uint32_t level, uint32_t i, uint32_t j, const TileKey& key,
                    size_t& used) const {
        const auto& sources = s->sources;
        const size_t first = FirstSource(key);
        std::string firstError;
        for (size_t n = 0; n < sources.size(); ++n) {
            used = (first + n) % sources.size();
            TileSource& source = *sources[used];
            try {
                return source.Fetch(key);
            } catch (const std::exception& e) {
                if (n == 0) {
                    firstError =
                        Where(level, i, j, key) + " from " + source.Describe(key) + ": " + e.what();
                }
            }
        }
        throw std::runtime_error(ktxt::tprintable(firstError));
    }

    boost::shared_ptr<kpxm::IPixelBlock> Tile(uint32_t level, uint32_t i, uint32_t j) const {
        TileKey key;
        if (!s->grid->KeyOf(level, i, j, key)) return {};
        TileCache& cache = TileCache::Instance();
        TileCacheKey cacheKey;
        if (s->cacheable) {
            cacheKey.store = s->storeKey;
            cacheKey.zoom = key.zoom;
            cacheKey.column = key.column;
            cacheKey.row = key.row;
            if (boost::shared_ptr<kpxm::IPixelBlock> hit = cache.Find(cacheKey)) return hit;
        }

        // What the fetch and the decoding may hold, reserved in the process-wide budget
        // before the bytes are fetched; once their size is known, only that is kept.
        const size_t decodeBytes = s->settings.MaxDecodeBytes();
        TileBudget::Ticket ticket =
            TileBudget::Instance().Reserve(s->settings.MaxEncodedBytes() + decodeBytes);
        size_t used = 0;
        TileFetch fetch = Fetch(level, i, j, key, used);
        if (fetch.kind == TileFetch::Kind::Bytes) {
            ticket.Shrink(fetch.bytes.size() + decodeBytes);
        } else {
            ticket.Release();
        }
        boost::shared_ptr<kpxm::IPixelBlock> block;
        size_t cost = 0;
        switch (fetch.kind) {
            case TileFetch::Kind::Bytes:
                try {
                    block = DecodeTile(s->settings, fetch.bytes.data(), fetch.bytes.size());
                } catch (const std::exception& e) {
                    throw std::runtime_error(ktxt::tprintable(Where(level, i, j, key) + " from " +
                                                              s->sources[used]->Describe(key) +
                                                              ": " + e.what()));
                }
                cost = CacheCost(*block);
                if (fetch.decoded) fetch.decoded();
                break;
            case TileFetch::Kind::Missing:
                block = SharedMissingTile(s->settings);
                cost = kMissingEntryCost;
                break;
            case TileFetch::Kind::Block:
                block = fetch.block;
                if (block) cost = CacheCost(*block);
                break;
            case TileFetch::Kind::None:
                return {};
        }
        if (s->cacheable && block) cache.Insert(cacheKey, block, cost);
        return block;
    }
};

boost::shared_ptr<ZTSCoverage> ZTSCoverage::CreateCoverage(boost::shared_ptr<Service> service) {
    SetLastLoadError(std::string());
    if (!service) {
        SetLastLoadError("no service to make a coverage of");
        return {};
    }
    boost::shared_ptr<CoverageImpl> impl(new CoverageImpl);
    impl->s = &service->Impl();
    impl->service = std::move(service);
    boost::shared_ptr<kaldo::raster::GridBoundary> replaced;
    if (impl->s->sources.front()->OverrideGridBoundary(replaced)) {
        impl->boundary = replaced;
    } else {
        impl->boundary = impl->s->grid->MakeGridBoundary();
    }
    return boost::shared_ptr<ZTSCoverage>(new ZTSCoverage(impl));
}

ZTSCoverage::ZTSCoverage(boost::shared_ptr<CoverageImpl> impl) : impl_(std::move(impl)) {}
ZTSCoverage::~ZTSCoverage() = default;

uint32_t ZTSCoverage::GetNumLevels() const {
    return impl_->s->grid->NumLevels();
}
uint32_t ZTSCoverage::GetWidth(uint32_t level) const {
    return impl_->s->grid->Width(level);
}
uint32_t ZTSCoverage::GetHeight(uint32_t level) const {
    return impl_->s->grid->Height(level);
}
uint32_t ZTSCoverage::GetBlockWidth() const {
    return impl_->s->grid->TileSize();
}
uint32_t ZTSCoverage::GetBlockHeight() const {
    return impl_->s->grid->TileSize();
}
int32_t ZTSCoverage::GetPixelType() const {
    return impl_->s->settings.pixelType;
}
uint32_t ZTSCoverage::GetZoom(uint32_t level) const {
    return impl_->s->grid->ZoomOf(level);
}

boost::shared_ptr<kaldo::raster::GridBoundary> ZTSCoverage::GetGridBoundary() const {
    return impl_->boundary;
}

std::string ZTSCoverage::DescribeTile(uint32_t level, uint32_t i, uint32_t j) const {
    TileKey key;
    if (!impl_->s->grid->KeyOf(level, i, j, key)) return {};
    return ktxt::tprintable(CoverageImpl::Where(level, i, j, key) + " from " +
                            impl_->s->sources[impl_->FirstSource(key)]->Describe(key));
}

boost::shared_ptr<kpxm::IPixelBlock> ZTSCoverage::GetTileInPixelBlock(uint32_t level, uint32_t i,
                                                                      uint32_t j) const {
    return impl_->Tile(level, i, j);
}

}  // namespace webserviceslib
}  // namespace kaldo
