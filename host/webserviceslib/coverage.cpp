// The terrain coverage: a service's levels, its grid boundary, and its tiles, fetched from the
// sources (mirrors tried in turn), decoded, and shared through the memory cache; tiles of
// remote stores are read ahead along the line of the reads.
#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/weak_ptr.hpp>

#include "ktxt.h"
#include "readahead.h"
#include "serviceimpl.h"
#include "tilebudget.h"
#include "tilecache.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The fully masked tile of a decoding: one block per settings for the whole process, while
/// anyone holds it.
/// Never destroyed: the library's decoding threads may still ask for one while the process
/// ends.
boost::shared_ptr<kpxm::MemoryPixelBlock> SharedMissingTile(const DecodeSettings& settings) {
    static std::mutex* mutex = new std::mutex;
    static auto* tiles = new std::map<std::string, boost::weak_ptr<kpxm::MemoryPixelBlock>>;
    std::string signature = settings.Signature();
    std::lock_guard<std::mutex> lock(*mutex);
    boost::shared_ptr<kpxm::MemoryPixelBlock> tile = (*tiles)[signature].lock();
    if (!tile) {
        tile = MakeMissingTile(settings);
        (*tiles)[signature] = tile;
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

    /// The block of a fetch and its cost in the memory cache; throws what the decoder says.
    /// A source that keeps decoded tiles (a disk cache) learns that they decoded.
    static boost::shared_ptr<kpxm::IPixelBlock> BlockOf(const DecodeSettings& settings,
                                                        TileFetch& fetch, size_t& cost) {
        boost::shared_ptr<kpxm::IPixelBlock> block;
        cost = 0;
        switch (fetch.kind) {
            case TileFetch::Kind::Bytes:
                block = DecodeTile(settings, fetch.bytes.data(), fetch.bytes.size());
                cost = CacheCost(*block);
                if (fetch.decoded) fetch.decoded();
                break;
            case TileFetch::Kind::Missing:
                block = SharedMissingTile(settings);
                cost = kMissingEntryCost;
                break;
            case TileFetch::Kind::Block:
                block = fetch.block;
                if (block) cost = CacheCost(*block);
                break;
            case TileFetch::Kind::None:
                break;
        }
        return block;
    }

    /// Fetches and decodes a tile; a cacheable one goes into the memory cache.
    boost::shared_ptr<kpxm::IPixelBlock> FetchTile(uint32_t level, uint32_t i, uint32_t j,
                                                   const TileKey& key,
                                                   const TileCacheKey& cacheKey) const {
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
        size_t cost = 0;
        boost::shared_ptr<kpxm::IPixelBlock> block;
        try {
            block = BlockOf(s->settings, fetch, cost);
        } catch (const TileSizeError& e) {
            throw std::runtime_error(ktxt::tprintable(s->TileSizeMessage(
                "the " + Where(level, i, j, key) + " from " + s->sources[used]->Describe(key),
                e.width, e.height)));
        } catch (const std::exception& e) {
            throw std::runtime_error(ktxt::tprintable(Where(level, i, j, key) + " from " +
                                                      s->sources[used]->Describe(key) + ": " +
                                                      e.what()));
        }
        if (s->cacheable && block) TileCache::Instance().Insert(cacheKey, block, cost);
        return block;
    }

    TileCacheKey CacheKeyOf(const TileKey& key) const {
        TileCacheKey cacheKey;
        cacheKey.store = s->storeKey;
        cacheKey.zoom = key.zoom;
        cacheKey.column = key.column;
        cacheKey.row = key.row;
        return cacheKey;
    }

    /// Starts fetching the tiles ahead of a read along its line, each unless it is cached or
    /// under way. What fails to come or to decode is dropped without a word: the read of that
    /// tile, when it comes, fetches it again and reports.
    void ReadAhead(uint32_t level, uint32_t i, uint32_t j) const {
        const uint32_t columns = s->grid->Columns(level), rows = s->grid->Rows(level);
        const uint32_t window = ReadAheadWindow(s->settings.MaxDecodeBytes());
        std::vector<BlockPosition> ahead;
        {
            std::lock_guard<std::mutex> lock(planMutex_);
            ahead = planner_.Next(level, BlockPosition{i, j}, columns, rows, window);
        }
        // The reads of every handle of the store together, for threads that share a level.
        for (const BlockPosition& p :
             SharedRowPlanner::ForStore(s->storeKey)
                 .Next(level, BlockPosition{i, j}, columns, rows, window)) {
            const bool planned =
                std::any_of(ahead.begin(), ahead.end(),
                            [&](const BlockPosition& q) { return q.i == p.i && q.j == p.j; });
            if (!planned) ahead.push_back(p);
        }
        TileCache& cache = TileCache::Instance();
        for (const BlockPosition& p : ahead) {
            TileKey key;
            if (!s->grid->KeyOf(level, p.i, p.j, key)) continue;
            TileCacheKey cacheKey = CacheKeyOf(key);
            if (cache.Contains(cacheKey)) continue;
            bool owner = false;
            std::shared_ptr<InFlight::Fetch> flight = InFlight::Instance().Claim(cacheKey, owner);
            if (!owner) continue;
            const auto& source = s->sources[FirstSource(key)];
            DecodeSettings settings = s->settings;
            bool started = source->FetchAsync(
                key, [settings, cacheKey, flight](TileFetch& fetch, const std::string& error) {
                    if (!error.empty()) {
                        InFlight::Instance().Done(cacheKey, flight);
                        return;
                    }
                    auto fetched = std::make_shared<TileFetch>(std::move(fetch));
                    RunInBackground([settings, cacheKey, flight, fetched] {
                        try {
                            // The decoding's share of the budget (the bytes came already).
                            TileBudget::Ticket ticket =
                                TileBudget::Instance().Reserve(settings.MaxDecodeBytes());
                            size_t cost = 0;
                            auto block = BlockOf(settings, *fetched, cost);
                            if (block) {
                                TileCache::Instance().Insert(cacheKey, block, cost,
                                                             TileCache::Origin::Prefetched);
                            }
                        } catch (const std::exception&) {
                        }
                        InFlight::Instance().Done(cacheKey, flight);
                    });
                });
            if (!started) InFlight::Instance().Done(cacheKey, flight);
        }
    }

    boost::shared_ptr<kpxm::IPixelBlock> Tile(uint32_t level, uint32_t i, uint32_t j) const {
        TileKey key;
        if (!s->grid->KeyOf(level, i, j, key)) return {};
        if (!s->cacheable) return FetchTile(level, i, j, key, TileCacheKey());

        TileCache& cache = TileCache::Instance();
        TileCacheKey cacheKey = CacheKeyOf(key);
        if (s->readAhead && cache.GetLimit() > 0) ReadAhead(level, i, j);
        if (boost::shared_ptr<kpxm::IPixelBlock> hit = cache.Find(cacheKey)) return hit;

        // One fetch of a tile at a time: whoever comes second waits for the first.
        InFlight& inFlight = InFlight::Instance();
        bool owner = false;
        std::shared_ptr<InFlight::Fetch> flight = inFlight.Claim(cacheKey, owner);
        if (!owner) {
            flight->Wait();
            if (boost::shared_ptr<kpxm::IPixelBlock> hit = cache.Find(cacheKey)) return hit;
            return FetchTile(level, i, j, key, cacheKey);
        }
        struct Landing {
            InFlight& table;
            const TileCacheKey& key;
            const std::shared_ptr<InFlight::Fetch>& flight;
            ~Landing() { table.Done(key, flight); }
        } landing{inFlight, cacheKey, flight};
        return FetchTile(level, i, j, key, cacheKey);
    }

  private:
    mutable std::mutex planMutex_;
    mutable ReadAheadPlanner planner_;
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
