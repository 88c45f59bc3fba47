// The process-wide memory cache of decoded tiles, shared by every service and thread.
//
// Tiles are kept as immutable pixel blocks: a hit hands out the very block that was stored (no
// copy). The cache is bounded in bytes. The bound comes from the environment variable
// ZTS_TILE_CACHE_MB (megabytes, 0 turns the cache off) when the cache is first used, else
// 256 MB, and can be changed at any time with SetLimit.
//
// A read that goes once over a whole level must not fill the cache with tiles nobody asks for
// again, nor push out the tiles that are asked for again. So a tile stored for the first time
// goes into a small probation segment (a sixteenth of the bound), which drops its oldest tiles
// first; a tile asked for while it is there, or stored again soon after it was dropped from
// there (its key is remembered), goes into the protected segment, the rest of the bound,
// which drops the tiles used least recently into probation. A one-pass read thus holds at
// most the probation segment, whatever the size of the level, while tiles asked for twice
// (by several threads, by the layer open of each file handle, by a reopened view) stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kpxm.h"

namespace kaldo {
namespace webserviceslib {

/// What identifies one decoded tile: the store, how its bytes are decoded, and the tile.
struct TileCacheKey {
    std::string store;  ///< the source's identity and the decoding settings
    uint32_t zoom = 0;
    uint32_t column = 0;
    uint32_t row = 0;
    bool operator==(const TileCacheKey& o) const {
        return zoom == o.zoom && column == o.column && row == o.row && store == o.store;
    }
};

class TileCache {
  public:
    /// The process's cache is the runtime's (Runtime::Cache).
    TileCache();
    ~TileCache();

    /// The block stored under key, or empty. Counts as a use of the tile (a second request
    /// for a tile in probation protects it). `said`: the reader reads a window it said it
    /// reads (SetReadWindows), no scan of tiles it never asks for again, so that the first
    /// request protects the tile as a second does: among such tiles the cache is one list of
    /// the most recently used, which keeps the tiles a row of reads shares with the next.
    boost::shared_ptr<kpxm::IPixelBlock> Find(const TileCacheKey& key, bool said = false);
    /// Whether the block of key is held. Not a use of the tile.
    bool Contains(const TileCacheKey& key) const;

    /// Who stores a tile: the reader that asked for it, a reader of a window it said it reads
    /// (protected at once, see Find), or a read-ahead that fetched it before anyone asked. A
    /// prefetched tile waits apart, in at most bound / kPrefetchShare bytes (dropped unread, it
    /// is forgotten); its first Find is its first request, which puts it in probation.
    enum class Origin { Requested, Said, Prefetched };
    /// Stores block under key at a cost of `bytes`, in probation, or protected when the key
    /// was stored before (still held, or dropped from probation not long ago) by a reader. A
    /// tile larger than the whole bound is not kept. Replaces an earlier block under the same
    /// key.
    void Insert(const TileCacheKey& key, const boost::shared_ptr<kpxm::IPixelBlock>& block,
                size_t bytes, Origin origin = Origin::Requested);

    /// Room for a tile that a read-ahead is about to fetch, of `bytes` at most, in the share of
    /// prefetched tiles: a read-ahead fetches only what that share can hold beside the tiles
    /// fetched ahead and not yet asked for, so that it never pushes out one of them (which
    /// would be fetched again when it is asked for). Prefetched tiles nobody asked for within
    /// kStaleFinds lookups give way. False when there is no room; the room is held until
    /// ReleasePrefetch, after the tile was stored or its fetch failed.
    bool ReservePrefetch(size_t bytes);
    void ReleasePrefetch(size_t bytes);
    /// Changes room held from `from` to `to` bytes without asking for it: a tile fetched ahead,
    /// counted at what such a tile may take, holds what it took once it came.
    void ResizePrefetch(size_t from, size_t to);
    /// Room for a tile that is decoded ahead of its read from bytes that came (which hold room
    /// of their own): as ReservePrefetch, and only while the prefetched tiles nobody asked for
    /// yet and the room held for those being decoded take at most half the share, so that the
    /// other half keeps room for the tiles asked ahead as they come. Given back with
    /// ReleaseDecoded, after the tile was stored (it then holds its room itself).
    bool ReserveDecoded(size_t bytes);
    void ReleaseDecoded(size_t bytes);
    /// Lookups (Find) after which a prefetched tile that nobody asked for gives way to others.
    static constexpr uint64_t kStaleFinds = 1024;
    /// The tiles of `bytes` the share of prefetched tiles holds.
    size_t PrefetchCapacity(size_t bytes) const;

    /// The bound in bytes; lowering it drops tiles at once.
    void SetLimit(size_t bytes);
    size_t GetLimit() const;
    /// Bytes and tiles held now, in all and in the probation segment.
    size_t GetBytes() const;
    size_t GetCount() const;
    size_t GetProbationBytes() const;
    /// The share of the bound that probation may hold: bound / kProbationShare.
    static constexpr size_t kProbationShare = 16;
    /// The share of the bound that prefetched tiles may hold: bound / kPrefetchShare, the
    /// read-ahead's own window of 32 MB at the default bound.
    static constexpr size_t kPrefetchShare = 8;
    /// How many keys of tiles dropped from probation are remembered.
    static constexpr size_t kRememberedKeys = 4096;
    /// Drops every tile.
    void Clear();

    /// The default bound, and the one ZTS_TILE_CACHE_MB asks for (the default when the
    /// variable is unset or not a number).
    static constexpr size_t kDefaultLimit = size_t{256} << 20;
    static size_t LimitFromEnvironment();
    /// Whether ZTS_TILE_CACHE_MB asks for a bound (set to a number); bytes is then that bound.
    static bool LimitChosen(size_t& bytes);

    TileCache(const TileCache&) = delete;
    TileCache& operator=(const TileCache&) = delete;

  private:
    struct Impl;
    Impl* impl_;
};

/// Bytes a block costs in the cache: its values and masks, and a little for the entry.
size_t CacheCost(kpxm::IPixelBlock& block);
/// What CacheCost gives for a block of that size, sample size and band count.
size_t CacheCostOf(size_t width, size_t height, size_t bytesPerPixel, size_t bands);

}  // namespace webserviceslib
}  // namespace kaldo
