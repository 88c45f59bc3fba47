// The terrain coverage: a service's levels, its grid boundary, and its tiles, fetched from the
// sources (mirrors tried in turn), decoded, and shared through the memory cache; tiles of
// remote stores are read ahead along the line of the reads, tiles of local stores decoded ahead
// on the decoding threads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/weak_ptr.hpp>

#include "ktxt.h"
#include "readahead.h"
#include "runtime.h"
#include "serviceimpl.h"
#include "tilebudget.h"
#include "tilecache.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The fully masked tile of a decoding: one block per settings for the whole process, while
/// anyone holds it.
boost::shared_ptr<kpxm::MemoryPixelBlock> SharedMissingTile(const DecodeSettings& settings) {
    return Runtime::Get().MissingTile(settings.Signature(),
                                      [&settings] { return MakeMissingTile(settings); });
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

    /// Fetches and decodes a tile; a cacheable one goes into the memory cache, as a tile of
    /// a window the host said it reads when `said`.
    boost::shared_ptr<kpxm::IPixelBlock> FetchTile(uint32_t level, uint32_t i, uint32_t j,
                                                   const TileKey& key, const TileCacheKey& cacheKey,
                                                   bool said = false) const {
        // What the fetch and the decoding may hold, reserved in the process-wide budget
        // before the bytes are fetched; once their size is known, only that is kept.
        const size_t decodeBytes = s->settings.MaxDecodeBytes();
        TileBudget::Ticket ticket =
            Runtime::Get().Budget().Reserve(s->settings.MaxEncodedBytes() + decodeBytes);
        size_t used = 0;
        TileFetch fetch = Fetch(level, i, j, key, used);
        if (fetch.kind == TileFetch::Kind::Bytes) {
            ticket.Shrink(fetch.bytes.size() + decodeBytes);
            if (s->readAhead) Runtime::Get().ReadAheadOf(s->storeKey).NoteTile(fetch.bytes.size());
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
        if (s->cacheable && block) {
            Runtime::Get().Cache().Insert(
                cacheKey, block, cost,
                said ? TileCache::Origin::Said : TileCache::Origin::Requested);
        }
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

    /// The blocks of a level that the host reads: the window it said it reads (`said` true),
    /// else the whole level.
    BlockRange ReadRange(uint32_t level, bool& said) const {
        const BlockRange all{0, 0, s->grid->Columns(level), s->grid->Rows(level)};
        BlockRange range;
        said = Runtime::Get().ReadRangeOf(s->descriptor.path, level, range);
        if (!said) return all;
        range.i1 = std::min(range.i1, all.i1);
        range.j1 = std::min(range.j1, all.j1);
        if (range.i0 >= range.i1 || range.j0 >= range.j1) return BlockRange{};
        return range;
    }

    /// Queues the decoding of a remote tile that came for a decoding thread, with room for the
    /// decoded tile reserved in the share beside the tiles asked ahead (given back once the
    /// tile is stored, which then holds its room itself, or when its reader decoded it first);
    /// without room, the tile waits in the store's list, at its front when it waited before,
    /// and the answer is false.
    static bool PostDecoding(const std::shared_ptr<InFlight::Fetch>& flight, size_t decodedBytes,
                             StoreReadAhead& store, bool waitedBefore) {
        if (!Runtime::Get().Cache().ReserveDecoded(decodedBytes)) {
            std::lock_guard<std::mutex> lock(store.waitingMutex);
            if (waitedBefore) {
                store.waiting.push_front(flight);
            } else {
                store.waiting.push_back(flight);
            }
            return false;
        }
        Runtime::Get().RunInBackground([flight, decodedBytes] {
            if (!flight->RunWork()) Runtime::Get().Cache().ReleaseDecoded(decodedBytes);
        });
        return true;
    }

    /// Queues the decoding of the store's tiles that wait as they came, while the share has room
    /// for them decoded.
    void DecodeWaiting(StoreReadAhead& store) const {
        const size_t decodedBytes = DecodedTileBytes();
        for (;;) {
            std::shared_ptr<InFlight::Fetch> flight;
            {
                std::lock_guard<std::mutex> lock(store.waitingMutex);
                while (!flight && !store.waiting.empty()) {
                    flight = store.waiting.front().lock();
                    store.waiting.pop_front();
                }
            }
            if (!flight || !PostDecoding(flight, decodedBytes, store, true)) return;
        }
    }

    /// Starts fetching the tiles ahead of a read along its line, inside the blocks the host
    /// reads, each unless it is cached or under way, and only while the memory cache has room
    /// for tiles fetched ahead. What fails to come or to decode is dropped without a word: the
    /// read of that tile, when it comes, fetches it again and reports.
    void ReadAhead(uint32_t level, uint32_t i, uint32_t j, const BlockRange& range) const {
        if (!range.Contains(BlockPosition{i, j})) return;
        Runtime& runtime = Runtime::Get();
        TileCache& cache = runtime.Cache();
        if (s->readAhead) DecodeWaiting(runtime.ReadAheadOf(s->storeKey));
        const size_t tileBytes = AheadTileBytes();
        const uint32_t window = Window(cache);
        if (window == 0) return;
        std::vector<BlockPosition> ahead;
        {
            std::lock_guard<std::mutex> lock(planMutex_);
            ahead = planner_.Next(level, BlockPosition{i, j}, range, window);
        }
        // The reads of every handle of the store together, for threads that share a level; not
        // for a local store, whose reading threads keep the cores busy decoding already.
        const std::vector<BlockPosition> shared =
            s->readAhead ? runtime.ReadAheadOf(s->storeKey)
                               .rows.Next(level, BlockPosition{i, j}, range, window)
                         : std::vector<BlockPosition>();
        for (const BlockPosition& p : shared) {
            const bool planned =
                std::any_of(ahead.begin(), ahead.end(),
                            [&](const BlockPosition& q) { return q.i == p.i && q.j == p.j; });
            if (!planned) ahead.push_back(p);
        }
        for (const BlockPosition& p : ahead) {
            TileKey key;
            if (!s->grid->KeyOf(level, p.i, p.j, key)) continue;
            TileCacheKey cacheKey = CacheKeyOf(key);
            if (cache.Contains(cacheKey)) continue;
            // The nearest first: once there is no room, there is none for those further, which
            // the next reads plan again.
            if (!cache.ReservePrefetch(tileBytes)) {
                {
                    std::lock_guard<std::mutex> lock(planMutex_);
                    planner_.NotAsked(p);
                }
                if (s->readAhead) runtime.ReadAheadOf(s->storeKey).rows.NotAsked(level, p, range);
                break;
            }
            bool owner = false;
            std::shared_ptr<InFlight::Fetch> flight = runtime.Flights().Claim(cacheKey, owner);
            if (owner && cache.Contains(cacheKey)) {
                // It landed between the look above and the claim.
                runtime.Flights().Done(cacheKey, flight);
                owner = false;
            }
            if (!owner) {
                cache.ReleasePrefetch(tileBytes);
                continue;
            }
            flight->ahead = true;
            flight->window = window;
            const auto& source = s->sources[FirstSource(key)];
            DecodeSettings settings = s->settings;
            // The room the tile holds in the share of tiles read ahead: tileBytes until it
            // came, then what it took.
            auto room = std::make_shared<size_t>(tileBytes);
            // Ends the fetch: the tile (if any) is stored, its room given back, and whoever
            // waits for it woken.
            auto land = [cacheKey, flight, room] {
                Runtime& r = Runtime::Get();
                r.Cache().ReleasePrefetch(*room);
                r.Flights().Done(cacheKey, flight);
            };
            if (!s->readAhead) {
                // A local store: reading and decoding are one job, which a decoding thread
                // runs, or the reading thread that asks for the tile before one did.
                std::shared_ptr<TileSource> from = source;
                const size_t encodedBytes = s->settings.MaxEncodedBytes();
                flight->Offer([from, key, settings, cacheKey, land, encodedBytes](bool) {
                    try {
                        TileBudget::Ticket ticket = Runtime::Get().Budget().Reserve(
                            encodedBytes + settings.MaxDecodeBytes());
                        TileFetch fetch = from->Fetch(key);
                        if (fetch.kind == TileFetch::Kind::Bytes) {
                            ticket.Shrink(fetch.bytes.size() + settings.MaxDecodeBytes());
                        }
                        size_t cost = 0;
                        auto block = BlockOf(settings, fetch, cost);
                        if (fetch.kind == TileFetch::Kind::Bytes) Runtime::Get().NoteDecodedAhead();
                        if (block) {
                            Runtime::Get().Cache().Insert(cacheKey, block, cost,
                                                          TileCache::Origin::Prefetched);
                        }
                    } catch (const std::exception&) {
                    }
                    land();
                });
                // A decoding thread decodes it only while the readers leave it a core: where
                // the readers came after the tile was asked ahead (a host's threads starting
                // one after another), each decodes its own tiles, and a decoding thread would
                // only take a core from one of them and make it wait for a tile it holds.
                const unsigned cores = s->cores;
                Runtime::Get().RunInBackground([flight, land, cores] {
                    if (Runtime::Get().CoreForDecoding(cores)) {
                        flight->RunWork();
                    } else if (flight->Withdraw()) {
                        land();
                    }
                });
                continue;
            }
            StoreReadAhead* store = &runtime.ReadAheadOf(s->storeKey);
            const size_t decodedBytes = DecodedTileBytes();
            bool started = source->FetchAsync(key, [settings, cacheKey, land, flight, room, store,
                                                    decodedBytes](TileFetch& fetch,
                                                                  const std::string& error) {
                if (!error.empty()) {
                    land();
                    return;
                }
                TileCache& cache = Runtime::Get().Cache();
                if (fetch.kind == TileFetch::Kind::Bytes) {
                    // From now on the tile holds its bytes, until it is decoded.
                    store->NoteTile(fetch.bytes.size());
                    cache.ResizePrefetch(*room, fetch.bytes.size());
                    *room = fetch.bytes.size();
                }
                auto fetched = std::make_shared<TileFetch>(std::move(fetch));
                // The decoding, offered to a reader that waits for the tile and to the decoding
                // threads (PostDecoding): whoever comes first runs it.
                flight->Offer([settings, cacheKey, land, fetched, flight,
                               decodedBytes](bool reader) {
                    try {
                        // The decoding's share of the budget (the bytes came already).
                        TileBudget::Ticket ticket =
                            Runtime::Get().Budget().Reserve(settings.MaxDecodeBytes());
                        size_t cost = 0;
                        auto block = BlockOf(settings, *fetched, cost);
                        if (fetched->kind == TileFetch::Kind::Bytes) {
                            Runtime::Get().NoteDecodedAhead();
                        }
                        if (block) {
                            // Its reader takes it at once: a tile asked for, not one waiting.
                            if (reader) flight->tile = block;
                            Runtime::Get().Cache().Insert(cacheKey, block, cost,
                                                          reader ? TileCache::Origin::Requested
                                                                 : TileCache::Origin::Prefetched);
                        }
                    } catch (const std::exception&) {
                    }
                    if (!reader) Runtime::Get().Cache().ReleaseDecoded(decodedBytes);
                    land();
                });
                PostDecoding(flight, decodedBytes, *store, false);
            });
            if (!started) land();
        }
    }

    boost::shared_ptr<kpxm::IPixelBlock> Tile(uint32_t level, uint32_t i, uint32_t j) const {
        TileKey key;
        if (!s->grid->KeyOf(level, i, j, key)) return {};
        if (!s->cacheable) return FetchTile(level, i, j, key, TileCacheKey());

        TileCache& cache = Runtime::Get().Cache();
        TileCacheKey cacheKey = CacheKeyOf(key);
        // A tile of a window the host said it reads is kept as a tile asked for twice.
        bool said = false;
        const BlockRange range = ReadRange(level, said);
        said = said && range.Contains(BlockPosition{i, j});
        // A local store's tiles are decoded ahead only while at most half the cores read:
        // where more threads read, they keep the cores busy decoding themselves, and a tile
        // handed to a decoding thread only makes its reader wait for it (and every reader
        // contend for the cache and the table of fetches).
        Runtime::Reading reading(Runtime::Get());
        if ((s->readAhead || (s->decodeAhead && reading.Readers() * 2 <= s->cores)) &&
            cache.GetLimit() > 0) {
            ReadAhead(level, i, j, range);
        }
        if (boost::shared_ptr<kpxm::IPixelBlock> hit = cache.Find(cacheKey, said)) return hit;

        // One fetch of a tile at a time: whoever comes second waits for the first, and when
        // that one brought nothing to the cache (it failed), claims the tile anew.
        InFlight& inFlight = Runtime::Get().Flights();
        std::shared_ptr<InFlight::Fetch> flight;
        for (;;) {
            bool owner = false;
            flight = inFlight.Claim(cacheKey, owner);
            if (owner) break;
            // A tile read ahead that no decoding thread has started yet, or that comes while
            // this thread waits: this thread decodes it rather than wait for one.
            const auto start = std::chrono::steady_clock::now();
            const bool decoded = flight->Wait();
            if (flight->ahead && s->readAhead) NoteWait(*flight, start);
            if (decoded && flight->tile) {
                // This thread decoded the tile: its first request, as the Find below would
                // have counted it (which protects a tile of a window said at once).
                if (said) cache.Find(cacheKey, said);
                return flight->tile;
            }
            if (boost::shared_ptr<kpxm::IPixelBlock> hit = cache.Find(cacheKey, said)) return hit;
        }
        struct Landing {
            InFlight& table;
            const TileCacheKey& key;
            const std::shared_ptr<InFlight::Fetch>& flight;
            ~Landing() { table.Done(key, flight); }
        } landing{inFlight, cacheKey, flight};
        // A fetch that landed between the look above and the claim.
        if (boost::shared_ptr<kpxm::IPixelBlock> hit = cache.Find(cacheKey, said)) return hit;
        return FetchTile(level, i, j, key, cacheKey, said);
    }

  private:
    /// What a decoded tile of the service costs in the cache.
    size_t DecodedTileBytes() const {
        const size_t side = s->grid->TileSize();
        return CacheCostOf(side, side,
                           static_cast<size_t>(kpxm::BytesPerPixel(s->settings.pixelType)), 1);
    }

    /// The room a tile read ahead is given in the cache's share of prefetched tiles when it is
    /// asked. A tile of a remote store spends most of its time ahead on the wire and then waits
    /// as it came, encoded, for its reader or a decoding thread (which decodes it only with
    /// room for the decoded tile): it is counted at the longest encoded tile of the store seen
    /// so far (at least an eighth of a decoded tile; a decoded tile before the first came),
    /// and holds its own length once it came, so that the window covers as many round trips as
    /// the share holds encoded tiles. A tile of a local store is held as the job that decodes
    /// it, buffers included.
    size_t AheadTileBytes() const {
        if (!s->readAhead) return s->settings.MaxDecodeBytes();
        const size_t decoded = DecodedTileBytes();
        const size_t longest = Runtime::Get().ReadAheadOf(s->storeKey).longestTile.load();
        return longest == 0 ? decoded : std::max(longest, decoded / 8);
    }

    /// How many tiles ahead of the reads to fetch: for a remote store the window its handles
    /// share, grown with the round trip; for a local one a fixed window. Both within the cache's
    /// share of tiles read ahead.
    uint32_t Window(const TileCache& cache) const {
        const size_t tileBytes = AheadTileBytes();
        const size_t bound = cache.PrefetchCapacity(tileBytes);
        if (s->readAhead) {
            return Runtime::Get()
                .ReadAheadOf(s->storeKey)
                .pace.Window(static_cast<uint32_t>(std::min<size_t>(bound, UINT32_MAX)));
        }
        return static_cast<uint32_t>(std::min<size_t>(ReadAheadWindow(tileBytes), bound));
    }

    /// Tells the store's window that a read waited, from `start`, for a tile asked ahead: until
    /// its bytes came (the decoding that the reader may then run is no round trip).
    void NoteWait(const InFlight::Fetch& flight,
                  std::chrono::steady_clock::time_point start) const {
        using Ms = std::chrono::duration<double, std::milli>;
        const auto now = std::chrono::steady_clock::now();
        const auto came = flight.offered.time_since_epoch().count() != 0 && flight.offered < now
                              ? flight.offered
                              : now;
        const TileCache& cache = Runtime::Get().Cache();
        const size_t bound = cache.PrefetchCapacity(AheadTileBytes());
        Runtime::Get()
            .ReadAheadOf(s->storeKey)
            .pace.Waited(Ms(start - flight.claimed).count(), Ms(came - start).count(),
                         static_cast<uint32_t>(std::min<size_t>(bound, UINT32_MAX)), flight.window);
    }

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
