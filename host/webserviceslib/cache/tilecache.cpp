// The process-wide memory cache: one lock around a hash map and three use-ordered lists (the
// probation and protected segments, and the keys dropped from probation). The lock is held
// only to look up, link or unlink entries; blocks are never copied under it, and the blocks
// that leave the cache are released after it. Nothing is allocated or freed under it either
// (where eight threads read, a thread that holds it while the allocator maps or faults in
// memory makes every other reader wait): a new entry is made before the lock and linked in,
// the entry of the oldest key forgotten and its node in the map are used again for the next
// new key, and whatever leaves goes after the lock.
#include "tilecache.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kaldo {
namespace webserviceslib {

namespace {

struct KeyHash {
    size_t operator()(const TileCacheKey& k) const {
        size_t h = std::hash<std::string>()(k.store);
        auto mix = [&h](uint32_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(k.zoom);
        mix(k.column);
        mix(k.row);
        return h;
    }
};

struct Entry {
    TileCacheKey key;
    boost::shared_ptr<kpxm::IPixelBlock> block;  // empty for a remembered key
    size_t bytes;
    uint64_t stamp = 0;  // the lookup count when a prefetched tile was stored
};

using EntryList = std::list<Entry>;

enum class Segment { Prefetched, Probation, Protected, Remembered };

struct Place {
    Segment segment;
    EntryList::iterator entry;
};

/// What leaves the cache during one call, let go of after its lock (declared before the lock
/// guard, so destroyed after it): entries, blocks taken out of entries that stay as remembered
/// keys, and, when the cache is emptied, the map.
struct Released {
    EntryList entries;
    std::vector<boost::shared_ptr<kpxm::IPixelBlock>> blocks;
    std::unordered_map<TileCacheKey, Place, KeyHash> index;

    /// Room for the blocks a call usually drops, made before the lock.
    Released() { blocks.reserve(4); }
    void Take(EntryList& from, EntryList::iterator entry) {
        entries.splice(entries.end(), from, entry);
    }
    void Take(boost::shared_ptr<kpxm::IPixelBlock>&& block) {
        if (block) blocks.push_back(std::move(block));
    }
};

}  // namespace

struct TileCache::Impl {
    mutable std::mutex mutex;
    EntryList prefetched;  // fetched ahead, not asked for yet; newest first
    EntryList probation;   // newest first
    EntryList protect;     // most recently used first
    EntryList remembered;  // keys dropped from probation, newest first
    std::unordered_map<TileCacheKey, Place, KeyHash> index;
    size_t prefetchedBytes = 0;
    size_t probationBytes = 0;
    size_t protectedBytes = 0;
    size_t prefetchReserved = 0;  // room held for read-ahead fetches under way
    size_t decodedReserved = 0;   // of which for tiles being decoded ahead (ReserveDecoded)
    uint64_t finds = 0;
    size_t limit = kDefaultLimit;
    // Nodes of the map whose keys were forgotten, for the next new keys.
    std::vector<std::unordered_map<TileCacheKey, Place, KeyHash>::node_type> spareNodes;
    static constexpr size_t kSpareNodes = 16;

    /// Unlinks key from the map, keeping its node (and the bytes of its key) for a later key.
    void Unindex(const TileCacheKey& key) {
        auto node = index.extract(key);
        if (!node.empty() && spareNodes.size() < kSpareNodes) spareNodes.push_back(std::move(node));
    }

    /// Indexes the entry at the front of segment `to` under its key: in a node kept from a
    /// forgotten key when there is one (its key's bytes are used again).
    void Index(Segment to) {
        EntryList& list = List(to);
        if (spareNodes.empty()) {
            index.emplace(list.front().key, Place{to, list.begin()});
            return;
        }
        auto node = std::move(spareNodes.back());
        spareNodes.pop_back();
        node.key() = list.front().key;
        node.mapped() = Place{to, list.begin()};
        index.insert(std::move(node));
    }

    EntryList& List(Segment s) {
        switch (s) {
            case Segment::Prefetched:
                return prefetched;
            case Segment::Probation:
                return probation;
            case Segment::Protected:
                return protect;
            default:
                return remembered;
        }
    }

    size_t* Bytes(Segment s) {
        switch (s) {
            case Segment::Prefetched:
                return &prefetchedBytes;
            case Segment::Probation:
                return &probationBytes;
            case Segment::Protected:
                return &protectedBytes;
            default:
                return nullptr;
        }
    }

    size_t ProbationLimit() const { return limit / kProbationShare; }

    /// Moves an entry to the front of another segment (or of its own).
    void MoveTo(Place& place, Segment to) {
        if (size_t* from = Bytes(place.segment)) *from -= place.entry->bytes;
        EntryList& target = List(to);
        target.splice(target.begin(), List(place.segment), place.entry);
        place.segment = to;
        if (size_t* into = Bytes(to)) *into += place.entry->bytes;
    }

    /// Prefetched overflow is dropped and forgotten (nobody asked for it), protected overflow
    /// goes back to probation, probation overflow is dropped (its key remembered, its block
    /// moved into `released`), and the oldest remembered keys are forgotten.
    void Trim(Released& released) {
        while (prefetchedBytes > limit / kPrefetchShare && !prefetched.empty()) {
            prefetchedBytes -= prefetched.back().bytes;
            Unindex(prefetched.back().key);
            released.Take(prefetched, std::prev(prefetched.end()));
        }
        const size_t probationLimit = ProbationLimit();
        const size_t protectedLimit = limit - probationLimit;
        while (protectedBytes > protectedLimit && !protect.empty()) {
            MoveTo(index.find(protect.back().key)->second, Segment::Probation);
        }
        while (probationBytes > probationLimit && !probation.empty()) {
            Entry& last = probation.back();
            released.Take(std::move(last.block));
            MoveTo(index.find(last.key)->second, Segment::Remembered);
            remembered.front().bytes = 0;
        }
        while (remembered.size() > kRememberedKeys) {
            Unindex(remembered.back().key);
            released.Take(remembered, std::prev(remembered.end()));
        }
    }

    void Forget(Released& released) {
        released.entries.splice(released.entries.end(), prefetched);
        released.entries.splice(released.entries.end(), probation);
        released.entries.splice(released.entries.end(), protect);
        released.entries.splice(released.entries.end(), remembered);
        released.index.swap(index);
        prefetchedBytes = probationBytes = protectedBytes = 0;
    }
};

TileCache::TileCache() : impl_(new Impl) {
    impl_->limit = LimitFromEnvironment();
    impl_->spareNodes.reserve(Impl::kSpareNodes);
}

TileCache::~TileCache() {
    delete impl_;
}

bool TileCache::LimitChosen(size_t& bytes) {
    const char* text = std::getenv("ZTS_TILE_CACHE_MB");
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    unsigned long long mb = std::strtoull(text, &end, 10);
    if (end == text || *end != 0 || text[0] == '-') return false;
    const unsigned long long maxMb = static_cast<unsigned long long>(SIZE_MAX >> 20);
    if (mb > maxMb) mb = maxMb;
    bytes = static_cast<size_t>(mb) << 20;
    return true;
}

size_t TileCache::LimitFromEnvironment() {
    size_t bytes = kDefaultLimit;
    LimitChosen(bytes);
    return bytes;
}

boost::shared_ptr<kpxm::IPixelBlock> TileCache::Find(const TileCacheKey& key, bool said) {
    Released released;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->finds;
    auto it = impl_->index.find(key);
    if (it == impl_->index.end() || it->second.segment == Segment::Remembered) return {};
    boost::shared_ptr<kpxm::IPixelBlock> block = it->second.entry->block;
    const Segment was = it->second.segment;
    // A prefetched tile's first request puts it in probation (protected, in a window said);
    // a second request protects.
    impl_->MoveTo(it->second,
                  was == Segment::Prefetched && !said ? Segment::Probation : Segment::Protected);
    if (was != Segment::Protected) impl_->Trim(released);
    return block;
}

bool TileCache::Contains(const TileCacheKey& key) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->index.find(key);
    return it != impl_->index.end() && it->second.segment != Segment::Remembered;
}

void TileCache::Insert(const TileCacheKey& key, const boost::shared_ptr<kpxm::IPixelBlock>& block,
                       size_t bytes, Origin origin) {
    if (!block) return;
    // The entry of a new key, made before the lock (let go of after it when the key was
    // stored before); what the insert replaces or drops is released after the lock.
    EntryList fresh;
    fresh.push_front(Entry{key, block, bytes});
    Released released;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    if (bytes > d.limit) {
        auto it = d.index.find(key);
        if (it != d.index.end()) {
            d.MoveTo(it->second, Segment::Remembered);
            released.Take(std::move(it->second.entry->block));
            it->second.entry->bytes = 0;
        }
        return;
    }
    auto it = d.index.find(key);
    const bool prefetched = origin == Origin::Prefetched;
    if (it == d.index.end()) {
        const Segment to = prefetched               ? Segment::Prefetched
                           : origin == Origin::Said ? Segment::Protected
                                                    : Segment::Probation;
        EntryList& list = d.List(to);
        fresh.front().stamp = d.finds;
        list.splice(list.begin(), fresh);
        d.Index(to);
        *d.Bytes(to) += bytes;
    } else {
        // Stored before: the block is replaced at its new cost. A reader's store protects it;
        // a read-ahead's leaves it where it was, or (a key probation dropped) prefetched.
        Place& place = it->second;
        const Segment was = place.segment;
        d.MoveTo(place, Segment::Remembered);
        released.Take(std::move(place.entry->block));
        place.entry->block = block;
        place.entry->bytes = bytes;
        if (!prefetched) {
            d.MoveTo(place, Segment::Protected);
        } else {
            d.MoveTo(place, was == Segment::Remembered ? Segment::Prefetched : was);
        }
    }
    d.Trim(released);
}

bool TileCache::ReservePrefetch(size_t bytes) {
    Released released;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    const size_t share = d.limit / kPrefetchShare;
    while (d.prefetchedBytes + d.prefetchReserved + bytes > share && !d.prefetched.empty() &&
           d.finds - d.prefetched.back().stamp > kStaleFinds) {
        d.prefetchedBytes -= d.prefetched.back().bytes;
        d.Unindex(d.prefetched.back().key);
        released.Take(d.prefetched, std::prev(d.prefetched.end()));
    }
    if (d.prefetchedBytes + d.prefetchReserved + bytes > share) return false;
    d.prefetchReserved += bytes;
    return true;
}

void TileCache::ReleasePrefetch(size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->prefetchReserved -= std::min(bytes, impl_->prefetchReserved);
}

bool TileCache::ReserveDecoded(size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    const size_t share = d.limit / kPrefetchShare;
    if (d.prefetchedBytes + d.prefetchReserved + bytes > share ||
        d.prefetchedBytes + d.decodedReserved + bytes > share / 2) {
        return false;
    }
    d.prefetchReserved += bytes;
    d.decodedReserved += bytes;
    return true;
}

void TileCache::ReleaseDecoded(size_t bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    d.prefetchReserved -= std::min(bytes, d.prefetchReserved);
    d.decodedReserved -= std::min(bytes, d.decodedReserved);
}

void TileCache::ResizePrefetch(size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->prefetchReserved -= std::min(from, impl_->prefetchReserved);
    impl_->prefetchReserved += to;
}

size_t TileCache::PrefetchCapacity(size_t bytes) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return bytes > 0 ? impl_->limit / kPrefetchShare / bytes : 0;
}

void TileCache::SetLimit(size_t bytes) {
    Released released;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->limit = bytes;
    if (bytes == 0) {
        impl_->Forget(released);
    } else {
        impl_->Trim(released);
    }
}

size_t TileCache::GetLimit() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->limit;
}

size_t TileCache::GetBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->prefetchedBytes + impl_->probationBytes + impl_->protectedBytes;
}

size_t TileCache::GetCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->prefetched.size() + impl_->probation.size() + impl_->protect.size();
}

size_t TileCache::GetProbationBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->probationBytes;
}

void TileCache::Clear() {
    Released released;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Forget(released);
}

size_t CacheCostOf(size_t width, size_t height, size_t bytesPerPixel, size_t bands) {
    return width * height * (bytesPerPixel + 1) * bands + 256;
}

size_t CacheCost(kpxm::IPixelBlock& block) {
    return CacheCostOf(
        static_cast<size_t>(block.GetWidth() > 0 ? block.GetWidth() : 0),
        static_cast<size_t>(block.GetHeight() > 0 ? block.GetHeight() : 0),
        static_cast<size_t>(block.GetBytesPerPixel() > 0 ? block.GetBytesPerPixel() : 0),
        static_cast<size_t>(block.GetBandCount() > 0 ? block.GetBandCount() : 1));
}

}  // namespace webserviceslib
}  // namespace kaldo
